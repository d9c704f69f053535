// zr4-prepare DISC CONFIG USER_DATA TOOLCHAIN [JOBS]: prepares the game module
// of a test disc through the game preparation (recompile, parallel compiles
// with the toolchain's Zig, link, move into USER_DATA/module), with the disc's
// own recompiler configuration in place of the built-in one. Prints the
// progress texts and the module's path.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/prepare/module_preparer.h"
#include "base/platform.h"
#include "app/prepare/toolchain.h"

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: zr4-prepare DISC CONFIG USER_DATA TOOLCHAIN [JOBS]\n");
        return 2;
    }
    std::vector<uint8_t> config;
    std::string error;
    if (!zr4app::read_file(argv[2], config, error)) {
        std::fprintf(stderr, "zr4-prepare: %s\n", error.c_str());
        return 1;
    }
    auto toolchain = zr4setup::probe_toolchain(zr4app::path_from_utf8(argv[4]));
    if (!toolchain) {
        std::fprintf(stderr, "zr4-prepare: %s is no toolchain folder\n", argv[4]);
        return 1;
    }
    zr4setup::ModulePreparer::Options options;
    options.base = zr4app::path_from_utf8(argv[3]);
    options.disc = zr4app::path_from_utf8(argv[1]);
    options.config_text.assign(config.begin(), config.end());
    options.toolchain = *toolchain;
    options.build_id = zr4setup::compute_build_id("0.1.0", options.config_text, std::string(64, '0'));
    options.jobs = argc == 6 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10))
                             : std::max(2u, std::thread::hardware_concurrency());
    options.run_tool = [](const std::vector<std::string>& args, const std::atomic<bool>& cancel) {
        return zr4setup::run_process(args, cancel);
    };
    // Test discs keep no hidden tree.
    options.hidden_tree = mipsloom::HiddenTree{0, 0, ""};
    zr4setup::ModulePreparer preparer(std::move(options));

    std::atomic<bool> done{false};
    std::thread reporter([&] {
        std::string last;
        while (!done) {
            std::string text = preparer.progress().text;
            if (text != last) std::fprintf(stderr, "%s\n", text.c_str());
            last = text;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    zr4setup::PrepareResult result = preparer.run();
    done = true;
    reporter.join();
    if (!result.ok) {
        std::fprintf(stderr, "zr4-prepare: %s\n", result.message.c_str());
        return 1;
    }
    if (!result.message.empty()) std::fprintf(stderr, "%s\n", result.message.c_str());
    std::printf("%s\n", zr4app::path_to_utf8(result.module).c_str());
    return 0;
}
