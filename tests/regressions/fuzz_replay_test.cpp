// Replays every kept input of one fuzz target (its seed corpus and the inputs of past findings)
// through the target's own checks, in the ordinary test build and under the sanitizers, so that a
// fixed finding stays fixed without libFuzzer. A failing check aborts the test program, after the
// name of the input has been printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

std::vector<std::filesystem::path> inputs_in(const std::string& dir) {
  std::vector<std::filesystem::path> files;
  if (!std::filesystem::is_directory(dir)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  return files;
}

TEST(FuzzReplay, EveryKeptInputPassesTheTargetsChecks) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  std::size_t replayed = 0;
  for (const char* dir : {QUARN_FUZZ_CORPUS, QUARN_FUZZ_FINDINGS}) {
    for (const auto& path : inputs_in(dir)) {
      std::ifstream in(path, std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
      std::fprintf(stderr, "replaying %s\n", path.c_str());
      EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << path;
      ++replayed;
    }
  }
  // The seed corpus is in the repository; finding none means the path is wrong.
  EXPECT_GT(replayed, 0u);
}

}  // namespace
