// quarn-doctor itself, run as a child process against the simulated tower and brick (serial, and
// the kernel node: rcxsim's USB tower on a pty named by RCXUSB) and the fake USB tower (the direct
// path, under umockdev): one row for each layer's failure, with the verdict, the brick and the
// gist of the hint. Every row also checks that the doctor sent the brick nothing that changes it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/doctor/json_check.h"
#include "tests/support/run_process.h"
#include "tests/support/usb_tower_sysfs.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

using quarn_test::environment_with;
using quarn_test::Json;
using quarn_test::ProcessOptions;
using quarn_test::ProcessResult;
using quarn_test::run_process;

enum class Way { serial, usb_node };
const char* way_name(Way w) {
  return w == Way::serial ? "serial" : "usb-node";
}

struct DoctorRun {
  ProcessResult process;
  Json json;
  rcxsim::Log log;
};

// The opcodes a doctor may send: alive, get versions, get battery level, in either form.
bool changes_nothing(std::uint8_t opcode) {
  const std::uint8_t base = opcode & ~0x08;
  return base == 0x10 || base == 0x15 || base == 0x30;
}

void expect_brick_untouched(const rcxsim::Log& log, const std::string& what) {
  EXPECT_EQ(log.begin_downloads, 0) << what;
  EXPECT_EQ(log.blocks_seen, 0) << what;
  EXPECT_EQ(log.rom.deletes, 0) << what;
  EXPECT_EQ(log.rom.starts, 0) << what;
  EXPECT_EQ(log.rom.blocks_seen, 0) << what;
  EXPECT_EQ(log.rom.unlocks, 0) << what;
  for (const auto& request : log.requests) {
    ASSERT_FALSE(request.empty()) << what;
    EXPECT_TRUE(changes_nothing(request[0])) << what << ": opcode " << int{request[0]};
  }
}

class DoctorTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = testing::TempDir() + "doctor-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Runs the doctor with `args` against a simulator set up by `config`, reached the way `way`
  // says; "@TTY" in an argument stands for the pty. `before` runs with the simulator open.
  DoctorRun run(rcxsim::Config config, Way way, std::vector<std::string> args,
                const std::function<void(const std::string&)>& before = {},
                std::vector<std::string> prefix = {}) {
    if (way == Way::usb_node && config.tower == rcxsim::TowerMode::serial)
      config.tower = rcxsim::TowerMode::usb;
    rcxsim::Simulator sim(config);
    DoctorRun r;
    EXPECT_TRUE(sim.open());
    sim.start();
    const std::string tty = sim.slave_path();
    if (before) before(tty);
    std::vector<std::string> argv = prefix;
    argv.push_back(DOCTOR_PATH);
    argv.push_back(way == Way::serial ? "--tty=" + tty : "--tty=usb");
    for (std::string a : args) {
      for (auto at = a.find("@TTY"); at != std::string::npos; at = a.find("@TTY"))
        a.replace(at, 4, tty);
      argv.push_back(a);
    }
    ProcessOptions opts;
    // A port that cannot exist stands in for the default one: a run never reaches the machine's.
    std::vector<std::string> changes = {"RCXTTY=/no/such/rcxtty",
                                        way == Way::usb_node ? "RCXUSB=" + tty : "RCXUSB"};
    // Over the kernel node the pty stands in for the tower's node: the port finds it listed so.
    if (way == Way::usb_node) {
      const std::string sysfs = quarn_test::usb_tower_sysfs(tty, dir_ + "/.sysfs");
      if (!sysfs.empty()) changes.push_back(sysfs);
    }
    opts.env = environment_with(changes);
    opts.timeout_ms = 60000;  // only to stop a hang
    opts.cwd = dir_;
    r.process = run_process(argv, opts);
    EXPECT_FALSE(r.process.timed_out);
    r.log = sim.log();
    sim.stop();
    return r;
  }

  // The same with --json, its output read as the one object it must be.
  DoctorRun run_json(rcxsim::Config config, Way way, std::vector<std::string> args = {},
                     const std::function<void(const std::string&)>& before = {},
                     std::vector<std::string> prefix = {}) {
    args.push_back("--json");
    DoctorRun r = run(std::move(config), way, std::move(args), before, std::move(prefix));
    std::string error;
    EXPECT_TRUE(quarn_test::parse_json(r.process.out, r.json, error))
        << error << "\n"
        << r.process.out << r.process.err;
    return r;
  }

  std::string dir_;
};

// The documented object: every member, of its type, and the verdict the first failed layer.
void expect_documented_object(const Json& j, const std::string& what) {
  ASSERT_EQ(j.type, Json::object) << what;
  for (const char* key : {"verdict", "brick", "pings", "answered", "hint", "layers"})
    EXPECT_TRUE(j.has(key)) << what << ": no " << key;
  EXPECT_EQ(j["verdict"].type, Json::string) << what;
  EXPECT_TRUE(j["brick"].type == Json::string || j["brick"].type == Json::null) << what;
  EXPECT_EQ(j["pings"].type, Json::number) << what;
  EXPECT_EQ(j["answered"].type, Json::number) << what;
  EXPECT_EQ(j["hint"].type, Json::string) << what;
  ASSERT_EQ(j["layers"].type, Json::array) << what;
  std::string failed = "ok";
  const char* order[] = {"port", "tower", "brick", "firmware", "link"};
  std::size_t i = 0;
  for (const Json& l : j["layers"].items) {
    ASSERT_LT(i, 5u) << what;
    EXPECT_EQ(l["layer"].s, order[i++]) << what;
    EXPECT_EQ(l["ok"].type, Json::boolean) << what;
    EXPECT_EQ(l["found"].type, Json::string) << what;
    EXPECT_FALSE(l["found"].s.empty()) << what;
    if (!l["ok"].b) {
      EXPECT_EQ(failed, "ok") << what << ": a layer after a failed one was walked";
      failed = l["layer"].s;
      EXPECT_FALSE(l["hint"].s.empty()) << what;
      EXPECT_EQ(l["hint"].s, j["hint"].s) << what;
    }
  }
  EXPECT_EQ(j["verdict"].s, failed) << what;
  if (failed == "ok") {
    EXPECT_EQ(i, 5u) << what;
    EXPECT_EQ(j["hint"].s, "") << what;
  }
  if (!j["layers"].items.empty() && j["layers"].items.back()["layer"].s != "link") {
    EXPECT_EQ(j["pings"].n, 0) << what;
  }
}

struct Row {
  const char* what;
  std::function<void(rcxsim::Config&)> set;
  std::vector<Way> ways;
  const char* verdict;
  const char* brick;  // "" for null
  const char* gist;   // in the hint
  // The link check's answers may be at most this many of its 10 (-1: not looked at): an answer
  // that another conversation may have given is not the brick's.
  int most_answered = -1;
};

const std::vector<Row>& rows() {
  using rcxsim::BrickMode;
  using rcxsim::TowerMode;
  static const std::vector<Row> table = {
      {"ready", [](rcxsim::Config&) {}, {Way::serial, Way::usb_node}, "ok", "quarn", ""},
      {"dead serial tower",
       [](rcxsim::Config& c) { c.tower = TowerMode::dead; },
       {Way::serial},
       "tower",
       "",
       "battery"},
      {"garbled serial tower",
       [](rcxsim::Config& c) { c.tower = TowerMode::garbled; },
       {Way::serial},
       "tower",
       "",
       "the port is the tower's"},
      // Through the kernel node a dead tower is silent like a brick that is off.
      {"dead USB tower",
       [](rcxsim::Config& c) { c.tower = TowerMode::dead; },
       {Way::usb_node},
       "brick",
       "",
       "green light"},
      {"brick off",
       [](rcxsim::Config& c) { c.brick = BrickMode::off; },
       {Way::serial, Way::usb_node},
       "brick",
       "",
       "switch the brick on"},
      {"fresh ROM",
       [](rcxsim::Config& c) { c.brick = BrickMode::rom; },
       {Way::serial, Way::usb_node},
       "firmware",
       "rom",
       "quarnfirmdl quarn.srec"},
      {"ROM left fast",
       [](rcxsim::Config& c) {
         c.brick = BrickMode::rom;
         c.rom_faults.fast_already = true;
       },
       {Way::serial},
       "firmware",
       "rom-fast",
       "quarnfirmdl --fast"},
      // The kernel node cannot set 4800 baud: it says so, and what to do.
      {"ROM left fast, kernel node",
       [](rcxsim::Config& c) {
         c.brick = BrickMode::rom;
         c.rom_faults.fast_already = true;
       },
       {Way::usb_node},
       "brick",
       "",
       "switch the brick off and on"},
      {"brick left in fast mode",
       [](rcxsim::Config& c) { c.brick = BrickMode::fast; },
       {Way::serial},
       "firmware",
       "quarn",
       "switch the brick off and on"},
      {"another firmware",
       [](rcxsim::Config& c) {
         c.brick = BrickMode::rom;
         c.rom_faults.old_firmware = rcxsim::OldFirmware::undeletable;
       },
       {Way::serial, Way::usb_node},
       "firmware",
       "other",
       "deletes it first"},
      {"lossy link",
       [](rcxsim::Config& c) {
         c.faults.drop_reply_prob = 0.3;
         c.faults.seed = 5;
       },
       {Way::serial, Way::usb_node},
       "link",
       "quarn",
       "closer"},
      {"noise",
       [](rcxsim::Config& c) { c.faults.noise_before_reply = 6; },
       {Way::serial, Way::usb_node},
       "link",
       "quarn",
       "sunlight"},
      {"late answers",
       [](rcxsim::Config& c) { c.faults.late_ping_ms = 150; },
       {Way::serial, Way::usb_node},
       "link",
       "quarn",
       "batteries"},
      {"another conversation",
       [](rcxsim::Config& c) {
         c.faults.conversation_ping_prob = 0.3;
         c.faults.seed = 3;
       },
       {Way::serial, Way::usb_node},
       "link",
       "quarn",
       "another tower",
       9},
      {"stray frames",
       [](rcxsim::Config& c) {
         c.faults.stray_prob = 0.3;
         c.faults.seed = 3;
       },
       {Way::serial, Way::usb_node},
       "link",
       "quarn",
       "another tower"},
  };
  return table;
}

// One case of the table: a row over one of its ways.
struct RowWay {
  std::size_t row;
  Way way;
};
std::vector<RowWay> row_ways() {
  std::vector<RowWay> all;
  for (std::size_t i = 0; i < rows().size(); ++i)
    for (Way way : rows()[i].ways)
      all.push_back({i, way});
  return all;
}

class DoctorRows : public DoctorTest, public testing::WithParamInterface<RowWay> {};

TEST_P(DoctorRows, EachLayersFailureHasItsVerdictAndHint) {
  const Row& row = rows()[GetParam().row];
  const Way way = GetParam().way;
  const std::string what = std::string(row.what) + " over " + way_name(way);
  rcxsim::Config config;
  row.set(config);
  const DoctorRun r = run_json(config, way, {"--pings=10"});
  expect_documented_object(r.json, what);
  EXPECT_EQ(r.json["verdict"].s, row.verdict) << what << "\n" << r.process.out;
  if (row.brick[0] == '\0') {
    EXPECT_EQ(r.json["brick"].type, Json::null) << what;
  } else {
    EXPECT_EQ(r.json["brick"].s, row.brick) << what;
  }
  EXPECT_NE(r.json["hint"].s.find(row.gist), std::string::npos) << what << ": " << r.json["hint"].s;
  EXPECT_EQ(r.process.exit_status, std::string(row.verdict) == "ok" ? 0 : 1) << what;
  if (std::string(row.verdict) == "ok" || std::string(row.verdict) == "link") {
    EXPECT_EQ(r.json["pings"].n, 10) << what;
  }
  if (std::string(row.verdict) == "ok") {
    EXPECT_EQ(r.json["answered"].n, 10) << what;
  }
  if (row.most_answered >= 0) {
    EXPECT_LE(r.json["answered"].n, row.most_answered) << what;
  }
  expect_brick_untouched(r.log, what);
}

std::string row_way_name(const testing::TestParamInfo<RowWay>& info) {
  std::string name = std::string(rows()[info.param.row].what) + "_" + way_name(info.param.way);
  for (char& c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(Layers, DoctorRows, testing::ValuesIn(row_ways()), row_way_name);

TEST_F(DoctorTest, ThePortLayerTellsWhatIsWrongWithThePort) {
  rcxsim::Config config;
  // No such port.
  DoctorRun r = run_json(config, Way::serial, {"--tty=/no/such/port"});
  expect_documented_object(r.json, "no port");
  EXPECT_EQ(r.json["verdict"].s, "port");
  EXPECT_NE(r.json["hint"].s.find("plug the tower in"), std::string::npos) << r.json["hint"].s;
  EXPECT_EQ(r.process.exit_status, 1);

  // A port text the choice refuses.
  r = run_json(config, Way::serial, {"--tty=usb:bogus"});
  EXPECT_EQ(r.json["verdict"].s, "port");
  EXPECT_NE(r.json["layers"].items[0]["found"].s.find("usb:bogus"), std::string::npos)
      << r.process.out;

  // A FIFO in the port's place is looked at, never opened.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  r = run_json(config, Way::serial, {"--tty=" + dir_ + "/fifo"});
  EXPECT_EQ(r.json["verdict"].s, "port");
  EXPECT_NE(r.json["layers"].items[0]["found"].s.find("a FIFO"), std::string::npos);
  EXPECT_EQ(r.process.exit_status, 1);

  // A port another process holds: this test, with the lock every careful program takes.
  int held = -1;
  r = run_json(config, Way::serial, {}, [&held](const std::string& tty) {
    held = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  });
  close(held);
  EXPECT_EQ(r.json["verdict"].s, "port");
  const std::string found = r.json["layers"].items[0]["found"].s;
  EXPECT_NE(found.find("held by another program"), std::string::npos) << found;
  EXPECT_NE(found.find(std::to_string(getpid())), std::string::npos) << found;
  EXPECT_NE(r.json["hint"].s.find("end that program"), std::string::npos);
  EXPECT_EQ(r.log.requests_seen, 0);
}

TEST_F(DoctorTest, APortThisUserMayNotOpenNamesWhatWouldLetThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the doctor as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  rcxsim::Config config;
  const DoctorRun r =
      run_json(config, Way::serial, {},
               [](const std::string& tty) { ASSERT_EQ(chmod(tty.c_str(), 0600), 0); },
               {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  expect_documented_object(r.json, "permission");
  EXPECT_EQ(r.json["verdict"].s, "port") << r.process.out << r.process.err;
  EXPECT_NE(r.json["layers"].items[0]["found"].s.find("Permission denied"), std::string::npos)
      << r.json["layers"].items[0]["found"].s;
  EXPECT_FALSE(r.json["hint"].s.empty());
  EXPECT_EQ(r.process.exit_status, 1);
  EXPECT_EQ(r.log.requests_seen, 0);
}

TEST_F(DoctorTest, TheTextSaysOneLineALayerAndTheHintUnderTheFailedOne) {
  rcxsim::Config config;
  config.brick = rcxsim::BrickMode::rom;
  const DoctorRun r = run(config, Way::serial, {"--pings", "5"});
  EXPECT_EQ(r.process.exit_status, 1);
  const std::string& out = r.process.out;
  for (const char* line :
       {"port:     ok      ", "tower:    ok      the serial tower echoes the wake-up\n",
        "brick:    ok      the brick answers the alive ping at 2400 baud\n",
        "firmware: FAILED  the brick's ROM 3.1 answers: there is no firmware\n",
        "          -> put the firmware in: quarnfirmdl quarn.srec", "link:     not checked\n",
        "verdict:  the firmware layer fails\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(r.process.err, "");
}

TEST_F(DoctorTest, CommandLineMistakesAreOneLineAndStatusOne) {
  rcxsim::Config config;
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases = {
      {{"--pings=0"}, "invalid count of pings: 0"},
      {{"--pings=1001"}, "invalid count of pings: 1001"},
      {{"--pings=x"}, "invalid count of pings: x"},
      {{"--json", "--debug"}, "--debug and --json"},
      {{"extra"}, "unexpected argument extra"},
      {{"--record"}, "--record needs a file name"},
      {{"--fast"}, "unrecognized option --fast"},
  };
  for (const Case& c : cases) {
    const DoctorRun r = run(config, Way::serial, c.args);
    EXPECT_EQ(r.process.exit_status, 1) << c.says;
    EXPECT_NE(r.process.err.find(c.says), std::string::npos) << c.says << ": " << r.process.err;
    EXPECT_EQ(r.process.out, "") << c.says;
    EXPECT_EQ(r.log.requests_seen, 0) << c.says;
  }
}

}  // namespace
