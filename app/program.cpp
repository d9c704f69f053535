#include "app/program.h"

#include <SDL3/SDL.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/disc_check.h"
#include "app/module_preparer.h"
#include "app/options.h"
#include "base/platform.h"
#include "app/run_process.h"
#include "app/settings_file.h"
#include "app/setup_window.h"
#include "app/toolchain.h"
#include "recompiler/project.h"
#include "runtime/host.h"

namespace zr4app {

std::atomic<bool> quit_requested{false};

void on_signal(int) {
    if (quit_requested.exchange(true)) std::_Exit(130);
}

namespace {

constexpr const char* kRuntimeVersion = "0.1.0";
constexpr const char* kDefaultDiscPath = "game/Tolvane (USA).cue";

using zr4setup::PrepareContext;

void log_line(const std::string& text) { SDL_Log("%s", text.c_str()); }

void print(const std::string& text) {
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::filesystem::path program_folder() {
    const char* base = SDL_GetBasePath();
    return base ? path_from_utf8(base) : std::filesystem::path();
}

// Builds the module headless, printing each new progress text.
int prepare_headless(const std::optional<std::string>& disc, const std::optional<PrepareContext>& context,
                     const std::filesystem::path& module) {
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
    o.jobs = threads >= 3 ? threads : 2;
    o.run_tool = [](const std::vector<std::string>& argv, std::atomic<bool>& cancel) {
        return zr4setup::run_process(argv, cancel);
    };
    zr4setup::ModulePreparer preparer(std::move(o));
    std::atomic<bool> stop{false};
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
    stop = true;
    reporter.join();
    if (result.ok) {
        print("prepared " + path_to_utf8(result.module.empty() ? module : result.module) + "\n");
        return 0;
    }
    print(result.message + "\n");
    return 1;
}

}  // namespace

int run_program(const std::vector<std::string>& args, const ProgramHooks& hooks) {
    // 1. Command line.
    std::string error;
    for (size_t i = 1; i < args.size(); ++i) {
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
    if (!options.no_config && (!options.config.empty() || !scripted_frames)) {
        settings_file = options.config.empty() ? settings_path() : path_from_utf8(options.config);
        SettingsLoadReport report;
        file_settings = load_settings(settings_file, report);
        for (const std::string& m : report.messages) SDL_Log("settings: %s", m.c_str());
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
            return zr4setup::identify_disc(path_from_utf8(path), expected).code == zr4setup::kDiscSupported;
        });

    // 7. Module check.
    std::optional<PrepareContext> prepare;
    std::filesystem::path module;
    if (options.module.empty() && !zr4::host::has_linked_code()) {
        const std::string config_text = hooks.config_text ? *hooks.config_text : mipsloom::builtin_game_config();
        const std::string build_id = zr4setup::compute_build_id(kRuntimeVersion, config_text, expected.sha256);
        module = zr4setup::module_path(user_data_dir(), build_id, kHostOs);
        std::error_code ec;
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
            setup.prepare->start_at_prepare = disc.has_value() && !options.setup;
        }
        setup.can_prepare = prepare.has_value();
        setup.capture_dir = options.setup_shots;
        setup.expected = expected;
        if (hooks.hidden_tree) setup.hidden_tree = *hooks.hidden_tree;
        setup.after_frame = hooks.setup_frame;
        const zr4setup::SetupOutcome outcome = zr4setup::run_setup(setup);
        if (!outcome.completed) return options.setup ? 0 : 1;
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
        if (!settings_file.empty() && !save_settings(settings_file, file_settings, error)) {
            SDL_Log("settings: %s", error.c_str());
        }
        disc = outcome.disc_path;
    }

    // 10-11. The game host.
    zr4::host::Config config;
    config.disc_path = *disc;
    config.module_path = options.module.empty() ? path_to_utf8(module) : options.module;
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

    (void)hooks;
    print("this build has no game window yet\n");
    return 1;
}

}  // namespace zr4app
