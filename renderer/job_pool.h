// A small pool of worker threads whose jobs each produce one picture. Jobs
// get increasing tickets; finished results are collected in the order the
// jobs finished, and taken in portions bounded by their pixel bytes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "texture_replacement/image.h"

namespace zr4 {

class JobPool {
public:
    // Fills the picture, or the error text and returns false.
    using Job = std::function<bool(texrep::Image&, std::string&)>;

    struct Result {
        uint64_t ticket = 0;
        bool ok = false;
        texrep::Image image;
        std::string error;
    };

    // Starts max(1, thread_count) workers.
    explicit JobPool(int thread_count);
    ~JobPool();
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    // A quarter of the machine's hardware threads, 1 to 3.
    static int default_thread_count();
    static int thread_count_for(unsigned hardware_threads);

    uint64_t submit(Job job);
    // Finished results, oldest first, while their pixel bytes (width x height
    // x 4) stay within `budget`; the first one is always taken.
    std::vector<Result> take_finished(uint64_t budget);
    // Returns when no job is queued or running.
    void wait_idle();
    // Jobs running, queued and finished but not yet taken.
    size_t outstanding();
    // Discards queued jobs, lets running ones end, joins the workers and
    // discards every result.
    void stop();

private:
    void work_loop();

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable idle_;
    std::deque<std::pair<uint64_t, Job>> queue_;
    std::deque<Result> results_;
    uint64_t next_ticket_ = 1;
    size_t running_ = 0;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace zr4
