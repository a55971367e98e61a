/*
 * Adapts run_process() to ChildRun: the time-out goes in as an option, and every outcome, even a
 * failed start, is copied across without being judged here.
 */
#include "bench/child.h"

#include "bench/run_process.h"

namespace quarn_bench {

ChildRun run_child(const std::vector<std::string>& argv, int kill_after_ms) {
  ProcessOptions options;
  options.timeout_ms = kill_after_ms;
  const ProcessResult r = run_process(argv, options);
  ChildRun run;
  run.started = r.started;
  run.exit_status = r.exit_status;
  run.signal = r.signal;
  run.killed = r.timed_out;
  run.wall_s = r.wall_seconds;
  run.user_s = r.user_seconds;
  run.system_s = r.system_seconds;
  run.out = r.out;
  run.err = r.err;
  return run;
}

}  // namespace quarn_bench
