// The process runner that every end-to-end test and harness starts its programs with: what the
// child starts with decides what those tests can see.
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace {

using quarn_test::ProcessOptions;
using quarn_test::run_process;

TEST(RunProcess, StartsInTheDirectoryItIsGiven) {
  char resolved[PATH_MAX];
  ASSERT_NE(realpath("/tmp", resolved), nullptr);
  ProcessOptions options;
  options.cwd = "/tmp";
  const auto r = run_process({"/bin/sh", "-c", "pwd -P"}, options);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, std::string(resolved) + "\n");

  options.cwd = "/no/such/directory";
  const auto bad = run_process({"/bin/sh", "-c", "pwd"}, options);
  EXPECT_FALSE(bad.started);
  EXPECT_NE(bad.err.find("No such file"), std::string::npos) << bad.err;
}

TEST(RunProcess, AProgramThatCannotBeStartedIsSaidSo) {
  const auto r = run_process({"/no/such/program"});
  EXPECT_FALSE(r.started);
  EXPECT_NE(r.err.find("No such file"), std::string::npos) << r.err;
}

TEST(RunProcess, TheChildStartsWithSigpipeAtItsDefault) {
  // The runner ignores SIGPIPE for itself; a program under test must still die of it, as from a
  // shell, or a test of how it meets a closed output would see something no user sees.
  signal(SIGPIPE, SIG_IGN);
  const auto r = run_process({"/bin/sh", "-c", "kill -s PIPE $$; echo survived"});
  EXPECT_EQ(r.signal, SIGPIPE) << r.out;
  EXPECT_EQ(r.out, "");
}

TEST(RunProcess, TheChildInheritsNoneOfTheRunnersPipes) {
  // A pipe end left open in a child keeps another child's output open: its reader would wait
  // for both to end. The shell names each descriptor from 3 to 9 that it can duplicate: those
  // the test itself was given to pass on (by ctest, say), and nothing of the runner's.
  std::string passed_on;
  for (int fd = 3; fd <= 9; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && (flags & FD_CLOEXEC) == 0) passed_on += std::to_string(fd) + "\n";
  }
  const auto r = run_process({"/bin/sh", "-c",
                              "for n in 3 4 5 6 7 8 9; do "
                              "{ true <&\"$n\"; } 2>/dev/null && echo \"$n\"; done; true"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, passed_on);
}

}  // namespace
