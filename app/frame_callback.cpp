/*
 * Runs once per emulated frame and ends the run by throwing StopRun. Each call applies scripted
 * events for its run frame number, refills audio, polls SDL events, updates input and
 * fast-forward, and reconfigures the presenter when the scene flag or fast-forward changes. It
 * then presents one or more times, updates the FPS text and screenshots, and sleeps to hold the
 * game's speed. A StatsGuard records the frame's timings in its destructor, so they are kept even
 * when the call throws. The fast-forward and scene flags persist between calls and feed
 * present_config.
 */
#include "app/frame_callback.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/audio_out.h"
#include "app/host_input.h"
#include "app/hotkeys.h"
#include "app/ingame/settings_page.h"
#include "runtime/host.h"
#include "runtime/machine.h"

namespace zr4app {

std::atomic<bool> quit_requested{false};

void on_signal(int) {
    // exchange returns the old value: the first signal only sets the flag for the next frame to
    // act on, a second one exits at once without unwinding.
    if (quit_requested.exchange(true)) std::_Exit(130);
}

namespace {

constexpr int kScancodeReturn = 40;
constexpr int kScancodeF5 = 62;
constexpr int kScancodeF8 = 65;
constexpr int kScancodeF11 = 68;
constexpr uint16_t kAltKeys = 0x0300;
constexpr uint64_t kFpsPeriodNs = 500'000'000;

// Indexed by the display_mode value.
const char* const kDisplayModeNames[3] = {"windowed", "borderless", "exclusive"};

bool is_display_event(uint32_t type) {
    return (type >= SDL_EVENT_DISPLAY_ORIENTATION && type <= SDL_EVENT_DISPLAY_CONTENT_SCALE_CHANGED) ||
           type == SDL_EVENT_WINDOW_DISPLAY_CHANGED || type == SDL_EVENT_WINDOW_HDR_STATE_CHANGED;
}

}  // namespace

int scene_kind(uint32_t scene_word) { return scene_word == 6 ? 1 : scene_word == 2 ? 2 : 0; }

FrameCallback::FrameCallback(FrameContext context) : ctx(std::move(context)) {
    const Options& o = ctx.options;
    // A frame limit or an uncapped run is scripted; such a run is paced only when it also plays
    // audio.
    scripted = o.frames >= 0 || o.uncapped;
    paced = !(scripted && !o.audio);
    const int32_t mode = ctx.store.effective.graphics.display_mode;
    // The remembered full-screen mode starts as the configured one, or borderless when the run
    // starts windowed, so it is never 0.
    fullscreen_mode = mode != 0 ? mode : 1;
    fps_since = static_cast<uint64_t>(now());
    if (o.frame_stats && o.frames > 0) {
        // Room for the samples of a scripted run (up to about five hours of
        // frames), so recording rarely allocates.
        const size_t room = std::min<size_t>(static_cast<size_t>(o.frames) + 1, size_t{1} << 20);
        for (const char* name : {"emu", "present", "sleep", "host"}) ctx.stats.series(name).reserve(room);
    }
}

int64_t FrameCallback::now() const {
    return ctx.clock ? ctx.clock() : static_cast<int64_t>(SDL_GetTicksNS());
}

PresentConfig FrameCallback::present_config() {
    PresentInputs& in = ctx.present_inputs;
    in.scripted = scripted;
    in.fast_forward_held = fast_forward_held;
    in.fast_forward_latched = fast_forward_latched;
    in.scene_flag = scene_flag;
    PresentConfig config;
    make_present_config(in, ctx.store.effective, config);
    return config;
}

void FrameCallback::reconfigure() { ctx.presenter.configure(present_config(), ctx.machine.gpu); }

void FrameCallback::toggle_display_mode() {
    const int32_t current = ctx.store.effective.graphics.display_mode;
    int32_t next = 0;
    if (current != 0) {
        fullscreen_mode = current;
    } else {
        // Windowed goes back to the remembered mode; since fullscreen_mode is never 0, a
        // remembered 1 gives 1 and anything else gives 2, which keeps the index inside
        // kDisplayModeNames.
        next = fullscreen_mode == 1 ? 1 : fullscreen_mode == 0 ? 0 : 2;
    }
    ctx.store.set("graphics.display_mode", kDisplayModeNames[next]);
    ctx.log("display mode " + std::to_string(next));
}

void FrameCallback::handle_events() {
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        if (event.type == SDL_EVENT_QUIT) throw zr4::host::StopRun{};
        if (is_display_event(event.type)) display_changed = true;
        // Host input sees every event here first; an event it consumes (while
        // it captures a new binding) does not reach the fixed keys.
        const bool consumed = ctx.input && ctx.input->handle_event(event);
        // Key repeats are skipped so a held F11 toggles only once.
        if (event.type != SDL_EVENT_KEY_DOWN || consumed || event.key.repeat) continue;
        const int scancode = static_cast<int>(event.key.scancode);
        if ((scancode == kScancodeReturn && (event.key.mod & kAltKeys) != 0) || scancode == kScancodeF11) {
            toggle_display_mode();
        } else if (scancode >= kScancodeF5 && scancode <= kScancodeF8 && ctx.slots) {
            ctx.slots->handle_slot_key(event.key.scancode);
        }
    }
}

void FrameCallback::record_stats(int64_t interval, int64_t t_start, int64_t sleep_ns) {
    const int64_t t = now();
    // The first call has no previous frame end, so interval is -1 and nothing is recorded.
    if (ctx.options.frame_stats && interval >= 0) {
        try {
            ctx.stats.series("emu").push_back(interval);
            ctx.stats.series("present").push_back(present_ns);
            ctx.stats.series("sleep").push_back(sleep_ns);
            // host is the gap before this call plus the call's own time without its sleep.
            ctx.stats.series("host").push_back(interval + (t - t_start - sleep_ns));
        } catch (...) {
            // Out of memory for statistics: the frame goes unrecorded.
        }
    }
    // Runs for every call, recorded or not, so the next interval always measures from the end of
    // this one.
    last_frame_end = static_cast<uint64_t>(t);
}

void FrameCallback::operator()(uint64_t machine_frame) {
    (void)machine_frame;
    const uint64_t f = ++run_frame;
    const int64_t t_start = now();
    const int64_t interval = last_frame_end != 0 ? t_start - static_cast<int64_t>(last_frame_end) : -1;
    int64_t sleep_ns = 0;
    present_ns = 0;
    // The destructor records the frame even when StopRun or another exception leaves the call.
    struct StatsGuard {
        FrameCallback& self;
        int64_t interval, t_start;
        int64_t& sleep_ns;
        ~StatsGuard() { self.record_stats(interval, t_start, sleep_ns); }
    } guard{*this, interval, t_start, sleep_ns};

    if (ctx.on_frame) ctx.on_frame(f);
    const Options& o = ctx.options;
    const Settings& settings = ctx.store.effective;

    // Scripted presses are matched against the calls of this run.
    if (ctx.input) ctx.input->frame = f;

    if (ctx.settings_page) {
        ctx.settings_page->tick();
        ctx.settings_page->model.hdr_available = ctx.display.hdr_enabled && ctx.presenter.is_gpu();
    }

    for (const ResizeEvent& e : o.resize_at) {
        if (e.frame != static_cast<int64_t>(f)) continue;
        // A positive width resizes the window; an entry without one toggles the display mode
        // instead.
        if (e.width > 0) {
            SDL_SetWindowSize(ctx.window, e.width, e.height);
            ctx.log("window resized to " + std::to_string(e.width) + "x" + std::to_string(e.height));
        } else {
            toggle_display_mode();
        }
    }
    for (int64_t at : o.compare_at) {
        if (at != static_cast<int64_t>(f)) continue;
        const std::string name = ctx.store.toggle_comparison();
        ctx.log("visual preset: " + name);
        ctx.presenter.show_message("Visual preset: " + name);
    }

    if (ctx.audio) ctx.audio->refill(ctx.machine.spu);
    if (ctx.slots) ctx.slots->show_pending();

    handle_events();

    if (display_changed) {
        display_changed = false;
        refresh_display_info(ctx.window, ctx.display);
    } else if (f % 120 == 0) {
        ctx.display.refresh_rate = window_refresh_rate(ctx.window);
    }

    // The update also fires the fast-forward latch, game speed and
    // comparison hotkeys.
    if (ctx.input) {
        ctx.input->update();
        fast_forward_held = ctx.input->fast_forward_held();
    }
    if (ctx.slots) {
        ctx.slots->fast_forward.held = fast_forward_held;
        fast_forward_latched = ctx.slots->fast_forward.latched;
    }

    if (quit_requested.load()) throw zr4::host::StopRun{};

    // With frames = N, the Nth call is the last: it captures if a screenshot was asked for, saves
    // it and stops.
    const bool continue_run = o.frames < 0 || f < static_cast<uint64_t>(o.frames);
    const bool shot_every = o.screenshot_every > 0 && f % static_cast<uint64_t>(o.screenshot_every) == 0;
    const bool want_capture = shot_every || (!continue_run && !o.screenshot.empty());

    uint32_t scene_word = 0;
    const std::vector<uint8_t>& ram = ctx.machine.bus.ram;
    // The word is read in host byte order and stays 0 when RAM is too small to hold it.
    if (ram.size() >= kSceneWordOffset + 4) std::memcpy(&scene_word, &ram[kSceneWordOffset], 4);
    // The presenter is reconfigured only when the kind-2 flag flips, not on every frame.
    if ((scene_word == 2) != scene_flag) {
        scene_flag = scene_word == 2;
        reconfigure();
    }
    ctx.presenter.set_widescreen_scene(settings.graphics.widescreen == 0 ? 0 : scene_kind(scene_word));

    const bool fast_forward = fast_forward_held || fast_forward_latched;
    // Multi-present pacing runs only with vsync, at normal game speed, outside scripted runs and
    // fast-forward.
    pacer.set_enabled(settings.graphics.frame_pacing == 1 && settings.graphics.vsync != 0 && !scripted &&
                      !fast_forward && settings.gameplay.game_speed == 0);
    pacer.set_refresh_rate(ctx.display.refresh_rate);
    const int32_t presents = pacer.presents_per_frame();

    const int64_t t_present = now();
    // Only the first present captures; the extra ones repeat the frame and feed the pacer's
    // interval measurements.
    ctx.presenter.present(ctx.machine.gpu, want_capture ? &capture : nullptr);
    int64_t previous = now();
    for (int32_t i = 1; i < presents; ++i) {
        ctx.presenter.present(ctx.machine.gpu, nullptr);
        const int64_t t = now();
        pacer.add_interval(t - previous);
        previous = t;
    }
    present_ns = now() - t_present;

    const int64_t cycles = ctx.machine.ctx().cycles;
    const int64_t lateness = paced ? speed_clock.lateness(now(), cycles) : 0;
    if (pacer.check(lateness)) speed_clock.reanchor_requested = true;

    ++fps_frames;
    const uint64_t t_fps = static_cast<uint64_t>(now());
    if (t_fps - fps_since >= kFpsPeriodNs) {
        if (settings.graphics.show_fps) {
            // Frames over elapsed seconds: 30 frames in 0.5 s show as 60 FPS.
            const double rate = static_cast<double>(fps_frames) * 1e9 / static_cast<double>(t_fps - fps_since);
            ctx.presenter.set_fps_text(std::to_string(std::llround(rate)) + " FPS");
        } else if (fps_shown) {
            ctx.presenter.set_fps_text("");
        }
        fps_shown = settings.graphics.show_fps;
        fps_since = t_fps;
        fps_frames = 0;
    }

    if (shot_every) {
        char name[64];
        // Frame 120 is saved as frame_000120.bmp in screenshot_dir.
        std::snprintf(name, sizeof name, "/frame_%06llu.bmp", static_cast<unsigned long long>(f));
        save_capture_bmp(capture, o.screenshot_dir + name);
    }

    if (!continue_run) {
        if (!o.screenshot.empty()) {
            if (save_capture_bmp(capture, o.screenshot)) {
                ctx.log("saved screenshot " + o.screenshot);
            } else {
                ctx.log("cannot save screenshot " + o.screenshot + ": " +
                        (capture.pixels.empty() ? std::string("no picture was captured") : SDL_GetError()));
            }
        }
        throw zr4::host::StopRun{};
    }

    // Fast-forward changes are applied after the run-limit check, to audio first and then to the
    // presenter.
    if (fast_forward != fast_forward_prev) {
        fast_forward_prev = fast_forward;
        if (ctx.audio) ctx.audio->set_fast_forward(fast_forward);
        reconfigure();
    }

    if (paced) {
        const int64_t t0 = now();
        const double wanted =
            SpeedClock::wanted_speed(fast_forward, settings.system.fast_forward_speed, settings.gameplay.game_speed);
        // Uncapped runs still step the clock but never sleep, so their recorded sleep stays 0.
        const int64_t sleep = speed_clock.step(t0, cycles, wanted, o.uncapped);
        if (!o.uncapped) {
            if (sleep > 0) SDL_DelayPrecise(static_cast<uint64_t>(sleep));
            // The measured time, not the requested one, is recorded as sleep.
            sleep_ns = now() - t0;
        }
    }
}

}  // namespace zr4app
