// quarn-doctor on the direct USB path: the real libusb against the fake USB tower under umockdev,
// joined to the simulated brick. The rows of the layers that path has, each with its verdict, the
// brick and the gist of the hint.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/doctor/json_check.h"
#include "tests/support/run_process.h"

namespace {

using quarn_test::Json;

TEST(DoctorDirect, EachLayersFailureOverTheDirectPath) {
  const quarn_test::ProcessResult check = quarn_test::run_process({USBFAKE_PATH, "--check"});
  if (check.exit_status != 0) GTEST_SKIP() << "umockdev cannot run here: " << check.err;
  struct Row {
    const char* what;
    std::vector<std::string> fake;
    const char* verdict;
    const char* brick;  // "" for null
    const char* gist;   // in the hint, or in standard error for the link's own line
  };
  const std::vector<Row> rows = {
      {"ready", {}, "ok", "quarn", ""},
      {"fresh ROM", {"--brick", "rom"}, "firmware", "rom", "quarnfirmdl quarn.srec"},
      {"lossy link", {"--drop-reply", "0.3", "--seed", "4"}, "link", "quarn", "--range=long"},
      {"no tower", {"--no-device"}, "port", "", "no USB tower found"},
      {"tower held by another program", {"--busy"}, "port", "", "busy"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> argv = {USBFAKE_PATH};
    argv.insert(argv.end(), row.fake.begin(), row.fake.end());
    argv.insert(argv.end(), {"--", DOCTOR_PATH, "--tty=usb:direct", "--pings=10", "--json"});
    quarn_test::ProcessOptions opts;
    opts.timeout_ms = 120000;  // only to stop a hang
    opts.env = quarn_test::environment_with({"RCXTTY=/no/such/rcxtty", "RCXUSB"});
    const quarn_test::ProcessResult r = quarn_test::run_process(argv, opts);
    EXPECT_FALSE(r.timed_out) << row.what;
    Json j;
    std::string error;
    ASSERT_TRUE(quarn_test::parse_json(r.out, j, error)) << row.what << ": " << error << r.out;
    EXPECT_EQ(j["verdict"].s, row.verdict) << row.what << "\n" << r.out << r.err;
    if (row.brick[0] == '\0') {
      EXPECT_EQ(j["brick"].type, Json::null) << row.what;
    } else {
      EXPECT_EQ(j["brick"].s, row.brick) << row.what;
    }
    const std::string said = j["hint"].s + "\n" + r.err;
    EXPECT_NE(said.find(row.gist), std::string::npos) << row.what << ": " << said;
    EXPECT_EQ(r.exit_status, std::string(row.verdict) == "ok" ? 0 : 1) << row.what;
  }
}

}  // namespace
