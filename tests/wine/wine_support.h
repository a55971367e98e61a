// What the Wine tests share: Wine and its prefix, found once, a run of a Windows program under it,
// and the helpers for Windows names and text output.
//
// All Wine programs share one prefix in the build directory (wine_prefix.sh starts it once per
// run). Without Wine or without the Windows build the tests skip and say why.
#ifndef QUARN_TESTS_WINE_WINE_SUPPORT_H
#define QUARN_TESTS_WINE_WINE_SUPPORT_H

#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace wine_test {

extern const std::string kPrefix;  // the shared prefix
extern const std::string kWinBin;  // where `make windows` put the programs

// The first executable `name` in the directories of the test's own PATH; "" when none.
std::string find_in_path(const std::string& name);

// The name a Windows program sees for a Unix path: Wine's drive Z: is the Unix root.
std::string windows_path(const std::string& unix_path);

// Text-mode output of a Windows program ends its lines with CR LF; the carriage returns of the
// progress line stand alone and are kept.
std::string lf_lines(const std::string& s);

// `s` with every `from` replaced by `to`.
std::string replace_all(std::string s, const std::string& from, const std::string& to);

// "" when every file of `names` is in `dir`, else the reason to skip, naming what builds it.
std::string missing_files(const std::string& dir, const std::vector<std::string>& names,
                          const std::string& built_by);

// Wine and the prefix: the reason to skip when Wine is missing, and the error when it is there
// but the prefix does not start.
struct Wine {
  std::string wine;
  std::string skip_reason;
  std::string error;

  static const Wine& get();

  // The test's environment with the prefix's settings, then `changes` (see environment_with).
  static std::vector<std::string> environment(std::vector<std::string> changes);

  // Runs `program` (a Unix path, or a name Wine finds such as "cmd") under Wine in `dir`, so that
  // relative names work. `env_changes` come after the prefix's settings and may replace them;
  // `stdin_text` is the program's standard input.
  quarn_test::ProcessResult run_program(const std::string& dir, const std::string& program,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env_changes,
                                        const std::string& stdin_text = "") const;
  // run_program on the program `exe` of kWinBin.
  quarn_test::ProcessResult run(const std::string& dir, const std::string& exe,
                                const std::vector<std::string>& args,
                                const std::vector<std::string>& env_changes) const;
};

}  // namespace wine_test

#endif  // QUARN_TESTS_WINE_WINE_SUPPORT_H
