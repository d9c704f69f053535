// Runs external programs (the toolchain's compiler driver, curl) as child
// processes that read nothing and whose output is discarded, while watching a
// cancel flag.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace zr4setup {

// Results of run_process besides the child's own exit code.
inline constexpr int kRunCannotStart = -1;
inline constexpr int kRunCancelled = -2;

// The callable through which jobs run an external program: (argument vector
// with the program first, cancel flag) -> result as run_process gives it.
using RunTool = std::function<int(const std::vector<std::string>& argv, std::atomic<bool>& cancel)>;

// Starts argv[0] with the given arguments (no shell), then polls the child
// and the cancel flag every 50 ms until the child has ended. Returns the
// child's exit code; a child ended by a signal gives 128 + the signal number,
// as a shell reports it, so it reads as a failure and never as one of the two
// results below. -1: the child cannot be started (also for an empty vector);
// -2: the cancel flag was seen set while the child ran, and the child was
// killed and reaped.
int run_process(const std::vector<std::string>& argv, const std::atomic<bool>& cancel);

}  // namespace zr4setup
