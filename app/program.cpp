/*
 * Runs the whole program: it checks the command line, loads the settings file and applies
 * overrides, then picks a disc and checks whether the game module for the current build id exists.
 * When the module is missing or no disc is found, it either builds headless (--prepare) or opens
 * the setup window and stores its results back into the settings. Next it creates the game host
 * and hands everything to play(). play() starts SDL, the presenter, sound, settings store, input,
 * in-game layer, save slots and frame callback, then runs the host. Teardown goes in reverse:
 * play's locals first, then the host, then the save report, then SDL.
 */
#include "app/program.h"

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "app/audio_out.h"
#include "app/prepare/disc_check.h"
#include "app/exit_report.h"
#include "app/frame_callback.h"
#include "app/video/frame_stats.h"
#include "app/host_input.h"
#include "app/hotkeys.h"
#include "app/ingame/ingame_layer.h"
#include "app/live_settings.h"
#include "app/prepare/module_preparer.h"
#include "app/options.h"
#include "base/platform.h"
#include "app/video/present_config.h"
#include "app/video/presenter_factory.h"
#include "app/prepare/run_process.h"
#include "app/settings/settings_file.h"
#include "app/settings/settings_store.h"
#include "app/setup/setup_window.h"
#include "app/video/texture_slots.h"
#include "app/prepare/toolchain.h"
#include "app/video/window.h"
#include "recompiler/project.h"
#include "runtime/bios.h"
#include "runtime/host.h"
#include "runtime/machine.h"
#include "texture_replacement/texture_pack.h"

namespace zr4app {

namespace {

// Part of the build id, so another value names a different module file and forces a new
// preparation.
constexpr const char* kRuntimeVersion = "0.1.0";
constexpr const char* kWindowTitle = "Tolvane Recomp";
// The last disc candidate passed to choose_disc_path, a path relative to the working folder.
constexpr const char* kDefaultDiscPath = "game/Tolvane (USA).cue";

using zr4setup::PrepareContext;

// Serves both as the presenter report and as the host's log sink.
void log_line(const std::string& text) { SDL_Log("%s", text.c_str()); }

void print(const std::string& text) {
    // Flushed straight away, so each message appears even when the program stops right after it.
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::filesystem::path program_folder() {
    const char* base = SDL_GetBasePath();
    // When SDL cannot tell, the empty path makes find_toolchain look in a relative "toolchain"
    // folder.
    return base ? path_from_utf8(base) : std::filesystem::path();
}

// Builds the module headless, printing each new progress text.
int prepare_headless(const std::optional<std::string>& disc, const std::optional<PrepareContext>& context,
                     const std::filesystem::path& module) {
    // No context means nothing needs building, so the command succeeds with nothing to do.
    if (!context) {
        print("the game is already prepared\n");
        return 0;
    }
    if (!disc) {
        print("no disc image: pass --disc PATH\n");
        return 1;
    }
    zr4setup::ModulePreparer::Options o;
    o.base = user_data_dir();
    o.disc = path_from_utf8(*disc);
    o.config_text = context->config_text;
    o.toolchain = context->toolchain;
    o.build_id = context->build_id;
    const unsigned threads = std::thread::hardware_concurrency();
    // hardware_concurrency may report 0 or 1. Eight threads give 8 jobs, while 2, 1 or 0 give 2.
    o.jobs = threads >= 3 ? threads : 2;
    o.run_tool = [](const std::vector<std::string>& argv, std::atomic<bool>& cancel) {
        return zr4setup::run_process(argv, cancel);
    };
    zr4setup::ModulePreparer preparer(std::move(o));
    std::atomic<bool> stop{false};
    // Polls every 200 ms and prints a progress text only when it changes, so a stage printing the
    // same text is shown once.
    std::thread reporter([&] {
        std::string last;
        while (!stop.load()) {
            const std::string text = preparer.progress().text;
            if (text != last) {
                last = text;
                print(text + "\n");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    const zr4setup::PrepareResult result = preparer.run();
    // The reporter reads the preparer, so it is stopped and joined before the preparer can go out
    // of scope.
    stop = true;
    reporter.join();
    if (result.ok) {
        // When the preparer reports no path, the module path computed at start-up is printed
        // instead.
        print("prepared " + path_to_utf8(result.module.empty() ? module : result.module) + "\n");
        return 0;
    }
    print(result.message + "\n");
    return 1;
}


void install_signal_handlers() {
    struct sigaction action {};
    // on_signal must be declared before this point; SIGINT and SIGTERM share it.
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // With SA_RESTART, a system call cut off by the signal is resumed instead of failing.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// What play needs from start-up.
struct StartUp {
    // Every member is a reference to a local of run_program_steps, so a StartUp must not outlive
    // that call.
    Options& options;
    const Settings& file_settings;
    const Settings& effective;
    const std::filesystem::path& settings_file;
    // The settings file could not be read or parsed and nothing has been
    // written over it yet.
    bool keep_unreadable;
    const std::string& disc;
    zr4::host::Host& host;
    const ProgramHooks& hooks;
    // Made here, kept by the caller: save completions may still run on the
    // host's worker until the host is gone.
    std::optional<SaveSlots>& slots;
};

// From SDL and the window to the end of the run and the teardown of
// everything but the host and SDL itself, which the caller releases in that
// order (the host's worker may log until it is stopped).
int play(const StartUp& s) {
    const Options& options = s.options;
    zr4::host::Host& host = s.host;
    zr4::Machine& machine = *host.machine;

    // 13. SDL, with the signals handled here.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_APP_ID, "zr4recomp");
    install_signal_handlers();
    if (!SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMEPAD | SDL_INIT_EVENTS)) {
        SDL_Log("SDL_Init failed: %s", SDL_GetError());
        return 1;
    }

    // 14. Presenter, with the run's texture-pack and stage-library holders.
    const bool scripted = options.frames >= 0 || options.uncapped;
    TexturePackSlot pack_slot;
    StageLibrarySlot stage_slot;
    PresentInputs inputs;
    inputs.scripted = scripted;
    inputs.disc_path = s.disc;
    inputs.texture_pack = [&pack_slot](const Settings& settings) {
        PackChoice choice;
        choice.pack = pack_slot.get(settings);
        // A pack reporting a scale below 1 is used at scale 1.
        if (choice.pack) choice.scale = std::max(1, static_cast<int>(choice.pack->scale()));
        return choice;
    };
    inputs.stage_library = [&stage_slot](const Settings& settings, const std::string& disc) {
        return stage_slot.get(settings, disc);
    };
    PresentConfig config;
    make_present_config(inputs, s.effective, config);
    SDL_Window* window = nullptr;
    std::unique_ptr<Presenter> presenter =
        create_presenter(kWindowTitle, s.effective.graphics.window_width, s.effective.graphics.window_height,
                         s.effective.graphics.renderer, config, log_line, &window);
    if (!presenter) {
        SDL_Log("no presentation path available");
        return 1;
    }
    // Every return after this point either calls release() on exit_report or, on the normal end,
    // calls exit_report().
    ExitReport exit_report(options, presenter, machine, *host.bios, window, log_line);

    // 15. The window's display mode and the display facts.
    SDL_Log("presenting with %s", presenter->name());
    // The mode is applied before the display facts are read, so they describe the window as set.
    apply_display_mode(window, s.effective);
    DisplayFacts display;
    refresh_display_info(window, display);
    presenter->attach_gpu(machine.gpu);

    // 16. What only the GPU renderer can do.
    const bool software = std::strstr(presenter->name(), "software") != nullptr;
    if (software && (s.effective.graphics.hd_backgrounds || s.effective.graphics.seamless_bg ||
                     !options.dump_textures.empty()))
        SDL_Log("texture replacement, seamless backgrounds and dumping need the GPU renderer; ignored");
    // The base Presenter refuses, so only a presenter that overrides begin_texture_dump records
    // anything.
    if (!options.dump_textures.empty() && presenter->begin_texture_dump(options.dump_textures)) {
        exit_report.texture_dump_started = true;
        SDL_Log("recording background images for %s", options.dump_textures.c_str());
    }

    // 17. Precise geometry.
    PreciseGeometrySwitch precise_geometry(software, machine, log_line);
    // Applied once now, then again by targets.reconfigure on each live settings change.
    precise_geometry(s.effective.graphics.precise_geometry);

    // 18. Sound: off in scripted runs unless asked for, never when uncapped.
    AudioOut audio;
    audio.configure(options.uncapped || (options.frames >= 0 && !options.audio), s.effective.audio.mute,
                    s.effective.audio.device, s.effective.audio.volume);
    audio.set_speed(game_speed_factor(s.effective.gameplay.game_speed));
    exit_report.audio = &audio;

    // 19. The live settings sink, the settings store and host input; the
    // sink's callback comes last, once everything it reaches exists.
    LiveSink live;
    SettingsStore store(s.file_settings, s.effective, &live, s.settings_file);
    store.keep_unreadable = s.keep_unreadable;
    // Every message goes to the hook, when one is set, and to the presenter's overlay.
    auto show = [&presenter, &hooks = s.hooks](const std::string& text) {
        if (hooks.on_screen) hooks.on_screen(text);
        if (presenter) presenter->show_message(text);
    };
    input::HostInput input(store, show);
    exit_report.input = &input;
    // The in-game layer: the settings page, gameplay options and voice
    // groups, for the whole run.
    const std::unique_ptr<ingame::InGameLayer> ingame = ingame::install_ingame_layer(machine, store, &input);
    // The settings page shows messages through the same path, reads the monitor list refreshed by
    // apply_window, and learns whether adaptive vsync is on offer.
    ingame->page->message_sink = show;
    ingame->page->model.monitors = &display.monitors;
    ingame->page->model.adaptive_vsync = presenter->adaptive_vsync();
    // The frame callback is made later; until then a configuration comes
    // straight from the settings.
    FrameCallback* frame_ptr = nullptr;
    LiveTargets targets;
    targets.audio = &audio;
    targets.input = &input;
    targets.apply_group_volumes = [&ingame] { ingame->groups.apply_volumes(); };
    targets.apply_window = [&](const Settings& settings) {
        apply_display_mode(window, settings);
        refresh_display_info(window, display);
    };
    // Until the frame callback exists, a configuration is built from the changed settings;
    // afterwards the callback's own configuration is used. Without a presenter the change counts
    // as applied.
    targets.reconfigure = [&](const Settings& settings) {
        precise_geometry(settings.graphics.precise_geometry);
        if (!presenter) return true;
        if (frame_ptr) return presenter->configure(frame_ptr->present_config(), machine.gpu);
        PresentConfig next;
        make_present_config(inputs, settings, next);
        return presenter->configure(next, machine.gpu);
    };
    // Set only now, once every target it reaches is in place.
    live.callback = [&targets](const Settings& settings, std::span<const SettingInfo* const> rows) {
        return apply_live_settings(targets, settings, rows);
    };

    // 20. A state to start from.
    if (!options.load_state.empty()) {
        std::vector<uint8_t> bytes;
        if (!read_file_logged(options.load_state, bytes)) {
            exit_report.release();
            return 1;
        }
        // Starts non-empty so that a load which never calls back counts as failed; only a callback
        // with an empty string means success.
        std::string load_error = "no answer";
        host.load_state(std::move(bytes), [&load_error](const std::string& e) { load_error = e; });
        if (!load_error.empty()) {
            SDL_Log("cannot load %s: %s", options.load_state.c_str(), load_error.c_str());
            exit_report.release();
            return 1;
        }
        SDL_Log("loaded state %s", options.load_state.c_str());
        presenter->show_message("Loaded " + path_to_utf8(path_from_utf8(options.load_state).filename()));
    }

    // 21. Wiring: host input, with the scripted presses, is the controller
    // of the first port for as long as it exists.
    input.presses = &options.presses;
    // pads[0] points at a local; pad_release is declared after input, so it is destroyed first and
    // clears the pointer before input goes away.
    machine.sio.pads[0] = &input;
    struct PadRelease {
        zr4::Machine& machine;
        ~PadRelease() { machine.sio.pads[0] = nullptr; }
    } pad_release{machine};
    size_t functions = 0;
    // Only used in the log line below.
    for (const RecompSegment& segment : host.segments) functions += segment.func_count;
    SDL_Log("recompiled code: %zu segments, %zu functions", host.segments.size(), functions);
    host.on_console = [](const std::string& line) { SDL_Log("[game] %s", line.c_str()); };

    // 22. The per-frame callback.
    FrameStats stats;
    FrameCallback frame(FrameContext{options, store, *presenter, window, machine, stats, display, inputs, log_line,
                                     s.hooks.clock, s.hooks.per_frame});
    // From here on, targets.reconfigure uses the frame callback's configuration.
    frame_ptr = &frame;
    // Built in the caller's optional, so the slots outlive the host and its worker.
    SaveSlots& slots = s.slots.emplace(host, store, frame.speed_clock, show, log_line);
    input.on_fast_forward_latch = [&slots] { slots.toggle_fast_forward(); };
    input.on_game_speed = [&slots] { slots.cycle_game_speed(); };
    input.on_compare = [&slots] { slots.toggle_comparison_preset(); };
    frame.ctx.audio = &audio;
    frame.ctx.input = &input;
    frame.ctx.slots = &slots;
    frame.ctx.settings_page = ingame->page.get();

    // 23. The run.
    host.start();
    SDL_Log("booting SLUS_099.17");
    zr4::host::RunResult result;
    try {
        // The host calls the frame callback with each frame number. An exception escaping the run
        // becomes a status-1 result with its message.
        result = host.run([&frame](uint64_t f) { frame(f); });
    } catch (const std::exception& e) {
        result = {1, e.what()};
    } catch (...) {
        result = {1, "unknown exception"};
    }

    // End of the run.
    if (options.frame_stats) SDL_Log("frame stats:\n%s", stats.report().c_str());
    int status = 0;
    // Host status 2 (game entry returned) exits with 0, status 1 (fatal) exits with 2, and any
    // other status exits with 0.
    if (result.status == 2) {
        SDL_Log("game entry returned");
    } else if (result.status == 1) {
        SDL_Log("FATAL: %s", result.message.c_str());
        status = 2;
    }
    exit_report();
    return status;
}

int run_program_steps(const std::vector<std::string>& args, const ProgramHooks& hooks) {
    // 1. Command line.
    std::string error;
    for (size_t i = 1; i < args.size(); ++i) {
        // Index 0 is the program's own path and is not checked.
        if (!is_valid_utf8(args[i])) {
            print("argument " + std::to_string(i) + " is not valid UTF-8\n");
            return 2;
        }
    }
    std::optional<Options> parsed = parse_options_checked(args, error);
    if (!parsed) {
        print(error);
        return 2;
    }
    Options options = std::move(*parsed);
    const bool scripted_frames = options.frames >= 0;

    // 2-3. Settings file: not read in a --frames run without --config.
    Settings file_settings;
    std::filesystem::path settings_file;
    bool keep_unreadable = false;
    // When this is skipped, settings_file stays empty, so the save after setup is skipped too.
    if (!options.no_config && (!options.config.empty() || !scripted_frames)) {
        settings_file = options.config.empty() ? settings_path() : path_from_utf8(options.config);
        SettingsLoadReport report;
        file_settings = load_settings(settings_file, report);
        for (const std::string& m : report.messages) SDL_Log("settings: %s", m.c_str());
        keep_unreadable = report.unreadable;
        // A missing file is created from the loaded settings; failing to write it is only logged.
        if (!report.existed) {
            if (save_settings(settings_file, file_settings, error)) {
                SDL_Log("created %s", path_to_utf8(settings_file).c_str());
            } else {
                SDL_Log("settings: %s", error.c_str());
            }
        }
    }

    // 4. Overrides: the preset first, then the rest in command-line order.
    Settings effective = file_settings;
    // Pass 0 applies only graphics.preset and pass 1 everything else. An override placed before
    // the preset on the command line still takes effect after it, and the first invalid override
    // ends the program with exit code 2.
    for (int pass = 0; pass < 2; ++pass) {
        for (const SettingOverride& o : options.overrides) {
            if ((o.key == "graphics.preset") != (pass == 0)) continue;
            if (!apply_override_checked(effective, o, error)) {
                print(error);
                return 2;
            }
        }
    }

    // 5. Banner.
    SDL_Log("ZR4Recomp starting (os=%s arch=%s)", std::string(os_name(kHostOs)).c_str(),
            std::string(arch_name(kHostArch)).c_str());

    // 6. Disc choice.
    const zr4setup::DiscIdentity& expected = hooks.expected_disc ? *hooks.expected_disc : zr4setup::expected_disc();
    std::optional<std::string> disc = zr4setup::choose_disc_path(
        options.disc, effective.system.disc_path, kDefaultDiscPath, [&](const std::string& path) {
            // A candidate is accepted only when identify_disc reports it as supported.
            return zr4setup::identify_disc(path_from_utf8(path), expected).code == zr4setup::kDiscSupported;
        });

    // 7. Module check.
    std::optional<PrepareContext> prepare;
    std::filesystem::path module;
    // No check is made when --module names a module or the game code is linked into the program.
    if (options.module.empty() && !zr4::host::has_linked_code()) {
        const std::string config_text = hooks.config_text ? *hooks.config_text : mipsloom::builtin_game_config();
        const std::string build_id = zr4setup::compute_build_id(kRuntimeVersion, config_text, expected.sha256);
        module = zr4setup::module_path(user_data_dir(), build_id, kHostOs);
        std::error_code ec;
        // An error while checking counts as missing, which leads to a preparation.
        if (!std::filesystem::exists(module, ec)) {
            std::optional<zr4setup::Toolchain> toolchain = zr4setup::find_toolchain(program_folder());
            if (!toolchain) {
                print("this installation is incomplete: the toolchain folder next to the program is missing\n");
                return 1;
            }
            prepare = PrepareContext{*toolchain, config_text, build_id, false};
        }
    }

    // 8. Headless preparation.
    if (options.prepare) return prepare_headless(disc, prepare, module);

    // 9. Setup decision.
    if (options.setup || !disc || prepare) {
        // A --frames run cannot open the setup window, so it fails instead.
        if (scripted_frames) {
            print(prepare ? "the game is not prepared: run once without --frames, or with --prepare, to build it "
                            "from the disc\n"
                          : "no disc image: pass --disc PATH, or run without --frames to open the setup\n");
            return 1;
        }
        zr4setup::SetupOptions setup;
        setup.disc_path = disc ? *disc : effective.system.disc_path;
        setup.base_dir = user_data_dir();
        if (prepare) {
            setup.prepare = *prepare;
            // Preparation starts at once only when a disc is already known and the setup was not
            // explicitly asked for.
            setup.prepare->start_at_prepare = disc.has_value() && !options.setup;
        }
        setup.can_prepare = prepare.has_value();
        setup.capture_dir = options.setup_shots;
        setup.expected = expected;
        if (hooks.hidden_tree) setup.hidden_tree = *hooks.hidden_tree;
        setup.after_frame = hooks.setup_frame;
        const zr4setup::SetupOutcome outcome = zr4setup::run_setup(setup);
        // An unfinished setup exits with 0 after an explicit --setup, and with 1 otherwise.
        if (!outcome.completed) return options.setup ? 0 : 1;
        // Writes the value into both the file and the effective settings; an unknown key changes
        // nothing, and a bad value is only logged.
        auto store = [&](const char* key, const std::string& value) {
            const SettingInfo* row = find_setting(key);
            for (Settings* s : {&file_settings, &effective}) {
                if (row && !parse_setting_value(*s, *row, value, error)) SDL_Log("settings: %s", error.c_str());
            }
        };
        store("system.disc_path", outcome.disc_path);
        if (outcome.hd_installed) {
            store("graphics.texture_pack", zr4setup::kHdPackName);
            store("graphics.hd_backgrounds", "true");
        }
        // Saved only when a settings file was read at start-up.
        if (!settings_file.empty() && (!keep_unreadable_settings(settings_file, keep_unreadable, error) ||
                                       !save_settings(settings_file, file_settings, error))) {
            SDL_Log("settings: %s", error.c_str());
        }
        disc = outcome.disc_path;
    }

    // 10-11. The game host. The save slots are declared first so that they
    // outlive it.
    std::optional<SaveSlots> slots;
    zr4::host::Config config;
    config.disc_path = *disc;
    config.module_path = options.module.empty() ? path_to_utf8(module) : options.module;
    // memcards on gives card mode 0, and off gives 1.
    config.card_mode = effective.system.memcards ? 0 : 1;
    config.card1_path = effective.system.memcard1;
    config.card2_path = effective.system.memcard2;
    config.trace_bios = options.trace_bios;
    config.trace_io_lo = options.trace_io_lo;
    config.trace_io_hi = options.trace_io_hi;
    config.log = log_line;
    std::unique_ptr<zr4::host::Host> host = zr4::host::Host::create(config, error);
    if (!host) {
        log_line(error);
        return 1;
    }

    // 12. Scripted runs hold Start for frames 300 to 305 to pass the title.
    if (scripted_frames && !options.intro) options.presses.push_back({0x0008, 300, 306});

    const int status = play(
        StartUp{options, file_settings, effective, settings_file, keep_unreadable, *disc, *host, hooks, slots});
    host.reset();
    // Runs only after host.reset(), so no save can complete after the report.
    if (slots) slots->report_unfinished_saves();
    SDL_Quit();
    return status;
}

}  // namespace

// Any exception that escapes the steps is printed, and the program exits with 2.
int run_program(const std::vector<std::string>& args, const ProgramHooks& hooks) {
    try {
        return run_program_steps(args, hooks);
    } catch (const std::exception& e) {
        print(std::string("FATAL: ") + e.what() + "\n");
    } catch (...) {
        print("FATAL: unknown exception\n");
    }
    return 2;
}

}  // namespace zr4app
