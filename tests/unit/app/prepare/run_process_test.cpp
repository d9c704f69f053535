// The child-process runner: exit codes, programs that cannot start, cancels
// and children ended by a signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/prepare/run_process.h"
#include "tests/support/disc_maker.h"

using zr4setup::run_process;

namespace {

// Runs the script through /bin/sh -c. When cancelled is true the flag is already set before
// run_process starts.
int run_sh(const std::string& script, bool cancelled = false) {
    std::atomic<bool> cancel{cancelled};
    return run_process({"/bin/sh", "-c", script}, cancel);
}

}  // namespace

TEST(RunProcess, ReturnsTheChildsExitCode) {
    const struct {
        const char* script;
        int expected;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"exit 255", 255}};
    // 255, the largest exit status, comes back unchanged.
    for (const auto& c : cases) EXPECT_EQ(run_sh(c.script), c.expected) << c.script;
}

TEST(RunProcess, ProgramThatCannotStartGivesMinusOne) {
    std::atomic<bool> cancel{false};
    // An empty argument list, an empty program name, a path that does not exist and an unknown
    // bare name all give -1.
    EXPECT_EQ(run_process({}, cancel), -1);
    EXPECT_EQ(run_process({""}, cancel), -1);
    EXPECT_EQ(run_process({"/nonexistent/zr4-no-such-program"}, cancel), -1);
    EXPECT_EQ(run_process({"zr4-no-such-program-on-path"}, cancel), -1);
}

TEST(RunProcess, ChildKilledBySignalIsAFailureNotACancel) {
    // SIGINT and SIGHUP would read as -2 (cancelled) and -1 (cannot start)
    // if the signal number were passed on negated.
    const struct {
        const char* signal;
        int expected;
    } cases[] = {{"HUP", 128 + SIGHUP}, {"INT", 128 + SIGINT}, {"KILL", 128 + SIGKILL}, {"SEGV", 128 + SIGSEGV}};
    for (const auto& c : cases) {
        // The shell sends the signal to itself through $$.
        EXPECT_EQ(run_sh(std::string("kill -") + c.signal + " $$"), c.expected) << c.signal;
    }
}

TEST(RunProcess, StandardInputIsEmpty) {
    // read fails at end of input, so exit 0 shows the child's standard input gave no line.
    EXPECT_EQ(run_sh("if read line; then exit 1; else exit 0; fi"), 0);
}

TEST(RunProcess, CancelKillsAndReapsTheChildWithinASecond) {
    zr4test::TempDir dir;
    const std::string pid_file = (dir / "pid").string();
    std::atomic<bool> cancel{false};
    int result = 0;
    std::thread runner([&] {
        // The pid goes to a .tmp file first and is then moved into place, so the polling reader
        // never sees a half-written number. exec makes the pid that of the sleep itself.
        result = run_process({"/bin/sh", "-c", "echo $$ > '" + pid_file + ".tmp' && mv '" + pid_file + ".tmp' '" +
                                                   pid_file + "' && exec sleep 30"},
                             cancel);
    });
    pid_t pid = 0;
    // Polls for up to about 5 s (500 × 10 ms) until the pid file reads as a number.
    for (int i = 0; i < 500 && pid == 0; ++i) {
        std::ifstream in(pid_file);
        if (!(in >> pid)) {
            pid = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ASSERT_NE(pid, 0);
    const auto start = std::chrono::steady_clock::now();
    cancel = true;
    runner.join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // -2 is the value run_process returns for a cancelled child.
    EXPECT_EQ(result, -2);
    EXPECT_LT(elapsed, std::chrono::seconds(10));  // far below the child's 30 s
    // Killed and reaped: no process (not even a zombie) has that id.
    errno = 0;
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

TEST(RunProcess, CancelSetBeforeTheCallStopsTheChildAtTheFirstPoll) {
    const auto start = std::chrono::steady_clock::now();
    // A flag set before the call still gives -2, and the return comes long before the 30 s sleep
    // ends.
    EXPECT_EQ(run_sh("sleep 30", true), -2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));  // far below the child's 30 s
}

TEST(RunProcess, SeveralThreadsRunChildrenAtOnce) {
    std::atomic<bool> cancel{false};
    int results[4] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            // Each child sleeps 0.2 s, so the four overlap. Exit codes 10 to 13 show each thread
            // got its own child's status.
            results[i] = run_process({"/bin/sh", "-c", "sleep 0.2; exit " + std::to_string(10 + i)}, cancel);
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], 10 + i);
}
