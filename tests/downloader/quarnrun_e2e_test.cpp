// quarnrun end to end: the real program as a child process against the simulated tower and brick,
// over a serial line (the pty as its port) and as the USB tower (the pty as its device node).
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/run_process.h"
#include "tests/support/sim_fixture.h"
#include "tests/tower/pty_fixture.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

const std::string kAdvice =
    "Please make sure RCX has Quarn firmware and is in range. The firmware must be in program "
    "download mode. Turn RCX off and on if necessary.\n";
const std::string kUnexpected =
    "Unexpected response from RCX. The RCX either doesn't have valid Quarn firmware or it is not "
    "in program-download mode. (quarnfirmdl downloads firmware).\n";
// The line after a silent brick's: what to check, the words quarnfirmdl uses too.
const std::string kSilentBrickHint =
    "turn the brick on, put it close to the tower and facing it, out of bright light; the Quarn "
    "firmware must be running and waiting for a program (switch the brick off and on; a fresh "
    "brick takes the firmware from quarnfirmdl); if it still says nothing, change its batteries\n";
const std::string kMagic = "Magic number is not right. Linker used was for emulation only?\n";
const std::string kUsage =
    std::string("usage: ") + QUARNRUN_PATH +
    " [options] filename\n"
    "      --debug      show debug output, mostly raw bytes\n"
    "  -f, --fast       accepted and ignored: every download runs at 2400 baud\n"
    "  -s, --slow       accepted and ignored (slow mode is the only one)\n"
    "      --tty=TTY    assume tower connected to TTY\n"
    "      --tty=usb    assume tower connected to usb (usb:N for the N-th tower;\n"
    "                   usb:direct, usb:direct:N through libusb)\n"
    "      --range=R    the USB tower's range through libusb: short, medium, long\n"
    "      --record=F   keep every byte of the link, with its time, in the file F\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "      --           end the options (for a file name that begins with -)\n";

using quarn_test::Link;
using quarn_test::link_name;

// The values the progress line shows before each block, computed from the block rule.
std::string expected_progress(std::size_t size) {
  std::string s;
  char line[32];
  for (std::size_t sent = 0; sent < size; sent += 100) {
    std::snprintf(line, sizeof line, "\r%3d%%        \r", static_cast<int>(sent * 100 / size));
    s += line;
  }
  return s + "\r100%        \r\n";
}

class Quarnrun : public quarn_test::SimulatorTest {
 protected:
  Quarnrun() : SimulatorTest("/tmp/quarnrun-e2e-XXXXXX", rcxsim::Config{}) {}

  std::string image(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(quarn_test::write_file(path, bytes));
    return path;
  }
  std::string image(std::size_t size, ImageOrder order = ORDER_BE) {
    return image("img" + std::to_string(size), quarn_test::sample_image(size, order, 42));
  }

  // Runs quarnrun with `args` in the temporary directory (so that relative names work) against
  // the simulator configured by `config`. "@TTY" in an argument or in `env` stands for the pty.
  quarn_test::ProcessResult run(std::vector<std::string> args, rcxsim::Config config = {},
                                std::vector<std::string> env = {}) {
    sim_->reset(config);
    return run_as_is(std::move(args), std::move(env));
  }
  // The same against the simulator as it is now (another run may be using it).
  quarn_test::ProcessResult run_as_is(std::vector<std::string> args,
                                      std::vector<std::string> env = {}) {
    return run_in_dir(QUARNRUN_PATH, std::move(args), std::move(env), 60000);
  }
  // A download over `link`: serial through --tty=<pty>, USB through --tty=usb and RCXUSB.
  quarn_test::ProcessResult download(Link link, const std::string& file, rcxsim::Config config = {},
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> env;
    std::vector<std::string> args = extra;
    choose_link(link, config, args, env);
    args.push_back(file);
    return run(args, config, env);
  }

  bool port_untouched() const {
    const rcxsim::Log log = sim_->log();
    return log.wakeup_bytes == 0 && log.alive_pings == 0 && log.requests.empty();
  }
};

// ---- Command line ---------------------------------------------------------------------------

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::string out;  // exact standard output
  std::string err;  // exact standard error; "@PROGRESS" stands for a full progress display
  bool downloads;   // the brick ends up with the image
};

const std::string kProgress = "@PROGRESS";
// An RCXTTY set to nothing: the design's line, then what is wrong with it.
const std::string kEmptyPortName =
    "Error 2: Opening \nNo such file or directory: the port's name is empty: set --tty or RCXTTY "
    "to the tower's port\n";
const std::string kProg = QUARNRUN_PATH;

std::vector<CommandCase> command_cases() {
  return {
      {"no_arguments", {}, {}, 1, "", kUsage, false},
      {"help_with_file", {"--help", "good.img"}, {}, 0, kUsage, "", false},
      {"dash_h_with_file", {"-h", "--tty=@TTY", "good.img"}, {}, 0, kUsage, "", false},
      {"cluster_with_h", {"-fsh", "good.img"}, {}, 0, kUsage, "", false},
      {"version",
       {"--tty=@TTY", "--version", "good.img"},
       {},
       0,
       std::string("quarnrun (Quarn) ") + QUARN_VERSION + "\n",
       "",
       false},
      {"option_after_file",
       {"--tty=@TTY", "good.img", "--debug"},
       {},
       1,
       "",
       kProg + ": option --debug after the file name good.img: put the options before the file "
               "name\n",
       false},
      {"two_files", {"--tty=@TTY", "good.img", "good.img"}, {}, 1, "", kUsage, false},
      {"unknown_long",
       {"--tty=@TTY", "--verbose", "good.img"},
       {},
       1,
       "",
       kProg + ": unrecognized option --verbose\n",
       false},
      {"error_after_help",
       {"--help", "--debugx", "good.img"},
       {},
       1,
       "",
       kProg + ": unrecognized option --debugx\n",
       false},
      {"abbreviation",
       {"--he", "good.img"},
       {},
       1,
       "",
       kProg + ": unrecognized option --he\n",
       false},
      {"bad_cluster_char",
       {"-fq", "good.img"},
       {},
       1,
       "",
       kProg + ": unrecognized option -- q\n",
       false},
      {"tty_last",
       {"good.img", "--tty"},
       {},
       1,
       "",
       kProg +
           ": option --tty after the file name good.img: put the options before the file name\n",
       false},
      {"tty_missing_value",
       {"--tty"},
       {},
       1,
       "",
       kProg + ": invalid tty: the port's name is empty\n",
       false},
      {"tty_empty",
       {"--tty=", "good.img"},
       {},
       1,
       "",
       kProg + ": invalid tty: the port's name is empty\n",
       false},
      {"missing_file",
       {"--tty=@TTY", "absent.img"},
       {},
       1,
       "",
       kProg + ": failed to open file absent.img\n",
       false},
      {"missing_file_before_port",
       {"absent.img"},
       {"RCXTTY=@TTY"},
       1,
       "",
       kProg + ": failed to open file absent.img\n",
       false},
      {"empty_rcxtty", {"good.img"}, {"RCXTTY="}, 1, "", kEmptyPortName, false},
      {"tty_equals", {"--tty=@TTY", "good.img"}, {}, 0, "", kProgress, true},
      {"tty_separate", {"--tty", "@TTY", "good.img"}, {}, 0, "", kProgress, true},
      {"tty_any_suffix", {"--ttyport", "@TTY", "good.img"}, {}, 0, "", kProgress, true},
      {"tty_replaced",
       {"--tty=/no/such/port", "--tty=@TTY", "good.img"},
       {},
       0,
       "",
       kProgress,
       true},
      {"tty_over_rcxtty",
       {"--tty=@TTY", "good.img"},
       {"RCXTTY=/no/such/port"},
       0,
       "",
       kProgress,
       true},
      {"rcxtty", {"good.img"}, {"RCXTTY=@TTY"}, 0, "", kProgress, true},
      {"fast_slow_ignored",
       {"-f", "-s", "-sf", "--fast", "--slow", "--tty=@TTY", "good.img"},
       {},
       0,
       "",
       kProgress,
       true},
      {"double_dash_dash_name", {"--tty=@TTY", "--", "-dash.img"}, {}, 0, "", kProgress, true},
      {"dash_alone", {"--tty=@TTY", "-"}, {}, 0, "", kProgress, true},
  };
}

TEST_F(Quarnrun, CommandLineTable) {
  const auto good = quarn_test::sample_image(250, ORDER_BE, 3);
  image("good.img", good);
  image("-dash.img", good);
  image("-", good);
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args, {}, c.env);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err == kProgress ? expected_progress(good.size()) : c.err);
    const rcxsim::Log log = sim_->log();
    if (c.downloads) {
      EXPECT_TRUE(log.download_complete);
      EXPECT_EQ(log.image, good);
    } else {
      EXPECT_TRUE(port_untouched());
    }
  }
}

TEST_F(Quarnrun, UsbChosenInAnyCaseWithDebugNotice) {
  const std::string file = image(120);
  for (const char* text : {"usb", "USB", "uSb"}) {
    SCOPED_TRACE(text);
    rcxsim::Config config;
    config.tower = rcxsim::TowerMode::usb;
    auto r = run({std::string("--tty=") + text, file}, config, {"RCXUSB=@TTY"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, expected_progress(120));
    EXPECT_EQ(sim_->log().wakeup_bytes, 0);  // the USB tower is never woken
    EXPECT_TRUE(sim_->log().download_complete);

    r = run({"--debug", file}, config, {std::string("RCXTTY=") + text, "RCXUSB=@TTY"});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("USB IR Tower mode.\n", 0), 0u) << r.err;
    EXPECT_NE(r.out.find("Using usb"), std::string::npos);  // the link's own trace is on
    EXPECT_TRUE(sim_->log().download_complete);
  }
}

// The default port is the machine's first serial port, which no test may open: the program runs
// in a private mount namespace where a pty is bound over it. A machine without one gets a /dev of
// the namespace's own that holds only the pty, by that name.
TEST_F(Quarnrun, DefaultPortWhenRcxttyUnset) {
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare";
  const std::string file = image(130);
  sim_->reset({});
  quarn_test::ProcessOptions opts;
  opts.env = quarn_test::environment_with({"RCXTTY", "RCXUSB"});
  // The program starts only once /dev/ttyS0 is seen to be the pty.
  const std::string cover =
      "pty=$1 && shift && want=$(stat -Lc %t:%T \"$pty\") && "
      "if [ -e /dev/ttyS0 ]; then mount --bind \"$pty\" /dev/ttyS0; "
      "else d=$(mktemp -d) && mount -t tmpfs -o mode=755 tmpfs \"$d\" && : >\"$d/ttyS0\" && "
      "mount --bind \"$pty\" \"$d/ttyS0\" && mount --move \"$d\" /dev && rmdir \"$d\"; fi && "
      "[ \"$(stat -Lc %t:%T /dev/ttyS0)\" = \"$want\" ] && exec \"$@\"";
  auto in_namespace = [&](std::vector<std::string> command) {
    std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "--propagation", "private",
                                     "/bin/sh",          "-c", cover,           "sh",
                                     sim_->slave_path()};
    argv.insert(argv.end(), command.begin(), command.end());
    return quarn_test::run_process(argv, opts);
  };
  const auto probe = in_namespace({"/bin/true"});
  if (probe.exit_status != 0) GTEST_SKIP() << "no private mount namespace here: " << probe.err;

  const auto r = in_namespace({QUARNRUN_PATH, file});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "RCXTTY not defined. Using: /dev/ttyS0\n");
  EXPECT_EQ(r.err, expected_progress(130));
  EXPECT_TRUE(sim_->log().download_complete);
}

// ---- Image sizes ----------------------------------------------------------------------------

class Sizes : public Quarnrun, public testing::WithParamInterface<Link> {};

TEST_P(Sizes, BrickAssemblesTheFileBlockByBlock) {
  for (std::size_t size : {2u, 99u, 100u, 101u, 200u, 250u, 65535u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto bytes = quarn_test::sample_image(size, ORDER_BE, static_cast<std::uint32_t>(size));
    const auto r = download(GetParam(), image("s" + std::to_string(size), bytes));
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected_progress(size));
    const rcxsim::Log log = sim_->log();
    EXPECT_TRUE(log.download_complete);
    EXPECT_EQ(log.image, bytes);
    EXPECT_EQ(log.begin_downloads, 1);
    const std::size_t blocks = (size + 99) / 100;
    ASSERT_EQ(log.blocks.size(), blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
      const bool last = i + 1 == blocks;
      EXPECT_EQ(log.blocks[i].number, last ? 0 : i + 1) << "block " << i;
      EXPECT_EQ(log.blocks[i].opcode, i % 2 == 0 ? 0x45 : 0x4D) << "block " << i;
      EXPECT_EQ(log.blocks[i].length, last ? size - 100 * i : 100) << "block " << i;
      EXPECT_TRUE(log.blocks[i].checksum_ok) << "block " << i;
      EXPECT_FALSE(log.blocks[i].retransmission) << "block " << i;
    }
  }
}

TEST_P(Sizes, BadImagesRefusedOnlyAfterTheBrickAnswered) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string out;
  };
  const Case cases[] = {
      {"huge", quarn_test::sample_image(65536, ORDER_BE), "Huge file: 65536 bytes\n"},
      {"empty", {}, kMagic},
      {"one_byte", {0xCA}, kMagic},
      {"emulator", quarn_test::sample_image(500, ORDER_LE), kMagic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = download(GetParam(), image(c.name, c.bytes));
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const rcxsim::Log log = sim_->log();
    EXPECT_GE(log.alive_pings, 1);
    EXPECT_EQ(log.begin_downloads, 0);
  }
}

TEST_P(Sizes, FileWithoutSizeRefusedInOneLine) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& file : {std::string("/dev/null"), fifo}) {
    SCOPED_TRACE(file);
    const auto r = download(GetParam(), file);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kProg + ": cannot find the size of " + file + ": not a regular file\n");
    EXPECT_EQ(sim_->log().begin_downloads, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Sizes, testing::Values(Link::serial, Link::usb),
                         [](const auto& info) { return link_name(info.param); });

// ---- Failures of the link and the brick -------------------------------------------------------

class Failures : public Quarnrun, public testing::WithParamInterface<Link> {};

// Each costs the wake-up's whole time limit, so they run as separate tests.
struct TowerCase {
  rcxsim::TowerMode mode;
  const char* text;  // the design's line
  std::string hint;  // the next line, after the program's name; @PORT is the tower's port
};
class TowerFailures : public Quarnrun, public testing::WithParamInterface<TowerCase> {};

TEST_P(TowerFailures, SerialWakeUpFails) {
  rcxsim::Config config;
  config.tower = GetParam().mode;
  const auto r = download(Link::serial, image(300), config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  std::string hint = GetParam().hint;
  if (const std::size_t at = hint.find("@PORT"); at != std::string::npos)
    hint.replace(at, 5, sim_->slave_path());
  EXPECT_EQ(r.err, kProg + ": " + GetParam().text + "\n" + kProg + ": " + hint);
  EXPECT_EQ(sim_->log().alive_pings, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TowerFailures,
    testing::Values(TowerCase{rcxsim::TowerMode::dead, "tower not responding",
                              "nothing came back from the tower on @PORT; check its "
                              "cable, that this is its port, and its battery\n"},
                    TowerCase{rcxsim::TowerMode::garbled, "bad ir link",
                              "the tower's echo comes back garbled; bright light or "
                              "another infra-red source may be near it: shade the tower "
                              "or move it, and check the port\n"}),
    [](const auto& info) {
      return std::string(info.param.mode == rcxsim::TowerMode::dead ? "dead" : "garbled");
    });

TEST_P(Failures, BrickOffOrLeftInFastMode) {
  const std::string file = image(300);
  rcxsim::Config config;
  config.brick = rcxsim::BrickMode::off;
  auto r = download(GetParam(), file, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // Over the USB tower a silent brick may still be hearing an interrupted run's last frame.
  EXPECT_EQ(r.err, kProg + ": no response from rcx\n" + kProg + ": " + kSilentBrickHint +
                       (GetParam() == Link::usb
                            ? kProg + ": if a run was just interrupted, the brick may still be "
                                      "finishing its last frame: wait a few seconds and try again\n"
                            : ""));

  config.brick = rcxsim::BrickMode::fast;
  r = download(GetParam(), file, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kProg + ": rcx is in fast mode\n" + kProg +
                       ": turn rcx off then back on to use slow mode\n");
  EXPECT_EQ(sim_->log().begin_downloads, 0);
}

TEST_P(Failures, BeginDownloadReplies) {
  const std::string file = image(300);
  struct Case {
    const char* name;
    rcxsim::Faults faults;
    std::string out;
  };
  rcxsim::Faults dropped, corrupt, shortened, wrong;
  dropped.drop_begin_reply = true;
  corrupt.corrupt_begin_reply = true;
  shortened.short_begin_reply = true;
  wrong.wrong_begin_magic = true;
  const Case cases[] = {
      {"none", dropped, "No response from RCX. Status = no response from rcx.... " + kAdvice},
      {"bad", corrupt, "Bad response from RCX. Status = bad response from rcx. " + kAdvice},
      {"short", shortened, "Bad response from RCX. Status = unknown error. " + kAdvice},
      {"unexpected", wrong, kUnexpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rcxsim::Config config;
    config.faults = c.faults;
    const auto r = download(GetParam(), file, config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const rcxsim::Log log = sim_->log();
    EXPECT_EQ(log.begin_downloads, 1);  // one attempt, never retried
    EXPECT_TRUE(log.blocks.empty());
  }
}

TEST_P(Failures, ChecksumFailureIsNotRetried) {
  const std::string file = image(450);
  rcxsim::Config config;
  config.faults.checksum_fail_block = 2;
  const auto r = download(GetParam(), file, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Checksum failed\nUnexpected response from RCX whilst downloading: -3\n");
  EXPECT_EQ(r.err, "\r  0%        \r\r 22%        \r\r 44%        \r");
  const rcxsim::Log log = sim_->log();
  ASSERT_EQ(log.blocks.size(), 3u);  // blocks 1, 2 and 3; block 3 sent once
  EXPECT_EQ(log.blocks[2].number, 3);
  EXPECT_FALSE(log.download_complete);
}

TEST_P(Failures, LostBlockReply) {
  const auto bytes = quarn_test::sample_image(450, ORDER_BE, 9);
  const std::string file = image("lost", bytes);
  rcxsim::Config config;
  config.faults.drop_reply_block = 1;
  config.faults.drop_reply_tries = 1;
  auto r = download(GetParam(), file, config);
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, expected_progress(450));
  rcxsim::Log log = sim_->log();
  EXPECT_EQ(log.image, bytes);  // the retransmission was not stored twice
  ASSERT_EQ(log.blocks.size(), 6u);
  EXPECT_EQ(log.blocks[1].number, 2);
  EXPECT_EQ(log.blocks[2].number, 2);
  EXPECT_EQ(log.blocks[2].opcode, log.blocks[1].opcode);
  EXPECT_TRUE(log.blocks[2].retransmission);

  config.faults.drop_reply_tries = 1000;
  r = download(GetParam(), file, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Unexpected response from RCX whilst downloading: -4\n");
  EXPECT_EQ(r.err, "\r  0%        \r\r 22%        \r");
  log = sim_->log();
  EXPECT_EQ(log.blocks.size(), 6u);  // block 2 tried five times in all
  EXPECT_FALSE(log.download_complete);
}

// Replies that come after quarnrun gave up on them, and a request the brick never heard: a late
// reply must never be taken for a later request's, so each run must end with the whole image in
// the brick. "Late" is past what one attempt waits: on the USB tower that is the line time of the
// request and a read of at least 250 ms (1.25 s for a block of 100 bytes).
TEST_P(Failures, LateRepliesAreNeverTakenForALaterRequests) {
  const bool usb = GetParam() == Link::usb;
  const auto bytes = quarn_test::sample_image(3000, ORDER_BE, 17);
  const std::string file = image("late", bytes);
  struct Case {
    const char* name;
    void (*apply)(rcxsim::Config&, bool usb);
  } cases[] = {
      {"a block's reply late, then the next block's request lost",
       [](rcxsim::Config& c, bool usb) {
         c.faults.late_reply_block = 3;
         c.faults.late_reply_ms = usb ? 1400 : 150;
         c.faults.lost_request_block = 4;
       }},
      {"a busy brick answers a try after it was given up, and the retry as well",
       [](rcxsim::Config& c, bool usb) {
         c.faults.busy_block = 3;
         c.faults.busy_ms = usb ? 1500 : 300;
       }},
      {"the alive ping answered late",
       [](rcxsim::Config& c, bool usb) { c.faults.late_ping_ms = usb ? 350 : 70; }},
      {"a brick 20 ms slower than the ping's 50 ms",
       [](rcxsim::Config& c, bool) { c.pacing.brick_delay_ms = 70; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rcxsim::Config config;
    config.pacing.usb_hold_ms_50 = usb;  // as the Linux driver holds replies
    c.apply(config, usb);
    const auto r = download(GetParam(), file, config);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, expected_progress(bytes.size()));
    const rcxsim::Log log = sim_->log();
    EXPECT_TRUE(log.download_complete);
    EXPECT_EQ(log.image, bytes);
  }
}

// Three look-alikes of a block's reply "stored", each judged by what the brick holds: another
// host's conversation in range (its request, then its brick's reply naming our block too), a
// damaged frame whose data spell the reply without its 0x55, and a brick reset to its ROM, which
// answers every block with status 6 and stores nothing.
TEST_P(Failures, LookAlikeRepliesAreNotTheBricks) {
  const bool usb = GetParam() == Link::usb;
  const auto bytes = quarn_test::sample_image(450, ORDER_BE, 23);
  const std::string file = image("lookalike", bytes);
  const std::string rom_line =
      "The brick answers as a fresh brick's ROM (status 6, nothing stored): it lost its firmware, "
      "most often to low batteries; put the firmware in again with quarnfirmdl, then the "
      "program.\n";
  const std::string other_line =
      "Another tower is sending within range: move the towers apart, or wait until the other "
      "download is done, and try again.\n";
  struct Case {
    const char* name;
    void (*apply)(rcxsim::Faults&);
    int status;
    std::string out;
    std::size_t stored;  // bytes the brick holds at the end
  } cases[] = {
      {"another conversation at one try of block 2",
       [](rcxsim::Faults& f) {
         f.conversation_block = 2;
         f.conversation_tries = 1;
       },
       0, "", 450},
      {"another conversation at four tries of block 2",
       [](rcxsim::Faults& f) {
         f.conversation_block = 2;
         f.conversation_tries = 4;
       },
       0, "", 450},
      {"another conversation through every try of block 2",
       [](rcxsim::Faults& f) {
         f.conversation_block = 2;
         f.conversation_tries = 1000;
       },
       1, other_line, 200},
      {"a damaged frame spelling block 2's reply", [](rcxsim::Faults& f) { f.spelled_block = 2; },
       0, "", 450},
      {"the brick reset before block 2", [](rcxsim::Faults& f) { f.lose_firmware_block = 2; }, 1,
       rom_line, 200},
      {"the brick reset before block 0", [](rcxsim::Faults& f) { f.lose_firmware_block = 0; }, 1,
       rom_line, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rcxsim::Config config;
    config.pacing.usb_hold_ms_50 = usb;
    c.apply(config.faults);
    const auto r = download(GetParam(), file, config);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    const rcxsim::Log log = sim_->log();
    EXPECT_EQ(log.image, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + c.stored));
    EXPECT_EQ(log.download_complete, c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(r.err, expected_progress(bytes.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Failures, testing::Values(Link::serial, Link::usb),
                         [](const auto& info) { return link_name(info.param); });

// ---- The port ----------------------------------------------------------------------------------

// A second quarnrun on a port that one is downloading through must not interleave its frames
// with the first's: it is refused at once, saying why (as root the terminal's exclusive mode does
// not stop it, so the lock must).
TEST_F(Quarnrun, ASecondQuarnrunOnABusyPortIsRefused) {
  const auto bytes = quarn_test::sample_image(6000, ORDER_BE, 23);
  const std::string file = image("busy", bytes);
  rcxsim::Config config;
  config.pacing.brick_delay_ms = 50;  // 60 blocks, 3 s at least: time for the second run
  sim_->reset(config);
  quarn_test::ProcessResult first;
  std::thread first_run([&] { first = run_as_is({"--tty=@TTY", file}); });
  for (int i = 0; i < 2000 && sim_->log().alive_pings == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const auto second = run_as_is({"--tty=@TTY", file});
  first_run.join();

  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.out, "");
  const std::string busy = ": the port is busy (another program is using it)\n";
  EXPECT_EQ(second.err.rfind("Error ", 0), 0u) << second.err;
  // The design's line, then how to find the other program.
  const std::size_t first_end = second.err.find('\n') + 1;
  EXPECT_NE(second.err.find("Opening " + sim_->slave_path() + busy), std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("fuser -v " + sim_->slave_path() + " names the program", first_end),
            std::string::npos)
      << second.err;
  EXPECT_EQ(second.err.find('\n', first_end), second.err.size() - 1) << second.err;
  EXPECT_EQ(first.exit_status, 0) << first.out << first.err;
  const rcxsim::Log log = sim_->log();
  EXPECT_EQ(log.begin_downloads, 1);  // the second run never got as far
  EXPECT_EQ(log.image, bytes);
}

// A port path that names a file, through any of the three ways to name a port, is refused before
// a byte is written: the user's image stays as it was.
TEST_F(Quarnrun, AFileNamedAsThePortIsRefusedUntouched) {
  const auto bytes = quarn_test::sample_image(300, ORDER_BE, 29);
  const std::string file = image("MyProgram.img", bytes);
  const std::string line = "Opening MyProgram.img: a regular file, not a tower port\n";
  // A FIFO named as the USB tower, directly or through a link the tower driver's name: it would
  // hand the request back as the brick's answer.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  const std::string tower_link = dir_ + "/legousbtower3";
  ASSERT_EQ(symlink("fifo", tower_link.c_str()), 0);
  const std::string fifo_line = "Opening fifo: a FIFO, not a tower port\n";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string err;
  } cases[] = {
      {{"--tty=MyProgram.img", "MyProgram.img"}, {}, line},
      {{"MyProgram.img"}, {"RCXTTY=MyProgram.img"}, line},
      {{"--tty=usb", "MyProgram.img"}, {"RCXUSB=MyProgram.img"}, line},
      {{"--tty=" + dir_, "MyProgram.img"},
       {},
       "Opening " + dir_ + ": a directory, not a tower port\n"},
      {{"--tty=usb", "MyProgram.img"}, {"RCXUSB=fifo"}, fifo_line},
      {{"--tty=fifo", "MyProgram.img"}, {}, fifo_line},
      {{"--tty=" + tower_link, "MyProgram.img"},
       {},
       "Opening " + tower_link + ": a FIFO, not a tower port\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto r = run(c.args, {}, c.env);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // The refusal, then which names are ports (those of this machine).
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(
        r.err.find("A tower's port is a serial port or the USB tower's device: ", c.err.size()),
        c.err.size())
        << r.err;
  }
  std::ifstream in(file, std::ios::binary);
  const std::vector<std::uint8_t> after((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  EXPECT_EQ(after, bytes);
  EXPECT_TRUE(port_untouched());
}

// The LEGO driver's node named as the port is the USB tower: no wake-up, no line settings.
TEST_F(Quarnrun, AUsbTowerNodeNamedDirectlyIsTheUsbTower) {
  const auto bytes = quarn_test::sample_image(450, ORDER_BE, 31);
  const std::string file = image("node", bytes);
  const std::string node = dir_ + "/legousbtower1";
  ASSERT_EQ(symlink(sim_->slave_path().c_str(), node.c_str()), 0);
  rcxsim::Config config;
  config.tower = rcxsim::TowerMode::usb;
  const auto r = run({"--tty=" + node, file}, config);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, expected_progress(bytes.size()));
  const rcxsim::Log log = sim_->log();
  EXPECT_EQ(log.image, bytes);
  EXPECT_EQ(log.wakeup_bytes, 0);
  EXPECT_FALSE(sim_->line_settings().speed == 2400u);
}

// A tower that goes away while quarnrun talks to it (the pty's master closes as an unplugged
// adapter or USB tower would) ends the run with one line, at once.
TEST_F(Quarnrun, ATowerUnpluggedDuringTheRunEndsIt) {
  const std::string file = image(300);
  for (Link link : {Link::serial, Link::usb}) {
    SCOPED_TRACE(link_name(link));
    Pty pty;
    if (link == Link::usb) pty.make_slave_raw();
    const std::string port = pty.slave();
    quarn_test::ProcessResult r;
    std::thread quarnrun([&] {
      r = link == Link::usb ? run_as_is({"--tty=usb", file}, {"RCXUSB=" + port})
                            : run_as_is({"--tty=" + port, file});
    });
    // The wake-up byte, or the USB tower's first request: then the tower is gone.
    EXPECT_FALSE(pty.received(10000, 1).empty());
    pty.hang_up();
    quarnrun.join();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // The error code is the system's: EIO for a hung-up line, ENODEV from the USB driver.
    const std::string lost = ": Lost the tower at " + port + " (unplugged?)\n";
    EXPECT_EQ(r.err.rfind("Error ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;  // one line
    EXPECT_GE(r.err.size(), lost.size());
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), lost.size())), lost);
  }
}

// A mistyped port may be the user's own terminal: quarnrun gives it back as it found it, on the
// fatal paths too (here the brick never answers, so it ends with "no response from rcx" after
// trying the fast mode as well).
TEST_F(Quarnrun, ThePortsSettingsAreGivenBackOnAFailure) {
  const std::string file = image(300);
  Pty pty;
  const termios before = pty.make_cooked();
  // A tower that echoes every byte and a brick that never answers.
  std::atomic<bool> stop{false};
  std::thread tower([&] {
    while (!stop) {
      const Bytes got = pty.received(10);
      if (!got.empty()) pty.send(got);
    }
  });
  const auto r = run_as_is({"--tty=" + std::string(pty.slave()), file});
  stop = true;
  tower.join();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, kProg + ": no response from rcx\n" + kProg + ": " + kSilentBrickHint);
  pty.expect_settings(before);
}

// Output into a pipe that nobody reads any more (quarnrun ... 2>&1 | head -n1) ends the run by
// SIGPIPE at the first progress line, with the port open: its settings come back all the same.
TEST_F(Quarnrun, OutputIntoAClosedPipeGivesThePortBack) {
  const std::string file = image(600);
  sim_->reset({});
  // The test holds the port open too, to see the settings the run leaves (and so that the
  // simulator, which resets a port its client closed, leaves them alone).
  const int fd = open(sim_->slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(fd, &before), 0);
  before.c_lflag |= ICANON | ECHO | ISIG;
  before.c_iflag |= ICRNL | IXON;
  cfsetispeed(&before, B9600);
  cfsetospeed(&before, B9600);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &before), 0);
  ASSERT_EQ(tcgetattr(fd, &before), 0);

  const std::string tty = "--tty=" + sim_->slave_path();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out[2];
    if (pipe(out) != 0) _exit(120);
    close(out[0]);
    dup2(out[1], 1);
    dup2(out[1], 2);
    signal(SIGPIPE, SIG_DFL);
    execl(QUARNRUN_PATH, QUARNRUN_PATH, tty.c_str(), file.c_str(), static_cast<char*>(nullptr));
    _exit(121);
  }
  int status = 0;
  // Only to stop a hang: the run takes about a second.
  for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
    if (waited > 60000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) << status;
  EXPECT_FALSE(sim_->log().download_complete);
  termios after{};
  ASSERT_EQ(tcgetattr(fd, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
#ifdef TIOCGEXCL
  int exclusive = -1;
  ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
#endif
  close(fd);
}

}  // namespace
