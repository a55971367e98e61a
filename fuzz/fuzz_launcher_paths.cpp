// The launchers' dir_of_path and find_in_dir_list on any text.
//
// Input: the name, a NUL byte, then the directory list. Each "@" in the list stands for a fixture
// directory made at start-up, which holds the files "a", "b" and "sub/a", so that the search can
// find something; everything else names paths that do not exist, or the machine's own.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "launchers/common/paths.h"

namespace {

std::string fixture_dir;

void touch(const std::string& path) {
  if (FILE* f = std::fopen(path.c_str(), "w")) std::fclose(f);
}

void make_fixture() {
  char dir[] = "/tmp/quarn-fuzz-paths-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  fixture_dir = dir;
  touch(fixture_dir + "/a");
  touch(fixture_dir + "/b");
  mkdir((fixture_dir + "/sub").c_str(), 0755);
  touch(fixture_dir + "/sub/a");
}

void remove_fixture() {
  for (const char* f : {"/sub/a", "/a", "/b"})
    unlink((fixture_dir + f).c_str());
  rmdir((fixture_dir + "/sub").c_str());
  rmdir(fixture_dir.c_str());
}

void check_dir_of_path(const std::string& path) {
  const std::string dir = dir_of_path(path);
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    fuzz_check(dir.empty(), "no usable slash must give the empty directory");
  } else {
    fuzz_check(dir == path.substr(0, slash), "directory is everything before the last slash");
  }
}

std::vector<std::string> split_list(const std::string& list) {
  std::vector<std::string> elements(1);
  for (char c : list) {
    if (c == ':') {
      elements.emplace_back();
    } else {
      elements.back().push_back(c);
    }
  }
  return elements;
}

void check_find(const std::string& name, const std::string& list) {
  const auto found = find_in_dir_list(name, list);
  // The first element whose candidate exists wins; a miss means no candidate exists.
  std::string expected;
  bool any = false;
  for (const auto& element : split_list(list)) {
    const std::string candidate = element + "/" + name;
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0) {
      expected = candidate;
      any = true;
      break;
    }
  }
  fuzz_check(found.has_value() == any, "search hit or missed wrongly");
  if (any) fuzz_check(*found == expected, "search returned another candidate than the first");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  make_fixture();
  std::atexit(remove_fixture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string name = input.substr(0, nul);
  std::string list;
  if (nul != std::string::npos) {
    // Texts from the command line and the environment hold no NUL: a second one ends the list.
    const std::string raw = input.substr(nul + 1);
    for (char c : raw.substr(0, raw.find('\0'))) {
      if (c == '@') {
        list += fixture_dir;
      } else {
        list.push_back(c);
      }
    }
  }
  check_dir_of_path(name);
  check_dir_of_path(list);
  check_find(name, list);
  return 0;
}
