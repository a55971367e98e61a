// The six launchers run as programs, with recording stand-ins for java, javac and javap: the exact
// vector and CLASSPATH each tool receives, how the launcher finds its own directory, and the
// failure messages.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <ostream>

#include "tests/launchers/launcher_tree.h"

namespace fs = std::filesystem;
using launcher_test::kLaunchers;
using launcher_test::Recording;
using launcher_test::RunResult;
using launcher_test::Tree;
using Strings = std::vector<std::string>;

namespace {

// The two archives of the VM's class library as a launcher in `dir` names them.
std::string library(const std::string& dir) {
  return dir + "/../lib/tessily.jar:" + dir + "/../lib/quillon.jar";
}

std::string tool_variable(const std::string& launcher) {
  if (launcher == "quarnlink" || launcher == "emu-quarnlink") return "JAVA";
  return launcher == "quarnc" || launcher == "quarnjc" ? "JAVAC" : "JAVAP";
}

// The vector `launcher` in `dir` builds when CLASSPATH is unset and entry 0 is `tool`.
Strings expected_vector(const std::string& launcher, const std::string& dir,
                        const std::string& tool, const Strings& args) {
  Strings v;
  if (launcher == "quarnlink" || launcher == "emu-quarnlink") {
    const bool emu = launcher == "emu-quarnlink";
    v = {tool,
         emu ? "-Dvortel.write.order=LE" : "-Dvortel.write.order=BE",
         emu ? "-Dvortel.loader=emu-quarnrun" : "-Dvortel.loader=quarnrun",
         "-Dvortel.home=" + dir + "/..",
         "kz.vortel.Vortel",
         "-classpath",
         library(dir) + ":."};
  } else if (launcher == "quarnc" || launcher == "quarnp") {
    v = {tool, "-classpath", library(dir)};
  } else {
    v = {tool};
    if (tool == "javac") v.insert(v.end(), {"-target", "1.1"});
    v.insert(v.end(), {"-bootclasspath", library(dir)});
  }
  v.insert(v.end(), args.begin(), args.end());
  return v;
}

std::string default_tool(const std::string& launcher) {
  const std::string var = tool_variable(launcher);
  return var == "JAVA" ? "java" : var == "JAVAC" ? "javac" : "javap";
}

void expect_silent_success(const RunResult& run) {
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

void expect_not_found(const RunResult& run, const Tree& tree, const std::string& argv0) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Unexpected: Can't find " + argv0 + " in PATH\n");
  EXPECT_FALSE(tree.recording().ran);
}

struct LinkerCase {
  const char* name;
  const char* order;
  const char* loader;
};
void PrintTo(const LinkerCase& c, std::ostream* os) {
  *os << c.name;
}

class LinkerLauncher : public ::testing::TestWithParam<LinkerCase> {
 protected:
  std::string launcher() const { return GetParam().name; }
  Strings vector(const std::string& java, const std::string& classpath, const Strings& args) const {
    Strings v{java,
              GetParam().order,
              GetParam().loader,
              "-Dvortel.home=" + tree_.bin + "/..",
              "kz.vortel.Vortel",
              "-classpath",
              classpath};
    v.insert(v.end(), args.begin(), args.end());
    return v;
  }
  Strings env(const Strings& extra = {}) const {
    Strings e = tree_.env({"PATH=" + tree_.tools + ":" + tree_.bin});
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  Tree tree_;
};

TEST_P(LinkerLauncher, UserClasspathGoesToTheLinkerAndJavaSeesMorvane) {
  struct Case {
    Strings env;
    std::string classpath_tail;
  } cases[] = {
      {{}, ":."},                               // unset: "." is appended
      {{"CLASSPATH="}, ""},                     // empty: nothing after quillon.jar
      {{"CLASSPATH=/u/a:/u/b"}, ":/u/a:/u/b"},  // set: the value as it is, not split
      {{"CLASSPATH=x;y z"}, ":x;y z"},
  };
  const Strings args{"-o", "prog.bin", "Main"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.classpath_tail);
    const RunResult run = tree_.launch(launcher(), args, env(c.env));
    expect_silent_success(run);
    const Recording rec = tree_.recording();
    ASSERT_TRUE(rec.ran);
    EXPECT_EQ(rec.argv, vector("java", library(tree_.bin) + c.classpath_tail, args));
    // Whatever the user had, java itself finds only the linker's archive.
    EXPECT_EQ(rec.classpath, tree_.bin + "/../lib/morvane.jar");
  }
}

TEST_P(LinkerLauncher, ArgumentsFollowTheClasspathUnlooked) {
  const Strings cases[] = {
      {},
      {"-classpath", "mine"},
      {"", "a b", "-Dvortel.home=/elsewhere", "kz.vortel.Vortel"},
  };
  for (const auto& args : cases) {
    tree_.launch(launcher(), args, env());
    const Recording rec = tree_.recording();
    ASSERT_TRUE(rec.ran);
    EXPECT_EQ(rec.argv.size(), 7 + args.size());
    EXPECT_EQ(rec.argv, vector("java", library(tree_.bin) + ":.", args));
  }
}

TEST_P(LinkerLauncher, JavaVariableNamesTheProgram) {
  const std::string other = tree_.tools + "/other-java";
  expect_silent_success(tree_.launch(launcher(), {"x"}, env({"JAVA=" + other})));
  EXPECT_EQ(tree_.recording().argv, vector(other, library(tree_.bin) + ":.", {"x"}));

  expect_silent_success(tree_.launch(launcher(), {}, env({"JAVAC=" + other, "JAVAP=" + other})));
  EXPECT_EQ(tree_.recording().argv.at(0), "java");
}

INSTANTIATE_TEST_SUITE_P(Both, LinkerLauncher,
                         ::testing::Values(LinkerCase{"quarnlink", "-Dvortel.write.order=BE",
                                                      "-Dvortel.loader=quarnrun"},
                                           LinkerCase{"emu-quarnlink", "-Dvortel.write.order=LE",
                                                      "-Dvortel.loader=emu-quarnrun"}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(ToolLaunchers, VectorAndEnvironment) {
  Tree tree;
  const std::string cp = library(tree.bin);
  const std::string other = tree.tools + "/other-java";
  struct Case {
    std::string launcher;
    Strings env, args;
    Strings want;
    std::optional<std::string> tool_classpath;  // CLASSPATH as the tool sees it
  } cases[] = {
      {"quarnc", {}, {"A.java"}, {"javac", "-classpath", cp, "A.java"}, std::nullopt},
      {"quarnc", {"CLASSPATH="}, {}, {"javac", "-classpath", cp}, ""},
      {"quarnc",
       {"CLASSPATH=/u/a:/u/b"},
       {"-d", "out"},
       {"javac", "-classpath", cp + ":/u/a:/u/b", "-d", "out"},
       "/u/a:/u/b"},
      {"quarnc", {"JAVAC=" + other}, {}, {other, "-classpath", cp}, std::nullopt},
      {"quarnc", {"JAVAP=" + other, "JAVA=" + other}, {}, {"javac", "-classpath", cp}, {}},
      {"quarnc",
       {},
       {"-classpath", "", "-target", "1.1"},
       {"javac", "-classpath", cp, "-classpath", "", "-target", "1.1"},
       {}},
      {"quarnp", {}, {"-c", "A"}, {"javap", "-classpath", cp, "-c", "A"}, std::nullopt},
      // The tool's own help and version: a launcher has no options to take them for.
      {"quarnc", {}, {"--help"}, {"javac", "-classpath", cp, "--help"}, {}},
      {"quarnjp", {}, {"-h", "--version"}, {"javap", "-bootclasspath", cp, "-h", "--version"}, {}},
      {"quarnp", {"CLASSPATH=/u"}, {}, {"javap", "-classpath", cp + ":/u"}, "/u"},
      {"quarnp", {"JAVAP=" + other}, {}, {other, "-classpath", cp}, std::nullopt},
      // -target 1.1 exactly when the tool is the bare name "javac".
      {"quarnjc",
       {},
       {"A.java"},
       {"javac", "-target", "1.1", "-bootclasspath", cp, "A.java"},
       std::nullopt},
      {"quarnjc", {"JAVAC=javac"}, {}, {"javac", "-target", "1.1", "-bootclasspath", cp}, {}},
      {"quarnjc",
       {"JAVAC=" + tree.tools + "/javac"},
       {},
       {tree.tools + "/javac", "-bootclasspath", cp},
       {}},
      {"quarnjc",
       {"CLASSPATH=/u"},  // not read, and left to the tool as it was
       {},
       {"javac", "-target", "1.1", "-bootclasspath", cp},
       "/u"},
      {"quarnjp", {}, {"-c", "A"}, {"javap", "-bootclasspath", cp, "-c", "A"}, {}},
      {"quarnjp", {"JAVAP=javac"}, {}, {"javac", "-target", "1.1", "-bootclasspath", cp}, {}},
      {"quarnjp", {"JAVAC=javac"}, {}, {"javap", "-bootclasspath", cp}, {}},
      {"quarnjp", {"CLASSPATH=/u"}, {}, {"javap", "-bootclasspath", cp}, "/u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.launcher + " " + (c.env.empty() ? "" : c.env[0]));
    Strings env = tree.env({"PATH=" + tree.tools + ":" + tree.bin});
    env.insert(env.end(), c.env.begin(), c.env.end());
    expect_silent_success(tree.launch(c.launcher, c.args, env));
    const Recording rec = tree.recording();
    ASSERT_TRUE(rec.ran);
    EXPECT_EQ(rec.argv, c.want);
    EXPECT_EQ(rec.classpath, c.tool_classpath);
  }
}

TEST(AllLaunchers, ExecFailureMessages) {
  Tree tree;
  for (const auto& launcher : kLaunchers) {
    const std::string var = tool_variable(launcher);
    struct Case {
      Strings env;
      std::string tool;
    } cases[] = {
        {{var + "="}, ""},  // an empty name is handed to execvp all the same
        {{var + "=/no/such/tool"}, "/no/such/tool"},
        {{"PATH=" + tree.bin}, default_tool(launcher)},  // unset, and not on PATH
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(launcher + " " + c.env[0]);
      Strings env = tree.env({"PATH=" + tree.tools + ":" + tree.bin});
      env.insert(env.end(), c.env.begin(), c.env.end());
      if (c.env[0].starts_with("PATH=")) env = tree.env(c.env);
      const RunResult run = tree.launch(launcher, {"a"}, env);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "Unable to execute " + c.tool + ". Return status of exec is -1.\n" +
                             "Make sure " + c.tool + " is in the PATH, or define " + var + ".\n");
      EXPECT_FALSE(tree.recording().ran);
    }
  }
}

TEST(AllLaunchers, ToolExitStatusPassesThrough) {
  Tree tree;
  for (const auto& launcher : kLaunchers) {
    for (const char* status : {"3", "255"}) {
      const RunResult run = tree.launch(
          launcher, {},
          tree.env({"PATH=" + tree.tools, std::string("QUARN_RECORD_STATUS=") + status}));
      EXPECT_EQ(run.status, std::stoi(status)) << launcher;
      EXPECT_TRUE(tree.recording().ran) << launcher;
    }
  }
}

TEST(AllLaunchers, FindTheirOwnDirectory) {
  Tree tree;
  const std::string second = tree.root + "-second/bin";
  fs::create_directories(second);
  fs::create_directories(second + "/../lib");
  for (const auto& archive : launcher_test::kArchives)
    launcher_test::write_empty_archive(second + "/../lib/" + archive);
  const std::string top = fs::path(tree.root).parent_path().string();
  struct Case {
    std::string what;
    bool bare;          // argv[0] is the launcher's name alone
    std::string argv0;  // else this, with NAME replaced
    std::string path;   // PATH
    std::string cwd;
    std::string want_dir;  // the program directory the vector is built from
  } cases[] = {
      {"full path", false, tree.bin + "/NAME", tree.tools, "", tree.bin},
      {"./name", false, "./NAME", tree.tools, tree.bin, "."},
      {"relative", false, "quarn/bin/NAME", tree.tools, top, "quarn/bin"},
      // A directory part is used without looking at PATH, even a PATH that would find another.
      {"path ignored", false, tree.bin + "/NAME", tree.tools + ":" + second, "", tree.bin},
      {"bare", true, "", tree.tools + ":" + tree.bin, "", tree.bin},
      {"bare, empty elements", true, "", ":" + tree.tools + "::" + tree.bin + ":", "", tree.bin},
      {"earlier element wins", true, "", tree.tools + ":" + second + ":" + tree.bin, "", second},
      {"later element", true, "", tree.tools + ":" + tree.bin + ":" + second, "", tree.bin},
  };
  for (const auto& launcher : kLaunchers) {
    launcher_test::install_copy(tree.bin + "/" + launcher, second + "/" + launcher);
    for (const auto& c : cases) {
      SCOPED_TRACE(launcher + ": " + c.what);
      std::string argv0 = c.bare ? launcher : c.argv0;
      if (const auto at = argv0.find("NAME"); at != std::string::npos)
        argv0.replace(at, 4, launcher);
      const RunResult run =
          tree.launch(launcher, {"arg"}, tree.env({"PATH=" + c.path}), argv0, c.cwd);
      expect_silent_success(run);
      EXPECT_EQ(tree.recording().argv,
                expected_vector(launcher, c.want_dir, default_tool(launcher), {"arg"}));
    }
  }
}

// The archives each launcher puts on a class path.
Strings archives_of(const std::string& launcher) {
  if (launcher == "quarnlink" || launcher == "emu-quarnlink")
    return {"morvane.jar", "tessily.jar", "quillon.jar"};
  return {"tessily.jar", "quillon.jar"};
}

std::string what_is(const std::string& archive) {
  if (archive == "morvane.jar") return "the Java linker";
  return archive == "tessily.jar" ? "the VM's class library" : "the RCX communication classes";
}

std::string missing_line(const std::string& argv0, const std::string& archive,
                         const std::string& lib) {
  return argv0 + ": " + archive + " (" + what_is(archive) + ") is missing from " + lib +
         ": copy it there from the VM's distribution\n";
}

// Before anything is started, each archive a launcher needs must be a readable file in its lib:
// one line for each that is not, naming it and the directory it belongs in, and status 1. An
// archive the launcher does not use is not asked for. The user's arguments (--help here) are not
// looked at.
TEST(AllLaunchers, AMissingArchiveIsNamedAndNothingIsStarted) {
  Tree tree;
  const std::string lib = fs::canonical(tree.lib).string();
  const auto restore = [&] {
    fs::remove_all(tree.lib);
    fs::create_directories(tree.lib);
    for (const auto& archive : launcher_test::kArchives)
      launcher_test::write_empty_archive(tree.lib + "/" + archive);
  };
  const Strings env = tree.env({"PATH=" + tree.tools + ":" + tree.bin});
  for (const auto& launcher : kLaunchers) {
    const std::string argv0 = tree.bin + "/" + launcher;
    const Strings needed = archives_of(launcher);
    for (const auto& archive : launcher_test::kArchives) {
      SCOPED_TRACE(launcher + " without " + archive);
      fs::remove(tree.lib + "/" + archive);
      const RunResult run = tree.launch(launcher, {"--help"}, env);
      if (std::find(needed.begin(), needed.end(), archive) == needed.end()) {
        expect_silent_success(run);
      } else {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, missing_line(argv0, archive, lib));
        EXPECT_FALSE(tree.recording().ran);
      }
      restore();
    }

    SCOPED_TRACE(launcher);
    fs::remove_all(tree.lib);  // no lib at all: every archive is named, in class-path order
    std::string all;
    for (const auto& archive : needed)
      all += missing_line(argv0, archive, lib);
    RunResult run = tree.launch(launcher, {"--help"}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, all);
    EXPECT_FALSE(tree.recording().ran);
    restore();

    fs::remove(tree.lib + "/tessily.jar");
    fs::create_directory(tree.lib + "/tessily.jar");
    run = tree.launch(launcher, {}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, argv0 + ": " + lib +
                           "/tessily.jar (the VM's class library) is not a file: put the archive "
                           "from the VM's distribution there\n");
    EXPECT_FALSE(tree.recording().ran);
    restore();

    if (geteuid() != 0) {  // root reads every file whatever its mode
      fs::permissions(tree.lib + "/quillon.jar", fs::perms::none);
      run = tree.launch(launcher, {}, env);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, argv0 + ": cannot read " + lib +
                             "/quillon.jar (the RCX communication classes): Permission denied\n");
      EXPECT_FALSE(tree.recording().ran);
      restore();
    }

    // Found as /tmp through an empty PATH element: the program directory is "", so lib is /lib,
    // named by where it leads on a system whose /lib is a link to /usr/lib.
    run = tree.launch(launcher, {}, tree.env({"PATH=" + tree.tools + "::/no/such"}), "tmp");
    EXPECT_EQ(run.status, 1);
    const std::string root_lib =
        fs::is_symlink("/lib") ? fs::canonical("/lib").string() + ", where /lib leads" : "/lib";
    EXPECT_EQ(run.err.rfind(missing_line("tmp", needed[0], root_lib), 0), 0u) << run.err;
    EXPECT_FALSE(tree.recording().ran);
  }
}

// A lib that is a relative link to a directory elsewhere (the Debian package's, to one the
// package does not own) is followed, and a missing archive names where the link leads, since
// that is where the user puts it: first while nothing is there yet, then an empty directory.
// With the archives there the launcher starts its tool, its class path still through lib.
TEST(AllLaunchers, ALibLinkIsNamedByWhereItLeads) {
  Tree tree;
  const std::string top = fs::canonical(fs::path(tree.root).parent_path()).string();
  const std::string users = top + "/local/lib/quarn";
  const std::string shown_lib = fs::canonical(tree.root).string() + "/lib";
  fs::remove_all(tree.lib);
  fs::create_directory_symlink("../local/lib/quarn", tree.lib);
  const Strings env = tree.env({"PATH=" + tree.tools + ":" + tree.bin});
  const auto lines = [&](const std::string& argv0, const std::string& launcher,
                         const std::string& what_to_do) {
    std::string all;
    for (const auto& archive : archives_of(launcher))
      all += argv0 + ": " + archive + " (" + what_is(archive) + ") is missing from " + users +
             ", where " + shown_lib + " leads: " + what_to_do + " from the VM's distribution\n";
    return all;
  };
  for (const auto& launcher : kLaunchers) {
    SCOPED_TRACE(launcher);
    const std::string argv0 = tree.bin + "/" + launcher;
    fs::remove_all(top + "/local");  // nothing on the link's way: its ".." folded as written
    RunResult run = tree.launch(launcher, {}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, lines(argv0, launcher, "make that directory and copy it there"));
    EXPECT_FALSE(tree.recording().ran);

    fs::create_directories(users);
    run = tree.launch(launcher, {}, env);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, lines(argv0, launcher, "copy it there"));
    EXPECT_FALSE(tree.recording().ran);

    for (const auto& archive : launcher_test::kArchives)
      launcher_test::write_empty_archive(users + "/" + archive);
    run = tree.launch(launcher, {}, env);
    expect_silent_success(run);
    const Recording recording = tree.recording();
    ASSERT_TRUE(recording.ran);
    const std::string joined = [&] {
      std::string s;
      for (const auto& arg : recording.argv)
        s += arg + " ";
      return s;
    }();
    EXPECT_NE(joined.find(tree.bin + "/../lib/tessily.jar"), std::string::npos) << joined;
  }
}

// A launcher reached through a symbolic link (absolute or relative, a chain of them, by path or
// by bare name along PATH) works from the directory of the file the link leads to. A link to the
// directory that holds it changes nothing: that directory's ".." is the install directory already.
TEST(AllLaunchers, FindTheirInstallThroughSymlinks) {
  Tree tree;
  const std::string top = fs::path(tree.root).parent_path().string();
  const std::string links = top + "/links", chain = top + "/chain", real = fs::canonical(tree.bin);
  fs::create_directories(links);
  fs::create_directories(chain);
  fs::create_directory_symlink(tree.bin, top + "/bin-link");
  struct Case {
    std::string what;
    std::string argv0;  // NAME is replaced by the launcher's name
    std::string path;   // PATH
    std::string cwd;
    std::string want_dir;
  } cases[] = {
      {"absolute link", links + "/NAME", tree.tools, "", real},
      {"relative link", chain + "/rel-NAME", tree.tools, "", real},
      {"chain of links", chain + "/NAME", tree.tools, "", real},
      {"bare name along PATH", "NAME", tree.tools + ":" + links, "", real},
      {"./link", "./NAME", tree.tools, links, real},
      {"linked directory", top + "/bin-link/NAME", tree.tools, "", top + "/bin-link"},
  };
  for (const auto& launcher : kLaunchers) {
    fs::create_symlink(tree.bin + "/" + launcher, links + "/" + launcher);
    fs::create_symlink("../quarn/bin/" + launcher, chain + "/rel-" + launcher);
    fs::create_symlink(links + "/" + launcher, chain + "/" + launcher);
    for (const auto& c : cases) {
      SCOPED_TRACE(launcher + ": " + c.what);
      std::string argv0 = c.argv0;
      argv0.replace(argv0.find("NAME"), 4, launcher);
      const RunResult run =
          tree.launch(launcher, {"arg"}, tree.env({"PATH=" + c.path}), argv0, c.cwd);
      expect_silent_success(run);
      EXPECT_EQ(tree.recording().argv,
                expected_vector(launcher, c.want_dir, default_tool(launcher), {"arg"}));
    }
  }
}

TEST(AllLaunchers, WithPathUnset) {
  Tree tree;
  for (const auto& launcher : kLaunchers) {
    SCOPED_TRACE(launcher);
    // Started by a bare name: nothing to search, so the directory cannot be found.
    expect_not_found(tree.launch(launcher, {"arg"}, tree.env({}), launcher), tree, launcher);
    // Started by its path, it needs no search; the tool is then named by its full path.
    const std::string tool = tree.tools + "/" + default_tool(launcher);
    const RunResult run =
        tree.launch(launcher, {"arg"},
                    tree.env({"JAVA=" + tree.tools + "/java", "JAVAC=" + tree.tools + "/javac",
                              "JAVAP=" + tree.tools + "/javap"}));
    expect_silent_success(run);
    EXPECT_EQ(tree.recording().argv, expected_vector(launcher, tree.bin, tool, {"arg"}));
  }
}

TEST(AllLaunchers, NotFoundBeforeAnythingElse) {
  Tree tree;
  for (const auto& launcher : kLaunchers) {
    SCOPED_TRACE(launcher);
    // Not on PATH (the tools are, and would run).
    expect_not_found(
        tree.launch(launcher, {}, tree.env({"PATH=" + tree.tools + ":/no/such"}), launcher), tree,
        launcher);
    // Started without any argv[0] at all.
    const RunResult run = launcher_test::run(tree.bin + "/" + launcher, {},
                                             tree.env({"PATH=" + tree.tools + ":" + tree.bin}));
    expect_not_found(run, tree, "");
  }
}

}  // namespace
