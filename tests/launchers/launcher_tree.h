// Test harness for the launchers: a temporary install tree holding copies of the launchers and
// recording stand-ins for the Java tools, and a way to start a program with exactly the argv[0],
// environment and working directory a test chooses.
#ifndef QUARN_TESTS_LAUNCHERS_LAUNCHER_TREE_H
#define QUARN_TESTS_LAUNCHERS_LAUNCHER_TREE_H

#include <optional>
#include <string>
#include <vector>

namespace launcher_test {

// A fresh directory under TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;  // exit status, -1 when the child did not exit normally
  int signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Executes the file `file` (no PATH search) with exactly `argv` (argv[0] included; may be empty)
// and environment `env` ("NAME=value" strings and nothing else), in `cwd` when not empty.
RunResult run(const std::string& file, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd = "");

// What a recording stand-in received; ran is false when no stand-in was started.
struct Recording {
  bool ran = false;
  std::optional<std::string> classpath;  // CLASSPATH in its environment
  std::vector<std::string> argv;
};

// The sanitizer settings of the test's own environment, to hand on to the programs it starts;
// everything else in a child's environment is chosen by the test.
std::vector<std::string> sanitizer_env();

// Reads what a recording stand-in wrote to `file`.
Recording read_recording(const std::string& file);

// root/bin holds copies of the launchers (copies: a launcher derives the install directory from
// the file its path leads to, so a symlink would lead it back to the build tree), root/lib holds
// stand-ins for the three archives (empty zip files), and root/tools holds recording stand-ins
// named java, javac, javap and other-java.
class Tree {
 public:
  Tree();
  std::string root, bin, lib, tools;
  std::string record;  // the file the stand-ins write, removed before each run

  // The environment of a run: QUARN_RECORD and sanitizer_env(), plus `extra`.
  std::vector<std::string> env(const std::vector<std::string>& extra) const;
  // Runs bin/name as argv[0] `argv0` (default: the full path) with `args` after it.
  RunResult launch(const std::string& name, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, std::optional<std::string> argv0 = {},
                   const std::string& cwd = "") const;
  Recording recording() const;

 private:
  TempDir dir_;
};

// The six launchers.
extern const std::vector<std::string> kLaunchers;

// The archives a launcher looks for in lib.
extern const std::vector<std::string> kArchives;

// Writes an empty zip file, which the Java tools read as an archive without classes, to `path`.
void write_empty_archive(const std::string& path);

// Copies the program file `from` to `to` and makes the copy executable.
void install_copy(const std::string& from, const std::string& to);

}  // namespace launcher_test

#endif  // QUARN_TESTS_LAUNCHERS_LAUNCHER_TREE_H
