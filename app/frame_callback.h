// The work between two emulated frames, called by the host from the
// machine's vblank: scripted window events and comparisons, the sound refill,
// messages of finished saves and loads, SDL events (quit, display changes,
// input, the fixed keys and save slots), input and fast-forward, the presenter's configuration and the
// present itself (more than once on fast displays), the FPS text,
// screenshots, the run limit, pacing to the game's speed and the frame-time
// statistics. It ends the run by throwing zr4::host::StopRun.
#pragma once

#include <SDL3/SDL.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "app/video/capture_bmp.h"
#include "app/video/frame_pacing.h"
#include "app/video/frame_stats.h"
#include "app/options.h"
#include "app/video/present_config.h"
#include "app/video/presenter.h"
#include "app/settings/settings_store.h"
#include "app/video/window.h"

namespace zr4 {
class Machine;
}

namespace zr4app {

class AudioOut;
class SaveSlots;
namespace input {
class HostInput;
}
namespace ingame {
class SettingsPage;
}

// Set by the first SIGINT or SIGTERM; the per-frame callback turns it into
// the end of the run. A second signal ends the process with status 130.
extern std::atomic<bool> quit_requested;
void on_signal(int signal);

// Guest address of the word that tells the kind of scene shown (main RAM
// offset 0x554D0): 6 and 2 select the widescreen scene kinds 1 and 2.
inline constexpr uint32_t kSceneWordOffset = 0x554D0;
int scene_kind(uint32_t scene_word);

// The objects of the run that the callback reaches; all are owned by the
// program entry and outlive the run.
struct FrameContext {
    const Options& options;
    SettingsStore& store;
    Presenter& presenter;
    SDL_Window* window;
    zr4::Machine& machine;
    FrameStats& stats;
    DisplayFacts& display;
    PresentInputs& present_inputs;  // the slots and disc path; the callback sets the run state
    std::function<void(const std::string&)> log;
    std::function<int64_t()> clock;                // nanoseconds; SDL's tick counter when empty
    std::function<void(uint64_t frame)> on_frame;  // test hook at the start of every call
    // The sound output, the controller and the save slots; each is skipped
    // while empty.
    AudioOut* audio = nullptr;
    input::HostInput* input = nullptr;
    SaveSlots* slots = nullptr;
    // The in-game settings page: its changes reach the store at the start of
    // every frame, and it learns whether HDR can be shown.
    ingame::SettingsPage* settings_page = nullptr;
};

class FrameCallback {
public:
    explicit FrameCallback(FrameContext context);

    // One call per emulated frame. The frame number passed in is the
    // machine's (which a loaded state moves); scripted events count the
    // calls of this run from 1 instead.
    void operator()(uint64_t machine_frame);

    // Switches between windowed and the remembered full-screen mode.
    void toggle_display_mode();
    // The configuration for the current settings and run state.
    PresentConfig present_config();

    FrameContext ctx;
    bool scripted = false;
    bool paced = false;  // the speed clock runs in this run

    uint64_t run_frame = 0;  // calls so far in this run
    uint64_t last_frame_end = 0;
    int64_t present_ns = 0;
    int32_t save_slot = 1;
    int32_t fullscreen_mode = 1;
    bool display_changed = false;
    bool scene_flag = false;
    bool fast_forward_held = false;
    bool fast_forward_latched = false;
    bool fast_forward_prev = false;
    int32_t fps_frames = 0;
    uint64_t fps_since = 0;
    bool fps_shown = false;
    RgbaImage capture;
    FramePacer pacer;
    SpeedClock speed_clock;

private:
    int64_t now() const;
    void handle_events();
    void record_stats(int64_t interval, int64_t t_start, int64_t sleep_ns);
    void reconfigure();
};

}  // namespace zr4app
