// The fake tower through the real libusb: usbfake runs a small libusb client of the tower under
// umockdev, and the client's view and the fake's counts must agree with what the device was told
// to be.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_process.h"

namespace {

using quarn_test::ProcessResult;
using quarn_test::run_process;

// What one run leaves behind: the client's exit status and output, and the fake's own report as
// numbers by key.
struct FakeRun {
  ProcessResult process;
  std::map<std::string, long> report;
  // A count of the fake's report; -1 when the report lacks it.
  long count(const std::string& key) const {
    const auto it = report.find(key);
    // With -1 for a missing key, a check for 0, such as that on attaches, fails when the fake
    // wrote no report.
    return it == report.end() ? -1 : it->second;
  }
};

// Each test gets a temporary directory of its own. Its runs share one report path, so run() reads
// the report into the FakeRun before it returns.
class FakeDeviceTest : public testing::Test {
 protected:
  void SetUp() override {
    const ProcessResult check = run_process({USBFAKE_PATH, "--check"});
    // The skip leaves SetUp at once and the test body does not run, but TearDown still does, with
    // dir_ empty.
    if (check.exit_status != 0) GTEST_SKIP() << "umockdev cannot run here: " << check.err;
    std::string tmpl = testing::TempDir() + "usbfake-device-XXXXXX";
    // mkdtemp writes the final name over the XXXXXX in place, so dir_ is set only after it has
    // succeeded.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Builds one command line in which "--" parts the fake's options from the client: {"--busy"} and
  // {"request:04:0"} become usbfake --report <dir>/report --busy -- <client> request:04:0.
  FakeRun run(std::vector<std::string> fake_args, std::vector<std::string> client_args) {
    std::vector<std::string> argv = {USBFAKE_PATH, "--report", dir_ + "/report"};
    argv.insert(argv.end(), fake_args.begin(), fake_args.end());
    argv.push_back("--");
    argv.push_back(CLIENT_PATH);
    argv.insert(argv.end(), client_args.begin(), client_args.end());
    quarn_test::ProcessOptions opts;
    opts.timeout_ms = 60000;
    FakeRun r;
    r.process = run_process(argv, opts);
    // EXPECT, since ASSERT cannot be used in a function that returns a value; the test goes on
    // with what was gathered.
    EXPECT_FALSE(r.process.timed_out);
    std::ifstream in(dir_ + "/report");
    std::string line;
    while (std::getline(in, line)) {
      // "alive_pings=1" is stored as 1 under alive_pings. A line without '=' is passed over, and a
      // value that does not start as a number makes std::stol throw, which fails the test.
      const auto eq = line.find('=');
      if (eq != std::string::npos) r.report[line.substr(0, eq)] = std::stol(line.substr(eq + 1));
    }
    return r;
  }

  std::string dir_;
};

// Seven bytes, the number given to --unplug-after below. The reply keeps the 55 ff 00 and turns
// each later byte into its complement: 10 comes back as ef, ef as 10.
const std::string kPing = "send:55ff0010ef10ef";
const std::string kPingReply = "read: 55 ff 00 ef 10 ef 10\n";

TEST_F(FakeDeviceTest, VendorRequestsAndAPingThroughLibusb) {
  const FakeRun r = run({}, {"request:fd:0", "request:04:0", "request:02:0201", "request:ef:08",
                             "request:f1:08", "request:01:02", kPing, "read:300"});
  EXPECT_EQ(r.process.exit_status, 0) << r.process.out << r.process.err;
  EXPECT_NE(r.process.out.find("request fd: 08 00 00 00 01 00 00 04\n"), std::string::npos);
  // No step sets parameter 2 (request:02:0201 sets parameter 1), so this 02 is the range the fake
  // has unasked.
  EXPECT_NE(r.process.out.find("request 01: 04 00 00 02\n"), std::string::npos);  // medium range
  EXPECT_NE(r.process.out.find(kPingReply), std::string::npos) << r.process.out;
  EXPECT_EQ(r.count("alive_pings"), 1);
  EXPECT_EQ(r.count("tower_resets"), 1);
  // The read ends by a time-out, which cancels the transfer left pending.
  EXPECT_GE(r.count("discards"), 1);
}

// A refusal by the tower is an ordinary reply with an error byte, so the low-power long range case
// still ends with status 0. In the one-byte case the seven reply bytes lose their 0x55, which
// leaves six packets of 1.
TEST_F(FakeDeviceTest, FaultsOfTheDevice) {
  struct Case {
    const char* what;
    std::vector<std::string> fake;
    std::vector<std::string> client;
    // In these cases 2 goes with no tower, 3 with a failed claim or configuration, and 4 with a
    // failed read.
    int status;
    // Looked for anywhere in the client's output, so the start of a line is enough.
    std::string out;
  } cases[] = {
      {"busy", {"--busy"}, {"request:04:0"}, 3, "claim failed: LIBUSB_ERROR_BUSY\n"},
      {"no tower", {"--no-device"}, {"request:04:0"}, 2, "no tower\n"},
      {"driver bound, not detached", {"--driver"}, {"request:04:0"}, 3, "driver active: 1\n"},
      {"driver detached", {"--driver"}, {"--detach", "request:04:0"}, 0, "request 04: 04 00"},
      // The kernel changes no configuration while a driver has an interface.
      {"a configuration while the driver is bound",
       {"--driver"},
       {"--config", "2", "request:04:0"},
       3,
       "configuration 2: LIBUSB_ERROR_BUSY\n"},
      {"unplugged after the ping",
       {"--unplug-after", "7"},
       {kPing, "read:300"},
       4,
       "read failed: LIBUSB_ERROR_NO_DEVICE\n"},
      {"one byte a packet, no 0x55",
       {"--packet", "1", "--drop-55"},
       {kPing, "read:300"},
       0,
       "read: ff 00 ef 10 ef 10\npackets: 1,1,1,1,1,1\n"},
      {"long range in high power",
       {},
       {"--config", "2", "request:02:0302", "request:01:02"},
       0,
       "request 01: 04 00 00 03\n"},
      {"long range refused in low power", {}, {"request:02:0302"}, 0, "request 02: 04 00 03 00\n"},
  };
  for (const Case& c : cases) {
    const FakeRun r = run(c.fake, c.client);
    EXPECT_EQ(r.process.exit_status, c.status) << c.what << "\n" << r.process.out << r.process.err;
    EXPECT_NE(r.process.out.find(c.out), std::string::npos) << c.what << "\n" << r.process.out;
  }
}

TEST_F(FakeDeviceTest, DetachedDriverIsGivenBackAndUnplugIsSeenByTheFake) {
  const FakeRun detached = run({"--driver"}, {"--detach", "request:04:0"});
  EXPECT_EQ(detached.count("detaches"), 1);
  EXPECT_EQ(detached.count("attaches"), 1);
  EXPECT_EQ(detached.count("driver_bound"), 1);
  // A driver detached and never asked back stays detached once the client has gone, as the
  // kernel leaves it; nor does the configuration change while the client holds the interface.
  const FakeRun kept = run({"--driver"}, {"--detach-only", "--claim-config", "2", "request:04:0"});
  EXPECT_EQ(kept.count("detaches"), 1);
  EXPECT_EQ(kept.count("attaches"), 0);
  EXPECT_EQ(kept.count("driver_bound"), 0);
  // Still 1, because the change to 2 was refused while the interface was claimed.
  EXPECT_EQ(kept.count("configuration"), 1);
  EXPECT_NE(kept.process.out.find("configuration 2 while claimed: LIBUSB_ERROR_BUSY\n"),
            std::string::npos)
      << kept.process.out;
  const FakeRun unplugged = run({"--unplug-after", "7"}, {kPing, "read:300", kPing});
  EXPECT_EQ(unplugged.count("unplugged"), 1);
  // The one transfer is the first ping; the second must not reach the fake.
  EXPECT_EQ(unplugged.count("out_transfers"), 1);  // nothing after the tower left
}

// A plain TEST without the fixture, so it is not skipped where umockdev cannot run.
TEST(UsbfakeCommandLine, BadArgumentsGetOneLineAndStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"--baud", "x", "--", "true"},    {"--packet", "9", "--", "true"},
      {"--corrupt", "2", "--", "true"}, {"--brick", "fast", "--", "true"},
      {"--frob", "--", "true"},         {},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {USBFAKE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProcessResult r = run_process(argv);
    EXPECT_EQ(r.exit_status, 1) << r.err;
    // Also catches empty output, which the next check would let through: find() gives npos, and
    // size() - 1 wraps round to the same value.
    EXPECT_EQ(r.err.rfind("usbfake: ", 0), 0u) << r.err;
    // The first newline is also the last character, so there is exactly one line.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

}  // namespace
