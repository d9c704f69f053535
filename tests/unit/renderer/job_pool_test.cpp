// The renderer's job pool: tickets, the order of results, the byte budget
// of one take, waiting for idle and stopping with jobs still queued. Order is
// controlled with promises; nothing here depends on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>
#include <vector>

#include "renderer/job_pool.h"

namespace {

using zr4::JobPool;
using zr4::texrep::Image;

constexpr uint64_t kMiB = 1024 * 1024;

// A job whose picture is `bytes` pixel bytes in size (no pixels are made: the
// budget counts width x height x 4).
JobPool::Job sized_job(uint64_t bytes) {
    return [bytes](Image& image, std::string&) {
        image.width = static_cast<int32_t>(bytes / 4);
        image.height = 1;
        return true;
    };
}

std::vector<uint64_t> tickets_of(const std::vector<JobPool::Result>& results) {
    std::vector<uint64_t> out;
    for (const auto& r : results) out.push_back(r.ticket);
    return out;
}

TEST(JobPool, TicketsCountFromOneAndResultsComeInFinishingOrder) {
    JobPool pool(2);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    const uint64_t slow = pool.submit([opened](Image&, std::string& error) {
        opened.wait();
        error = "slow failed";
        return false;
    });
    const uint64_t fast = pool.submit(sized_job(16));
    EXPECT_EQ(slow, 1u);
    EXPECT_EQ(fast, 2u);

    // The fast job finishes while the slow one is held.
    std::vector<JobPool::Result> first;
    while (first.empty()) {
        first = pool.take_finished(std::numeric_limits<uint64_t>::max());
        std::this_thread::yield();
    }
    ASSERT_EQ(tickets_of(first), std::vector<uint64_t>{2});
    EXPECT_TRUE(first[0].ok);
    EXPECT_EQ(first[0].image.width, 4);

    gate.set_value();
    pool.wait_idle();
    const auto second = pool.take_finished(std::numeric_limits<uint64_t>::max());
    ASSERT_EQ(tickets_of(second), std::vector<uint64_t>{1});
    EXPECT_FALSE(second[0].ok);
    EXPECT_EQ(second[0].error, "slow failed");
    EXPECT_EQ(pool.submit(sized_job(4)), 3u);
}

TEST(JobPool, TakeFinishedStaysWithinTheBudgetButAlwaysTakesOne) {
    struct Case {
        const char* name;
        std::vector<uint64_t> sizes;  // finished in this order
        uint64_t budget;
        std::vector<size_t> takes;  // results taken by successive calls
    };
    const Case cases[] = {
        {"two 4 MiB pictures, one per take", {4 * kMiB, 4 * kMiB}, 6 * kMiB, {1, 1, 0}},
        {"2 then 5 MiB: the second waits", {2 * kMiB, 5 * kMiB}, 6 * kMiB, {1, 1}},
        {"2 then 4 MiB: exactly the budget", {2 * kMiB, 4 * kMiB}, 6 * kMiB, {2, 0}},
        {"a picture above the budget still goes", {8 * kMiB, 1 * kMiB}, 6 * kMiB, {1, 1}},
        {"small pictures all at once", {kMiB, kMiB, kMiB}, 6 * kMiB, {3}},
        {"a zero budget takes one at a time", {16, 16}, 0, {1, 1, 0}},
        {"nothing finished", {}, 6 * kMiB, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobPool pool(1);  // one worker: finishing order is submission order
        for (uint64_t size : c.sizes) pool.submit(sized_job(size));
        pool.wait_idle();
        uint64_t expected_ticket = 1;
        for (size_t count : c.takes) {
            const auto taken = pool.take_finished(c.budget);
            ASSERT_EQ(taken.size(), count);
            for (const auto& r : taken) EXPECT_EQ(r.ticket, expected_ticket++);
        }
    }
}

TEST(JobPool, WaitIdleReturnsAfterEveryQueuedAndRunningJob) {
    JobPool pool(2);
    pool.wait_idle();  // nothing submitted: returns at once
    std::atomic<int> ran{0};
    for (int i = 0; i < 20; ++i) {
        pool.submit([&ran](Image&, std::string&) {
            ran.fetch_add(1);
            return true;
        });
    }
    pool.wait_idle();
    EXPECT_EQ(ran.load(), 20);
    EXPECT_EQ(pool.outstanding(), 20u);  // finished, not yet taken
    EXPECT_EQ(pool.take_finished(std::numeric_limits<uint64_t>::max()).size(), 20u);
    EXPECT_EQ(pool.outstanding(), 0u);
}

TEST(JobPool, StopDiscardsQueuedJobsLetsTheRunningOneEndAndDropsResults) {
    JobPool pool(1);
    std::promise<void> started, gate;
    std::shared_future<void> opened = gate.get_future().share();
    pool.submit([&started, opened](Image&, std::string&) {
        started.set_value();
        opened.wait();
        return true;
    });
    std::atomic<int> queued_ran{0};
    for (int i = 0; i < 3; ++i) {
        pool.submit([&queued_ran](Image&, std::string&) {
            queued_ran.fetch_add(1);
            return true;
        });
    }
    started.get_future().wait();
    EXPECT_EQ(pool.outstanding(), 4u);

    std::thread stopper([&pool] { pool.stop(); });
    // Once the queue is emptied only the running job is left.
    while (pool.outstanding() != 1) std::this_thread::yield();
    gate.set_value();
    stopper.join();
    EXPECT_EQ(queued_ran.load(), 0);
    EXPECT_EQ(pool.outstanding(), 0u);
    pool.stop();  // a second stop (the destructor's) is harmless
}

TEST(JobPool, DefaultThreadCountIsAQuarterOfTheHardwareThreadsFromOneToThree) {
    const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {4, 1}, {7, 1}, {8, 2},
                                              {11, 2}, {12, 3}, {16, 3}, {32, 3}};
    for (const auto& [hardware, expected] : cases) {
        EXPECT_EQ(JobPool::thread_count_for(hardware), expected) << hardware << " hardware threads";
    }
    const int n = JobPool::default_thread_count();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 3);

    JobPool no_threads_asked(0);  // still gets one worker
    no_threads_asked.submit(sized_job(4));
    no_threads_asked.wait_idle();
    EXPECT_EQ(no_threads_asked.take_finished(0).size(), 1u);
}

}  // namespace
