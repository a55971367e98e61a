/*
 * Finds Wine on the PATH, makes sure its prefix is started, and runs Windows programs under it
 * through a shell. The lookup happens on the first Wine::get(), and its result, good or bad,
 * serves the rest of the process. run() only builds the program's path and hands over to
 * run_program(), which relies on the caller having checked skip_reason and error first.
 */
#include "tests/wine/wine_support.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace wine_test {

const std::string kPrefix = WINE_PREFIX_DIR;
const std::string kWinBin = WIN_BIN_DIR;

std::string find_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  // The bound is <= so that an empty PATH or a trailing colon ends the loop normally; the empty
  // entry is skipped below, not taken as the current directory.
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// The path must be absolute: "/tmp/a" becomes "Z:\tmp\a", while "a" would give "Z:a", which is
// relative to the drive's current directory.
std::string windows_path(const std::string& unix_path) {
  std::string s = "Z:" + unix_path;
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string lf_lines(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Only a CR directly before LF is dropped: "10%\r20%\r\n" becomes "10%\r20%\n".
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so replacing "a" with "aa" terminates. An empty
  // `from` leaves `s` unchanged.
  for (auto at = s.find(from); !from.empty() && at != std::string::npos;
       at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

std::string missing_files(const std::string& dir, const std::vector<std::string>& names,
                          const std::string& built_by) {
  for (const auto& name : names) {
    if (access((dir + "/" + name).c_str(), R_OK) != 0)
      return dir + "/" + name + " is not built (" + built_by + ")";
  }
  return "";
}

namespace {

Wine find() {
  Wine w;
  w.wine = find_in_path("wine");
  // `wine` may already be set when only wineserver is missing, so test skip_reason, not the path.
  if (w.wine.empty() || find_in_path("wineserver").empty()) {
    w.skip_reason = "wine is not installed (apt-get install wine64 wine)";
    return w;
  }
  // Run alone (not through ctest, whose fixture starts the prefix), the first test starts it.
  if (access((kPrefix + ".up").c_str(), F_OK) != 0) {
    quarn_test::ProcessOptions opts;
    opts.timeout_ms = 280000;
    const auto r = quarn_test::run_process({"/bin/sh", WINE_PREFIX_SCRIPT, "start", kPrefix}, opts);
    if (r.exit_status != 0) w.error = "the Wine prefix did not start: " + r.out + r.err;
  }
  return w;
}

}  // namespace

const Wine& Wine::get() {
  // A failed start is remembered too and not retried by later tests.
  static const Wine w = find();
  return w;
}

std::vector<std::string> Wine::environment(std::vector<std::string> changes) {
  std::vector<std::string> env = {"WINEPREFIX=" + kPrefix, "WINEDEBUG=-all",
                                  "WINEDLLOVERRIDES=mscoree,mshtml=", "DISPLAY", "WAYLAND_DISPLAY"};
  env.insert(env.end(), changes.begin(), changes.end());
  return quarn_test::environment_with(env);
}

quarn_test::ProcessResult Wine::run_program(const std::string& dir, const std::string& program,
                                            const std::vector<std::string>& args,
                                            const std::vector<std::string>& env_changes,
                                            const std::string& stdin_text) const {
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, wine, program};
  argv.insert(argv.end(), args.begin(), args.end());
  quarn_test::ProcessOptions opts;
  opts.env = environment(env_changes);
  opts.stdin_text = stdin_text;
  opts.timeout_ms = 60000;
  auto r = quarn_test::run_process(argv, opts);
  // EXPECT lets the result still be returned; ASSERT needs a void function.
  EXPECT_FALSE(r.timed_out) << program << " hung";
  return r;
}

quarn_test::ProcessResult Wine::run(const std::string& dir, const std::string& exe,
                                    const std::vector<std::string>& args,
                                    const std::vector<std::string>& env_changes) const {
  return run_program(dir, kWinBin + "/" + exe, args, env_changes);
}

}  // namespace wine_test
