// A thin layer over Vulkan 1.3 for the GPU renderer: instance and device
// choice, one graphics queue, buffers and images through VMA, image views as
// render targets for dynamic rendering, sampled-image descriptor sets,
// barriers derived from each image's tracked access, and submission.
//
// ZR4_VK_VALIDATION=1 enables the Khronos validation layer with
// synchronization validation; every message it reports is kept in
// Context::validation_messages. ZR4_VK_FENCE_TIMEOUT_MS bounds fence waits (a
// wait that runs out aborts the process, so a GPU fault fails a test instead of
// hanging it).
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

struct VmaAllocator_T;
struct VmaAllocation_T;

namespace zr4::vkl {

// Order of preference for a device: lower is better; -1 is never used.
int device_rank(VkPhysicalDeviceType type);

// A device the instance offers that has everything the renderer needs.
struct DeviceOffer {
    std::string name;
    VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_OTHER;
};
// The offer to use, by rank (the first of equal rank), or -1 with `error`
// saying why. Without `allow_cpu` a device that runs on the CPU (a software
// rasterizer, far too slow to present a game) is never chosen; when such a
// device is all there is, `error` names it.
int choose_device(std::span<const DeviceOffer> offers, bool allow_cpu, std::string& error);

// The instance extensions to enable: the requested ones, then
// VK_EXT_swapchain_colorspace when a window surface is requested and the
// loader offers it (it brings the HDR colour spaces), then the validation
// layer's two when `validation`.
std::vector<const char*> instance_extension_list(std::span<const char* const> requested,
                                                 std::span<const std::string> offered, bool validation);

class Context {
public:
    // Extra instance extensions (the window system's) come first; returns null
    // with `error` filled when no instance or no usable device exists.
    // `allow_cpu_device` as for choose_device.
    static std::unique_ptr<Context> create(std::span<const char* const> instance_extensions, std::string& error,
                                           bool allow_cpu_device = true);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // Waits for a fence; aborts when the bounded wait runs out.
    void wait_fence(VkFence fence) const;
    std::vector<std::string> take_validation_messages();

    VkInstance instance = VK_NULL_HANDLE;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    VkQueue queue = VK_NULL_HANDLE;
    uint32_t queue_family = 0;
    VmaAllocator_T* allocator = nullptr;
    std::string device_name;
    std::vector<std::string> instance_extensions;  // enabled at instance creation
    bool validation = false;
    uint64_t fence_timeout_ns = UINT64_MAX;

    // Filled by the validation layer's callback (any thread).
    std::mutex messages_mutex;
    std::vector<std::string> validation_messages;

private:
    Context() = default;
    VkDebugUtilsMessengerEXT messenger_ = VK_NULL_HANDLE;
};

enum class MemoryKind { device, upload, readback };

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation_T* allocation = nullptr;
    void* map = nullptr;  // persistently mapped for upload and read-back memory
    VkDeviceSize size = 0;
};

bool create_buffer(Context& ctx, VkDeviceSize size, VkBufferUsageFlags usage, MemoryKind kind, Buffer& out);
void destroy_buffer(Context& ctx, Buffer& buffer);
// Makes host writes visible (upload) or device writes readable (read-back).
void flush_buffer(Context& ctx, const Buffer& buffer);
void invalidate_buffer(Context& ctx, const Buffer& buffer);

// What a command does with an image next; each use has one layout.
enum class Use : uint8_t { none, shader_read, color_write, copy_src, copy_dst };

struct Access {
    VkImageLayout layout;
    VkPipelineStageFlags2 stage;
    VkAccessFlags2 access;
    bool writes;
};
Access access_of(Use use);
// A barrier is needed when the layout changes or either side writes
// (read-after-write, write-after-read, write-after-write).
bool needs_barrier(Use previous, Use next);

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VmaAllocation_T* allocation = nullptr;
    VkImageView view = VK_NULL_HANDLE;
    VkFormat format = VK_FORMAT_UNDEFINED;
    uint32_t width = 0;
    uint32_t height = 0;
    Use use = Use::none;  // tracked: what the last recorded command did with it
    explicit operator bool() const { return image != VK_NULL_HANDLE; }
};

bool create_image(Context& ctx, uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                  Image& out);
void destroy_image(Context& ctx, Image& image);
// Records the barrier the tracked access asks for (if any) and tracks `next`.
void use_image(VkCommandBuffer cmd, Image& image, Use next);
// The same for a whole-buffer hazard (transfer write followed by host read).
void buffer_barrier(VkCommandBuffer cmd, const Buffer& buffer, VkPipelineStageFlags2 src_stage,
                    VkAccessFlags2 src_access, VkPipelineStageFlags2 dst_stage, VkAccessFlags2 dst_access);

// Dynamic rendering into colour attachments (the images must be in color_write)
// over `area`: only that area's pixels are loaded and stored, so keeping it
// tight matters on tiled and software devices.
void begin_rendering(VkCommandBuffer cmd, std::span<Image* const> targets, const VkRect2D& area);
void end_rendering(VkCommandBuffer cmd);

// A descriptor set layout of `count` sampled images (bindings 0..count-1,
// fragment stage) and sets of it.
struct SetLayout {
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    uint32_t count = 0;
};
bool create_set_layout(Context& ctx, uint32_t count, SetLayout& out);
VkDescriptorSet allocate_set(Context& ctx, VkDescriptorPool pool, const SetLayout& layout,
                             std::span<const Image* const> images);
VkDescriptorPool create_pool(Context& ctx, uint32_t max_sets, uint32_t max_images);

struct PipelineDesc {
    std::span<const uint32_t> vertex_spirv;
    std::span<const uint32_t> fragment_spirv;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    std::span<const VkFormat> color_formats;
    uint32_t vertex_stride = 0;  // 0: no vertex input
    std::span<const VkVertexInputAttributeDescription> attributes;
    bool alpha_blend = false;  // source-over blending into every target
};
VkPipeline create_pipeline(Context& ctx, const PipelineDesc& desc);
VkPipelineLayout create_pipeline_layout(Context& ctx, VkDescriptorSetLayout set_layout, uint32_t push_bytes);

// One command buffer with its pool and fence.
struct CommandSlot {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
};
bool create_command_slot(Context& ctx, CommandSlot& out);
void destroy_command_slot(Context& ctx, CommandSlot& slot);
void begin_commands(Context& ctx, CommandSlot& slot);
// Ends and submits, waiting on / signalling the semaphores when given and
// signalling the slot's fence.
void submit_commands(Context& ctx, CommandSlot& slot, VkSemaphore wait = VK_NULL_HANDLE,
                     VkSemaphore signal = VK_NULL_HANDLE);

}  // namespace zr4::vkl
