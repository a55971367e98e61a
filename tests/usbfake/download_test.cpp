// Whole downloads through the real libusb, the direct USB transport and the fake tower: quarnrun
// and quarnfirmdl with --tty=usb:direct, run by usbfake, judged by what the simulated brick holds
// (the stored image against the file, the unlocked firmware against the S-records' bytes).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/run_process.h"
#include "tools/mkfirmware/sample_firmware.h"

namespace {

using quarn_test::ProcessResult;
using quarn_test::run_process;
using Bytes = std::vector<std::uint8_t>;

enum class Program { quarnrun, quarnfirmdl };

struct Download {
  ProcessResult process;
  Bytes brick;  // what the brick holds afterwards
  std::map<std::string, long> report;
  long count(const std::string& key) const {
    const auto it = report.find(key);
    return it == report.end() ? -1 : it->second;
  }
};

class UsbDownloadTest : public testing::Test {
 protected:
  static constexpr std::size_t kImageSize = 700;
  static constexpr std::size_t kFirmwareSize = 800;

  void SetUp() override {
    const ProcessResult check = run_process({USBFAKE_PATH, "--check"});
    if (check.exit_status != 0) GTEST_SKIP() << "umockdev cannot run here: " << check.err;
    std::string tmpl = testing::TempDir() + "usbfake-download-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    image_ = quarn_test::sample_image(kImageSize, ORDER_BE, 7);
    ASSERT_TRUE(quarn_test::write_file(dir_ + "/program.img", image_));
    firmware_ = quarn_firmware::sample_firmware(kFirmwareSize);
    std::ofstream(dir_ + "/firmware.srec") << quarn_firmware::srecords(
        firmware_, quarn_firmware::kFirmwareBase, quarn_firmware::kFirmwareBase, "usb test");
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  Download run(Program program, std::vector<std::string> fake_args,
               const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {USBFAKE_PATH, "--image", dir_ + "/brick", "--report",
                                     dir_ + "/report"};
    if (program == Program::quarnfirmdl) argv.insert(argv.end(), {"--brick", "rom"});
    argv.insert(argv.end(), fake_args.begin(), fake_args.end());
    if (program == Program::quarnrun) {
      argv.insert(argv.end(), {"--", QUARNRUN_PATH});
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), {"--tty=usb:direct", dir_ + "/program.img"});
    } else {
      argv.insert(argv.end(), {"--", QUARNFIRMDL_PATH});
      argv.insert(argv.end(), options.begin(), options.end());
      argv.insert(argv.end(), {"--tty=usb:direct", dir_ + "/firmware.srec"});
    }
    quarn_test::ProcessOptions opts;
    opts.timeout_ms = 240000;  // only to stop a hang
    // No port of the machine's own, whatever the program would fall back to.
    opts.env = quarn_test::environment_with({"RCXTTY=/no/such/rcxtty", "RCXUSB"});
    Download d;
    d.process = run_process(argv, opts);
    EXPECT_FALSE(d.process.timed_out);
    std::ifstream in(dir_ + "/brick", std::ios::binary);
    d.brick.assign(std::istreambuf_iterator<char>(in), {});
    d.report = report();
    return d;
  }

  // The fake's report of the last run.
  std::map<std::string, long> report() const {
    std::map<std::string, long> values;
    std::ifstream in(dir_ + "/report");
    for (std::string line; std::getline(in, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
    }
    return values;
  }

  const Bytes& file_of(Program p) const { return p == Program::quarnrun ? image_ : firmware_; }

  std::string dir_;
  Bytes image_, firmware_;
};

const char* name_of(Program p) {
  return p == Program::quarnrun ? "quarnrun" : "quarnfirmdl";
}

// Lines fast enough to keep the suite short; the true rate has a case of its own.
const std::vector<std::string> kQuick = {"--baud", "19200"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(UsbDownloadTest, BothProgramsAtTheTrueLineRate) {
  for (Program p : {Program::quarnrun, Program::quarnfirmdl}) {
    const Download d = run(p, {"--baud", "2400"});
    EXPECT_EQ(d.process.exit_status, 0) << name_of(p) << "\n" << d.process.err;
    EXPECT_EQ(d.brick, file_of(p)) << name_of(p);
    // The transport set the tower up for the brick's line: IR, 2400 baud both ways.
    EXPECT_EQ(d.count("mode"), 2) << name_of(p);
    EXPECT_EQ(d.count("transmit_speed"), 8) << name_of(p);
    EXPECT_EQ(d.count("receive_speed"), 8) << name_of(p);
    EXPECT_EQ(d.count("line_mismatch_bytes"), 0) << name_of(p);
    EXPECT_EQ(d.count("claims"), d.count("opens")) << name_of(p);
  }
}

TEST_F(UsbDownloadTest, FaultyLinesAndTowersStillGiveTheWholeFile) {
  struct Case {
    const char* what;
    std::vector<std::string> fake;
  } cases[] = {
      {"random corruption", {"--corrupt", "0.0005", "--seed", "5"}},
      {"a dropped reply", {"--drop-block", "1"}},
      {"lost replies", {"--drop-reply", "0.05", "--seed", "3"}},
      {"one byte a packet", {"--packet", "1"}},
      {"three bytes a packet", {"--packet", "3"}},
      {"a packet every 10 ms, as a tower's endpoint is polled", {"--interval", "10"}},
      {"the kernel's driver bound", {"--driver"}},
  };
  for (const Case& c : cases) {
    for (Program p : {Program::quarnrun, Program::quarnfirmdl}) {
      const Download d = run(p, with(kQuick, c.fake));
      EXPECT_EQ(d.process.exit_status, 0) << c.what << ", " << name_of(p) << "\n" << d.process.err;
      EXPECT_EQ(d.brick, file_of(p)) << c.what << ", " << name_of(p);
    }
  }
  // The faults were there to be met.
  for (Program p : {Program::quarnrun, Program::quarnfirmdl}) {
    const Download dropped = run(p, with(kQuick, {"--drop-block", "1"}));
    EXPECT_EQ(dropped.count("unanswered_blocks"), 1) << name_of(p);
  }
  const Download bound = run(Program::quarnrun, with(kQuick, {"--driver"}));
  EXPECT_EQ(bound.count("detaches"), bound.count("attaches"));
  EXPECT_GE(bound.count("detaches"), 1);
}

// The kernel binds no driver again and puts no configuration back when a program ends: the
// program does, in that order, at long range and at the tower's default.
TEST_F(UsbDownloadTest, TheDriverAndTheConfigurationAreGivenBack) {
  for (Program p : {Program::quarnrun, Program::quarnfirmdl}) {
    for (const char* range : {"--range=medium", "--range=long"}) {
      const Download d = run(p, with(kQuick, {"--driver"}), {range});
      const std::string what = std::string(name_of(p)) + " " + range;
      EXPECT_EQ(d.process.exit_status, 0) << what << "\n" << d.process.err;
      EXPECT_EQ(d.brick, file_of(p)) << what;
      EXPECT_EQ(d.count("driver_bound"), 1) << what;
      EXPECT_EQ(d.count("configuration"), 1) << what;
      EXPECT_EQ(d.count("attaches"), d.count("detaches")) << what;
    }
  }
}

// Every signal that ends a run, at the set-up (as the interface is claimed), in the middle of a
// block and at the close, gives the tower back first; then the program ends by that signal.
TEST_F(UsbDownloadTest, EverySignalGivesTheTowerBack) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    for (const char* at : {"claim", "300", "release"}) {
      const std::string point = std::string(at) + ":" + std::to_string(sig);
      const Download d = run(Program::quarnfirmdl, with(kQuick, {"--driver", "--signal-at", point}),
                             {"--range=long"});
      EXPECT_EQ(d.process.exit_status, 128 + sig) << point << "\n" << d.process.err;
      EXPECT_EQ(d.count("driver_bound"), 1) << point;
      EXPECT_EQ(d.count("configuration"), 1) << point;
    }
  }
}

// The program's output piped into a reader that stops at the first line (quarnfirmdl ... | head
// -n1): SIGPIPE ends the run, the tower given back first.
TEST_F(UsbDownloadTest, AClosedPipeGivesTheTowerBack) {
  const std::string line = std::string(QUARNFIRMDL_PATH) +
                           " --debug --range=long --tty=usb:direct '" + dir_ +
                           "/firmware.srec'; echo \"status $?\" >&2";
  const std::vector<std::string> argv = {
      USBFAKE_PATH, "--brick",        "rom", "--driver", "--baud", "19200",
      "--report",   dir_ + "/report", "--",  "/bin/sh",  "-c",     "{ " + line + "; } | head -n1"};
  quarn_test::ProcessOptions opts;
  opts.timeout_ms = 240000;  // only to stop a hang
  opts.env = quarn_test::environment_with({"RCXTTY=/no/such/rcxtty", "RCXUSB"});
  const ProcessResult r = run_process(argv, opts);
  EXPECT_NE(r.err.find("status " + std::to_string(128 + SIGPIPE)), std::string::npos) << r.err;
  std::map<std::string, long> values = report();
  EXPECT_EQ(values["driver_bound"], 1);
  EXPECT_EQ(values["configuration"], 1);
}

// The tower loses the reply's leading 0x55: the link finds it by the rest of its header and the
// opcode-complement pair.
TEST_F(UsbDownloadTest, RepliesThatLostTheirLeading55AreStillFound) {
  for (Program p : {Program::quarnrun, Program::quarnfirmdl}) {
    const Download d = run(p, with(kQuick, {"--packet", "3", "--drop-55"}));
    EXPECT_EQ(d.process.exit_status, 0) << name_of(p) << "\n" << d.process.err;
    EXPECT_EQ(d.brick, file_of(p)) << name_of(p);
    EXPECT_GT(d.count("dropped_55"), 5) << name_of(p);  // one a reply
  }
}

// Look-alikes of a block's reply "stored" through the direct path: another host's conversation,
// a damaged frame spelling the reply without its 0x55, a brick reset to its ROM. Each run is
// judged by what the brick holds.
TEST_F(UsbDownloadTest, LookAlikeRepliesAreNotTheBricks) {
  struct Case {
    const char* what;
    std::vector<std::string> fake;
    int status;
    const char* says;  // in the failure's line
  } cases[] = {
      {"another conversation at one try", {"--conversation", "1"}, 0, ""},
      {"another conversation at every try",
       {"--conversation", "1", "--conversation-tries", "1000"},
       1,
       "nother tower is sending within range"},
      {"a damaged frame spelling the reply", {"--spelled-reply", "1"}, 0, ""},
      {"the brick reset", {"--lose-firmware", "1"}, 1, "brick answers as a fresh brick's ROM"},
  };
  for (const Case& c : cases) {
    for (Program p : {Program::quarnrun, Program::quarnfirmdl}) {
      const Download d = run(p, with(kQuick, c.fake));
      const std::string where = std::string(c.what) + ", " + name_of(p);
      EXPECT_EQ(d.process.exit_status, c.status) << where << "\n" << d.process.err;
      if (c.status == 0) {
        EXPECT_EQ(d.brick, file_of(p)) << where;
      } else {
        EXPECT_NE(d.brick, file_of(p)) << where;
        EXPECT_NE((d.process.out + d.process.err).find(c.says), std::string::npos)
            << where << "\n"
            << d.process.out << d.process.err;
      }
    }
  }
}

// quarnfirmdl --fast: the stub at 2400 baud, then the tower at 4800 both ways for the rest (the
// brick hears nothing else once its stub ran), and back to 2400 at the end.
TEST_F(UsbDownloadTest, FastFirmwareThroughTheDirectPath) {
  const Download d = run(Program::quarnfirmdl, kQuick, {"--fast"});
  EXPECT_EQ(d.process.exit_status, 0) << d.process.out << d.process.err;
  EXPECT_NE(d.process.out.find("Fast stub in: the brick's ROM talks at 4800 baud now.\n"),
            std::string::npos)
      << d.process.out;
  EXPECT_EQ(d.brick, firmware_);
  EXPECT_EQ(d.count("rom_unlocked"), 1);
  // Set-up, the speeds to 4800 both ways, and back to 2400 both ways.
  EXPECT_EQ(d.count("vendor_requests"), 5 + 2 + 2);
  EXPECT_EQ(d.count("refused_requests"), 0);
  EXPECT_EQ(d.count("transmit_speed"), 8);
  EXPECT_EQ(d.count("receive_speed"), 8);
}

TEST_F(UsbDownloadTest, TowerTroubleEndsInOneLineAndStatusOne) {
  struct Case {
    const char* what;
    std::vector<std::string> fake;
    std::string line;
  } cases[] = {
      {"unplugged mid-run", {"--unplug-after", "400"}, "Lost the tower at usb bus 1 device 2"},
      {"unplugged during the first write",
       {"--unplug-during", "0"},
       "Lost the tower at usb bus 1 device 2"},
      {"busy", {"--busy"}, "the port is busy"},
      {"no tower", {"--no-device"}, "no USB tower found"},
  };
  for (const Case& c : cases) {
    for (Program p : {Program::quarnrun, Program::quarnfirmdl}) {
      const Download d = run(p, with(kQuick, c.fake));
      EXPECT_EQ(d.process.exit_status, 1) << c.what << ", " << name_of(p) << "\n" << d.process.err;
      EXPECT_NE(d.process.err.find(c.line), std::string::npos)
          << c.what << ", " << name_of(p) << "\n"
          << d.process.err;
      EXPECT_TRUE(d.brick.empty()) << c.what << ", " << name_of(p);
    }
  }
}

}  // namespace
