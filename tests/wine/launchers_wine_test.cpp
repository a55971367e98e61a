// The six launchers as Windows programs under Wine, in an install tree of their own with recording
// stand-ins for java.exe, javac.exe and javap.exe: started by full path, by bare name through PATH
// (from cmd, which hands over argv[0] as typed, without ".exe") and from the unpacked zip.
//
// Wine takes the Windows PATH from its prefix and puts WINEPATH in front of it; the Unix PATH does
// not reach the programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/launchers/launcher_tree.h"
#include "tests/wine/wine_support.h"

namespace fs = std::filesystem;
using launcher_test::Recording;
using launcher_test::TempDir;
using namespace wine_test;

namespace {

const std::vector<std::string> kLauncherExes = {
    "quarnlink.exe", "emu-quarnlink.exe", "quarnc.exe", "quarnp.exe", "quarnjc.exe", "quarnjp.exe"};
// Functions, not constants: kWinBin belongs to another file, whose constants may not be made yet
// while this file's are.
std::string win_test_bin() {
  return kWinBin + "/../tests-bin";
}
std::string zip_file() {
  return kWinBin + "/../quarn-tools-windows-x64.zip";
}

// Arguments that a command line loses or changes unless each is quoted by the C runtime's rules:
// spaces, quotes, backslashes before a quote or at the end, empty ones, and the characters that
// only a shell would treat specially.
const std::vector<std::string> kHardArguments = {
    "plain",       "two words",           "say \"hi\"",     "\"quoted\"", "back\\",
    "c:\\dir\\\\", "C:\\Program Files\\", "x y\\\\",        "a\\\"b",     "",
    "tab\there",   "\\\\server\\share",   "a&b|c^%PATH%<>", "-classpath"};

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

void copy_file(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// An install tree: root/bin with the launchers, root/lib with stand-ins for the archives, and
// tools/ with the stand-ins for the Java tools, which record into `record`.
class WineLaunchers : public testing::Test {
 protected:
  void SetUp() override {
    if (!Wine::get().skip_reason.empty()) GTEST_SKIP() << Wine::get().skip_reason;
    for (const auto& missing :
         {missing_files(kWinBin, kLauncherExes, "make windows"),
          missing_files(win_test_bin(), {"launcher_recorder.exe"}, "make windows")}) {
      if (!missing.empty()) GTEST_SKIP() << missing;
    }
    ASSERT_EQ(Wine::get().error, "");
    root_ = dir_.path() + "/quarn";
    tools_ = dir_.path() + "/tools";
    record_ = dir_.path() + "/record";
    fs::create_directories(root_ + "/bin");
    fs::create_directories(root_ + "/lib");
    fs::create_directories(tools_);
    for (const auto& exe : kLauncherExes)
      copy_file(kWinBin + "/" + exe, root_ + "/bin/" + exe);
    for (const auto& archive : launcher_test::kArchives)
      launcher_test::write_empty_archive(root_ + "/lib/" + archive);
    for (const char* tool : {"java.exe", "javac.exe", "javap.exe"})
      copy_file(win_test_bin() + "/launcher_recorder.exe", tools_ + "/" + tool);
  }

  // Runs `program` under Wine in `cwd` (default: the temporary directory, outside the tree). The
  // tools are on PATH and no Java variable or CLASSPATH is set unless `env` says otherwise.
  quarn_test::ProcessResult launch(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {},
                                   const std::string& cwd = "",
                                   const std::string& stdin_text = "") {
    std::error_code ec;
    fs::remove(record_, ec);
    std::vector<std::string> changes = {"QUARN_RECORD=" + windows_path(record_),
                                        "WINEPATH=" + windows_path(tools_),
                                        "CLASSPATH",
                                        "JAVA",
                                        "JAVAC",
                                        "JAVAP",
                                        "QUARN_RECORD_STATUS",
                                        "QUARN_RECORD_ECHO"};
    changes.insert(changes.end(), env.begin(), env.end());
    return Wine::get().run_program(cwd.empty() ? dir_.path() : cwd, program, args, changes,
                                   stdin_text);
  }
  std::string bin(const std::string& exe) const { return root_ + "/bin/" + exe; }
  Recording recording() const { return launcher_test::read_recording(record_); }

  TempDir dir_;
  std::string root_, tools_, record_;
};

// What each launcher hands its tool, for the tree at `root`, before the user's arguments.
struct Expected {
  std::string launcher;
  std::vector<std::string> env;
  std::vector<std::string> argv;
  std::optional<std::string> classpath;  // the CLASSPATH the tool sees
};

std::vector<Expected> expected_for(const std::string& root) {
  const std::string home = windows_path(root);
  const std::string archives = home + "\\lib\\tessily.jar;" + home + "\\lib\\quillon.jar";
  const std::string morvane = home + "\\lib\\morvane.jar";
  return {
      {"quarnlink",
       {},
       {"java", "-Dvortel.write.order=BE", "-Dvortel.loader=quarnrun", "-Dvortel.home=" + home,
        "kz.vortel.Vortel", "-classpath", archives + ";."},
       morvane},
      {"emu-quarnlink",
       {"CLASSPATH=C:\\my classes;lib\\x.jar"},
       {"java", "-Dvortel.write.order=LE", "-Dvortel.loader=emu-quarnrun", "-Dvortel.home=" + home,
        "kz.vortel.Vortel", "-classpath", archives + ";C:\\my classes;lib\\x.jar"},
       morvane},
      {"quarnc", {"CLASSPATH=Z:\\u"}, {"javac", "-classpath", archives + ";Z:\\u"}, "Z:\\u"},
      {"quarnp", {}, {"javap", "-classpath", archives}, std::nullopt},
      {"quarnjc",
       {"CLASSPATH=ignored"},
       {"javac", "-target", "1.1", "-bootclasspath", archives},
       "ignored"},
      {"quarnjp", {}, {"javap", "-bootclasspath", archives}, std::nullopt},
  };
}

TEST_F(WineLaunchers, ByFullPathEveryArgumentArrivesUnchanged) {
  for (const auto& e : expected_for(root_)) {
    SCOPED_TRACE(e.launcher);
    const auto r = launch(bin(e.launcher + ".exe"), kHardArguments, e.env);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const Recording rec = recording();
    ASSERT_TRUE(rec.ran);
    EXPECT_EQ(rec.argv, with(e.argv, kHardArguments));
    EXPECT_EQ(rec.classpath, e.classpath);
  }
}

TEST_F(WineLaunchers, ThroughPathByBareName) {
  const std::string on_path =
      "WINEPATH=" + windows_path(root_ + "/bin") + ";" + windows_path(tools_);
  const auto expected = expected_for(root_);
  // cmd hands over the name as typed: with ".exe" or without.
  for (const auto& [typed, e] : {std::pair{"quarnlink", expected[0]},
                                 {"quarnjc", expected[4]},
                                 {"QUARNP.exe", expected[3]}}) {
    SCOPED_TRACE(typed);
    const auto r = launch("cmd", {"/c", typed, "A.java", "two words"}, with(e.env, {on_path}));
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const Recording rec = recording();
    ASSERT_TRUE(rec.ran);
    EXPECT_EQ(rec.argv, with(e.argv, {"A.java", "two words"}));
  }

  // A relative name with "\\" separators: its own directory, made a full path for the tool.
  auto r = launch("cmd", {"/c", "quarn\\bin\\quarnp", "A.java"}, {});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(recording().argv, with(expected[3].argv, {"A.java"}));

  // From its own folder, which is not on PATH, cmd finds the launcher there by its bare name: the
  // launcher then learns its folder from the system, since neither argv[0] nor PATH says it.
  r = launch("cmd", {"/c", "quarnp", "A.java"}, {"WINEPATH=" + windows_path(tools_)},
             root_ + "/bin");
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(recording().ran);
  EXPECT_EQ(recording().argv, with(expected[3].argv, {"A.java"}));
}

TEST_F(WineLaunchers, ToolNamedOrLookedUp) {
  fs::create_directories(dir_.path() + "/my tools");
  copy_file(tools_ + "/javac.exe", dir_.path() + "/my tools/javac.exe");
  const std::string spaced = windows_path(dir_.path() + "/my tools/javac");  // without ".exe"
  const std::string archives =
      windows_path(root_ + "/lib/tessily.jar") + ";" + windows_path(root_ + "/lib/quillon.jar");
  // A path to javac is not exactly "javac": no -target.
  auto r = launch(bin("quarnjc.exe"), {"A.java"}, {"JAVAC=" + spaced});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(recording().argv,
            (std::vector<std::string>{spaced, "-bootclasspath", archives, "A.java"}));

  // The tool's own folder, the working directory, is not searched: only PATH is.
  copy_file(tools_ + "/javac.exe", dir_.path() + "/javac.exe");
  std::ofstream(dir_.path() + "/run.bat") << "@echo ran\r\n";
  const struct {
    std::string launcher;
    std::vector<std::string> env;
    std::string tool;
    std::string variable;
    std::string first_line;  // before the two lines of every failure
  } failures[] = {
      {"quarnc.exe", {"WINEPATH"}, "javac", "JAVAC", ""},
      {"quarnlink.exe", {"JAVA=no-such-java"}, "no-such-java", "JAVA", ""},
      {"quarnp.exe", {"JAVAP="}, "", "JAVAP", ""},
      {"quarnjp.exe",
       {"JAVAP=" + windows_path(dir_.path() + "/run.bat")},
       windows_path(dir_.path() + "/run.bat"),
       "JAVAP",
       windows_path(dir_.path() + "/run.bat") + " is a batch file; name the Java tool's .exe.\n"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.launcher + " " + f.tool);
    r = launch(bin(f.launcher), {"A.java"}, f.env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lf_lines(r.err), f.first_line + "Unable to execute " + f.tool +
                                   ". Return status of exec is -1.\nMake sure " + f.tool +
                                   " is in the PATH, or define " + f.variable + ".\n");
    EXPECT_FALSE(recording().ran);
  }
}

TEST_F(WineLaunchers, AMissingArchiveIsNamedWithItsFolder) {
  fs::remove(root_ + "/lib/tessily.jar");
  const auto r = launch(bin("quarnc.exe"), {"A.java"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(lf_lines(r.err), windows_path(bin("quarnc.exe")) +
                                 ": tessily.jar (the VM's class library) is missing from " +
                                 windows_path(root_ + "/lib") +
                                 ": copy it there from the VM's distribution\n");
  EXPECT_FALSE(recording().ran);
}

TEST_F(WineLaunchers, InstallPathTooLongIsRefused) {
  // The Windows form of an archive path would not fit in 254 characters: refused, not cut short.
  const std::string deep = dir_.path() + "/" + std::string(230, 'd') + "/bin";
  fs::create_directories(deep);
  copy_file(bin("quarnc.exe"), deep + "/quarnc.exe");
  const auto r = launch(deep + "/quarnc.exe", {"A.java"});
  EXPECT_EQ(r.exit_status, 1);
  const std::string err = lf_lines(r.err);
  EXPECT_EQ(err.rfind("Path too long: the Windows form of ", 0), 0u) << err;
  EXPECT_NE(err.find(".jar needs more than 254 characters.\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(recording().ran);
}

TEST_F(WineLaunchers, ExitStatusAndStandardHandlesAreTheTools) {
  for (const char* status : {"0", "3", "200"}) {
    SCOPED_TRACE(status);
    const auto r = launch(
        bin("quarnp.exe"), {},
        {std::string("QUARN_RECORD_STATUS=") + status, "QUARN_RECORD_ECHO=to standard error"}, "",
        "to standard input\nand out\n");
    EXPECT_EQ(r.exit_status, std::stoi(status));
    EXPECT_EQ(lf_lines(r.out), "to standard input\nand out\n");
    EXPECT_EQ(r.err, "to standard error");
    EXPECT_TRUE(recording().ran);
  }
}

// ---- the zip ----------------------------------------------------------------------------------

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

TEST_F(WineLaunchers, TheZipHoldsEveryProgramAndRunsUnpacked) {
  if (!fs::exists(zip_file())) GTEST_SKIP() << zip_file() << " is not built (make windows-zip)";
  const auto list = quarn_test::run_process({QUARN_CMAKE, "-E", "tar", "tf", zip_file()});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  std::set<std::string> entries;
  for (auto& line : lines_of(list.out))
    entries.insert(line.back() == '/' ? line.substr(0, line.size() - 1) : line);
  // libusb's DLL travels beside the programs that load it, and its licence with it.
  std::set<std::string> required = {"quarn-tools",
                                    "quarn-tools/bin",
                                    "quarn-tools/lib",
                                    "quarn-tools/README.txt",
                                    "quarn-tools/LICENSE.txt",
                                    "quarn-tools/bin/libusb-1.0.dll",
                                    "quarn-tools/libusb-1.0-COPYING.txt"};
  for (const char* exe : {"quarnrun.exe", "emu-quarndump.exe"})
    required.insert(std::string("quarn-tools/bin/") + exe);
  for (const auto& exe : kLauncherExes)
    required.insert("quarn-tools/bin/" + exe);
  // The README and each file under docs/ but the man pages' sources (its pages, and what they
  // show), laid out as in the source so that its links hold.
  required.insert("quarn-tools/doc");
  required.insert("quarn-tools/doc/README.md");
  const fs::path docs = fs::path(QUARN_SOURCE_DIR) / "docs";
  required.insert("quarn-tools/doc/docs");
  for (auto it = fs::recursive_directory_iterator(docs); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path().filename() == "man" && it.depth() == 0) {
      it.disable_recursion_pending();
      continue;
    }
    required.insert("quarn-tools/doc/docs/" + fs::relative(it->path(), docs).generic_string());
  }
  for (const auto& name : required)
    EXPECT_EQ(entries.count(name), 1u) << name << " is missing";
  // The source package the DLL was built from goes with it, as its licence asks.
  int source_files = 0;
  for (const auto& name : entries) {
    if (name.rfind("quarn-tools/src", 0) != 0) continue;
    if (name.size() > 26 &&
        (name.ends_with(".dsc") || name.find(".orig.tar.") != std::string::npos))
      ++source_files;
  }
  EXPECT_EQ(source_files, 2) << "the libusb source package (its .dsc and .orig tarball)";
  // Whatever else there is can only be a program in bin: lib stays empty for the archives, and
  // doc holds the pages of the source, no others.
  for (const auto& name : entries) {
    if (required.count(name) != 0 || name.rfind("quarn-tools/src", 0) == 0) continue;
    EXPECT_EQ(name.rfind("quarn-tools/bin/", 0), 0u) << name;
    EXPECT_EQ(fs::path(name).extension(), ".exe") << name;
  }

  const std::string unpacked = dir_.path() + "/unpacked";
  fs::create_directories(unpacked);
  quarn_test::ProcessOptions in_unpacked;
  in_unpacked.cwd = unpacked;
  ASSERT_EQ(quarn_test::run_process({QUARN_CMAKE, "-E", "tar", "xf", zip_file()}, in_unpacked)
                .exit_status,
            0);
  const std::string top = unpacked + "/quarn-tools";
  const auto links = quarn_test::run_process(
      {"/bin/sh", std::string(QUARN_SOURCE_DIR) + "/tests/package/doc_links_test.sh",
       top + "/doc"});
  EXPECT_EQ(links.exit_status, 0) << links.err;
  EXPECT_TRUE(fs::is_directory(top + "/lib"));
  EXPECT_TRUE(fs::is_empty(top + "/lib"));
  std::ifstream readme(top + "/README.txt", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(readme)),
                         std::istreambuf_iterator<char>());
  // It says how to bind WinUSB, and no longer that the USB tower needs a 32-bit Windows.
  EXPECT_NE(text.find("Zadig"), std::string::npos);
  EXPECT_EQ(text.find("The USB IR tower needs LEGO's tower driver"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(text.begin(), text.end(), '\r'))
      << "README.txt should end its lines with CR LF";
  // The tools' own licence, for Notepad too.
  std::ifstream mit(top + "/LICENSE.txt", std::ios::binary);
  const std::string own((std::istreambuf_iterator<char>(mit)), std::istreambuf_iterator<char>());
  EXPECT_NE(own.find("MIT License"), std::string::npos);
  EXPECT_NE(own.find("Copyright (c) 2026 The Quarn developers\r\n"), std::string::npos);
  EXPECT_EQ(std::count(own.begin(), own.end(), '\n'), std::count(own.begin(), own.end(), '\r'))
      << "LICENSE.txt should end its lines with CR LF";
  std::ifstream licence(top + "/libusb-1.0-COPYING.txt", std::ios::binary);
  const std::string terms((std::istreambuf_iterator<char>(licence)),
                          std::istreambuf_iterator<char>());
  EXPECT_NE(terms.find("GNU LESSER GENERAL PUBLIC LICENSE"), std::string::npos);
  EXPECT_NE(terms.find("Version 2.1"), std::string::npos);

  // The unpacked launchers find the unpacked lib, by full path and through PATH, once the
  // archives are in it.
  for (const auto& archive : launcher_test::kArchives)
    launcher_test::write_empty_archive(top + "/lib/" + archive);
  const auto expected = expected_for(top);
  auto r = launch(top + "/bin/quarnlink.exe", {"x y"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(recording().argv, with(expected[0].argv, {"x y"}));
  r = launch("cmd", {"/c", "quarnjc", "A.java"},
             {"WINEPATH=" + windows_path(top + "/bin") + ";" + windows_path(tools_)});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(recording().argv, with(expected[4].argv, {"A.java"}));
  // The other programs, stripped for the zip, still run: the usage of each, which names it.
  for (const std::string exe : {"quarnrun.exe", "emu-quarndump.exe"}) {
    SCOPED_TRACE(exe);
    const std::string zipped_exe = top + "/bin/" + exe;
    const std::string built_exe = kWinBin + "/" + exe;
    const auto zipped = launch(zipped_exe, {});
    const auto built = launch(built_exe, {});
    EXPECT_EQ(zipped.exit_status, built.exit_status);
    EXPECT_NE(zipped.out + zipped.err, "");
    const std::string shown = windows_path(zipped_exe);
    EXPECT_EQ(replace_all(zipped.out + zipped.err, shown, "<prog>"),
              replace_all(built.out + built.err, windows_path(built_exe), "<prog>"));
  }
}

}  // namespace
