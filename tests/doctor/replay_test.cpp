// Records and their replay: a run recorded against the simulated brick, played back by rcxsim's
// replay, must take the same path (the same bytes written, the same result), and a run that writes
// anything else is told where it parted. The record shipped as the format's example is one of them.
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/run_process.h"
#include "tools/rcxsim/rcxsim.h"
#include "tools/rcxsim/replay.h"

namespace {

using quarn_test::environment_with;
using quarn_test::ProcessOptions;
using quarn_test::ProcessResult;
using quarn_test::run_process;

// A file that cannot be opened gives an empty string, not an error, so a caller that depends on
// the content has to check for it.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The bytes a record's run wrote, in order: the path it took.
std::vector<std::vector<std::uint8_t>> writes_of(const std::string& text) {
  const rcxsim::ParsedRecord r = rcxsim::parse_record(text);
  EXPECT_TRUE(r.ok) << r.error;
  std::vector<std::vector<std::uint8_t>> writes;
  for (const rcxsim::RecordEvent& e : r.events)
    if (e.kind == rcxsim::RecordEvent::write) writes.push_back(e.bytes);
  return writes;
}

// Gives a test its own temporary directory and runs the programs in it, against either a live
// simulator or the replay of a record. Both ways go through run_program, which puts the terminal's
// name into the arguments, so one argument list can serve for either.
class ReplayTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the real name over the X's in place, hence a string that can be changed; dir_
    // is set after it has succeeded.
    std::string tmpl = testing::TempDir() + "replay-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Takes argv by value, so the caller's list keeps its @TTY for another run: with /dev/pts/5,
  // "--tty=@TTY" becomes "--tty=/dev/pts/5" in the copy. File names without a directory are found
  // in dir_, the working directory of the process.
  ProcessResult run_program(std::vector<std::string> argv, const std::string& tty) {
    for (std::string& a : argv) {
      for (auto at = a.find("@TTY"); at != std::string::npos; at = a.find("@TTY"))
        a.replace(at, 4, tty);
    }
    ProcessOptions opts;
    opts.env = environment_with({"RCXTTY=/no/such/rcxtty", "RCXUSB"});
    opts.timeout_ms = 60000;  // only to stop a hang
    opts.cwd = dir_;
    ProcessResult r = run_process(argv, opts);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // Runs `argv` against the simulator set up by `config`; what the brick then holds in `image`.
  ProcessResult against_sim(const rcxsim::Config& config, const std::vector<std::string>& argv,
                            std::vector<std::uint8_t>* image = nullptr) {
    rcxsim::Simulator sim(config);
    EXPECT_TRUE(sim.open());
    sim.start();
    ProcessResult r = run_program(argv, sim.slave_path());
    if (image != nullptr) *image = sim.log().image;
    return r;
  }

  // Runs `argv` against the replay of `record_text`.
  ProcessResult against_replay(const std::string& record_text, const std::vector<std::string>& argv,
                               rcxsim::ReplayResult& replayed) {
    const rcxsim::ParsedRecord record = rcxsim::parse_record(record_text);
    EXPECT_TRUE(record.ok) << record.error;
    std::mutex mu;
    std::condition_variable cv;
    std::string tty;
    // The replay has to answer while the program runs, so it gets its own thread. The callback
    // hands over the name of the terminal, which the main thread waits for before it starts the
    // program.
    std::thread server([&] {
      replayed = rcxsim::replay(record, 2000, [&](const std::string& slave) {
        std::lock_guard lock(mu);
        tty = slave;
        cv.notify_all();
      });
      std::lock_guard lock(mu);
      // If replay() returned without calling back, tty is still empty and the wait below would
      // never end; a path with no device lets the test go on.
      if (tty.empty()) tty = "/no/such/replay";
      cv.notify_all();
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !tty.empty(); });
    }
    ProcessResult r = run_program(argv, tty);
    // The thread writes `replayed` and uses locals of this function by reference, so it must be
    // finished before the return.
    server.join();
    return r;
  }

  std::string dir_;
};

// The seed matters: the replay compares the written bytes with the record, so the image must be
// the very one recorded. The run also keeps a record of its own, and its writes are held against
// the shipped ones as a second check beside `followed`.
TEST_F(ReplayTest, TheShippedRecordReplaysAsTheDownloadItRecorded) {
  // The image the record was made with.
  ASSERT_EQ(run_program({MKIMAGE_PATH, "--size=300", "--seed=7", "prog.img"}, "").exit_status, 0);
  const std::string shipped = read_text(RECORD_EXAMPLE);
  ASSERT_FALSE(shipped.empty());
  rcxsim::ReplayResult replayed;
  const ProcessResult r = against_replay(
      shipped, {QUARNRUN_PATH, "--tty=@TTY", "--record=again.rec", "prog.img"}, replayed);
  EXPECT_EQ(r.exit_status, 0) << r.err << r.out;
  EXPECT_TRUE(replayed.followed) << replayed.message;
  EXPECT_EQ(writes_of(read_text(dir_ + "/again.rec")), writes_of(shipped));
  EXPECT_NE(r.err.find("100%"), std::string::npos);
}

// Runs a program twice with the same arguments, live against the simulator and then against the
// replay of what the first run recorded. Exit status, output and written bytes must agree. The
// expectations come from the live run, so the test need not know which replies the lossy link
// drops.
TEST_F(ReplayTest, ARecordedRunTakesTheSamePathAgainstItsReplay) {
  struct Case {
    const char* what;
    rcxsim::Config config;
    std::vector<std::string> args;
  };
  rcxsim::Config rom;
  rom.brick = rcxsim::BrickMode::rom;
  rcxsim::Config lossy;
  lossy.faults.drop_reply_prob = 0.2;
  lossy.faults.seed = 9;
  rcxsim::Config noisy;
  noisy.faults.noise_before_reply = 4;
  const std::vector<Case> cases = {
      {"doctor, fresh ROM", rom, {DOCTOR_PATH, "--tty=@TTY", "--json", "--pings=5"}},
      {"doctor, lossy link", lossy, {DOCTOR_PATH, "--tty=@TTY", "--json", "--pings=10"}},
      {"download over a lossy link", lossy, {QUARNRUN_PATH, "--tty=@TTY", "prog.img"}},
      {"download with noise", noisy, {QUARNRUN_PATH, "--tty=@TTY", "prog.img"}},
      {"firmware into a fresh brick", rom, {QUARNFIRMDL_PATH, "--tty=@TTY", "fw.srec"}},
  };
  ASSERT_EQ(run_program({MKFIRMWARE_PATH, "--size=600", "fw.srec"}, "").exit_status, 0);
  ASSERT_TRUE(
      quarn_test::write_file(dir_ + "/prog.img", quarn_test::sample_image(450, ORDER_BE, 3)));
  for (const Case& c : cases) {
    std::vector<std::string> first = c.args, second = c.args;
    // Position 2 lies behind the program and --tty, so the option comes before a file name:
    // quarnrun --tty=@TTY --record=first.rec prog.img.
    first.insert(first.begin() + 2, "--record=first.rec");
    second.insert(second.begin() + 2, "--record=second.rec");
    std::vector<std::uint8_t> held;
    const ProcessResult live = against_sim(c.config, first, &held);
    // A download must first have worked live, or two runs failing alike would pass. The doctor's
    // exit status is not pinned to 0, just compared.
    if (c.args[0] == QUARNRUN_PATH) {
      ASSERT_EQ(live.exit_status, 0) << c.what << "\n" << live.err;
      EXPECT_EQ(held, quarn_test::sample_image(450, ORDER_BE, 3)) << c.what;
    }
    if (c.args[0] == QUARNFIRMDL_PATH) {
      ASSERT_EQ(live.exit_status, 0) << c.what << "\n" << live.err;
    }
    const std::string recorded = read_text(dir_ + "/first.rec");
    rcxsim::ReplayResult replayed;
    const ProcessResult again = against_replay(recorded, second, replayed);
    EXPECT_TRUE(replayed.followed) << c.what << ": " << replayed.message;
    EXPECT_EQ(again.exit_status, live.exit_status) << c.what << "\n" << again.err;
    // The same words, but for the pty's name.
    const std::regex pty("/dev/pts/[0-9]+");
    EXPECT_EQ(std::regex_replace(again.out, pty, "PTY"), std::regex_replace(live.out, pty, "PTY"))
        << c.what;
    EXPECT_EQ(writes_of(read_text(dir_ + "/second.rec")), writes_of(recorded)) << c.what;
  }
}

// The same size as the recorded image but another seed, 8 for 7, so it is the content that makes
// the run leave the record.
TEST_F(ReplayTest, ARunThatWritesSomethingElseIsToldWhereItParted) {
  ASSERT_EQ(run_program({MKIMAGE_PATH, "--size=300", "--seed=8", "other.img"}, "").exit_status, 0);
  rcxsim::ReplayResult replayed;
  const ProcessResult r = against_replay(read_text(RECORD_EXAMPLE),
                                         {QUARNRUN_PATH, "--tty=@TTY", "other.img"}, replayed);
  EXPECT_FALSE(replayed.followed);
  EXPECT_NE(replayed.message.find("parted from the record at its line"), std::string::npos)
      << replayed.message;
  EXPECT_EQ(r.exit_status, 1);
}

TEST_F(ReplayTest, ARecordThatCannotBeWrittenStopsTheRunBeforeThePort) {
  ASSERT_EQ(run_program({MKIMAGE_PATH, "--size=300", "prog.img"}, "").exit_status, 0);
  rcxsim::Config config;
  for (const char* program : {QUARNRUN_PATH, DOCTOR_PATH}) {
    std::vector<std::string> argv = {program, "--tty=@TTY", "--record=no/such/dir/run.rec"};
    if (std::string(program) == QUARNRUN_PATH) argv.push_back("prog.img");
    // Made here and not through against_sim, since the log is read after the run; a new one for
    // each program starts its counts afresh.
    rcxsim::Simulator sim(config);
    ASSERT_TRUE(sim.open());
    sim.start();
    const ProcessResult r = run_program(argv, sim.slave_path());
    EXPECT_EQ(r.exit_status, 1) << program;
    EXPECT_NE(r.err.find("cannot write the record no/such/dir/run.rec: No such file or directory"),
              std::string::npos)
        << program << ": " << r.err;
    // Zero requests and zero wake-up bytes show that the run stopped before anything was sent to
    // the brick.
    EXPECT_EQ(sim.log().requests_seen, 0) << program;
    EXPECT_EQ(sim.log().wakeup_bytes, 0) << program;
  }
}

TEST(RecordParse, RefusesWhatIsNoRecord) {
  struct Case {
    const char* text;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"", "an empty file"},
      {"w 0.1 10\n", "line 1: not a record"},
      {"quarn-record 1\nw x 10\n", "line 2: no time"},
      {"quarn-record 1\nw 0.2 10\nw 0.1 10\n", "line 3: the time goes back"},
      {"quarn-record 1\nw 0.1 1g\n", "not a byte: 1g"},
      {"quarn-record 1\nr 0.1\n", "a read without its wait"},
      {"quarn-record 1\nopen 0.1 serial slow\n", "no line speed"},
      {"quarn-record 1\nopen 0.1 radio slow 2400 8O1 complement /dev/x\n", "no such way: radio"},
      {"quarn-record 1\nsend 0.1 10\n", "unknown line"},
  };
  for (const Case& c : cases) {
    const rcxsim::ParsedRecord r = rcxsim::parse_record(c.text);
    EXPECT_FALSE(r.ok) << c.text;
    EXPECT_NE(r.error.find(c.says), std::string::npos) << c.text << ": " << r.error;
  }
  // The comment and the program line make no events, so six lines give three: open, w and r. They
  // still count for line_no, which is 6 for the read. In that read 50 is the wait, and the bytes
  // follow it in hex.
  const rcxsim::ParsedRecord good = rcxsim::parse_record(
      "quarn-record 1\n# a comment\nprogram quarnrun (Quarn) 0.1.0\n"
      "open 0 serial slow 2400 8O1 complement /dev/pts/1\nw 0.5 10 fe\nr 0.6 50 10 fe\n");
  ASSERT_TRUE(good.ok) << good.error;
  ASSERT_EQ(good.events.size(), 3u);
  EXPECT_EQ(good.events[0].speed, 2400u);
  EXPECT_EQ(good.events[1].bytes, (std::vector<std::uint8_t>{0x10, 0xFE}));
  EXPECT_EQ(good.events[2].line_no, 6);
  EXPECT_EQ(good.program, "quarnrun (Quarn) 0.1.0");
}

}  // namespace
