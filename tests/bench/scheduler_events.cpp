// Scheduler throughput: events fired per second with a machine-like number of
// pending events, each of which schedules its successor when it fires, plus
// the rate of schedule/cancel pairs (devices re-arming their completions).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

#include "runtime/scheduler.h"
#include "zr4/recomp.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void fire_rate(int pending, uint64_t total) {
    RecompContext ctx{};
    zr4::Scheduler scheduler(ctx);
    std::mt19937 rng(1);
    std::vector<int64_t> periods(pending);
    for (auto& p : periods) p = 500 + rng() % 20000;

    uint64_t fired = 0;
    std::function<void(int, int64_t)> arm = [&](int slot, int64_t time) {
        scheduler.schedule(time + periods[slot], [&, slot](int64_t t) {
            ++fired;
            arm(slot, t);
        });
    };
    for (int i = 0; i < pending; ++i) arm(i, 0);

    const auto start = std::chrono::steady_clock::now();
    while (fired < total) {
        ctx.cycles = ctx.deadline;  // jump to the next event, as the idle wait does
        scheduler.run_due();
    }
    const double s = seconds_since(start);
    std::printf("fire: %3d pending, %llu events in %.3f s: %.2f million events/s\n", pending,
                static_cast<unsigned long long>(fired), s, fired / s / 1e6);
}

void schedule_cancel_rate(uint64_t total) {
    RecompContext ctx{};
    zr4::Scheduler scheduler(ctx);
    for (int i = 0; i < 16; ++i) scheduler.schedule(1000000 + i, [](int64_t) {});
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t i = 0; i < total; ++i) {
        const uint64_t id = scheduler.schedule(static_cast<int64_t>(i % 5000), [](int64_t) {});
        scheduler.reschedule(id, static_cast<int64_t>(i % 7000));
        scheduler.cancel(id);
    }
    const double s = seconds_since(start);
    std::printf("schedule+reschedule+cancel: %llu in %.3f s: %.2f million/s\n",
                static_cast<unsigned long long>(total), s, total / s / 1e6);
}

}  // namespace

int main() {
    fire_rate(4, 5000000);
    fire_rate(16, 5000000);
    fire_rate(64, 5000000);
    schedule_cancel_rate(3000000);
    return 0;
}
