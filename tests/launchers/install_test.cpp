// Installs the launchers into a temporary prefix and runs one from there, by its path and through
// a link from another directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/launchers/launcher_tree.h"

namespace fs = std::filesystem;

using launcher_test::kLaunchers;
using launcher_test::RunResult;
using launcher_test::TempDir;

namespace {

TEST(Install, LaunchersRunFromThePrefix) {
  TempDir prefix;
  // The launchers, and the empty lib that the install makes for the archives.
  for (const char* component : {"launchers", "archives-dir"}) {
    const RunResult install =
        launcher_test::run(QUARN_CMAKE,
                           {QUARN_CMAKE, "--install", QUARN_BUILD_DIR, "--prefix", prefix.path(),
                            "--component", component},
                           {"PATH=/usr/bin:/bin"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
  }
  ASSERT_TRUE(fs::is_directory(prefix.path() + "/lib"));

  const std::string bin = prefix.path() + "/bin";
  for (const auto& name : kLaunchers)
    EXPECT_EQ(access((bin + "/" + name).c_str(), X_OK), 0) << name;

  const std::string record = prefix.path() + "/record";
  // The archives come with the VM's distribution: until they are copied in, each launcher names
  // the directory they belong in, also when it is reached through a link from elsewhere.
  const std::string links = prefix.path() + "/links";
  fs::create_directories(links);
  fs::create_symlink(bin + "/quarnc", links + "/quarnc");
  const auto env = [&](const std::string& path) {
    std::vector<std::string> e = launcher_test::sanitizer_env();
    e.insert(e.end(), {"PATH=" + path, "JAVAC=" QUARN_RECORDER, "QUARN_RECORD=" + record});
    return e;
  };
  const std::string lib = fs::canonical(prefix.path()).string() + "/lib";
  RunResult r = launcher_test::run(links + "/quarnc", {"quarnc", "A.java"}, env(links));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "quarnc: tessily.jar (the VM's class library) is missing from " + lib +
                       ": copy it there from the VM's distribution\n"
                       "quarnc: quillon.jar (the RCX communication classes) is missing from " +
                       lib + ": copy it there from the VM's distribution\n");
  EXPECT_FALSE(launcher_test::read_recording(record).ran);

  for (const auto& archive : launcher_test::kArchives)
    launcher_test::write_empty_archive(prefix.path() + "/lib/" + archive);
  // Started by its bare name, found on PATH in the prefix.
  r = launcher_test::run(bin + "/quarnc", {"quarnc", "A.java"}, env(bin));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  auto rec = launcher_test::read_recording(record);
  EXPECT_EQ(rec.argv, (std::vector<std::string>{
                          QUARN_RECORDER, "-classpath",
                          bin + "/../lib/tessily.jar:" + bin + "/../lib/quillon.jar", "A.java"}));

  // Through the link, by its bare name: the archives of the prefix, by the link's real target.
  r = launcher_test::run(links + "/quarnc", {"quarnc", "A.java"}, env(links));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string real = fs::canonical(bin).string();
  rec = launcher_test::read_recording(record);
  EXPECT_EQ(rec.argv, (std::vector<std::string>{
                          QUARN_RECORDER, "-classpath",
                          real + "/../lib/tessily.jar:" + real + "/../lib/quillon.jar", "A.java"}));
}

}  // namespace
