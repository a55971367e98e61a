// Help, version and the misplaced option as the user meets them: each program run as a process,
// judged by the stream its answer went to, its exit status and the answer's first line.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_process.h"

namespace {

const std::string kRun = QUARNRUN_PATH;
const std::string kFirmdl = QUARNFIRMDL_PATH;
const std::string kSim = RCXSIM_PATH;
const std::string kMkimage = MKIMAGE_PATH;
const std::string kMkfirmware = MKFIRMWARE_PATH;
const std::string kDoctor = DOCTOR_PATH;

// Should a program wrongly go on to a download, it finds neither a file nor a port it could
// touch: the file names below do not exist and the port is a path that cannot.
const std::vector<std::string> kChanges = {"RCXTTY=/nonexistent/quarn-port",
                                           "RCXUSB=/nonexistent/quarn-usb"};

quarn_test::ProcessResult run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  quarn_test::ProcessOptions options;
  options.env = quarn_test::environment_with(kChanges);
  options.timeout_ms = 30000;  // only to stop a program that wrongly starts serving
  return quarn_test::run_process(argv, options);
}

std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n') + 1);
}

enum Stream { OUT, ERR };

struct Case {
  std::string program;
  std::vector<std::string> args;
  Stream stream;  // where the whole answer goes; the other stream stays empty
  int status;
  std::string first;  // the answer's first line, exact
};

std::string usage(const std::string& program, const char* operand) {
  return "usage: " + program + " [options] " + operand + "\n";
}
std::string misplaced(const std::string& program, const std::string& option,
                      const std::string& file) {
  return program + ": option " + option + " after the file name " + file +
         ": put the options before the file name\n";
}

std::vector<Case> downloader_cases(const std::string& p, const char* name, const char* operand) {
  const std::string version = std::string(name) + " (Quarn) " + QUARN_VERSION + "\n";
  return {
      {p, {"--help"}, OUT, 0, usage(p, operand)},
      {p, {"-h"}, OUT, 0, usage(p, operand)},
      {p, {"-h", "absent.x"}, OUT, 0, usage(p, operand)},
      {p, {"--help", "a.x", "b.x", "--debug"}, OUT, 0, usage(p, operand)},
      {p, {"--version"}, OUT, 0, version},
      {p, {"--debug", "--version", "absent.x"}, OUT, 0, version},
      {p, {"--version", "--help"}, OUT, 0, usage(p, operand)},
      {p, {}, ERR, 1, usage(p, operand)},
      {p, {"a.x", "b.x"}, ERR, 1, usage(p, operand)},
      {p, {"--", "a.x", "--debug"}, ERR, 1, usage(p, operand)},
      {p, {"absent.x", "--tty=usb"}, ERR, 1, misplaced(p, "--tty=usb", "absent.x")},
      {p, {"--debug", "absent.x", "-h"}, ERR, 1, misplaced(p, "-h", "absent.x")},
      {p, {"--version=2"}, ERR, 1, p + ": unrecognized option --version=2\n"},
      {p, {"--help", "--bogus", "absent.x"}, ERR, 1, p + ": unrecognized option --bogus\n"},
  };
}

TEST(HelpAndVersion, EachProgramAnswersOnTheRightStream) {
  std::vector<Case> cases = downloader_cases(kRun, "quarnrun", "filename");
  const std::vector<Case> firmdl = downloader_cases(kFirmdl, "quarnfirmdl", "firmware.srec");
  cases.insert(cases.end(), firmdl.begin(), firmdl.end());
  const std::string sim_usage = "Usage: " + kSim + " [OPTION]...\n";
  const std::vector<Case> sim = {
      {kSim, {"--help"}, OUT, 0, sim_usage},
      {kSim, {"-h"}, OUT, 0, sim_usage},
      {kSim, {"--version"}, OUT, 0, std::string("rcxsim (Quarn) ") + QUARN_VERSION + "\n"},
      {kSim,
       {"--once", "--version"},
       OUT,
       0,
       std::string("rcxsim (Quarn) ") + QUARN_VERSION + "\n"},
      {kSim, {"--bogus"}, ERR, 1, kSim + ": unknown option --bogus\n"},
      {kSim, {"-h=1"}, ERR, 1, kSim + ": option -h takes no value\n"},
      {kSim, {"image.bin"}, ERR, 1, kSim + ": unexpected argument 'image.bin'\n"},
  };
  cases.insert(cases.end(), sim.begin(), sim.end());
  // The sample makers answer --version as every other program does, not with their usage.
  for (const auto& [maker, name] :
       {std::pair{kMkimage, "quarn-mkimage"}, std::pair{kMkfirmware, "quarn-mkfirmware"}}) {
    cases.push_back(
        {maker, {"--version"}, OUT, 0, std::string(name) + " (Quarn) " + QUARN_VERSION + "\n"});
  }
  const std::string doctor_usage = "usage: " + kDoctor + " [options]\n";
  const std::vector<Case> doctor = {
      {kDoctor, {"--help"}, OUT, 0, doctor_usage},
      {kDoctor, {"-h", "--json"}, OUT, 0, doctor_usage},
      {kDoctor, {"--version"}, OUT, 0, std::string("quarn-doctor (Quarn) ") + QUARN_VERSION + "\n"},
      {kDoctor, {"--version=2"}, ERR, 1, kDoctor + ": unrecognized option --version=2\n"},
      {kDoctor,
       {"file.img"},
       ERR,
       1,
       kDoctor + ": unexpected argument file.img (quarn-doctor takes options only)\n"},
  };
  cases.insert(cases.end(), doctor.begin(), doctor.end());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + testing::PrintToString(c.args));
    const auto r = run(c.program, c.args);
    ASSERT_TRUE(r.started) << r.err;
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    const std::string& answer = c.stream == OUT ? r.out : r.err;
    EXPECT_EQ(first_line(answer), c.first);
    EXPECT_EQ(c.stream == OUT ? r.err : r.out, "");
  }
}

// The whole help is there, the same text whichever way it was asked for, and the version line
// has one form for every program.
TEST(HelpAndVersion, HelpIsTheWholeUsageAndTheVersionOneLine) {
  const std::regex version_form(R"(\S+ \(Quarn\) [0-9]+\.[0-9]+\.[0-9]+\n)");
  for (const std::string& program : {kRun, kFirmdl, kSim, kMkimage, kMkfirmware, kDoctor}) {
    SCOPED_TRACE(program);
    const auto help = run(program, {"--help"});
    EXPECT_EQ(run(program, {"-h"}).out, help.out);
    EXPECT_NE(help.out.find("--version "), std::string::npos) << help.out;
    if (program == kRun || program == kFirmdl) {
      EXPECT_EQ(help.out, run(program, {}).err);  // as a usage error shows it
    }
    const auto version = run(program, {"--version"});
    EXPECT_TRUE(std::regex_match(version.out, version_form)) << version.out;
  }
}

// Help or a version that cannot be written is a failure, told on standard error.
TEST(HelpAndVersion, AnAnswerThatCannotBeWrittenFails) {
  for (const std::string& program : {kRun, kFirmdl, kSim, kMkimage, kMkfirmware, kDoctor}) {
    for (const char* option : {"--help", "--version"}) {
      SCOPED_TRACE(program + " " + option);
      const auto r = quarn_test::run_process(
          {"/bin/sh", "-c", "exec \"$0\" \"$1\" >/dev/full", program, option});
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.err, program + ": cannot write to standard output: No space left on device\n");
    }
  }
}

}  // namespace
