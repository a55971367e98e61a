#include "launchers/common/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/launchers/launcher_tree.h"

namespace fs = std::filesystem;
using launcher_test::TempDir;

namespace {

// Sets or unsets PATH for one test and puts the old value back.
class PathGuard {
 public:
  explicit PathGuard(const char* value) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    if (value == nullptr) {
      unsetenv("PATH");
    } else {
      setenv("PATH", value, 1);
    }
  }
  ~PathGuard() {
    if (old_) {
      setenv("PATH", old_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
  }

 private:
  std::optional<std::string> old_;
};

void touch(const std::string& path, fs::perms perms = fs::perms::owner_all) {
  std::ofstream(path).put('x');
  fs::permissions(path, perms, fs::perm_options::replace);
}

TEST(IndexOfChar, Cases) {
  struct Case {
    const char* s;
    char c;
    std::ptrdiff_t want;
  } cases[] = {
      {"abc", 'a', 0},  // a match at position 0 is found
      {"abc", 'c', 2}, {"a:b:c", ':', 1}, {"abc", 'x', -1}, {"", 'a', -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(index_of_char(c.s, c.c), c.want) << c.s << " " << c.c;
}

TEST(LastIndexOfChar, NeverLooksAtPositionZero) {
  struct Case {
    const char* s;
    char c;
    std::ptrdiff_t want;
  } cases[] = {
      {"a", 'a', -1},                   // a one-character string never matches
      {"/", '/', -1}, {"/a", '/', -1},  // the only "/" at position 0
      {"//", '/', 1}, {"a/b/c", '/', 3}, {"ab/", '/', 2}, {"abc", '/', -1}, {"", '/', -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(last_index_of_char(c.s, c.c), c.want) << c.s;
}

TEST(Substring, RangesInsideAndOutside) {
  struct Case {
    const char* s;
    std::ptrdiff_t start, end;
    std::optional<std::string> want;
  } cases[] = {
      {"hello", 1, 3, "el"},
      {"hello", 0, 5, "hello"},
      {"hello", 2, 2, ""},  // end == start: empty
      {"", 0, 0, ""},
      {"hello", 3, 2, std::nullopt},  // end < start
      // Outside the string: refused rather than read past either end.
      {"hello", 0, 6, std::nullopt},
      {"hello", -1, 2, std::nullopt},
      {"hello", 6, 6, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(substring(c.s, c.start, c.end), c.want) << c.s << " " << c.start << " " << c.end;
}

TEST(StringHelpers, ConcatAndDuplicate) {
  EXPECT_EQ(concat("ab", "cd"), "abcd");
  EXPECT_EQ(concat("", "cd"), "cd");
  EXPECT_EQ(concat("ab", ""), "ab");
  EXPECT_EQ(duplicate_string("a:b"), "a:b");
}

TEST(DirOfPath, Cases) {
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"a/b/prog", "a/b"}, {"./prog", "."},   {"//prog", "/"},
      {"/a/prog", "/a"},   {"prog", ""},  // a bare name has the empty directory, not "."
      {"/prog", ""},                      // the "/" at position 0 is not seen
      {"a/", "a"},         {"/a/b/", "/a/b"}, {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dir_of_path(c.path), c.want) << c.path;
}

TEST(FileExists, ExistenceAlone) {
  TempDir dir;
  touch(dir.path() + "/plain", fs::perms::owner_read);  // not executable
  EXPECT_TRUE(file_exists(dir.path() + "/plain"));
  EXPECT_TRUE(file_exists(dir.path()));  // a directory
  EXPECT_FALSE(file_exists(dir.path() + "/missing"));
  EXPECT_FALSE(file_exists(dir.path() + "/plain/below"));
}

class FindInDirList : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"d1", "d2", "d3", "d4"})
      fs::create_directory(at(d));
    touch(at("d1/tool"));
    touch(at("d2/tool"));
    touch(at("d2/other"));
    touch(at("d3/readonly"), fs::perms::owner_read);
    fs::create_directory(at("d4/tool"));
  }
  std::string at(const std::string& name) const { return dir_.path() + "/" + name; }
  TempDir dir_;
};

TEST_F(FindInDirList, FirstExistingCandidateInListOrder) {
  const std::string d1 = at("d1"), d2 = at("d2"), d3 = at("d3"), d4 = at("d4"), no = at("none");
  struct Case {
    std::string name, list;
    std::optional<std::string> want;
  } cases[] = {
      {"tool", d1 + ":" + d2, d1 + "/tool"},  // the earlier element wins
      {"tool", d2 + ":" + d1, d2 + "/tool"},
      {"tool", no + ":" + d2, d2 + "/tool"},
      {"other", d1 + ":" + no + ":" + d2, d2 + "/other"},  // the last element is tried
      {"other", d2, d2 + "/other"},                        // a list of one
      {"tool", d1 + "/", d1 + "//tool"},                   // one "/" added even after a "/"
      {"readonly", d1 + ":" + d3, d3 + "/readonly"},       // no execute permission needed
      {"tool", d4 + ":" + d1, d4 + "/tool"},               // a directory matches too
      {"missing", d1 + ":" + d2, std::nullopt},
      {"tool", no, std::nullopt},
      // Empty elements stand for the root directory: "tmp" exists there.
      {"tmp", "", "/tmp"},
      {"tmp", d1 + ":", "/tmp"},
      {"tmp", ":" + d1, "/tmp"},
      {"tmp", d1 + "::" + d2, "/tmp"},
      {"tool", ":" + d1, d1 + "/tool"},  // an empty element that holds nothing is passed over
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_in_dir_list(c.name, c.list), c.want) << c.name << " in " << c.list;
}

TEST_F(FindInDirList, FindInPathReadsPath) {
  {
    PathGuard path((at("none") + ":" + at("d2")).c_str());
    EXPECT_EQ(find_in_path("other"), at("d2/other"));
    EXPECT_EQ(find_in_path("missing"), std::nullopt);
  }
  PathGuard unset(nullptr);
  EXPECT_EQ(find_in_path("tmp"), std::nullopt);  // not even the root is tried
}

TEST_F(FindInDirList, FindProgramDir) {
  PathGuard path((at("d1") + ":" + at("d2")).c_str());
  struct Case {
    std::string argv0;
    std::optional<std::string> want;
  } cases[] = {
      // A directory part is taken as it is: no search, no existence test, not made absolute.
      {"/no/such/dir/tool", "/no/such/dir"},
      {"./tool", "."},
      {"rel/dir/tool", "rel/dir"},
      {"//tool", "/"},
      // A bare name is searched along PATH; the first hit gives the directory.
      {"tool", at("d1")},
      {"other", at("d2")},
      {"missing", std::nullopt},
      {"", std::nullopt},  // an empty name names nothing, whatever PATH holds
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_program_dir(c.argv0), c.want) << c.argv0;
}

TEST(FindProgramDir, ThroughAnEmptyPathElementGivesTheEmptyDirectory) {
  PathGuard path("/no/such/dir:");
  EXPECT_EQ(find_program_dir("tmp"), "");
}

TEST(FindProgramDir, PathUnset) {
  PathGuard unset(nullptr);
  EXPECT_EQ(find_program_dir("tmp"), std::nullopt);
  EXPECT_EQ(find_program_dir("./tool"), ".");
}

TEST(Win32Path, PosixFormIsThePathItself) {
  for (const std::string& p : {std::string(), std::string("/a/b/../lib/x.jar"),
                               std::string("rel/x"), std::string(4096, 'a')})
    EXPECT_EQ(to_win32_path(p), p);
  EXPECT_EQ(class_path_separator(), ":");
}

}  // namespace
