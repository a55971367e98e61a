// The directory under /tmp where a harness puts the files its clients read.
#ifndef QUARN_BENCH_SCRATCH_H
#define QUARN_BENCH_SCRATCH_H

#include <string>

namespace quarn_bench {

// Makes /tmp/PROGRAM-XXXXXX and returns its path; "" when it cannot, after "PROGRAM: mkdtemp: why"
// on standard error.
std::string make_scratch_dir(const std::string& program);

// Writes `text` to the file `path`, whole; false when it cannot.
bool write_text(const std::string& path, const std::string& text);

}  // namespace quarn_bench

#endif  // QUARN_BENCH_SCRATCH_H
