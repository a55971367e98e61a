// What the fault matrices share: their common options, the seeded choice of where a fault lands,
// the record of one run, the runs spread over threads, and the table of each setting with the
// final verdict.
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

// The options every matrix takes: --short, --runs N, --jobs N and --only TEXT.
struct MatrixArgs {
  bool short_version = false;
  int runs = 0;      // 0: the setting's own count
  int jobs = 0;      // 0: the machine's threads
  std::string only;  // not empty: only the settings whose name holds it run (their seeds kept)
};

// Reads argv[i] into `args` when it is one of the options above (advancing i past a value) and
// returns true; returns false for any other argument. A bad value ends the program.
bool matrix_option(const char* program, int argc, char** argv, int& i, MatrixArgs& args);

// A number from 0 to n - 1 fixed by the seed and `salt`, so that each fault of a run can land on
// its own block.
int pick(std::uint32_t seed, std::uint32_t salt, int n);

// runs[s] runs of each setting s, seeded 1000 × (s + 1) + the run's number from 1.
std::vector<MatrixJob> matrix_jobs(const std::vector<int>& runs);

// `asked` when nonzero, else the machine's threads, from 1 to 16.
int matrix_threads(int asked);

// Calls `run` for every job, `threads` at a time; the records come in the jobs' order.
std::vector<MatrixRun> run_matrix(const std::vector<MatrixJob>& jobs, int threads,
                                  const std::function<MatrixRun(const MatrixJob&)>& run);

// The settings' names, every run of them and its record, in the jobs' order.
struct MatrixResult {
  std::vector<std::string> names;
  std::vector<MatrixJob> jobs;
  std::vector<MatrixRun> records;
};

// Runs each setting `args.runs` times when that is given (nonzero), else its own short or full
// count, `threads` runs at a time: `run(setting, seed)` makes one run's record.
template <typename Setting, typename Run>
MatrixResult run_settings(const std::vector<Setting>& settings, const MatrixArgs& args, int threads,
                          Run run) {
  MatrixResult m;
  std::vector<int> counts;
  for (const Setting& s : settings) {
    m.names.push_back(s.name);
    const bool chosen = args.only.empty() || s.name.find(args.only) != std::string::npos;
    counts.push_back(!chosen              ? 0
                     : args.runs          ? args.runs
                     : args.short_version ? s.runs_short
                                          : s.runs_full);
  }
  m.jobs = matrix_jobs(counts);
  m.records = run_matrix(m.jobs, threads,
                         [&](const MatrixJob& j) { return run(settings[j.setting], j.seed); });
  return m;
}

// Prints each setting's counts, its failure messages and every violation (settings without runs are
// left out), then the verdict line.
// Returns the exit status: 1 when any run broke the matrix, else 0.
int report_matrix(const MatrixResult& m);

}  // namespace quarn_bench

#endif  // QUARN_BENCH_MATRIX_H
