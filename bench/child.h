// Runs one program to its end with its output captured, a kill time-out against hangs, and the
// measures the harnesses report: wall time and the child's own CPU time from wait4().
#ifndef QUARN_BENCH_CHILD_H
#define QUARN_BENCH_CHILD_H

#include <string>
#include <vector>

namespace quarn_bench {

struct ChildRun {
  bool started = false;  // false: the program could not be started (`err` says why)
  int exit_status = -1;  // the exit status, or -1 when the child did not exit normally
  int signal = 0;        // the signal that ended it, 0 when none
  bool killed = false;   // we killed it at the time-out
  double wall_s = 0;     // from just before the spawn to the reaping
  double user_s = 0;     // the child's CPU time in user mode
  double system_s = 0;   // and in the kernel
  std::string out;       // standard output
  std::string err;       // standard error
};

// Runs argv[0] (a path) with argv[1..], inheriting the environment; standard input is empty.
// The child is killed with SIGKILL after `kill_after_ms`.
ChildRun run_child(const std::vector<std::string>& argv, int kill_after_ms);

}  // namespace quarn_bench

#endif  // QUARN_BENCH_CHILD_H
