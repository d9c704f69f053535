// The GPU presenter and the renderer's presentation in a real window under
// Xvfb on the machine's Vulkan device, through the zr4-gpupresent driver;
// and the presenter's own rules that need no window.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "app/video/gpu_presenter.h"
#include "renderer/swapchain.h"
#include "tests/support/disc_maker.h"

namespace {

// ZR4_TEST_BINARY_DIR is the build's binary directory, so the driver must be built before this
// test runs.
const std::string kDriver = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-gpupresent";

TEST(GpuPresenterWindow, PresentationChecksPassInAnXvfbWindow) {
    // The runtime directory is named by process id and removed after the run. The fence timeout is
    // set only when the environment does not already give one, since setenv's last argument is 0
    // there.
    const auto runtime = std::filesystem::temp_directory_path() / ("zr4-gpupresent-" + std::to_string(::getpid()));
    std::filesystem::create_directories(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("ZR4_VK_VALIDATION", "1", 1);
    ::setenv("ZR4_VK_FENCE_TIMEOUT_MS", "60000", 0);
    std::string out;
    // xvfb-run -a finds a free display, and -n suggests a server number derived from the process
    // id so parallel runs tend not to collide. The screen is 1920x1080 at 24 bits.
    const int status = zr4test::run_program(
        {"xvfb-run", "-a", "-n", std::to_string(100 + ::getpid() % 800), "-s", "-screen 0 1920x1080x24", kDriver, "checks"},
        &out);
    std::filesystem::remove_all(runtime);
    // A machine without a usable Vulkan device skips the test rather than failing it.
    if (out.find("check renderer: FAIL no usable") != std::string::npos) GTEST_SKIP() << "no Vulkan device\n" << out;
    EXPECT_EQ(status, 0) << out;
    // Every check of the driver ran and passed.
    for (const char* name :
         {"renderer", "present", "overlay uploaded once", "changed overlay uploaded again", "capture size",
          "capture equals render_offscreen", "capture holds no overlay", "offscreen at display size equals the display",
          "present with effects", "capture with effects equals render_offscreen", "resize remakes the swap chain",
          "swap chain has at least two images", "zero-area window skips the present",
          "present after the window has area again", "a surface extent unlike the window size remakes the chain once",
          "an overlay too large to upload is left out", "validation clean", "factory makes the GPU presenter",
          "presenter name", "HDR stays off", "identical options leave the renderer alone", "presenter presents and captures under HDR asked for",
          "screenshot equals the display image", "presenter validation clean"})
        EXPECT_NE(out.find(std::string("check ") + name + ": ok"), std::string::npos) << name << "\n" << out;
    // The renderer must name its backend and a device. Under Xvfb, HDR is asked for and must fall
    // back to SDR with this message.
    EXPECT_TRUE(std::regex_search(out, std::regex("GPU renderer: GPU \\(plume/Vulkan\\), device \\S+"))) << out;
    EXPECT_NE(out.find("HDR output is not available on this display or driver; staying SDR"), std::string::npos) << out;
    const std::string refused = "GPU upload of 17740800 bytes refused: larger than the 16777216-byte upload buffer";
    // The oversized overlay must be refused once and then left out quietly, so the message may
    // appear only a single time.
    const size_t first = out.find(refused);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(refused, first + 1), std::string::npos) << "said more than once\n" << out;
    // Validation is switched on above, so any validation message fails the test.
    EXPECT_EQ(out.find("vulkan validation"), std::string::npos) << out;
}

TEST(GpuPresenter, WidescreenSideColumns) {
    EXPECT_EQ(zr4app::widescreen_side_columns(0), 0);
    EXPECT_EQ(zr4app::widescreen_side_columns(1), 52);
    EXPECT_EQ(zr4app::widescreen_side_columns(2), 32);
    EXPECT_EQ(zr4app::widescreen_side_columns(3), 120);
    // A setting value outside those given, such as 7, produces no side columns.
    EXPECT_EQ(zr4app::widescreen_side_columns(7), 0);
}

// swap_image_count asks for at least two images but never more than a nonzero maximum, so min 1
// with max 1 gives 1. A maximum of 0 sets no limit, and a minimum above two is kept as is.
TEST(Swapchain, ImageCountAndResultRules) {
    struct Count {
        uint32_t min, max, want;
    } counts[] = {{1, 0, 2}, {2, 8, 2}, {3, 0, 3}, {3, 3, 3}, {1, 1, 1}, {4, 8, 4}};
    for (const Count& c : counts) EXPECT_EQ(zr4::swap_image_count(c.min, c.max), c.want) << c.min << " " << c.max;

    using O = zr4::SwapOutcome;
    // A SwapOutcome's first flag says the frame was shown, and the second says the swap chain
    // should be remade. Surface loss and timeouts set neither flag.
    EXPECT_EQ(zr4::swap_outcome(VK_SUCCESS), (O{true, false}));
    // Suboptimal still shows the frame and asks for a new chain.
    EXPECT_EQ(zr4::swap_outcome(VK_SUBOPTIMAL_KHR), (O{true, true}));
    EXPECT_EQ(zr4::swap_outcome(VK_ERROR_OUT_OF_DATE_KHR), (O{false, true}));
    EXPECT_EQ(zr4::swap_outcome(VK_ERROR_SURFACE_LOST_KHR), (O{false, false}));
    EXPECT_EQ(zr4::swap_outcome(VK_TIMEOUT), (O{false, false}));
}

TEST(Swapchain, SurfaceFormatChoice) {
    const VkSurfaceFormatKHR bgra{VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR rgba{VK_FORMAT_R8G8B8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR srgb{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    const VkSurfaceFormatKHR scrgb{VK_FORMAT_R16G16B16A16_SFLOAT, VK_COLOR_SPACE_EXTENDED_SRGB_LINEAR_EXT};
    // choose_surface_format prefers 8-bit UNORM formats in either byte order. It takes the 16-bit
    // float extended-sRGB format only when HDR is asked, and falls back to 8-bit when that format
    // is missing. It returns VK_FORMAT_UNDEFINED when only an sRGB-encoded format is offered.
    auto pick = [](std::vector<VkSurfaceFormatKHR> offered, bool hdr) {
        return zr4::choose_surface_format(offered, hdr).format;
    };
    EXPECT_EQ(pick({srgb, bgra}, false), VK_FORMAT_B8G8R8A8_UNORM);
    // A surface with only RGBA order still works (the capture swizzles).
    EXPECT_EQ(pick({srgb, rgba}, false), VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(pick({bgra, scrgb}, true), VK_FORMAT_R16G16B16A16_SFLOAT);
    EXPECT_EQ(pick({bgra, scrgb}, false), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(pick({bgra}, true), VK_FORMAT_B8G8R8A8_UNORM);
    EXPECT_EQ(pick({srgb}, false), VK_FORMAT_UNDEFINED);
}

}  // namespace
