/*
 * Checks command-line values strictly, so whatever returns to the caller is usable and needs no
 * error path.
 */
#include "bench/args.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quarn_bench {

const char* option_value(const char* program, int argc, char** argv, int& i, const char* what) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s: %s needs a value\n", program, what);
    std::exit(2);
  }
  // Leaves i on the value, so the caller's own ++i moves to the next option.
  return argv[++i];
}

int bounded_int(const char* program, const char* text, const char* what, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  // Empty text also leaves end at '\0', hence its own test; "12x" stops at x.
  if (*text == '\0' || *end != '\0' || v < lo || v > hi) {
    std::fprintf(stderr, "%s: bad %s: %s\n", program, what, text);
    std::exit(2);
  }
  return static_cast<int>(v);
}

void require_quarnrun(const char* program, const std::string& quarnrun) {
  if (quarnrun.empty() || access(quarnrun.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: no quarnrun to run (--quarnrun PATH)\n", program);
    std::exit(2);
  }
}

}  // namespace quarn_bench
