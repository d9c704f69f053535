// What the host's source files share: the host's private state, its worker
// thread and the few constants and helpers more than one of them uses. Only
// runtime/host*.cpp include it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "disc/disc_index.h"
#include "disc/disc_views.h"
#include "runtime/host.h"

namespace zr4::host {

inline constexpr size_t kCardBytes = 0x20000;

using Clock = std::chrono::steady_clock;

inline long long elapsed_ms(Clock::time_point since) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

inline long long elapsed_us(Clock::time_point since) {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
}

// Ends a run with a fatal guest error; thrown by the fatal hook that run()
// installs, so that zr4app::fatal unwinds through the recompiled code.
struct HostFatal {
    std::string message;
};

struct Host::State {
    Config config;
    std::unique_ptr<DiscSource> disc_source;
    std::array<std::vector<uint8_t>, 2> cards;
    std::array<std::filesystem::path, 2> card_paths;
    std::array<bool, 2> card_dirty{};
    std::array<int32_t, 2> card_countdown{};
    std::map<uint32_t, uint64_t> unmapped;
};

// The background thread: a first-in, first-out queue of jobs.
struct Host::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stop_requested = false;
    std::thread thread;
    std::optional<psxdisc::Disc> disc;  // the worker's own stream on the image
    std::unique_ptr<DiscBytes> stream;
    // Null until the index job has finished, and for good when the disc or
    // the index could not be opened. Only the worker thread touches it.
    std::unique_ptr<DiscIndex> index;

    void post(std::function<void()> job) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            jobs.push_back(std::move(job));
        }
        wake.notify_one();
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop_requested = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
    }

    // Runs every queued job, also those posted before a stop, then leaves.
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex);
                wake.wait(lock, [this] { return !jobs.empty() || stop_requested; });
                if (jobs.empty()) return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Jobs report their own failures; nothing may leave the thread.
            try {
                job();
            } catch (...) {
            }
        }
    }
};

}  // namespace zr4::host
