// The Vulkan layer: device choice, barrier rules, and a device round trip on
// the machine's Vulkan device with validation on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "renderer/vk_layer.h"
#include "renderer_fixture.h"

namespace {

using zr4::vkl::Use;

TEST(VkLayer, DeviceRankPrefersDiscreteThenIntegratedThenCpu) {
    EXPECT_LT(zr4::vkl::device_rank(VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU),
              zr4::vkl::device_rank(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU));
    EXPECT_LT(zr4::vkl::device_rank(VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU),
              zr4::vkl::device_rank(VK_PHYSICAL_DEVICE_TYPE_CPU));
    EXPECT_EQ(zr4::vkl::device_rank(VK_PHYSICAL_DEVICE_TYPE_OTHER), -1);
}

TEST(VkLayer, DeviceChoiceSkipsCpuDevicesOnlyWhenAsked) {
    using zr4::vkl::DeviceOffer;
    const DeviceOffer cpu{"llvmpipe (LLVM 15.0.6, 256 bits)", VK_PHYSICAL_DEVICE_TYPE_CPU};
    const DeviceOffer cpu2{"softpipe", VK_PHYSICAL_DEVICE_TYPE_CPU};
    const DeviceOffer igpu{"integrated", VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU};
    const DeviceOffer dgpu{"discrete", VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU};
    const DeviceOffer other{"other", VK_PHYSICAL_DEVICE_TYPE_OTHER};
    struct Case {
        std::vector<DeviceOffer> offers;
        bool allow_cpu;
        int chosen;
        std::string error;
    } cases[] = {
        // The only device runs on the CPU: gpu and vulkan use it, auto names it and why.
        {{cpu}, true, 0, ""},
        {{cpu},
         false,
         -1,
         "device llvmpipe (LLVM 15.0.6, 256 bits) runs on the CPU, too slow to present; auto skips it (the gpu "
         "choice uses it)"},
        {{cpu2, cpu}, false, -1, "device softpipe runs on the CPU, too slow to present; auto skips it (the gpu choice uses it)"},
        // A hardware device wins either way; the best rank first, the first of equal rank.
        {{cpu, igpu}, false, 1, ""},
        {{cpu, igpu}, true, 1, ""},
        {{igpu, cpu, dgpu}, false, 2, ""},
        {{igpu, igpu}, true, 0, ""},
        {{other, cpu}, true, 1, ""},
        {{}, true, -1, "no usable Vulkan device"},
        {{other}, false, -1, "no usable Vulkan device"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(zr4::vkl::choose_device(c.offers, c.allow_cpu, error), c.chosen) << c.offers.size() << c.allow_cpu;
        EXPECT_EQ(error, c.error);
    }
}

TEST(VkLayer, InstanceExtensionsAddColourSpacesForWindowsWhereOffered) {
    const std::string colour_spaces = VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME;
    const std::vector<std::string> with = {"VK_KHR_surface", "VK_KHR_xlib_surface", colour_spaces};
    const std::vector<std::string> without = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    const std::vector<const char*> window = {"VK_KHR_surface", "VK_KHR_xlib_surface"};
    auto names = [](const std::vector<const char*>& list) { return std::vector<std::string>(list.begin(), list.end()); };
    using V = std::vector<std::string>;
    EXPECT_EQ(names(zr4::vkl::instance_extension_list(window, with, false)),
              (V{"VK_KHR_surface", "VK_KHR_xlib_surface", colour_spaces}));
    EXPECT_EQ(names(zr4::vkl::instance_extension_list(window, without, false)), (V{"VK_KHR_surface", "VK_KHR_xlib_surface"}));
    // Off-screen: no surface, no colour spaces; validation adds its two.
    EXPECT_EQ(names(zr4::vkl::instance_extension_list({}, with, true)),
              (V{VK_EXT_DEBUG_UTILS_EXTENSION_NAME, VK_EXT_VALIDATION_FEATURES_EXTENSION_NAME}));
    // Asked for already: not twice.
    const std::vector<const char*> asked = {"VK_KHR_surface", colour_spaces.c_str()};
    EXPECT_EQ(names(zr4::vkl::instance_extension_list(asked, with, false)), (V{"VK_KHR_surface", colour_spaces}));
}

// The instance a window's renderer makes enables the colour-space extension
// exactly when the loader offers it.
TEST(VkLayer, WindowInstanceEnablesColourSpacesWhenTheLoaderOffersThem) {
    zr4test::prepare_vulkan_environment();
    uint32_t n = 0;
    vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr);
    std::vector<VkExtensionProperties> offered(n);
    vkEnumerateInstanceExtensionProperties(nullptr, &n, offered.data());
    const bool offers = std::any_of(offered.begin(), offered.end(), [](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME) == 0;
    });
    std::string error;
    const char* surface[] = {VK_KHR_SURFACE_EXTENSION_NAME};
    auto ctx = zr4::vkl::Context::create(surface, error);
    if (!ctx) GTEST_SKIP() << "no Vulkan device: " << error;
    const auto& enabled = ctx->instance_extensions;
    EXPECT_EQ(std::count(enabled.begin(), enabled.end(), VK_EXT_SWAPCHAIN_COLOR_SPACE_EXTENSION_NAME), offers ? 1 : 0);
    EXPECT_EQ(std::count(enabled.begin(), enabled.end(), VK_KHR_SURFACE_EXTENSION_NAME), 1);
    for (const std::string& m : ctx->take_validation_messages()) ADD_FAILURE() << "validation: " << m;
}

TEST(VkLayer, BarrierRulesFollowTrackedAccess) {
    struct Case {
        Use prev, next;
        bool barrier;
    } cases[] = {
        {Use::none, Use::copy_dst, true},             // first use: layout from undefined
        {Use::shader_read, Use::shader_read, false},  // read after read, same layout
        {Use::copy_src, Use::copy_src, false},
        {Use::color_write, Use::color_write, true},   // write after write, same layout
        {Use::copy_dst, Use::copy_dst, true},
        {Use::color_write, Use::shader_read, true},   // layout change
        {Use::shader_read, Use::copy_src, true},
        {Use::copy_src, Use::none, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(zr4::vkl::needs_barrier(c.prev, c.next), c.barrier)
            << static_cast<int>(c.prev) << " -> " << static_cast<int>(c.next);
}

// Clears an image, copies it to a read-back buffer and reads it on the CPU:
// exercises instance, device, VMA, barriers, submission and the fence.
TEST(VkLayer, ClearAndReadBackOnDevice) {
    zr4test::prepare_vulkan_environment();
    std::string error;
    auto ctx = zr4::vkl::Context::create({}, error);
    if (!ctx) {
        if (error.rfind("no usable", 0) == 0 || error == "Vulkan is not available")
            GTEST_SKIP() << "no Vulkan device: " << error;
        FAIL() << error;
    }
    EXPECT_FALSE(ctx->device_name.empty());
    zr4::vkl::Image image;
    zr4::vkl::Buffer buffer;
    zr4::vkl::CommandSlot slot;
    ASSERT_TRUE(zr4::vkl::create_image(*ctx, 16, 8, VK_FORMAT_R8G8B8A8_UNORM,
                                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, image));
    ASSERT_TRUE(zr4::vkl::create_buffer(*ctx, 16 * 8 * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        zr4::vkl::MemoryKind::readback, buffer));
    ASSERT_TRUE(zr4::vkl::create_command_slot(*ctx, slot));
    for (uint32_t round = 0; round < 2; ++round) {
        zr4::vkl::begin_commands(*ctx, slot);
        zr4::vkl::use_image(slot.cmd, image, Use::copy_dst);
        VkClearColorValue colour{};
        colour.float32[0] = round == 0 ? 1.0f : 0.0f;
        colour.float32[3] = 1.0f;
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(slot.cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &colour, 1, &range);
        zr4::vkl::use_image(slot.cmd, image, Use::copy_src);
        VkBufferImageCopy c{};
        c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        c.imageExtent = {16, 8, 1};
        vkCmdCopyImageToBuffer(slot.cmd, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &c);
        zr4::vkl::buffer_barrier(slot.cmd, buffer, VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT,
                                 VK_PIPELINE_STAGE_2_HOST_BIT, VK_ACCESS_2_HOST_READ_BIT);
        zr4::vkl::submit_commands(*ctx, slot);
        ctx->wait_fence(slot.fence);
        zr4::vkl::invalidate_buffer(*ctx, buffer);
        uint32_t px[2];
        std::memcpy(px, static_cast<const uint8_t*>(buffer.map) + 4 * 16 * 7 + 4 * 14, 8);
        EXPECT_EQ(px[0], round == 0 ? 0xFF0000FFu : 0xFF000000u);
        EXPECT_EQ(px[1], px[0]);
    }
    zr4::vkl::destroy_command_slot(*ctx, slot);
    zr4::vkl::destroy_buffer(*ctx, buffer);
    zr4::vkl::destroy_image(*ctx, image);
    for (const std::string& m : ctx->take_validation_messages()) ADD_FAILURE() << "validation: " << m;
}

// Test runs bound every fence wait: a submission the GPU never completes ends
// the process with a message instead of hanging the suite.
TEST(VkLayer, FenceWaitThatRunsOutEndsTheProcess) {
    zr4test::prepare_vulkan_environment();
    std::string error;
    if (!zr4::vkl::Context::create({}, error)) GTEST_SKIP() << error;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto ctx = zr4::vkl::Context::create({}, error);
            ctx->fence_timeout_ns = 50'000'000;
            VkFenceCreateInfo ci{};
            ci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
            VkFence never = VK_NULL_HANDLE;
            vkCreateFence(ctx->device, &ci, nullptr, &never);
            ctx->wait_fence(never);
        },
        "GPU fence wait failed \\(timed out\\)");
}

}  // namespace
