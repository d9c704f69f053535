/*
 * Runs picture-making jobs on a fixed set of worker threads that share one mutex. submit queues a
 * job under a new ticket and wakes a worker; work_loop runs it outside the lock and appends its
 * result; take_finished hands results back in portions bounded by pixel bytes. running_ and the
 * queue together tell wait_idle when all work is done. stop ends the workers and runs from the
 * destructor.
 */
#include "renderer/job_pool.h"

#include <algorithm>

namespace zr4 {

JobPool::JobPool(int thread_count) {
    const int count = std::max(1, thread_count);
    workers_.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) workers_.emplace_back([this] { work_loop(); });
}

JobPool::~JobPool() { stop(); }

int JobPool::thread_count_for(unsigned hardware_threads) {
    // Example: 16 hardware threads give 4, held to 3; 6 give 1; and 0 (unknown) gives 1.
    return std::clamp(static_cast<int>(hardware_threads / 4), 1, 3);
}

int JobPool::default_thread_count() { return thread_count_for(std::thread::hardware_concurrency()); }

uint64_t JobPool::submit(Job job) {
    uint64_t ticket = 0;
    {
        std::lock_guard lock(mutex_);
        ticket = next_ticket_++;
        queue_.emplace_back(ticket, std::move(job));
    }
    work_.notify_one();
    return ticket;
}

void JobPool::work_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        // stop_ is checked before the queue, so jobs still queued when stop is set never run.
        if (stop_) return;
        auto [ticket, job] = std::move(queue_.front());
        queue_.pop_front();
        // running_ is raised before the lock is released, so wait_idle cannot see the pool idle
        // between popping a job and storing its result.
        ++running_;
        lock.unlock();
        Result result;
        result.ticket = ticket;
        result.ok = job(result.image, result.error);
        job = nullptr;  // what the job captured goes before the lock is taken
        lock.lock();
        results_.push_back(std::move(result));
        --running_;
        if (running_ == 0 && queue_.empty()) idle_.notify_all();
    }
}

std::vector<JobPool::Result> JobPool::take_finished(uint64_t budget) {
    std::vector<Result> taken;
    std::lock_guard lock(mutex_);
    uint64_t sum = 0;
    while (!results_.empty()) {
        const Result& next = results_.front();
        sum += static_cast<uint64_t>(next.image.width) * static_cast<uint64_t>(next.image.height) * 4;
        // The first result is taken even when it alone exceeds the budget. Example: with a 1 MiB
        // budget and two 512 x 512 results of 1 MiB each, only the first is taken.
        if (!taken.empty() && sum > budget) break;
        taken.push_back(std::move(results_.front()));
        results_.pop_front();
    }
    return taken;
}

void JobPool::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0 && queue_.empty(); });
}

size_t JobPool::outstanding() {
    std::lock_guard lock(mutex_);
    return running_ + queue_.size() + results_.size();
}

void JobPool::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        queue_.clear();
    }
    work_.notify_all();
    idle_.notify_all();
    // A job that was running when stop was set still pushes its result, so results_ is cleared
    // only after the join.
    for (std::thread& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
    workers_.clear();
    std::lock_guard lock(mutex_);
    results_.clear();
}

}  // namespace zr4
