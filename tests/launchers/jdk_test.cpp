// The launchers with the machine's real java, javac and javap, against stand-in archives built
// from the fixtures. Skipped where no JDK is installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/launchers/launcher_tree.h"

namespace fs = std::filesystem;
using launcher_test::RunResult;
using launcher_test::Tree;
using Strings = std::vector<std::string>;

namespace {

const std::string kFixtures = QUARN_FIXTURES;

// The directory on the test's PATH that holds an executable `name`, or "".
std::string tool_dir(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path != nullptr ? path : "";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string dir = rest.substr(0, colon);
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return dir;
    if (colon == std::string::npos) return "";
    rest.erase(0, colon + 1);
  }
}

class RealJdk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"java", "javac", "javap", "jar"}) {
      const std::string dir = tool_dir(tool);
      if (dir.empty()) GTEST_SKIP() << "no " << tool << " on PATH: no JDK installed";
      if (jdk_path_.find(dir) == std::string::npos) jdk_path_ += dir + ":";
    }
    jdk_path_ += tree_.bin;
  }

  // Runs a JDK tool directly, to build the stand-in archives.
  void jdk(const std::string& tool, const Strings& args) {
    Strings argv{tool};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = launcher_test::run(tool_dir(tool) + "/" + tool, argv, env(), scratch());
    ASSERT_EQ(r.status, 0) << tool << ": " << r.err;
  }

  // Compiles the sources under `source_root` and packs the classes into lib/`jar`.
  void build_archive(const std::string& source_root, const Strings& sources,
                     const std::string& jar) {
    const std::string classes = scratch() + "/classes-" + jar;
    Strings args{"-d", classes};
    for (const auto& s : sources)
      args.push_back(source_root + "/" + s);
    ASSERT_NO_FATAL_FAILURE(jdk("javac", args));
    ASSERT_NO_FATAL_FAILURE(jdk("jar", {"cf", tree_.lib + "/" + jar, "-C", classes, "."}));
  }

  Strings env(const Strings& extra = {}) const {
    Strings e = launcher_test::sanitizer_env();
    e.push_back("PATH=" + jdk_path_);
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  std::string scratch() const { return tree_.root + "/.."; }

  Tree tree_;
  std::string jdk_path_;
};

TEST_F(RealJdk, LinkerLaunchersStartTheLinkerClass) {
  ASSERT_NO_FATAL_FAILURE(
      build_archive(kFixtures + "/linker", {"kz/vortel/Vortel.java"}, "morvane.jar"));
  struct Case {
    std::string launcher, order, loader;
  } cases[] = {
      {"quarnlink", "BE", "quarnrun"},
      {"emu-quarnlink", "LE", "emu-quarnrun"},
  };
  const std::string home = tree_.bin + "/..";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher);
    const RunResult r =
        tree_.launch(c.launcher, {"-classpath", "mine", "Main"}, env({"CLASSPATH=/user/classes"}));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "order=" + c.order + "\nloader=" + c.loader + "\nhome=" + home +
                         "\njava.class.path=" + home + "/lib/morvane.jar" +
                         "\narg=-classpath\narg=" + home + "/lib/tessily.jar:" + home +
                         "/lib/quillon.jar:/user/classes\narg=-classpath\narg=mine\narg=Main\n");
  }
}

TEST_F(RealJdk, CompileAgainstTheLibraryAndShowTheClass) {
  const std::string out = scratch() + "/out";
  fs::create_directories(out);
  const Strings compile{"-d", out, kFixtures + "/Hello.java"};

  // Without the library archive javac would compile against nothing: quarnc names the archive
  // and does not start it.
  fs::remove(tree_.lib + "/tessily.jar");
  RunResult r = tree_.launch("quarnc", compile, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, tree_.bin + "/quarnc: tessily.jar (the VM's class library) is missing from " +
                       fs::canonical(tree_.lib).string() +
                       ": copy it there from the VM's distribution\n");
  EXPECT_FALSE(fs::exists(out + "/Hello.class"));

  // With an archive that holds none of its classes the class does not compile, and javac's
  // status comes back.
  launcher_test::write_empty_archive(tree_.lib + "/tessily.jar");
  r = tree_.launch("quarnc", compile, env());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("tessily.stub"), std::string::npos) << r.err;

  ASSERT_NO_FATAL_FAILURE(
      build_archive(kFixtures + "/library", {"tessily/stub/Greeting.java"}, "tessily.jar"));
  r = tree_.launch("quarnc", compile, env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  ASSERT_TRUE(fs::exists(out + "/Hello.class"));

  // quarnp finds the class through the user's CLASSPATH, which it appends to the library.
  r = tree_.launch("quarnp", {"-c", "Hello"}, env({"CLASSPATH=" + out}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("public class Hello"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tessily/stub/Greeting.hello"), std::string::npos) << r.out;

  r = tree_.launch("quarnp", {"-c", "Hello"}, env());
  EXPECT_NE(r.status, 0) << "Hello found without CLASSPATH:\n" << r.out;
}

}  // namespace
