// What the fault matrices share: the record of one run, the runs spread over threads, and the
// table of each setting with the final verdict.
#ifndef QUARN_BENCH_MATRIX_H
#define QUARN_BENCH_MATRIX_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quarn_bench {

struct MatrixRun {
  bool completed = false;      // exit status 0
  bool false_success = false;  // exit status 0 while the brick does not hold what was sent
  std::string failure;         // the client's failure message, as the table groups them
  double wall_s = 0;
  std::vector<std::string> violations;  // each breaks the matrix
};

// One run: the setting's index and the run's seed.
struct MatrixJob {
  std::size_t setting;
  std::uint32_t seed;
};

// The names of `settings` and the runs each gets: `runs` when given (nonzero), else the setting's
// own short or full count.
template <typename Setting>
void plan_settings(const std::vector<Setting>& settings, int runs, bool short_version,
                   std::vector<std::string>& names, std::vector<int>& counts) {
  for (const Setting& s : settings) {
    names.push_back(s.name);
    counts.push_back(runs ? runs : short_version ? s.runs_short : s.runs_full);
  }
}

// runs[s] runs of each setting s, seeded 1000 × (s + 1) + the run's number from 1.
std::vector<MatrixJob> matrix_jobs(const std::vector<int>& runs);

// `asked` when nonzero, else the machine's threads, from 1 to 16.
int matrix_threads(int asked);

// Calls `run` for every job, `threads` at a time; the records come in the jobs' order.
std::vector<MatrixRun> run_matrix(const std::vector<MatrixJob>& jobs, int threads,
                                  const std::function<MatrixRun(const MatrixJob&)>& run);

// Prints each setting's counts, its failure messages and every violation, then the verdict line.
// Returns the exit status: 1 when any run broke the matrix, else 0.
int report_matrix(const std::vector<std::string>& names, const std::vector<MatrixJob>& jobs,
                  const std::vector<MatrixRun>& records);

}  // namespace quarn_bench

#endif  // QUARN_BENCH_MATRIX_H
