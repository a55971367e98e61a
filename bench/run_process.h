// Runs a program as a child process with its output captured: for the harnesses and the
// end-to-end tests.
#ifndef QUARN_BENCH_RUN_PROCESS_H
#define QUARN_BENCH_RUN_PROCESS_H

#include <optional>
#include <string>
#include <vector>

namespace quarn_bench {

struct ProcessResult {
  bool started = false;  // false: the program could not be started (`err` says why)
  int exit_status = -1;  // the exit status, or -1 when the child did not exit normally
  int signal = 0;        // the signal that ended the child, 0 when none
  bool timed_out = false;
  std::string out;            // standard output
  std::string err;            // standard error
  double wall_seconds = 0;    // from just before the spawn to the reaping
  double user_seconds = 0;    // the child's own CPU time in user mode
  double system_seconds = 0;  // and in the kernel
};

struct ProcessOptions {
  // Environment of the child as NAME=value strings; nullopt inherits the test's environment.
  std::optional<std::vector<std::string>> env;
  std::string stdin_text;  // written to the child's standard input, which is then closed
  int timeout_ms = 60000;  // the child is killed after this; only to stop a hang
  std::string program;     // the file to execute when it is not argv[0] (no PATH search)
  std::string cwd;         // the child's working directory when not empty
};

// Runs argv[0] (a path; no PATH search), or options.program when it is set, with exactly `argv`
// as its argument vector (which may then be empty).
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The test's own environment with `changes` applied: "NAME=value" sets, "NAME" alone removes.
std::vector<std::string> environment_with(const std::vector<std::string>& changes);

}  // namespace quarn_bench

#endif  // QUARN_BENCH_RUN_PROCESS_H
