/*
 * Sets up Vulkan and supplies the small object helpers the renderer builds on. Context::create
 * reads environment switches and builds the instance, adding the validation layer and a message
 * sink when asked. It ranks devices with choose_device, then creates one graphics queue and a VMA
 * allocator; the destructor tears these down in reverse. Buffers and images come from that
 * allocator. Each Image carries its last Use, and use_image compares it with the next use through
 * access_of and needs_barrier, so it emits only the transitions and memory barriers required.
 * Further helpers cover dynamic rendering, sampled-image descriptor sets, pipelines and fenced
 * single-buffer command slots, and validation messages are collected for take_validation_messages.
 */
#include "renderer/vk_layer.h"

#include <vk_mem_alloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zr4::vkl {
namespace {

// Only the exact text "1" turns a flag on; "true", "yes" or "01" leave it off.
bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

VKAPI_ATTR VkBool32 VKAPI_CALL on_validation(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT* data, void* user) {
    // Anything below warning severity is dropped here as well as by the messenger's own severity
    // mask.
    if ((severity & (VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT)) ==
        0)
        return VK_FALSE;
    // user is the Context given as pUserData, so the Context must outlive the messenger; the
    // destructor removes the messenger before the instance.
    auto* ctx = static_cast<Context*>(user);
    std::string text = data->pMessage != nullptr ? data->pMessage : "(no text)";
    std::fprintf(stderr, "vulkan validation: %s\n", text.c_str());
    // The callback can run on whichever thread made the offending call, so appends are serialised
    // against take_validation_messages.
    std::lock_guard lock(ctx->messages_mutex);
    ctx->validation_messages.push_back(std::move(text));
    // Returning VK_FALSE lets the call that raised the message carry on.
    return VK_FALSE;
}

bool has_layer(const char* name) {
    uint32_t n = 0;
    vkEnumerateInstanceLayerProperties(&n, nullptr);
    std::vector<VkLayerProperties> layers(n);
    vkEnumerateInstanceLayerProperties(&n, layers.data());
    for (const auto& l : layers)
        if (std::strcmp(l.layerName, name) == 0) return true;
    return false;
}

// Names are copied into strings so they outlive the temporary property list.
std::vector<std::string> offered_instance_extensions() {
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> list(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, list.data());
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n; ++i) names.emplace_back(list[i].extensionName);
    return names;
}

bool has_device_extension(VkPhysicalDevice device, const char* name) {
    uint32_t n = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> list(n);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &n, list.data());
    for (const auto& e : list)
        if (std::strcmp(e.extensionName, name) == 0) return true;
    return false;
}

}  // namespace

// A lower rank is preferred: discrete, then integrated, virtual and CPU. Any other type gets -1
// and is never picked.
int device_rank(VkPhysicalDeviceType type) {
    switch (type) {
        case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: return 0;
        case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: return 1;
        case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: return 2;
        case VK_PHYSICAL_DEVICE_TYPE_CPU: return 3;
        default: return -1;
    }
}

// Strict < keeps the first device of the best rank, so ties go to enumeration order. Example:
// integrated, discrete, discrete picks index 1. With allow_cpu false, a lone CPU device is skipped
// and its name ends up in error.
int choose_device(std::span<const DeviceOffer> offers, bool allow_cpu, std::string& error) {
    // best_rank starts above every real rank, so the first usable offer always takes the lead.
    int best = -1, best_rank = 1000, skipped = -1;
    for (size_t i = 0; i < offers.size(); ++i) {
        const int rank = device_rank(offers[i].type);
        if (rank < 0) continue;
        if (!allow_cpu && offers[i].type == VK_PHYSICAL_DEVICE_TYPE_CPU) {
            if (skipped < 0) skipped = static_cast<int>(i);
            continue;
        }
        if (rank < best_rank) {
            best_rank = rank;
            best = static_cast<int>(i);
        }
    }
    if (best >= 0) return best;
    // error names the first skipped CPU device only when no other device qualified; on success
    // error is left untouched.
    if (skipped >= 0)
        error = "device " + offers[static_cast<size_t>(skipped)].name +
                " runs on the CPU, too slow to present; auto skips it (the gpu choice uses it)";
    else
        error = "no usable Vulkan device";
    return -1;
}

std::vector<const char*> instance_extension_list(std::span<const char* const> requested,
                                                 std::span<const std::string> offered, bool validation) {
    // Requested names come first and in their order. Only pointers are copied, so the caller's
    // strings must stay alive until the instance is created.
    std::vector<const char*> list(requested.begin(), requested.end());
    auto requests = [&](const char* name) {
        return std::any_of(requested.begin(), requested.end(), [name](const char* e) { return std::strcmp(e, name) == 0; });
    };
    const bool offers_colour_spaces =
        std::find(offered.begin(), offered.end(), VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME) != offered.end();
    // The swapchain colour-space extension is added only alongside a surface request, only when
    // offered, and never twice. The extended sRGB linear colour space that choose_surface_format
    // looks for belongs to it.
    if (requests(VK_KHR_SURFACE_EXTENSION_NAME) && offers_colour_spaces && !requests(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME))
        list.push_back(VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME);
    // Validation adds the debug-utils and validation-features extensions without checking the
    // offer, so instance creation fails if they are absent.
    if (validation) {
        list.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        list.push_back(VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME);
    }
    return list;
}

std::unique_ptr<Context> Context::create(std::span<const char* const> instance_extensions, std::string& error,
                                         bool allow_cpu_device) {
    std::unique_ptr<Context> ctx(new Context());
    ctx->validation = env_flag("ZR4_VK_VALIDATION");
    // The value is read in milliseconds and stored in nanoseconds: "2000" becomes 2,000,000,000.
    // An unset or empty variable keeps the default.
    if (const char* t = std::getenv("ZR4_VK_FENCE_TIMEOUT_MS"); t != nullptr && *t != '\0')
        ctx->fence_timeout_ns = std::strtoull(t, nullptr, 10) * 1000000ull;

    // With a window system's surface extension the device must also present.
    bool wants_swapchain = false;
    // Requesting the surface extension makes the swapchain extension a device requirement in the
    // search, and it is then enabled on the device.
    for (const char* e : instance_extensions)
        wants_swapchain = wants_swapchain || std::strcmp(e, VK_KHR_SURFACE_EXTENSION_NAME) == 0;
    std::vector<const char*> layers;
    if (ctx->validation) {
        // Asking for validation without the layer installed is an error, not a silent fallback.
        if (!has_layer("VK_LAYER_KHRONOS_validation")) {
            error = "Vulkan validation requested but VK_LAYER_KHRONOS_validation is not installed";
            return nullptr;
        }
        layers.push_back("VK_LAYER_KHRONOS_validation");
    }
    const std::vector<const char*> extensions =
        instance_extension_list(instance_extensions, offered_instance_extensions(), ctx->validation);
    VkApplicationInfo app{VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "ZR4Recomp";
    app.apiVersion = VK_API_VERSION_1_3;
    // Synchronization validation is switched on too, so hazards between commands are reported
    // along with API misuse.
    VkValidationFeatureEnableEXT enables[] = {VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT};
    VkValidationFeaturesEXT features{VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
    features.enabledValidationFeatureCount = 1;
    features.pEnabledValidationFeatures = enables;
    VkDebugUtilsMessengerCreateInfoEXT messenger{VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    messenger.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    // Performance hints (an unused vertex input, ...) are not faults.
    messenger.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT;
    messenger.pfnUserCallback = on_validation;
    // The Context lives on the heap, owned by the unique_ptr, so the address given as user data
    // stays fixed.
    messenger.pUserData = ctx.get();
    // Chained behind the validation features, the messenger info also catches messages raised by
    // vkCreateInstance and vkDestroyInstance themselves.
    features.pNext = &messenger;

    VkInstanceCreateInfo ici{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
    ici.pNext = ctx->validation ? &features : nullptr;
    ici.pApplicationInfo = &app;
    ici.enabledLayerCount = static_cast<uint32_t>(layers.size());
    ici.ppEnabledLayerNames = layers.data();
    ici.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    ici.ppEnabledExtensionNames = extensions.data();
    // On failure the handle is reset, so the destructor run by unique_ptr on return skips
    // vkDestroyInstance.
    if (vkCreateInstance(&ici, nullptr, &ctx->instance) != VK_SUCCESS) {
        ctx->instance = VK_NULL_HANDLE;
        error = "Vulkan is not available";
        return nullptr;
    }
    // Records every enabled extension, including those instance_extension_list added.
    ctx->instance_extensions.assign(extensions.begin(), extensions.end());
    if (ctx->validation) {
        auto make = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(ctx->instance, "vkCreateDebugUtilsMessengerEXT"));
        // Without the entry point messenger_ stays null, and messages after instance creation go
        // unreported.
        if (make != nullptr) make(ctx->instance, &messenger, nullptr, &ctx->messenger_);
    }

    // Device choice among those with Vulkan 1.3, dynamic rendering,
    // synchronization2, a graphics queue (and presentation when asked for).
    uint32_t count = 0;
    vkEnumeratePhysicalDevices(ctx->instance, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(ctx->instance, &count, devices.data());
    std::vector<DeviceOffer> offers;
    // offers and offered grow in step, so one index from choose_device selects the name and type
    // as well as the handle and family.
    std::vector<std::pair<VkPhysicalDevice, uint32_t>> offered;  // device and its graphics queue family
    for (VkPhysicalDevice d : devices) {
        VkPhysicalDeviceProperties props;
        vkGetPhysicalDeviceProperties(d, &props);
        // Devices below Vulkan 1.3 are skipped before the 1.3 feature query.
        if (props.apiVersion < VK_API_VERSION_1_3) continue;
        VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
        VkPhysicalDeviceFeatures2 f2{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2};
        f2.pNext = &f13;
        vkGetPhysicalDeviceFeatures2(d, &f2);
        if (!f13.dynamicRendering || !f13.synchronization2) continue;
        if (wants_swapchain && !has_device_extension(d, VK_KHR_SWAPCHAIN_EXTENSION_NAME)) continue;
        uint32_t nq = 0;
        vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, nullptr);
        std::vector<VkQueueFamilyProperties> families(nq);
        vkGetPhysicalDeviceQueueFamilyProperties(d, &nq, families.data());
        // Only a device's first graphics-capable family is offered; a device without one is left
        // out entirely.
        for (uint32_t i = 0; i < nq; ++i) {
            if ((families[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) == 0) continue;
            offers.push_back({props.deviceName, props.deviceType});
            offered.emplace_back(d, i);
            break;
        }
    }
    const int chosen = choose_device(offers, allow_cpu_device, error);
    // choose_device has already set error.
    if (chosen < 0) return nullptr;
    ctx->physical = offered[static_cast<size_t>(chosen)].first;
    ctx->queue_family = offered[static_cast<size_t>(chosen)].second;
    ctx->device_name = offers[static_cast<size_t>(chosen)].name;

    // A single queue at full priority serves graphics, transfers and presentation alike.
    float priority = 1.0f;
    VkDeviceQueueCreateInfo qci{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
    qci.queueFamilyIndex = ctx->queue_family;
    qci.queueCount = 1;
    qci.pQueuePriorities = &priority;
    VkPhysicalDeviceVulkan13Features f13{VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    // The two features required during the search are enabled, and no others.
    f13.dynamicRendering = VK_TRUE;
    f13.synchronization2 = VK_TRUE;
    VkDeviceCreateInfo dci{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
    dci.pNext = &f13;
    dci.queueCreateInfoCount = 1;
    dci.pQueueCreateInfos = &qci;
    const char* swapchain_extension = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    if (wants_swapchain) {
        dci.enabledExtensionCount = 1;
        dci.ppEnabledExtensionNames = &swapchain_extension;
    }
    // As with the instance, the handle is reset so the destructor skips it.
    if (vkCreateDevice(ctx->physical, &dci, nullptr, &ctx->device) != VK_SUCCESS) {
        ctx->device = VK_NULL_HANDLE;
        error = "no usable Vulkan device";
        return nullptr;
    }
    vkGetDeviceQueue(ctx->device, ctx->queue_family, 0, &ctx->queue);

    VmaAllocatorCreateInfo aci{};
    // Telling VMA the API version lets it use 1.3 core entry points.
    aci.vulkanApiVersion = VK_API_VERSION_1_3;
    aci.physicalDevice = ctx->physical;
    aci.device = ctx->device;
    aci.instance = ctx->instance;
    if (vmaCreateAllocator(&aci, &ctx->allocator) != VK_SUCCESS) {
        ctx->allocator = nullptr;
        error = "Vulkan resource creation failed";
        return nullptr;
    }
    return ctx;
}

// Teardown runs in reverse order of creation: the allocator before the device that backs its
// memory, and the messenger before its instance. Waiting idle first keeps in-flight work from
// touching freed objects. Every step checks its handle, so a Context that create left half made is
// torn down correctly.
Context::~Context() {
    if (device != VK_NULL_HANDLE) vkDeviceWaitIdle(device);
    if (allocator != nullptr) vmaDestroyAllocator(allocator);
    if (device != VK_NULL_HANDLE) vkDestroyDevice(device, nullptr);
    if (messenger_ != VK_NULL_HANDLE) {
        auto destroy = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
            vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
        if (destroy != nullptr) destroy(instance, messenger_, nullptr);
    }
    if (instance != VK_NULL_HANDLE) vkDestroyInstance(instance, nullptr);
}

void Context::wait_fence(VkFence fence) const {
    VkResult r = vkWaitForFences(device, 1, &fence, VK_TRUE, fence_timeout_ns);
    if (r == VK_SUCCESS) return;
    // A timeout or a device error ends the process, so callers never see a failed wait.
    std::fprintf(stderr, "GPU fence wait failed (%s)\n", r == VK_TIMEOUT ? "timed out" : "device error");
    std::abort();
}

std::vector<std::string> Context::take_validation_messages() {
    std::lock_guard lock(messages_mutex);
    // Swaps in an empty list under the lock, so each message is returned once.
    return std::exchange(validation_messages, {});
}

// Upload memory is mapped for sequential CPU writes, readback memory is mapped for random CPU
// reads, and device memory is left unmapped for VMA to place.
bool create_buffer(Context& ctx, VkDeviceSize size, VkBufferUsageFlags usage, MemoryKind kind, Buffer& out) {
    VkBufferCreateInfo bci{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bci.size = size;
    bci.usage = usage;
    VmaAllocationCreateInfo aci{};
    aci.usage = VMA_MEMORY_USAGE_AUTO;
    if (kind == MemoryKind::upload)
        aci.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    else if (kind == MemoryKind::readback)
        aci.flags = VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT | VMA_ALLOCATION_CREATE_MAPPED_BIT;
    VmaAllocationInfo info{};
    if (vmaCreateBuffer(ctx.allocator, &bci, &aci, &out.buffer, &out.allocation, &info) != VK_SUCCESS) {
        // On failure out is cleared, so destroy_buffer on it does nothing.
        out = {};
        return false;
    }
    out.map = info.pMappedData;
    out.size = size;
    // A host kind has to come back mapped. A false return here still leaves the created buffer in
    // out, where destroy_buffer can release it.
    return kind == MemoryKind::device || out.map != nullptr;
}

void destroy_buffer(Context& ctx, Buffer& buffer) {
    if (buffer.buffer != VK_NULL_HANDLE) vmaDestroyBuffer(ctx.allocator, buffer.buffer, buffer.allocation);
    buffer = {};
}

// Makes CPU writes through map visible to the device where memory isn't coherent. Call it after
// writing and before the GPU reads.
void flush_buffer(Context& ctx, const Buffer& buffer) {
    vmaFlushAllocation(ctx.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
}

// The counterpart for reading: call it after the GPU has written and before the CPU reads through
// map.
void invalidate_buffer(Context& ctx, const Buffer& buffer) {
    vmaInvalidateAllocation(ctx.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
}

// Maps each Use to the layout, stages and access an image needs for it, plus whether it writes.
// none stands for the UNDEFINED starting state of a fresh image.
Access access_of(Use use) {
    switch (use) {
        case Use::shader_read:
            return {VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                    VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, false};
        case Use::color_write:
            // Colour writes also read, because begin_rendering loads the existing contents.
            return {VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT, true};
        case Use::copy_src:
            // copy_src covers blits as well as copies.
            return {VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT,
                    VK_ACCESS_2_TRANSFER_READ_BIT, false};
        case Use::copy_dst:
            return {VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                    VK_PIPELINE_STAGE_2_COPY_BIT | VK_PIPELINE_STAGE_2_CLEAR_BIT | VK_PIPELINE_STAGE_2_BLIT_BIT,
                    VK_ACCESS_2_TRANSFER_WRITE_BIT, true};
        case Use::none:
        default: return {VK_IMAGE_LAYOUT_UNDEFINED, VK_PIPELINE_STAGE_2_NONE, VK_ACCESS_2_NONE, false};
    }
}

// Example: shader_read then shader_read needs nothing. shader_read then copy_src changes layout,
// so a barrier is needed. color_write then color_write needs one because it writes. Leaving none
// always needs the first transition.
bool needs_barrier(Use previous, Use next) {
    // Moving to none never needs a barrier; use_image only records it.
    if (next == Use::none) return false;
    const Access a = access_of(previous);
    const Access b = access_of(next);
    return previous == Use::none || a.layout != b.layout || a.writes || b.writes;
}

bool create_image(Context& ctx, uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                  Image& out) {
    VkImageCreateInfo ici{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = format;
    ici.extent = {width, height, 1};
    ici.mipLevels = 1;
    ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.tiling = VK_IMAGE_TILING_OPTIMAL;
    ici.usage = usage;
    ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo aci{};
    aci.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    // out is cleared first, so no field from an earlier image survives a failure.
    out = {};
    if (vmaCreateImage(ctx.allocator, &ici, &aci, &out.image, &out.allocation, nullptr) != VK_SUCCESS) {
        out = {};
        return false;
    }
    out.format = format;
    out.width = width;
    out.height = height;
    // Images that are neither sampled nor rendered to get no view. view stays null, and
    // destroy_image skips it.
    if ((usage & (VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT)) == 0) return true;
    VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
    vci.image = out.image;
    vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vci.format = format;
    vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (vkCreateImageView(ctx.device, &vci, nullptr, &out.view) != VK_SUCCESS) {
        // If the view fails, the image is freed so out is left empty.
        vmaDestroyImage(ctx.allocator, out.image, out.allocation);
        out = {};
        return false;
    }
    return true;
}

void destroy_image(Context& ctx, Image& image) {
    if (image.view != VK_NULL_HANDLE) vkDestroyImageView(ctx.device, image.view, nullptr);
    if (image.image != VK_NULL_HANDLE) vmaDestroyImage(ctx.allocator, image.image, image.allocation);
    image = {};
}

// image.use must describe the image's state at this point in cmd. It is updated even when no
// barrier is emitted, so later calls compare against the latest use.
void use_image(VkCommandBuffer cmd, Image& image, Use next) {
    if (!needs_barrier(image.use, next)) {
        image.use = next;
        return;
    }
    const Access a = access_of(image.use);
    const Access b = access_of(next);
    VkImageMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2};
    barrier.srcStageMask = a.stage;
    // Only earlier writes need to be made available; after a read, the execution dependency from
    // the stage masks is enough.
    barrier.srcAccessMask = a.writes ? a.access : VK_ACCESS_2_NONE;
    barrier.dstStageMask = b.stage;
    barrier.dstAccessMask = b.access;
    // From none the old layout is UNDEFINED, so the previous contents are discarded.
    barrier.oldLayout = a.layout;
    barrier.newLayout = b.layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.imageMemoryBarrierCount = 1;
    dep.pImageMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dep);
    image.use = next;
}

// Covers the whole buffer; the stages and access masks come straight from the caller.
void buffer_barrier(VkCommandBuffer cmd, const Buffer& buffer, VkPipelineStageFlags2 src_stage,
                    VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access) {
    VkBufferMemoryBarrier2 barrier{VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER_2};
    barrier.srcStageMask = src_stage;
    barrier.srcAccessMask = src_access;
    barrier.dstStageMask = dst_stage;
    barrier.dstAccessMask = dst_access;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.buffer = buffer.buffer;
    barrier.size = VK_WHOLE_SIZE;
    VkDependencyInfo dep{VK_STRUCTURE_TYPE_DEPENDENCY_INFO};
    dep.bufferMemoryBarrierCount = 1;
    dep.pBufferMemoryBarriers = &barrier;
    vkCmdPipelineBarrier2(cmd, &dep);
}

// At most four targets fit in the fixed attachment array. Each target must already be in the
// colour-attachment layout, as use_image with color_write leaves it. Contents are loaded and
// stored, so drawing adds to what is already there.
void begin_rendering(VkCommandBuffer cmd, std::span<Image* const> targets, const VkRect2D& area) {
    VkRenderingAttachmentInfo attachments[4]{};
    uint32_t n = 0;
    for (Image* t : targets) {
        VkRenderingAttachmentInfo& a = attachments[n++];
        a.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
        a.imageView = t->view;
        a.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        a.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
        a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    }
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = area;
    info.layerCount = 1;
    info.colorAttachmentCount = n;
    info.pColorAttachments = attachments;
    vkCmdBeginRendering(cmd, &info);
}

void end_rendering(VkCommandBuffer cmd) { vkCmdEndRendering(cmd); }

// Binding i holds one sampled image visible to the fragment stage, for i from 0 to count-1.
bool create_set_layout(Context& ctx, uint32_t count, SetLayout& out) {
    std::vector<VkDescriptorSetLayoutBinding> bindings(count);
    for (uint32_t i = 0; i < count; ++i)
        bindings[i] = {i, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    VkDescriptorSetLayoutCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
    ci.bindingCount = count;
    ci.pBindings = bindings.data();
    out.count = count;
    return vkCreateDescriptorSetLayout(ctx.device, &ci, nullptr, &out.layout) == VK_SUCCESS;
}

// The pool holds only sampled-image descriptors: max_images of them, spread over at most max_sets
// sets.
VkDescriptorPool create_pool(Context& ctx, uint32_t max_sets, uint32_t max_images) {
    VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, max_images};
    VkDescriptorPoolCreateInfo ci{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
    ci.maxSets = max_sets;
    ci.poolSizeCount = 1;
    ci.pPoolSizes = &size;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    if (vkCreateDescriptorPool(ctx.device, &ci, nullptr, &pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    return pool;
}

// images[i] is written to binding i in the shader-read layout, so each image must be moved to
// shader_read with use_image before the set is used. Returns null when the pool can't supply a
// set.
VkDescriptorSet allocate_set(Context& ctx, VkDescriptorPool pool, const SetLayout& layout,
                             std::span<const Image* const> images) {
    VkDescriptorSetAllocateInfo ai{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &layout.layout;
    VkDescriptorSet set = VK_NULL_HANDLE;
    if (vkAllocateDescriptorSets(ctx.device, &ai, &set) != VK_SUCCESS) return VK_NULL_HANDLE;
    std::vector<VkDescriptorImageInfo> infos(images.size());
    std::vector<VkWriteDescriptorSet> writes(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        infos[i] = {VK_NULL_HANDLE, images[i]->view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
        writes[i] = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
        writes[i].dstSet = set;
        writes[i].dstBinding = static_cast<uint32_t>(i);
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
        writes[i].pImageInfo = &infos[i];
    }
    vkUpdateDescriptorSets(ctx.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
    return set;
}

VkPipelineLayout create_pipeline_layout(Context& ctx, VkDescriptorSetLayout set_layout, uint32_t push_bytes) {
    // One range from offset 0, shared by both stages; with zero bytes the range is not passed at
    // all.
    VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_bytes};
    VkPipelineLayoutCreateInfo ci{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
    ci.setLayoutCount = 1;
    ci.pSetLayouts = &set_layout;
    ci.pushConstantRangeCount = push_bytes > 0 ? 1 : 0;
    ci.pPushConstantRanges = &range;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (vkCreatePipelineLayout(ctx.device, &ci, nullptr, &layout) != VK_SUCCESS) return VK_NULL_HANDLE;
    return layout;
}

VkPipeline create_pipeline(Context& ctx, const PipelineDesc& desc) {
    VkShaderModule modules[2]{};
    std::span<const uint32_t> code[2] = {desc.vertex_spirv, desc.fragment_spirv};
    for (int i = 0; i < 2; ++i) {
        VkShaderModuleCreateInfo ci{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
        // codeSize is in bytes while the span counts 32-bit words, so 256 words become 1024 bytes.
        ci.codeSize = code[i].size() * 4;
        ci.pCode = code[i].data();
        if (vkCreateShaderModule(ctx.device, &ci, nullptr, &modules[i]) != VK_SUCCESS) {
            // If the fragment module fails, the vertex module made on the first pass is freed.
            if (i == 1) vkDestroyShaderModule(ctx.device, modules[0], nullptr);
            return VK_NULL_HANDLE;
        }
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i == 0 ? VK_SHADER_STAGE_VERTEX_BIT : VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[i].module = modules[i];
        stages[i].pName = "main";
    }
    VkVertexInputBindingDescription binding{0, desc.vertex_stride, VK_VERTEX_INPUT_RATE_VERTEX};
    VkPipelineVertexInputStateCreateInfo vi{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    // A zero stride means no vertex buffer: the shader produces the vertices alone, and attributes
    // are not passed.
    if (desc.vertex_stride > 0) {
        vi.vertexBindingDescriptionCount = 1;
        vi.pVertexBindingDescriptions = &binding;
        vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(desc.attributes.size());
        vi.pVertexAttributeDescriptions = desc.attributes.data();
    }
    VkPipelineInputAssemblyStateCreateInfo ia{VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    // Only the counts are fixed here; the viewport and scissor themselves are dynamic and set
    // while recording.
    vp.viewportCount = 1;
    vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // One blend state per colour format, since the two attachment counts must agree.
    std::vector<VkPipelineColorBlendAttachmentState> blends(desc.color_formats.size());
    for (auto& b : blends) {
        // All four channels, R, G, B and A, are written.
        b.colorWriteMask = 0xF;
        if (!desc.alpha_blend) continue;
        // Source over: colour by source alpha, alpha accumulated.
        b.blendEnable = VK_TRUE;
        b.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
        b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        b.colorBlendOp = VK_BLEND_OP_ADD;
        // Alpha accumulates: source alpha 0.5 over destination 0.5 gives 0.5 + 0.5 × 0.5 = 0.75.
        b.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
        b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
        b.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    VkPipelineColorBlendStateCreateInfo cb{VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = static_cast<uint32_t>(blends.size());
    cb.pAttachments = blends.data();
    VkDynamicState dynamic[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dynamic;
    // With no render pass, these formats must match the views later passed to begin_rendering.
    VkPipelineRenderingCreateInfo rendering{VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    rendering.colorAttachmentCount = static_cast<uint32_t>(desc.color_formats.size());
    rendering.pColorAttachmentFormats = desc.color_formats.data();
    VkGraphicsPipelineCreateInfo ci{VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    ci.pNext = &rendering;
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = &vi;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &ds;
    ci.layout = desc.layout;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (vkCreateGraphicsPipelines(ctx.device, VK_NULL_HANDLE, 1, &ci, nullptr, &pipeline) != VK_SUCCESS)
        pipeline = VK_NULL_HANDLE;
    // The modules aren't needed once pipeline creation has run, and they are freed whether it
    // succeeded or failed.
    vkDestroyShaderModule(ctx.device, modules[0], nullptr);
    vkDestroyShaderModule(ctx.device, modules[1], nullptr);
    return pipeline;
}

bool create_command_slot(Context& ctx, CommandSlot& out) {
    VkCommandPoolCreateInfo pci{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    // The reset flag lets begin_commands reset this one buffer on its own.
    pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pci.queueFamilyIndex = ctx.queue_family;
    if (vkCreateCommandPool(ctx.device, &pci, nullptr, &out.pool) != VK_SUCCESS) return false;
    VkCommandBufferAllocateInfo ai{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = out.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    // The buffer belongs to the pool, so destroy_command_slot frees it along with the pool.
    if (vkAllocateCommandBuffers(ctx.device, &ai, &out.cmd) != VK_SUCCESS) return false;
    VkFenceCreateInfo fci{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // The fence starts unsignalled and signals only once a submit_commands batch completes.
    return vkCreateFence(ctx.device, &fci, nullptr, &out.fence) == VK_SUCCESS;
}

void destroy_command_slot(Context& ctx, CommandSlot& slot) {
    if (slot.fence != VK_NULL_HANDLE) vkDestroyFence(ctx.device, slot.fence, nullptr);
    if (slot.pool != VK_NULL_HANDLE) vkDestroyCommandPool(ctx.device, slot.pool, nullptr);
    slot = {};
}

void begin_commands(Context& ctx, CommandSlot& slot) {
    // The caller must have waited on the fence, for example with wait_fence, since the last
    // submit; the fence and buffer can't be reset while that work is still running.
    vkResetFences(ctx.device, 1, &slot.fence);
    vkResetCommandBuffer(slot.cmd, 0);
    VkCommandBufferBeginInfo bi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
    // One-time submit: the buffer is recorded afresh before every submit.
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(slot.cmd, &bi);
}

void submit_commands(Context& ctx, CommandSlot& slot, VkSemaphore wait, VkSemaphore signal) {
    vkEndCommandBuffer(slot.cmd);
    VkCommandBufferSubmitInfo cbi{VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO};
    cbi.commandBuffer = slot.cmd;
    VkSemaphoreSubmitInfo wi{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    wi.semaphore = wait;
    // Waiting at all stages holds the whole batch until wait signals. Signalling after all stages
    // releases signal only when everything has finished.
    wi.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSemaphoreSubmitInfo si{VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO};
    si.semaphore = signal;
    si.stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
    VkSubmitInfo2 submit{VK_STRUCTURE_TYPE_SUBMIT_INFO_2};
    submit.commandBufferInfoCount = 1;
    submit.pCommandBufferInfos = &cbi;
    // A null semaphore is dropped by giving a count of zero; its info is then ignored.
    submit.waitSemaphoreInfoCount = wait != VK_NULL_HANDLE ? 1 : 0;
    submit.pWaitSemaphoreInfos = &wi;
    submit.signalSemaphoreInfoCount = signal != VK_NULL_HANDLE ? 1 : 0;
    submit.pSignalSemaphoreInfos = &si;
    // slot.fence signals when the batch completes, and must be waited on before the next
    // begin_commands.
    vkQueueSubmit2(ctx.queue, 1, &submit, slot.fence);
}

}  // namespace zr4::vkl
