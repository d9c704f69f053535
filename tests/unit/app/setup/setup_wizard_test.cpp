// The setup wizard on our guest discs: the pages drawn by an ImGui context
// without backends, the real setup window under SDL's offscreen driver with
// the scripted page capture, and the program entry opening the wizard.
#include <gtest/gtest.h>

#include <imgui.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/platform.h"
#include "app/frame_callback.h"
#include "app/program.h"
#include "app/settings/settings_file.h"
#include "app/setup/setup_window.h"
#include "app/prepare/sha256.h"
#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"
#include "tests/unit/app/prepare/preparation_fixture.h"

using namespace zr4setup;
namespace fs = std::filesystem;

namespace {

using zr4test::guest_dir;
using zr4test::read_pids;
using zr4test::read_text;
using zr4test::script_toolchain;
using zr4test::use_persistent_zig_cache;

// The hello guest's cue sheet as a UTF-8 string, the form that SetupOptions and set_disc_path
// take. Several tests compare stored paths against this exact string.
std::string hello_cue() { return zr4app::path_to_utf8(guest_dir("hello") / "hello.cue"); }

// The identity the wizard should accept for the hello disc: its serial and the SHA-256 hex digest
// of the disc's SLUS_099.17 file. A hashing failure is recorded as a test failure, but the
// identity is still returned.
DiscIdentity hello_identity() {
    DiscIdentity id{"SLUS-09917", ""};
    EXPECT_TRUE(sha256_file_hex(guest_dir("hello") / "disc" / "SLUS_099.17", id.sha256));
    return id;
}

// Options for the hello disc under a base data folder. Only a given toolchain adds a
// PrepareContext and sets can_prepare. start_at_prepare rides in that context and makes the UI
// open on Prepare.
SetupOptions hello_options(const fs::path& base, const Toolchain* toolchain, bool start_at_prepare) {
    SetupOptions o;
    o.disc_path = hello_cue();
    o.base_dir = base;
    if (toolchain) {
        // The key string here is the one module_path is later given to find the built module.
        o.prepare = PrepareContext{*toolchain, read_text(guest_dir("hello") / "hello.toml"), "0123456789abcdef",
                                   start_at_prepare};
        o.can_prepare = true;
    }
    o.expected = hello_identity();
    o.hidden_tree = mipsloom::HiddenTree{0, 0, ""};
    return o;
}

// An ImGui context without platform or renderer backends.
class Headless {
public:
    // Sets up just enough of ImGui for SetupUi::draw to run. No ini file is read or written,
    // keyboard navigation is on so Enter and Escape reach the focused buttons, and the display
    // matches the 960 x 660 the frames draw at.
    Headless() {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
        io.DisplaySize = ImVec2(960, 660);
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* pixels;
        int w, h;
        // NewFrame needs a built font atlas, and with no renderer backend nothing else builds it,
        // so the texture data is requested and dropped.
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
        apply_setup_style();
    }
    ~Headless() { ImGui::DestroyContext(); }
    void frame(SetupUi& ui) {
        ImGui::NewFrame();
        ui.draw(960, 660);
        ImGui::Render();
    }
    // The press and the release each get their own frame, so the UI sees the key go down in one
    // frame and come up in the next.
    void key(SetupUi& ui, ImGuiKey key) {
        ImGui::GetIO().AddKeyEvent(key, true);
        frame(ui);
        ImGui::GetIO().AddKeyEvent(key, false);
        frame(ui);
    }
    // Draws frames until `done` holds, at most for `seconds`.
    template <class F>
    bool frames_until(SetupUi& ui, F done, int seconds = 300) {
        // Returns false on timeout instead of failing, so callers wrap it in ASSERT_TRUE. The 5 ms
        // pause between frames gives background jobs time to move the flow along.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            frame(ui);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
};

}  // namespace

TEST(SetupWizard, KeysAndDiscCheckOnThePages) {
    zr4test::TempDir dir;
    Headless imgui;
    SetupOptions o = hello_options(dir / "data", nullptr, false);
    o.disc_path.clear();
    SetupUi ui(nullptr, o);
    imgui.frame(ui);
    imgui.key(ui, ImGuiKey_Escape);  // nothing behind Welcome
    EXPECT_EQ(ui.flow.page, SetupPage::Welcome);
    imgui.key(ui, ImGuiKey_Enter);  // the focused Next button
    ASSERT_EQ(ui.flow.page, SetupPage::ChooseDisc);
    EXPECT_FALSE(ui.flow.can_advance());

    // A path of 1024 bytes or more reaches the flow whole; the field shows 1023.
    const std::string long_path(1500, 'a');
    ui.set_disc_path(long_path);
    EXPECT_EQ(ui.flow.disc_path, long_path);
    EXPECT_EQ(std::string(ui.path_buffer), long_path.substr(0, 1023));

    // A path that is not a disc: one frame says "Reading", the next checks.
    ui.set_disc_path(zr4app::path_to_utf8(dir / "missing.cue"));
    // Advancing only enters Verify; the check runs in frames drawn on that page.
    ui.flow.advance();
    imgui.frame(ui);
    EXPECT_FALSE(ui.flow.checked);
    imgui.frame(ui);
    ASSERT_TRUE(ui.flow.checked);
    EXPECT_EQ(ui.flow.check.code, kDiscMissing);
    EXPECT_FALSE(ui.flow.can_advance());
    imgui.key(ui, ImGuiKey_Escape);
    ASSERT_EQ(ui.flow.page, SetupPage::ChooseDisc);

    ui.set_disc_path(hello_cue());
    ui.flow.advance();
    imgui.frame(ui);
    imgui.frame(ui);
    ASSERT_EQ(ui.flow.check.code, kDiscSupported) << ui.flow.check.message;
    EXPECT_EQ(ui.flow.check.serial, "SLUS-09917");
    // Without preparation inputs, Verify leads to the HD offer; Escape goes to the disc choice.
    imgui.frame(ui);
    imgui.key(ui, ImGuiKey_Enter);
    ASSERT_EQ(ui.flow.page, SetupPage::HdOffer);
    imgui.key(ui, ImGuiKey_Escape);
    EXPECT_EQ(ui.flow.page, SetupPage::ChooseDisc);

    // Starting downloads or a preparation from pages that do not offer them does nothing.
    ui.begin_hd();
    ui.begin_prepare();
    EXPECT_EQ(ui.flow.page, SetupPage::ChooseDisc);
    EXPECT_FALSE(ui.installer);
    EXPECT_FALSE(ui.preparer);
    EXPECT_FALSE(ui.prepare_started);
}

TEST(SetupWizard, HdJobFailureAndSkip) {
    zr4test::TempDir dir;
    Headless imgui;
    SetupUi ui(nullptr, hello_options(dir / "data", nullptr, false));
    // A problem on the HD plan makes the job fail with exactly this text before anything is
    // downloaded, so the downloads folder is never created.
    ui.hd_plan.problem = "No upscaler here.";
    ui.flow.page = SetupPage::HdOffer;
    imgui.frame(ui);
    imgui.key(ui, ImGuiKey_Enter);  // "Accept and download"
    ASSERT_EQ(ui.flow.page, SetupPage::HdRunning);
    ASSERT_TRUE(imgui.frames_until(ui, [&] { return ui.flow.hd_stage == SetupFlow::kHdFailed; }, 30));
    EXPECT_EQ(ui.flow.hd_error, "No upscaler here.");
    EXPECT_FALSE(fs::exists(dir / "data" / "downloads"));
    imgui.frame(ui);
    imgui.frame(ui);
    imgui.frame(ui);
    // From a failed HD job, skip_hd leads to Done, and the outcome reports no HD install.
    ui.flow.skip_hd();
    imgui.frame(ui);
    EXPECT_EQ(ui.flow.page, SetupPage::Done);
    EXPECT_FALSE(ui.flow.outcome().hd_installed);
}

TEST(SetupWizard, PreparesHelloCancelsAndRetries) {
    const auto toolchain = probe_toolchain(ZR4_TEST_TOOLCHAIN_DIR);
    if (!toolchain) GTEST_SKIP() << "no toolchain at " << ZR4_TEST_TOOLCHAIN_DIR;
    use_persistent_zig_cache();
    zr4test::TempDir dir;
    Headless imgui;
    SetupUi ui(nullptr, hello_options(dir / "data", &*toolchain, true));
    // start_at_prepare opens the UI straight on Prepare, and the first frame starts the job.
    ASSERT_EQ(ui.flow.page, SetupPage::Prepare);
    imgui.frame(ui);
    ASSERT_TRUE(ui.prepare_started);
    // Kept only to compare identities later, because a retry must replace the preparer object.
    ModulePreparer* first = ui.preparer.get();
    // Cancel with Escape: the job ends on "Cancelled." and stays on the page.
    imgui.frame(ui);
    imgui.key(ui, ImGuiKey_Escape);
    ASSERT_TRUE(imgui.frames_until(ui, [&] { return ui.flow.failed; }));
    EXPECT_EQ(ui.flow.prepare_error, "Cancelled.");
    EXPECT_EQ(ui.flow.page, SetupPage::Prepare);
    imgui.frame(ui);
    EXPECT_EQ(ui.preparer.get(), first);  // no new job while failed

    // "Try again" clears the error and starts a fresh preparer.
    ui.begin_prepare();
    EXPECT_FALSE(ui.flow.failed);
    EXPECT_NE(ui.preparer.get(), first);
    EXPECT_FALSE(ui.preparer->cancel.load());
    // Waits for either outcome, so a failed build ends the wait at once and the assertion below
    // prints its prepare_error.
    ASSERT_TRUE(imgui.frames_until(ui, [&] { return ui.flow.page != SetupPage::Prepare || ui.flow.failed; }));
    ASSERT_EQ(ui.flow.page, SetupPage::HdOffer) << ui.flow.prepare_error;
    EXPECT_TRUE(ui.flow.prepared);
    // The built module lands under the data folder, at the path module_path derives from the key
    // in hello_options.
    EXPECT_TRUE(fs::is_regular_file(module_path(dir / "data", "0123456789abcdef", zr4app::kHostOs)));
}

TEST(SetupWindow, ClosingWhilePreparingKillsTheCompiler) {
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    zr4test::TempDir dir;
    const fs::path pids = dir / "pids";
    // Each compiler call of this toolchain appends its shell's PID to the pids file and then execs
    // sleep 30. exec keeps the PID, so every recorded PID is a sleeping process that ends early
    // only if killed.
    const Toolchain slow = script_toolchain(dir / "toolchain", "echo $$ >> '" + pids.string() + "'\nexec sleep 30");
    SetupOptions o = hello_options(dir / "data", &slow, true);
    bool saw_prepare = false;
    // After each frame, once any compiler has recorded its PID, asks the setup window to close by
    // pushing a close-request event for it. saw_prepare confirms the Prepare page was reached
    // first.
    o.after_frame = [&](SetupUi& ui) {
        saw_prepare = saw_prepare || ui.flow.page == SetupPage::Prepare;
        if (!read_pids(pids).empty()) {
            SDL_Event e{};
            e.type = SDL_EVENT_WINDOW_CLOSE_REQUESTED;
            e.window.windowID = SDL_GetWindowID(ui.window);
            SDL_PushEvent(&e);
        }
    };
    const auto start = std::chrono::steady_clock::now();
    const SetupOutcome out = run_setup(o);
    // Returning in under 25 seconds shows the close did not wait for the 30 second sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    EXPECT_TRUE(saw_prepare);
    EXPECT_FALSE(out.completed);
    const std::vector<pid_t> started = read_pids(pids);
    ASSERT_FALSE(started.empty());
    // kill with signal 0 only checks for the process. A result of -1 with ESRCH means no such
    // process is left, so closing killed every compiler started.
    for (pid_t pid : started) {
        errno = 0;
        EXPECT_EQ(kill(pid, 0), -1) << pid;
        EXPECT_EQ(errno, ESRCH) << pid;
    }
}

TEST(SetupWindow, FinishReturnsTheDiscPathMadeAbsolute) {
    setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
    zr4test::TempDir dir;
    // An empty path stays empty, a relative one is made absolute against the current folder, and
    // an absolute one is returned unchanged.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"discs/game.cue", zr4app::path_to_utf8(fs::absolute("discs/game.cue"))},
        {hello_cue(), hello_cue()},
    };
    for (const auto& [typed, stored] : cases) {
        SetupOptions o = hello_options(dir / "data", nullptr, false);
        int frames = 0;
        // typed is copied into an init-capture because a structured binding cannot be captured
        // directly before C++20. The hook jumps straight to Done and finishes in the first frame.
        o.after_frame = [&, typed = typed](SetupUi& ui) {
            ++frames;
            ui.set_disc_path(typed);
            ui.flow.page = SetupPage::Done;
            ui.flow.finish();
        };
        const SetupOutcome out = run_setup(o);
        EXPECT_TRUE(out.completed) << typed;
        EXPECT_EQ(out.disc_path, stored);
        EXPECT_EQ(frames, 1) << "Finish ends the loop in the frame it is pressed";
    }
}

namespace {

// Runs the whole program in a temporary folder. SDL uses its offscreen driver, APPDATA points at
// the folder so settings and user data go there, and ZR4_TOOLCHAIN is unset unless a test sets it.
// The working folder is moved there and restored in TearDown.
class SetupRun : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("SDL_VIDEO_DRIVER", "offscreen", 1);
        setenv("APPDATA", dir.path().c_str(), 1);
        unsetenv("ZR4_TOOLCHAIN");
        here = fs::current_path();
        fs::current_path(dir.path());
    }
    void TearDown() override { fs::current_path(here); }

    // The saved pictures' names, and each one's size through SDL.
    std::vector<std::string> shots(const fs::path& folder) {
        // Names are sorted so the comparison with kShotNames does not depend on directory order.
        // Each picture must load as a BMP at the wizard's 960 x 660.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        for (const std::string& n : names) {
            SDL_Surface* s = SDL_LoadBMP((folder / n).c_str());
            EXPECT_TRUE(s) << n;
            if (!s) continue;
            EXPECT_EQ(s->w, 960) << n;
            EXPECT_EQ(s->h, 660) << n;
            SDL_DestroySurface(s);
        }
        return names;
    }

    zr4test::TempDir dir;
    fs::path here;
};

const std::vector<std::string> kShotNames = {"1-welcome.bmp", "2-choose-disc-empty.bmp", "3-verify-wrong-file.bmp",
                                             "4-choose-disc.bmp", "5-verify-ok.bmp", "6-hd-offer.bmp",
                                             "7-hd-failed.bmp", "8-done.bmp"};

}  // namespace

TEST_F(SetupRun, ScriptedCaptureOfThePages) {
    const fs::path shot_dir = dir / "shots";
    fs::create_directories(shot_dir);
    zr4app::ProgramHooks hooks;
    hooks.expected_disc = hello_identity();
    SetupFlow last;
    // Copies the flow after every setup frame, so last holds the wizard's final state.
    hooks.setup_frame = [&](SetupUi& ui) { last = ui.flow; };
    const int status = zr4app::run_program(
        {"zr4recomp", "--setup", "--setup-shots", shot_dir.string(), "--disc", hello_cue(), "--module", "none.so"},
        hooks);
    EXPECT_EQ(status, 0);  // --setup given, never completed
    EXPECT_EQ(shots(shot_dir), kShotNames);
    EXPECT_EQ(last.page, SetupPage::Done);  // the real disc passed, the HD job failed and was skipped
}

// Runs the built binary under an X server. SDL_VIDEO_DRIVER is removed from its environment, so
// the fixture's offscreen setting does not apply there.
TEST_F(SetupRun, RetailIdentityUnderXvfbCreatesNoDownloads) {
    if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xvfb-run";
    const fs::path shot_dir = dir / "shots";
    fs::create_directories(shot_dir);
    std::string out;
    const int status = zr4test::run_program(
        {"/usr/bin/env", "-u", "SDL_VIDEO_DRIVER", "xvfb-run", "-a", std::string(ZR4_TEST_BINARY_DIR) + "/zr4recomp",
         "--setup", "--setup-shots", shot_dir.string(), "--disc", hello_cue(), "--module", "none.so"},
        &out);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(shots(shot_dir), kShotNames) << out;
    // The user data folder is ZR4Recomp inside APPDATA, and the run must leave no downloads folder
    // there.
    EXPECT_FALSE(fs::exists(dir / "ZR4Recomp" / "downloads"));
}

TEST_F(SetupRun, FirstRunOpensTheWizardAndStoresTheDisc) {
    const auto toolchain = probe_toolchain(ZR4_TEST_TOOLCHAIN_DIR);
    if (!toolchain) GTEST_SKIP() << "no toolchain at " << ZR4_TEST_TOOLCHAIN_DIR;
    use_persistent_zig_cache();
    // Points the program at the test toolchain so it can build the module itself.
    setenv("ZR4_TOOLCHAIN", ZR4_TEST_TOOLCHAIN_DIR, 1);
    zr4app::ProgramHooks hooks;
    hooks.expected_disc = hello_identity();
    hooks.config_text = read_text(guest_dir("hello") / "hello.toml");
    hooks.hidden_tree = mipsloom::HiddenTree{0, 0, ""};
    bool opened = false;
    // Plays the user: types the disc path, goes through the check and the
    // build, skips the HD backgrounds and finishes.
    hooks.setup_frame = [&](SetupUi& ui) {
        opened = true;
        // Prepare falls to the default branch, so the build runs on its own and moves the flow on
        // to HdOffer.
        switch (ui.flow.page) {
        case SetupPage::Welcome: ui.flow.advance(); break;
        case SetupPage::ChooseDisc:
            ui.set_disc_path(hello_cue());
            ui.flow.advance();
            break;
        case SetupPage::Verify: ui.flow.advance(); break;
        case SetupPage::HdOffer: ui.flow.skip_hd(); break;
        case SetupPage::Done: ui.flow.finish(); break;
        default: break;
        }
    };
    // Once the game runs, its first frame ends the run.
    bool started = false;
    // The first game frame sets the global quit flag, ending the run.
    hooks.per_frame = [&](uint64_t) {
        started = true;
        zr4app::quit_requested = true;
    };
    ::testing::internal::CaptureStderr();
    const int status = zr4app::run_program({"zr4recomp"}, hooks);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // quit_requested is global, so it is reset before other tests run.
    zr4app::quit_requested = false;
    EXPECT_TRUE(opened);
    const std::string settings = read_text(dir / "ZR4Recomp" / "settings.toml");
    EXPECT_NE(settings.find(hello_cue()), std::string::npos) << settings;
    // The game starts: the host is created from the new module; the game
    // window is the next step after it.
    // (hello's entry returns before its first frame.)
    EXPECT_EQ(status, 0) << err;
    // The entry returning is recognised by its message on stderr.
    EXPECT_TRUE(started || err.find("game entry returned") != std::string::npos) << err;
    zr4app::Settings loaded;
    zr4app::SettingsLoadReport report;
    loaded = zr4app::load_settings(dir / "ZR4Recomp" / "settings.toml", report);
    EXPECT_EQ(loaded.system.disc_path, hello_cue());
    EXPECT_FALSE(fs::exists(dir / "ZR4Recomp" / "downloads"));
}
