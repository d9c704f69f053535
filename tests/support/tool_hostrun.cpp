// zr4-hostrun: runs a game module on a disc image without a window, for tests.
//
//   zr4-hostrun DISC MODULE [--frames N] [--memcard FILE] [--trace-io LO:HI] [--trace-bios]
//
// Creates the host, runs it and prints every host log line and every line of
// guest console text ("[game] ..."), then the frames run, the final cycle
// count, the run's status and message.
// --frames N stops the run after N frames; --memcard FILE puts the card file
// FILE into slot 1 (created when missing; without it no card is inserted, so
// the tool never touches the user-data folder); --trace-io LO:HI traces the
// I/O accesses of the physical window [LO, HI) (hexadecimal).
//
// Exit code: the run's status (0 stopped, 1 fatal guest error, 2 the entry
// function returned); 3 for a bad command line or a host that cannot be created.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/host.h"
#include "runtime/machine.h"

namespace {

constexpr int kExitUsage = 3;

std::mutex g_print_mutex;

void print_line(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_print_mutex);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void usage() {
    std::fprintf(stderr,
                 "usage: zr4-hostrun DISC MODULE [--frames N] [--memcard FILE] [--trace-io LO:HI] "
                 "[--trace-bios]\n");
}

bool parse_u64(const std::string& text, int base, uint64_t& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (errno != 0 || end == nullptr || *end != '\0' || text[0] == '-') return false;
    out = v;
    return true;
}

bool parse_window(const std::string& text, uint32_t& lo, uint32_t& hi) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    uint64_t a = 0;
    uint64_t b = 0;
    if (!parse_u64(text.substr(0, colon), 16, a) || !parse_u64(text.substr(colon + 1), 16, b)) return false;
    if (a > 0xFFFFFFFFull || b > 0xFFFFFFFFull) return false;
    lo = static_cast<uint32_t>(a);
    hi = static_cast<uint32_t>(b);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    uint64_t frame_limit = 0;
    zr4::host::Config config;
    config.card_mode = 1;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--frames" && has_value) {
            if (!parse_u64(argv[++i], 10, frame_limit) || frame_limit == 0) {
                std::fprintf(stderr, "zr4-hostrun: --frames needs a positive number\n");
                return kExitUsage;
            }
        } else if (arg == "--memcard" && has_value) {
            config.card_mode = 0;
            config.card1_path = argv[++i];
        } else if (arg == "--trace-io" && has_value) {
            if (!parse_window(argv[++i], config.trace_io_lo, config.trace_io_hi)) {
                std::fprintf(stderr, "zr4-hostrun: --trace-io needs LO:HI in hexadecimal\n");
                return kExitUsage;
            }
        } else if (arg == "--trace-bios") {
            config.trace_bios = true;
        } else if (arg == "--help" || arg == "-h") {
            usage();
            return 0;
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "zr4-hostrun: unknown or incomplete option %s\n", arg.c_str());
            usage();
            return kExitUsage;
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        usage();
        return kExitUsage;
    }
    config.disc_path = positional[0];
    config.module_path = positional[1];
    config.log = print_line;

    std::string error;
    std::unique_ptr<zr4::host::Host> host = zr4::host::Host::create(config, error);
    if (!host) {
        std::fprintf(stderr, "zr4-hostrun: %s\n", error.c_str());
        return kExitUsage;
    }
    host->on_console = [](const std::string& line) { print_line("[game] " + line); };

    size_t functions = 0;
    for (const RecompSegment& segment : host->segments) functions += segment.func_count;
    print_line("recompiled code: " + std::to_string(host->segments.size()) + " segments, " +
               std::to_string(functions) + " functions");

    host->start();
    uint64_t frames = 0;
    const zr4::host::RunResult result = host->run([&frames, frame_limit](uint64_t) {
        ++frames;
        if (frame_limit != 0 && frames >= frame_limit) throw zr4::host::StopRun{};
    });

    print_line("frames: " + std::to_string(frames));
    print_line("cycles: " + std::to_string(host->machine->ctx().cycles));
    print_line("status: " + std::to_string(result.status));
    if (!result.message.empty()) print_line("message: " + result.message);
    return result.status;
}
