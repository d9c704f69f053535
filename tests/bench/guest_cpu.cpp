// Speed of recompiled code: the same CPU-bound C source (checksums, sorting,
// matrix arithmetic, a switch-heavy interpreter) run natively and as a
// recompiled guest program under the host. Prints both times, their ratio
// and the guest instructions per second (one cycle per instruction). Each
// time is the best of seven runs, which keeps other load on the machine out
// of the figures.
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>

#include "tests/support/disc_maker.h"
#include "tests/support/guest_module.h"

namespace {

double seconds_of(const std::vector<std::string>& argv, std::string& out) {
    double best = 1e9;
    for (int i = 0; i < 7; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        zr4test::run_program(argv, &out);
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main() {
    const std::string guest = std::string(ZR4_TEST_GUEST_DIR) + "/cpubench";
    zr4test::GuestModule m = zr4test::guest_program_module("cpubench");
    if (!m.ok) {
        std::fprintf(stderr, "cannot build the module: %s\n", m.error.c_str());
        return 1;
    }
    std::string native_out, guest_out;
    const double native = seconds_of({guest + "/native_cpubench"}, native_out);
    const double recompiled = seconds_of(
        {std::string(ZR4_TEST_BINARY_DIR) + "/tests/support/zr4-hostrun", guest + "/cpubench.cue", m.path.string()},
        guest_out);
    unsigned long long cycles = 0;
    std::istringstream lines(guest_out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("cycles: ", 0) == 0) cycles = std::stoull(line.substr(8));
    const bool same = guest_out.find("[game] " + native_out.substr(0, native_out.find('\n'))) != std::string::npos;
    std::printf("native:      %.3f s\n", native);
    std::printf("recompiled:  %.3f s (host start-up included)\n", recompiled);
    std::printf("ratio:       %.2fx native (target: within 3x)\n", recompiled / native);
    std::printf("guest:       %llu instructions, %.1f million per second\n", cycles, cycles / recompiled / 1e6);
    std::printf("same output: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}
