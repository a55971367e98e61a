// A failed property in a fuzz target: say what broke and abort, so that libFuzzer keeps the input
// as a crash artifact. Unlike assert() it stays on in every build type. Each message names its
// property on its own, so no source location is needed.
#ifndef QUARN_FUZZ_FUZZ_CHECK_H
#define QUARN_FUZZ_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

inline void fuzz_check(bool holds, const char* property) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", property);
  std::abort();
}

#endif  // QUARN_FUZZ_FUZZ_CHECK_H
