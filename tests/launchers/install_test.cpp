// Installs the launchers into a temporary prefix and runs one from there.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/launchers/launcher_tree.h"

using launcher_test::kLaunchers;
using launcher_test::RunResult;
using launcher_test::TempDir;

namespace {

TEST(Install, LaunchersRunFromThePrefix) {
  TempDir prefix;
  const RunResult install =
      launcher_test::run(QUARN_CMAKE,
                         {QUARN_CMAKE, "--install", QUARN_BUILD_DIR, "--prefix", prefix.path(),
                          "--component", "launchers"},
                         {"PATH=/usr/bin:/bin"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;

  const std::string bin = prefix.path() + "/bin";
  for (const auto& name : kLaunchers)
    EXPECT_EQ(access((bin + "/" + name).c_str(), X_OK), 0) << name;

  const std::string record = prefix.path() + "/record";
  // Started by its bare name, found on PATH in the prefix.
  std::vector<std::string> env = launcher_test::sanitizer_env();
  env.insert(env.end(), {"PATH=" + bin, "JAVAC=" QUARN_RECORDER, "QUARN_RECORD=" + record});
  const RunResult r = launcher_test::run(bin + "/quarnc", {"quarnc", "A.java"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto rec = launcher_test::read_recording(record);
  EXPECT_EQ(rec.argv, (std::vector<std::string>{
                          QUARN_RECORDER, "-classpath",
                          bin + "/../lib/tessily.jar:" + bin + "/../lib/quillon.jar", "A.java"}));
}

}  // namespace
