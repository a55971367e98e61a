// What quarnrun may say when a download fails, and the reading of its output against that list.
// Pure functions of the captured text, so that the harnesses judge every run the same way.
#ifndef QUARN_BENCH_MESSAGES_H
#define QUARN_BENCH_MESSAGES_H

#include <string>
#include <vector>

namespace quarn_bench {

struct Verdict {
  bool understood = false;           // every line is one quarnrun may print
  std::string failure;               // the failure message, shortened for a table; empty when none
  std::vector<std::string> strange;  // lines that are not quarnrun's (when !understood)
};

// Reads quarnrun's standard output and standard error (the progress line's carriage-return
// updates taken out). `progname` is the argv[0] it was started with.
Verdict read_output(const std::string& out, const std::string& err, const std::string& progname);

// True when standard error ends by showing 100%, as after a complete download.
bool shows_complete(const std::string& err);

}  // namespace quarn_bench

#endif  // QUARN_BENCH_MESSAGES_H
