/*
 * Builds and rebuilds a window's Vulkan swap chain, and turns acquire and present results into a
 * SwapOutcome. Swapchain::set_format picks the surface format through choose_surface_format.
 * resize then releases the old image views and present semaphores, reads the surface's extent,
 * limits and present modes, and makes a new chain from the old one. It then creates one image view
 * and one present semaphore per image. acquire and present both pass their VkResult through
 * swap_outcome, so a caller applies the same shown/resize rules to either call. A format change
 * reaches the chain only through the next resize, because resize bakes format_ into the chain and
 * its views.
 */
#include "renderer/swapchain.h"

#include <algorithm>

namespace zr4 {

// Example: a surface minimum of 1 with maximum 0 gives 2. Minimum 3 with maximum 8 gives 3.
// Minimum 1 with maximum 1 gives 1, because the cap is applied after the floor of two.
uint32_t swap_image_count(uint32_t surface_min, uint32_t surface_max) {
    uint32_t n = std::max<uint32_t>(2, surface_min);
    if (surface_max != 0) n = std::min(n, surface_max);
    return n;
}

SwapOutcome swap_outcome(VkResult result) {
    switch (result) {
        case VK_SUCCESS: return {true, false};
        // The image still goes to the window; a new chain fits better.
        case VK_SUBOPTIMAL_KHR: return {true, true};
        // Out of date: nothing was acquired or queued, and the chain has to be rebuilt before
        // another image can be used.
        case VK_ERROR_OUT_OF_DATE_KHR: return {false, true};
        // Any other result, such as device loss, counts as neither shown nor a resize request.
        default: return {false, false};
    }
}

// An offered entry matches only when both its format and its colour space are equal. The
// preference order decides which match wins, not the position in offered.
VkSurfaceFormatKHR choose_surface_format(std::span<const VkSurfaceFormatKHR> offered, bool want_hdr) {
    auto find = [&](VkFormat format, VkColorSpaceKHR space) -> const VkSurfaceFormatKHR* {
        for (const VkSurfaceFormatKHR& f : offered)
            if (f.format == format && f.colorSpace == space) return &f;
        return nullptr;
    };
    if (want_hdr)
        if (const auto* f = find(VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT)) return *f;
    for (VkFormat format : {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_R8G8B8A8_UNORM})
        if (const auto* f = find(format, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)) return *f;
    return {VK_FORMAT_UNDEFINED, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
}

Swapchain::~Swapchain() {
    release_images();
    // The chain is destroyed only after release_images has removed the views made from its images.
    if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(ctx_.device, swapchain_, nullptr);
}

void Swapchain::release_images() {
    // Presentation may still wait on the semaphores after every fence of the
    // queue has signalled: only an idle device frees them safely.
    if (!images_.empty()) vkDeviceWaitIdle(ctx_.device);
    for (vkl::Image& i : images_)
        if (i.view != VK_NULL_HANDLE) vkDestroyImageView(ctx_.device, i.view, nullptr);
    for (VkSemaphore s : present_semaphores_) vkDestroySemaphore(ctx_.device, s, nullptr);
    images_.clear();
    present_semaphores_.clear();
}

bool Swapchain::set_format(bool want_hdr) {
    uint32_t n = 0;
    // Two-call enumeration: the first call gets the count, the second fills a list of that size.
    vkGetPhysicalDeviceSurfaceFormatsKHR(ctx_.physical, surface_, &n, nullptr);
    std::vector<VkSurfaceFormatKHR> offered(n);
    vkGetPhysicalDeviceSurfaceFormatsKHR(ctx_.physical, surface_, &n, offered.data());
    const VkSurfaceFormatKHR f = choose_surface_format(offered, want_hdr);
    // On failure format_ keeps its previous value, so a later resize still uses the old format.
    if (f.format == VK_FORMAT_UNDEFINED) return false;
    format_ = f;
    return true;
}

bool Swapchain::resize(uint32_t width, uint32_t height) {
    // The old views and semaphores go first, even when the call later fails, so a failed resize
    // leaves empty() true.
    release_images();
    // The window size is stored before any check, so made_for matches this size even when no chain
    // could be made for it.
    window_width_ = width;
    window_height_ = height;
    VkSurfaceCapabilitiesKHR caps{};
    if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(ctx_.physical, surface_, &caps) != VK_SUCCESS) return false;
    // The surface's own extent wins where it has one.
    if (caps.currentExtent.width != UINT32_MAX) {
        width = caps.currentExtent.width;
        height = caps.currentExtent.height;
    }
    // Raising the upper bound to at least the minimum keeps clamp's range valid. Example: window
    // width 1920 with min 1 and max 4096 stays 1920. A minimised window whose surface extent is 0
    // gives 0 and makes the check below return false.
    width = std::clamp(width, caps.minImageExtent.width, std::max(caps.minImageExtent.width, caps.maxImageExtent.width));
    height =
        std::clamp(height, caps.minImageExtent.height, std::max(caps.minImageExtent.height, caps.maxImageExtent.height));
    width_ = width;
    height_ = height;
    // A zero-area window leaves no images but keeps swapchain_, so the next resize can still hand
    // it over as oldSwapchain.
    if (width == 0 || height == 0) return false;

    uint32_t n = 0;
    vkGetPhysicalDeviceSurfacePresentModesKHR(ctx_.physical, surface_, &n, nullptr);
    std::vector<VkPresentModeKHR> modes(n);
    vkGetPhysicalDeviceSurfacePresentModesKHR(ctx_.physical, surface_, &n, modes.data());
    // FIFO serves both for vsync and as the fallback, since every surface must support it. Without
    // vsync, immediate is tried before mailbox.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    if (!vsync_) {
        for (VkPresentModeKHR m : {VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR})
            if (std::find(modes.begin(), modes.end(), m) != modes.end()) {
                mode = m;
                break;
            }
    }
    VkSwapchainCreateInfoKHR ci{VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
    ci.surface = surface_;
    ci.minImageCount = swap_image_count(caps.minImageCount, caps.maxImageCount);
    ci.imageFormat = format_.format;
    ci.imageColorSpace = format_.colorSpace;
    ci.imageExtent = {width, height};
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    // Opaque is used when supported. Otherwise x & -x keeps only the lowest set bit of the
    // supported mask, e.g. 0b1100 gives 0b0100, so exactly one flag is passed.
    ci.compositeAlpha = (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR)
                            ? VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR
                            : static_cast<VkCompositeAlphaFlagBitsKHR>(caps.supportedCompositeAlpha &
                                                                       -caps.supportedCompositeAlpha);
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    // The old chain is handed to the driver, then destroyed right after the create call, whether
    // or not the new chain was made.
    ci.oldSwapchain = swapchain_;
    VkSwapchainKHR next = VK_NULL_HANDLE;
    const VkResult r = vkCreateSwapchainKHR(ctx_.device, &ci, nullptr, &next);
    if (swapchain_ != VK_NULL_HANDLE) vkDestroySwapchainKHR(ctx_.device, swapchain_, nullptr);
    swapchain_ = r == VK_SUCCESS ? next : VK_NULL_HANDLE;
    if (swapchain_ == VK_NULL_HANDLE) return false;
    // Counts successful creations only.
    ++creations_;

    // The driver may return more images than minImageCount asked for, so the count is read back
    // rather than assumed.
    vkGetSwapchainImagesKHR(ctx_.device, swapchain_, &n, nullptr);
    std::vector<VkImage> images(n);
    vkGetSwapchainImagesKHR(ctx_.device, swapchain_, &n, images.data());
    for (VkImage image : images) {
        vkl::Image view;
        view.image = image;
        view.format = format_.format;
        view.width = width;
        view.height = height;
        VkImageViewCreateInfo vci{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
        vci.image = image;
        vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vci.format = format_.format;
        vci.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        VkSemaphoreCreateInfo sci{VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
        VkSemaphore semaphore = VK_NULL_HANDLE;
        // Each image gets a view and a present semaphore. On any failure everything made so far is
        // released, so images_ and present_semaphores_ keep equal lengths.
        if (vkCreateImageView(ctx_.device, &vci, nullptr, &view.view) != VK_SUCCESS ||
            vkCreateSemaphore(ctx_.device, &sci, nullptr, &semaphore) != VK_SUCCESS) {
            if (view.view != VK_NULL_HANDLE) vkDestroyImageView(ctx_.device, view.view, nullptr);
            release_images();
            return false;
        }
        images_.push_back(view);
        present_semaphores_.push_back(semaphore);
    }
    return !images_.empty();
}

int Swapchain::acquire(VkSemaphore semaphore, SwapOutcome& outcome) {
    uint32_t index = 0;
    const VkResult r = vkAcquireNextImageKHR(ctx_.device, swapchain_, UINT64_MAX, semaphore, VK_NULL_HANDLE, &index);
    outcome = swap_outcome(r);
    // Returns -1 when nothing was acquired or the index falls outside the views made by resize.
    // outcome still tells the caller whether to rebuild.
    return outcome.shown && index < images_.size() ? static_cast<int>(index) : -1;
}

SwapOutcome Swapchain::present(int index, VkSemaphore wait) {
    // index is expected to be a value acquire returned, not -1.
    const uint32_t i = static_cast<uint32_t>(index);
    VkPresentInfoKHR pi{VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
    pi.waitSemaphoreCount = 1;
    // The info points at locals and members, all of which outlive the vkQueuePresentKHR call.
    pi.pWaitSemaphores = &wait;
    pi.swapchainCount = 1;
    pi.pSwapchains = &swapchain_;
    pi.pImageIndices = &i;
    return swap_outcome(vkQueuePresentKHR(ctx_.queue, &pi));
}

}  // namespace zr4
