// Speed of the whole machine: how many times faster than the console a run
// goes (emulated seconds, cycles / 33 868 800, per wall second) with every
// device running, as zr4-hostrun's "speed:" line reports it for the run alone.
// Runs the CPU benchmark program, or the disc and module given on the command
// line, five times and prints the best run, and beside it the same figure
// over the whole process (start-up included).
//
//   bench_machine_speed [DISC MODULE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/video/frame_pacing.h"
#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"

namespace {

constexpr int kRuns = 5;

// The value of the first line that starts with `key`, or empty.
std::string line_value(const std::string& output, const std::string& key) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    std::string disc, module;
    if (argc == 3) {
        disc = argv[1];
        module = argv[2];
    } else if (argc == 1) {
        zr4test::GuestModule m = zr4test::guest_program_module("cpubench");
        if (!m.ok) {
            std::fprintf(stderr, "cannot build the module: %s\n", m.error.c_str());
            return 1;
        }
        disc = std::string(ZR4_TEST_GUEST_DIR) + "/cpubench/cpubench.cue";
        module = m.path.string();
    } else {
        std::fprintf(stderr, "usage: bench_machine_speed [DISC MODULE]\n");
        return 1;
    }
    const std::string hostrun = std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-hostrun";

    double best_speed = 0, best_process = 0;
    std::string best_line;
    for (int i = 0; i < kRuns; ++i) {
        std::string out;
        const auto start = std::chrono::steady_clock::now();
        zr4test::run_program({hostrun, disc, module}, &out);
        const double process = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string speed = line_value(out, "speed: ");
        const std::string cycles = line_value(out, "cycles: ");
        if (speed.empty() || cycles.empty()) {
            std::fprintf(stderr, "zr4-hostrun printed no speed:\n%s", out.c_str());
            return 1;
        }
        const double emulated = static_cast<double>(std::stoll(cycles)) / zr4app::SpeedClock::kCpuHz;
        if (std::stod(speed) > best_speed) {
            best_speed = std::stod(speed);
            best_line = speed;
        }
        best_process = std::max(best_process, emulated / process);
    }
    std::printf("machine: %s, best of %d runs\n", best_line.c_str(), kRuns);
    std::printf("whole process, start-up included: %.1fx the console\n", best_process);
    return 0;
}
