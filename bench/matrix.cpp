/*
 * Expands run counts into seeded jobs, runs them on worker threads and prints a table with a final
 * verdict. Jobs and records are tied by index alone: run_matrix fills records[i] from jobs[i] and
 * report_matrix pairs them the same way, so neither list may be reordered or filtered on its own.
 */
#include "bench/matrix.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "bench/args.h"

namespace quarn_bench {

bool matrix_option(const char* program, int argc, char** argv, int& i, MatrixArgs& args) {
  const std::string arg = argv[i];
  if (arg == "--short") {
    args.short_version = true;
  } else if (arg == "--runs") {
    args.runs = bounded_int(program, option_value(program, argc, argv, i, "--runs"), "run count", 1,
                            1000000);
  } else if (arg == "--only") {
    args.only = option_value(program, argc, argv, i, "--only");
  } else if (arg == "--jobs") {
    args.jobs = bounded_int(program, option_value(program, argc, argv, i, "--jobs"), "job count", 1,
                            1000000);
  } else {
    return false;
  }
  return true;
}

// Mixes seed and salt with no stored state, so a pair gives the same number whichever thread asks
// and in whatever order. n is the divisor and must be above 0.
int pick(std::uint32_t seed, std::uint32_t salt, int n) {
  std::uint64_t z = (static_cast<std::uint64_t>(seed) << 32 | salt) * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 29)) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<int>((z ^ (z >> 32)) % static_cast<std::uint64_t>(n));
}

std::vector<MatrixJob> matrix_jobs(const std::vector<int>& runs) {
  std::vector<MatrixJob> jobs;
  for (std::size_t s = 0; s < runs.size(); ++s) {
    // A setting with count 0 adds no jobs but keeps its index, so the others keep their seeds:
    // counts {0, 2} give 2001 and 2002.
    for (int k = 1; k <= runs[s]; ++k)
      jobs.push_back({s, static_cast<std::uint32_t>(1000 * (s + 1) + k)});
  }
  return jobs;
}

int matrix_threads(int asked) {
  if (asked > 0) return asked;
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 for an unknown count, which becomes 2 here; 64 becomes 16.
  return static_cast<int>(std::clamp(n == 0 ? 2u : n, 1u, 16u));
}

std::vector<MatrixRun> run_matrix(const std::vector<MatrixJob>& jobs, int threads,
                                  const std::function<MatrixRun(const MatrixJob&)>& run) {
  // Sized before the threads start, so workers write separate elements without a lock.
  std::vector<MatrixRun> records(jobs.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < threads; ++w) {
    workers.emplace_back([&] {
      // fetch_add hands out each index once, and a worker stops at its first index past the end.
      // Several threads call run at once, so it must allow that.
      for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();)
        records[i] = run(jobs[i]);
    });
  }
  // The workers use this function's locals by reference, so they must end before it returns.
  for (auto& t : workers)
    t.join();
  return records;
}

int report_matrix(const MatrixResult& m) {
  const std::vector<std::string>& names = m.names;
  const std::vector<MatrixJob>& jobs = m.jobs;
  const std::vector<MatrixRun>& records = m.records;
  int violations = 0, false_successes = 0;
  for (std::size_t s = 0; s < names.size(); ++s) {
    int runs = 0, completed = 0, false_ok = 0;
    double longest = 0;
    std::map<std::string, int> by_message;
    std::vector<std::string> broken;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (jobs[i].setting != s) continue;
      const MatrixRun& r = records[i];
      ++runs;
      if (r.completed) ++completed;
      if (r.false_success) ++false_ok;
      if (!r.failure.empty()) ++by_message[r.failure];
      longest = std::max(longest, r.wall_s);
      broken.insert(broken.end(), r.violations.begin(), r.violations.end());
    }
    if (runs == 0) continue;
    std::printf("%s\n", names[s].c_str());
    std::printf(
        "  runs %d, completed %d, failed %d, longest run %.2f s, false successes %d, violations "
        "%zu\n",
        runs, completed, runs - completed, longest, false_ok, broken.size());
    for (const auto& [message, count] : by_message)
      std::printf("  %5d  %s\n", count, message.c_str());
    for (const auto& b : broken)
      std::printf("  VIOLATION: %s\n", b.c_str());
    violations += static_cast<int>(broken.size());
    false_successes += false_ok;
  }
  std::printf("\n%s: %d violation%s, %d false success%s\n", violations == 0 ? "passed" : "FAILED",
              violations, violations == 1 ? "" : "s", false_successes,
              false_successes == 1 ? "" : "es");
  // False successes are printed but do not change the status by themselves.
  return violations == 0 ? 0 : 1;
}

}  // namespace quarn_bench
