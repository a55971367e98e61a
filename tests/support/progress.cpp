/*
 * Builds the whole expected progress text as one string.
 */
#include "tests/support/progress.h"

#include <cstdio>

namespace quarn_test {

std::string progress_display(std::size_t size, std::size_t block) {
  std::string s;
  char line[32];
  // Size 0 skips the division; 500 in blocks of 200 gives 0, 40, 80.
  for (std::size_t sent = 0; sent < size; sent += block) {
    std::snprintf(line, sizeof line, "\r%3d%%        \r", static_cast<int>(sent * 100 / size));
    s += line;
  }
  return s + "\r100%        \r";
}

}  // namespace quarn_test
