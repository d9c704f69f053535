// The window's swap chain: surface format and colour space (8-bit SDR, or
// scRGB when HDR is asked for and the surface offers it), image count,
// present mode, one present semaphore per image, and the rules for what an
// acquire or present result means.
#pragma once

#include <vulkan/vulkan.h>

#include <cstdint>
#include <span>
#include <vector>

#include "renderer/vk_layer.h"

namespace zr4 {

// Images asked for: at least two and at least the surface's minimum, capped by
// its maximum (0: no maximum).
uint32_t swap_image_count(uint32_t surface_min, uint32_t surface_max);

// What an acquire or present result means for the frame: `shown` (the image
// was acquired or queued; "suboptimal" counts), and whether the swap chain
// should be made again for the window's current size.
struct SwapOutcome {
    bool shown = false;
    bool resize = false;
    bool operator==(const SwapOutcome&) const = default;
};
SwapOutcome swap_outcome(VkResult result);

// The surface format to use: scRGB (16-bit float RGBA in extended linear
// sRGB) when HDR is wanted and offered; otherwise 8-bit BGRA, then 8-bit RGBA,
// in the sRGB non-linear colour space. VK_FORMAT_UNDEFINED when none fits.
VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> offered, bool want_hdr);

class Swapchain {
public:
    Swapchain(vkl::Context& ctx, VkSurfaceKHR surface) : ctx_(ctx), surface_(surface) {}
    ~Swapchain();
    Swapchain(const Swapchain&) = delete;
    Swapchain& operator=(const Swapchain&) = delete;

    // Makes (or remakes) the chain at the window's size in pixels. A window
    // without area leaves the chain empty and returns false.
    bool resize(uint32_t width, uint32_t height);
    bool set_format(bool want_hdr);  // false when the surface offers no usable format
    void set_vsync(bool on) { vsync_ = on; }
    bool vsync() const { return vsync_; }

    bool empty() const { return images_.empty(); }
    VkFormat format() const { return format_.format; }
    bool hdr() const { return format_.colorSpace == VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // The window size the chain was last made for; the chain's own size is
    // the surface's extent where the surface has one, which may differ.
    bool made_for(uint32_t window_width, uint32_t window_height) const {
        return window_width == window_width_ && window_height == window_height_;
    }
    size_t image_count() const { return images_.size(); }
    uint64_t creations() const { return creations_; }

    // Acquires the next image, signalling `semaphore`; the image index or -1.
    int acquire(VkSemaphore semaphore, SwapOutcome& outcome);
    // Queues image `index` for presentation after `wait`.
    SwapOutcome present(int index, VkSemaphore wait);
    vkl::Image& image(int index) { return images_[static_cast<size_t>(index)]; }
    VkSemaphore present_semaphore(int index) const { return present_semaphores_[static_cast<size_t>(index)]; }

private:
    void release_images();

    vkl::Context& ctx_;
    VkSurfaceKHR surface_;
    VkSwapchainKHR swapchain_ = VK_NULL_HANDLE;
    VkSurfaceFormatKHR format_{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    bool vsync_ = true;
    uint32_t width_ = 0, height_ = 0;
    uint32_t window_width_ = 0, window_height_ = 0;
    std::vector<vkl::Image> images_;  // views of the chain's images (not owned memory)
    std::vector<VkSemaphore> present_semaphores_;
    uint64_t creations_ = 0;
};

}  // namespace zr4
