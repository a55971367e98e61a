/*
 * Creates a uniquely named directory and writes files, reporting failure through the return value.
 */
#include "bench/scratch.h"

#include <cstdio>
#include <cstdlib>

namespace quarn_bench {

std::string make_scratch_dir(const std::string& program) {
  std::string dir = "/tmp/" + program + "-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror((program + ": mkdtemp").c_str());
    return "";
  }
  return dir;
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool whole = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose() flushes buffered data, so a write error may first appear here; calling it first
  // closes the file even after a short write.
  return std::fclose(f) == 0 && whole;
}

}  // namespace quarn_bench
