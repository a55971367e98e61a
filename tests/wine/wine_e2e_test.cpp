// The Windows programs under Wine: quarnrun.exe and quarnfirmdl.exe against the simulated tower and
// brick, whose pty Wine serves as a COM port, and emu-quarndump.exe against the Linux build on the
// same images.
//
// Without Wine or without the Windows build every test skips and says why.
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/run_process.h"
#include "tests/tower/pty_fixture.h"
#include "tests/wine/wine_support.h"
#include "tools/mkfirmware/sample_firmware.h"
#include "tools/rcxsim/rcxsim.h"

namespace fs = std::filesystem;
using namespace wine_test;

namespace {

const std::string kAdvice =
    "Please make sure RCX has Quarn firmware and is in range. The firmware must be in program "
    "download mode. Turn RCX off and on if necessary.\n";
const std::string kUnexpected =
    "Unexpected response from RCX. The RCX either doesn't have valid Quarn firmware or it is not "
    "in program-download mode. (quarnfirmdl downloads firmware).\n";

// COM numbers the tests link to their simulators. Wine gives the host's own serial ports the low
// numbers; a test never names one of those, and kNoPort is never linked.
constexpr int kFirstTestPort = 100;
constexpr int kLastTestPort = 249;
const std::string kNoPort = "\\\\.\\COM250";

// The values the progress line shows before each block, from the block rule; the finished line
// ends with a newline (CR LF on Windows, which lf_lines reads as LF).
std::string expected_progress(std::size_t size) {
  std::string s;
  char line[32];
  for (std::size_t sent = 0; sent < size; sent += 100) {
    std::snprintf(line, sizeof line, "\r%3d%%        \r", static_cast<int>(sent * 100 / size));
    s += line;
  }
  return s + "\r100%        \r\n";
}

// A COM port of the shared prefix linked to `target` while the object lives. The number is
// reserved by creating the link, so tests running side by side never share one.
class ComPort {
 public:
  explicit ComPort(const std::string& target, int first = kFirstTestPort,
                   int last = kLastTestPort) {
    for (int n = first; n <= last; ++n) {
      const std::string link = kPrefix + "/dosdevices/com" + std::to_string(n);
      if (symlink(target.c_str(), link.c_str()) == 0) {
        link_ = link;
        // The program may only ever reach the target: a link that reads back otherwise is not
        // used.
        std::error_code ec;
        if (fs::read_symlink(link, ec) != target) return;
        name_ = "\\\\.\\COM" + std::to_string(n);
        number_ = n;
        return;
      }
      if (errno != EEXIST) return;
    }
  }
  ~ComPort() {
    if (!link_.empty()) unlink(link_.c_str());
  }
  ComPort(const ComPort&) = delete;
  ComPort& operator=(const ComPort&) = delete;

  // "\\.\COMn", or empty when no link could be made.
  const std::string& name() const { return name_; }
  // n, or 0 when no link could be made.
  int number() const { return number_; }

 private:
  std::string link_;
  std::string name_;
  int number_ = 0;
};

// The COM links of the prefix that lead anywhere but to a test's own pty: the links Wine makes to
// the machine's serial ports (com1 to /dev/ttyS0) on every start of its services. Removed, so that
// no program of a test can reach them whatever it names; the names of those that would not go are
// returned.
std::vector<std::string> remove_machine_com_links() {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(kPrefix + "/dosdevices", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 4 || (name.compare(0, 3, "com") != 0 && name.compare(0, 3, "COM") != 0)) {
      continue;
    }
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec || target.string().rfind("/dev/pts/", 0) == 0) continue;
    if (unlink(entry.path().c_str()) != 0 && errno != ENOENT) left.push_back(name);
  }
  return left;
}

class WineTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Wine::get().skip_reason.empty()) GTEST_SKIP() << Wine::get().skip_reason;
    const std::string missing = missing_files(
        kWinBin, {"quarnrun.exe", "quarnfirmdl.exe", "emu-quarndump.exe"}, "make windows");
    if (!missing.empty()) GTEST_SKIP() << missing;
    ASSERT_EQ(Wine::get().error, "");
    char tmpl[] = "/tmp/quarn-wine-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    EXPECT_TRUE(quarn_test::write_file(dir_ + "/" + name, bytes));
    return name;
  }

  std::string dir_;
};

// ---- quarnrun.exe -----------------------------------------------------------------------------

class Quarnrun : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sim_ = std::make_unique<rcxsim::Simulator>(rcxsim::Config{});
    ASSERT_TRUE(sim_->open());
    sim_->start();
    port_ = std::make_unique<ComPort>(sim_->slave_path());
    ASSERT_FALSE(port_->name().empty()) << "no free COM number in " << kPrefix;
    prog_ = windows_path(kWinBin + "/quarnrun.exe");
  }
  void TearDown() override {
    port_.reset();
    sim_.reset();
    WineTest::TearDown();
  }

  // Runs quarnrun.exe with `args` against the simulator configured by `config`; "@COM" in an
  // argument or in `env` stands for the simulator's COM port. RCXTTY names a port that does not
  // exist unless `env` says otherwise, so that no run can reach the default com1.
  quarn_test::ProcessResult run(const std::vector<std::string>& args, rcxsim::Config config = {},
                                const std::vector<std::string>& env = {}) {
    return run_exe("quarnrun.exe", args, config, env);
  }
  quarn_test::ProcessResult run_exe(const std::string& exe, const std::vector<std::string>& args,
                                    const rcxsim::Config& config,
                                    const std::vector<std::string>& env) {
    sim_->reset(config);
    std::vector<std::string> argv;
    for (const auto& a : args)
      argv.push_back(replace_all(a, "@COM", port_->name()));
    std::vector<std::string> changes = {"RCXTTY=" + kNoPort, "RCXUSB"};
    for (const auto& e : env)
      changes.push_back(replace_all(e, "@COM", port_->name()));
    return Wine::get().run(dir_, exe, argv, changes);
  }
  std::string image(std::size_t size) {
    return file("img" + std::to_string(size),
                quarn_test::sample_image(size, ORDER_BE, static_cast<std::uint32_t>(size)));
  }

  std::unique_ptr<rcxsim::Simulator> sim_;
  std::unique_ptr<ComPort> port_;
  std::string prog_;  // the program name as quarnrun.exe prints it
};

TEST_F(Quarnrun, WholeDownloadOverTheSerialTower) {
  for (std::size_t size : {2u, 100u, 101u, 250u, 65535u}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const auto bytes = quarn_test::sample_image(size, ORDER_BE, static_cast<std::uint32_t>(size));
    const auto r = run({"--tty=@COM", file("img", bytes)});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lf_lines(r.err), expected_progress(size));
    const rcxsim::Log log = sim_->log();
    EXPECT_TRUE(log.download_complete);
    EXPECT_EQ(log.image, bytes);
    EXPECT_EQ(log.blocks.size(), (size + 99) / 100);
    EXPECT_EQ(log.line_mismatch_bytes, 0);
    // Wine turns the slow mode's DCB into these settings; a pty keeps no parity to read back.
    const rcxsim::LineSettings line = sim_->line_settings();
    EXPECT_EQ(line.speed, 2400u);
    EXPECT_TRUE(line.cs8);
    EXPECT_TRUE(line.raw);
  }
}

TEST_F(Quarnrun, PortFromRcxttyAndDebugTrace) {
  const std::string img = image(130);
  auto r = run({img}, {}, {"RCXTTY=@COM"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(sim_->log().download_complete);

  r = run({"--debug", "--tty=@COM", img});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // A console program's text-mode output: every line ends in CR LF.
  EXPECT_EQ(r.out.rfind("mode = slow\r\nRunning under windows\r\n", 0), 0u) << r.out;
  const std::string out = lf_lines(r.out);
  EXPECT_NE(out.find("W 0000: 10 fe 10 fe  \n"), std::string::npos) << out;
  EXPECT_NE(out.find("sendrecv 1:\n"), std::string::npos);
  EXPECT_NE(out.find("status = no error\n"), std::string::npos);
  EXPECT_TRUE(sim_->log().download_complete);
}

TEST_F(Quarnrun, UsbTowerThroughRcxusb) {
  // Wine's COM port stands in for the LEGO driver's device. Its reads block until the asked count
  // is in, which the exact-length reads of a good download allow; a lost reply would hang.
  rcxsim::Config config;
  config.tower = rcxsim::TowerMode::usb;
  const auto bytes = quarn_test::sample_image(450, ORDER_BE, 5);
  const auto r = run({"--debug", "--tty=USB", file("usb.img", bytes)}, config, {"RCXUSB=@COM"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(
      lf_lines(r.out).rfind(
          "mode = slow\nUsing usb (LEGO driver " + port_->name() + ")\nRunning under windows\n", 0),
      0u)
      << r.out;
  EXPECT_EQ(lf_lines(r.err), "USB IR Tower mode.\n" + expected_progress(450));
  const rcxsim::Log log = sim_->log();
  EXPECT_EQ(log.image, bytes);
  EXPECT_EQ(log.wakeup_bytes, 0);  // the USB tower is never woken
  // No line settings on the USB tower: the device stays as the simulator left it.
  const rcxsim::LineSettings line = sim_->line_settings();
  EXPECT_NE(line.speed, 2400u);
  EXPECT_NE(line.speed, 4800u);
}

// A file named as the port is refused before a byte is written to it, the USB tower's path too.
TEST_F(Quarnrun, AFileNamedAsThePortIsRefusedUntouched) {
  const auto bytes = quarn_test::sample_image(300, ORDER_BE, 13);
  const std::string img = file("MyProgram.img", bytes);
  const std::string line = "Opening MyProgram.img: a regular file, not a tower port\n";
  for (const auto& [args, env] :
       {std::pair<std::vector<std::string>, std::vector<std::string>>{{"--tty=" + img, img}, {}},
        {{"--tty=usb", img}, {"RCXUSB=" + img}}}) {
    const auto r = run(args, {}, env);
    EXPECT_EQ(r.exit_status, 1);
    // The refusal, then which names are ports.
    const std::string err = lf_lines(r.err);
    EXPECT_EQ(err.substr(0, line.size()), line);
    EXPECT_EQ(err.find("A tower's port is a COM port or the USB tower's device: ", line.size()),
              line.size())
        << err;
    EXPECT_EQ(err.find('\n', line.size()), err.size() - 1) << err;
  }
  std::ifstream in(dir_ + "/" + img, std::ios::binary);
  const std::vector<std::uint8_t> after((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  EXPECT_EQ(after, bytes);
  EXPECT_TRUE(sim_->log().requests.empty());
}

// The null device named as LEGO's driver is refused in one line, as a file is: before, it took
// every frame and the run ended as if the tower had been unplugged.
TEST_F(Quarnrun, TheNullDeviceIsNoUsbTower) {
  const std::string img = file("null.img", quarn_test::sample_image(300, ORDER_BE, 17));
  for (const char* name : {"NUL", "nul"}) {
    const auto r = run({"--tty=usb", img}, {}, {std::string("RCXUSB=") + name});
    EXPECT_EQ(r.exit_status, 1) << name;
    const std::string line =
        std::string("Opening ") + name + ": the null device, not a tower port\n";
    EXPECT_EQ(lf_lines(r.err).rfind(line, 0), 0u) << r.err;
  }
  EXPECT_TRUE(sim_->log().requests.empty());
}

// The Windows read takes a late reply and the awaited one apart as the POSIX read does: the late
// reply to one block, then the next block's request lost, must still leave the whole image.
TEST_F(Quarnrun, ALateReplyIsNotTakenForTheNextBlocks) {
  const auto bytes = quarn_test::sample_image(1500, ORDER_BE, 19);
  rcxsim::Config config;
  config.faults.late_reply_block = 3;
  config.faults.late_reply_ms = 150;
  config.faults.lost_request_block = 4;
  const auto r = run({"--tty=@COM", file("late.img", bytes)}, config);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(lf_lines(r.err), expected_progress(bytes.size()));
  EXPECT_EQ(sim_->log().image, bytes);
}

// Flow control that another program left on the port is switched off with the line mode:
// XON/XOFF would swallow the 0x11 and 0x13 bytes of a frame, and CTS would hold the output.
// Wine carries the port's settings to the pty, where they can be read while quarnrun has it.
TEST_F(WineTest, FlowControlLeftOnThePortIsSwitchedOff) {
  Pty pty;
  termios tio{};
  ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
  tio.c_iflag |= IXON | IXOFF;
  tio.c_cflag |= CRTSCTS;
  ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &tio), 0);
  ComPort port(pty.slave());
  ASSERT_FALSE(port.name().empty()) << "no free COM number in " << kPrefix;
  const std::string img = file("flow.img", quarn_test::sample_image(120, ORDER_BE, 7));
  termios during{};
  bool seen = false;
  // The wake-up byte comes once the line is set; no tower answers it.
  std::thread tower(
      [&] { seen = !pty.received(30000, 1).empty() && tcgetattr(pty.master(), &during) == 0; });
  const auto r = Wine::get().run(dir_, "quarnrun.exe", {"--tty=" + port.name(), img},
                                 {"RCXTTY=" + kNoPort, "RCXUSB"});
  tower.join();
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(lf_lines(r.err).find(": tower not responding\n"), std::string::npos) << r.err;
  ASSERT_TRUE(seen);
  EXPECT_EQ(during.c_iflag & (IXON | IXOFF), 0u);
  EXPECT_EQ(during.c_cflag & CRTSCTS, 0u);
}

// The port's settings come back however quarnrun leaves it: a silent line ends the run at the
// wake-up (exit from inside the link); a tower that only echoes gets the alive ping unanswered,
// and the port is closed, reopened in fast mode and left by exit(); Ctrl-C (Wine hands a SIGINT
// to the console's handlers) comes while the wake-up waits. Wine carries the DCB that quarnrun
// gives back to the pty, where the test reads it; the time-outs stay inside Wine and cannot be
// seen from here.
TEST_F(WineTest, ThePortGetsItsSettingsBack) {
  const std::string img = file("back.img", quarn_test::sample_image(120, ORDER_BE, 3));
  const std::string pid_file = dir_ + "/pid";
  enum class Tower { silent, echoing, interrupted };
  for (const Tower way : {Tower::silent, Tower::echoing, Tower::interrupted}) {
    SCOPED_TRACE(way == Tower::silent    ? "silent line"
                 : way == Tower::echoing ? "echoing tower"
                                         : "Ctrl-C");
    Pty pty;
    termios before{};
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    // What Wine's own open sets on every port comes first (no break, reading on, no flush at a
    // signal, no modem lines, reads that never wait), so that what comes back can be compared
    // whole; then what the line mode changes: flow control both ways, and another speed.
    cfmakeraw(&before);
    before.c_iflag |= IGNBRK;
    before.c_cflag |= CREAD | CLOCAL;
    before.c_lflag |= NOFLSH;
    before.c_cc[VMIN] = 0;
    before.c_iflag |= IXON | IXOFF;
    before.c_cflag |= CRTSCTS;
    cfsetispeed(&before, B19200);
    cfsetospeed(&before, B19200);
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    ComPort port(pty.slave());
    ASSERT_FALSE(port.name().empty()) << "no free COM number in " << kPrefix;
    std::atomic<bool> done = false;
    std::thread tower([&] {
      bool interrupted = false;
      while (!done) {
        const Bytes heard = pty.received(20);
        if (way == Tower::echoing && !heard.empty()) pty.send(heard);
        // The first byte comes once the line is set: the program is inside the link now.
        if (way == Tower::interrupted && !heard.empty() && !interrupted) {
          std::ifstream in(pid_file);
          pid_t pid = 0;
          if (in >> pid && pid > 0) kill(pid, SIGINT);
          interrupted = true;
        }
      }
    });
    // The shell writes its process number, which the program keeps, since the shell becomes it.
    quarn_test::ProcessOptions options;
    options.env = Wine::environment({"RCXTTY=" + kNoPort, "RCXUSB"});
    options.cwd = dir_;
    const auto r = quarn_test::run_process(
        {"/bin/sh", "-c", "echo $$ >\"$0\" && exec \"$@\"", pid_file, Wine::get().wine,
         kWinBin + "/quarnrun.exe", "--tty=" + port.name(), img},
        options);
    done = true;
    tower.join();
    EXPECT_FALSE(r.timed_out);
    if (way == Tower::interrupted) {
      EXPECT_NE(r.exit_status, 0) << "an interrupted run must not end as a success";
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_NE(lf_lines(r.err).find(way == Tower::echoing ? ": no response from rcx\n"
                                                           : ": tower not responding\n"),
                std::string::npos)
          << r.err;
    }
    pty.expect_settings(before);
  }
}

// The design's line names the path as given; the next one the system's text and what to do: for
// a COM port, the COM ports there are (which ones is the prefix's affair); for LEGO's driver, how
// else to reach the tower.
TEST_F(Quarnrun, MissingPortNamesItsPath) {
  const std::string img = image(120);
  const std::string legotower = "\\\\.\\legotower1";
  // The COM ports line ends so whether there are COM ports here or none.
  const std::string to_usb = " --tty=usb for the USB tower\n";
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string first;  // the design's line
    std::string words;  // after the system's text
    std::string end;
  } cases[] = {
      {{"--tty=" + kNoPort, img},
       {},
       "Error 2: Opening " + kNoPort + "\n",
       ": there is no port " + kNoPort + "; ",
       to_usb},
      {{img},
       {},
       "Error 2: Opening " + kNoPort + "\n",  // from RCXTTY
       ": there is no port " + kNoPort + "; ",
       to_usb},
      // A COM port named as users type it, past COM9.
      {{"--tty=com250", img},
       {},
       "Error 2: Opening com250\n",
       ": there is no port com250; ",
       to_usb},
      {{"--tty=usb", img},
       {"RCXUSB=" + legotower},
       "Error 2: Opening " + legotower + "\n",
       ": LEGO's driver has no tower at " + legotower + ": plug the tower in; ",
       "and use --tty=usb with RCXUSB unset\n"},
      {{"--debug", "--tty=uSb", img},
       {"RCXUSB=" + legotower},
       "USB IR Tower mode.\nError 2: Opening " + legotower + "\n",
       ": LEGO's driver has no tower at " + legotower + ": plug the tower in; ",
       "and use --tty=usb with RCXUSB unset\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    const auto r = run(c.args, {}, c.env);
    EXPECT_EQ(r.exit_status, 1);
    const std::string err = lf_lines(r.err);
    ASSERT_EQ(err.substr(0, c.first.size()), c.first) << err;
    const std::string second = err.substr(c.first.size());
    // The system's own text comes first, whatever this Wine calls the error.
    const std::size_t words = second.find(c.words);
    EXPECT_NE(words, std::string::npos) << err;
    EXPECT_GT(words, 0u) << err;
    EXPECT_EQ(second.find('\n'), second.size() - 1) << err;
    EXPECT_GE(second.size(), c.end.size());
    EXPECT_EQ(second.substr(second.size() - std::min(second.size(), c.end.size())), c.end) << err;
    if (c.end == to_usb) {
      const std::string rest = second.substr(words + c.words.size());
      EXPECT_TRUE(rest.rfind("the COM ports here are COM", 0) == 0 ||
                  rest.rfind("no COM ports found: ", 0) == 0)
          << err;
    }
  }
  EXPECT_TRUE(sim_->log().requests.empty());
  EXPECT_EQ(sim_->log().wakeup_bytes, 0);
}

// COM10 and above open only in the device form, which users do not type: "com40", in any case,
// is that port. Tested on a two-digit number linked to the simulator's pty, with the links Wine
// made to the machine's own serial ports gone first.
TEST_F(Quarnrun, ComPortsPastNineInAnyCase) {
  ASSERT_EQ(remove_machine_com_links(), std::vector<std::string>{});
  // Above the numbers Wine gives the serial ports of most machines, whose devices it might still
  // know by number.
  ComPort port(sim_->slave_path(), 40, 99);
  ASSERT_NE(port.number(), 0) << "no free COM number from 40 to 99 in " << kPrefix;
  const std::string n = std::to_string(port.number());
  for (const std::string& name : {"com" + n, "COM" + n, "cOm" + n, "\\\\.\\COM" + n}) {
    SCOPED_TRACE(name);
    const auto bytes = quarn_test::sample_image(250, ORDER_BE, 37);
    const auto r = run({"--tty=" + name, file("high.img", bytes)});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(lf_lines(r.err), expected_progress(bytes.size()));
    EXPECT_EQ(sim_->log().image, bytes);
  }
}

// Help and the version go to standard output with status 0, an option after the file name gets
// its line, and the port named there is not touched.
TEST_F(Quarnrun, HelpVersionAndAMisplacedOption) {
  for (const std::string name : {"quarnrun", "quarnfirmdl"}) {
    SCOPED_TRACE(name);
    const std::string exe = name + ".exe";
    const std::string prog = windows_path(kWinBin + "/" + exe);
    auto r = run_exe(exe, {"--help", "a.img"}, {}, {});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lf_lines(r.out).rfind("usage: " + prog + " [options] ", 0), 0u) << r.out;
    r = run_exe(exe, {"--version"}, {}, {});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(lf_lines(r.out), name + " (Quarn) " + QUARN_VERSION + "\n");
    r = run_exe(exe, {"a.img", "--tty=@COM"}, {}, {});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lf_lines(r.err), prog + ": option --tty=" + port_->name() +
                                   " after the file name a.img: put the options before the file "
                                   "name\n");
    EXPECT_TRUE(sim_->log().requests.empty());
    EXPECT_EQ(sim_->log().wakeup_bytes, 0);
  }
}

TEST_F(Quarnrun, BeginDownloadFailures) {
  const std::string img = image(300);
  rcxsim::Faults dropped, corrupt, shortened, wrong;
  dropped.drop_begin_reply = true;
  corrupt.corrupt_begin_reply = true;
  shortened.short_begin_reply = true;
  wrong.wrong_begin_magic = true;
  const struct {
    const char* name;
    rcxsim::Faults faults;
    std::string out;
  } cases[] = {
      {"none", dropped, "No response from RCX. Status = no response from rcx.... " + kAdvice},
      {"bad", corrupt, "Bad response from RCX. Status = bad response from rcx. " + kAdvice},
      {"short", shortened, "Bad response from RCX. Status = unknown error. " + kAdvice},
      {"unexpected", wrong, kUnexpected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rcxsim::Config config;
    config.faults = c.faults;
    const auto r = run({"--tty=@COM", img}, config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(lf_lines(r.out), c.out);
    EXPECT_EQ(r.err, "");
    const rcxsim::Log log = sim_->log();
    EXPECT_EQ(log.begin_downloads, 1);  // a single attempt
    EXPECT_TRUE(log.blocks.empty());
  }
}

TEST_F(Quarnrun, LostBlockReplyIsRetriedAndChecksumFailureIsNot) {
  const auto bytes = quarn_test::sample_image(450, ORDER_BE, 9);
  const std::string img = file("lost.img", bytes);
  rcxsim::Config config;
  config.faults.drop_reply_block = 1;
  config.faults.drop_reply_tries = 2;
  auto r = run({"--tty=@COM", img}, config);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lf_lines(r.err), expected_progress(450));
  rcxsim::Log log = sim_->log();
  EXPECT_EQ(log.image, bytes);  // sent three times, stored once
  ASSERT_EQ(log.blocks.size(), 7u);
  EXPECT_EQ(log.blocks[2].number, 2);
  EXPECT_EQ(log.blocks[3].number, 2);
  EXPECT_TRUE(log.blocks[2].retransmission);
  EXPECT_TRUE(log.blocks[3].retransmission);

  config.faults.drop_reply_tries = 1000;
  r = run({"--tty=@COM", img}, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(lf_lines(r.out), "Unexpected response from RCX whilst downloading: -4\n");
  EXPECT_EQ(r.err, "\r  0%        \r\r 22%        \r");
  EXPECT_EQ(sim_->log().blocks.size(), 6u);  // block 2 five times in all
  EXPECT_FALSE(sim_->log().download_complete);

  config.faults = {};
  config.faults.checksum_fail_block = 2;
  r = run({"--tty=@COM", img}, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(lf_lines(r.out),
            "Checksum failed\nUnexpected response from RCX whilst downloading: -3\n");
  EXPECT_EQ(sim_->log().blocks.size(), 3u);  // block 3 sent once
}

TEST_F(Quarnrun, BrickLeftInFastModeOrSilent) {
  const std::string img = image(300);
  rcxsim::Config config;
  config.brick = rcxsim::BrickMode::fast;
  auto r = run({"--tty=@COM", img}, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(lf_lines(r.err), prog_ + ": rcx is in fast mode\n" + prog_ +
                                 ": turn rcx off then back on to use slow mode\n");
  // The fast brick hears only 4800 baud: the reopened port was set to it.
  EXPECT_EQ(sim_->line_settings().speed, 4800u);
  EXPECT_EQ(sim_->log().begin_downloads, 0);

  config.brick = rcxsim::BrickMode::off;
  r = run({"--tty=@COM", img}, config);
  EXPECT_EQ(r.exit_status, 1);
  // The design's line, then what to check.
  EXPECT_EQ(lf_lines(r.err).rfind(
                prog_ + ": no response from rcx\n" + prog_ + ": turn the brick on, ", 0),
            0u)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
}

// Each costs the wake-up's whole time limit of 4 s, so they run as separate tests.
class TowerFailures : public Quarnrun, public testing::WithParamInterface<rcxsim::TowerMode> {};

TEST_P(TowerFailures, SerialWakeUpFails) {
  rcxsim::Config config;
  config.tower = GetParam();
  const auto r = run({"--tty=@COM", image(300)}, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  const char* text = GetParam() == rcxsim::TowerMode::dead ? "tower not responding" : "bad ir link";
  const std::string err = lf_lines(r.err);
  EXPECT_EQ(err.rfind(prog_ + ": " + text + "\n" + prog_ + ": ", 0), 0u) << err;
  EXPECT_NE(err.find(GetParam() == rcxsim::TowerMode::dead ? "check its cable" : "shade the tower"),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
}

INSTANTIATE_TEST_SUITE_P(Modes, TowerFailures,
                         testing::Values(rcxsim::TowerMode::dead, rcxsim::TowerMode::garbled),
                         [](const auto& info) {
                           return std::string(info.param == rcxsim::TowerMode::dead ? "dead"
                                                                                    : "garbled");
                         });

// The default com1 would be the host's first serial port, which no test may open; and it is Wine's
// server that opens files, so no mount namespace of the program's can cover the port. This test has
// a prefix of its own whose registry maps COM1 to the simulator's pty (the host's port then becomes
// com2), restarts that prefix's server so that the mapping takes effect, and runs the program only
// once com1 is seen to lead to the pty.
TEST_F(Quarnrun, DefaultPortIsCom1) {
  const std::string prefix = kPrefix + "-com1";
  const std::string pty = sim_->slave_path();
  quarn_test::ProcessOptions quiet;
  quiet.env = Wine::environment({"WINEPREFIX=" + prefix});
  quiet.timeout_ms = 280000;  // the first use creates the prefix
  auto wine_quietly = [&](const std::string& program, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "\"$@\" </dev/null >/dev/null 2>&1", "sh",
                                     program};
    argv.insert(argv.end(), args.begin(), args.end());
    return quarn_test::run_process(argv, quiet).exit_status;
  };
  const std::string wineserver = find_in_path("wineserver");
  ASSERT_EQ(wine_quietly(Wine::get().wine, {"reg", "add", "HKLM\\Software\\Wine\\Ports", "/v",
                                            "COM1", "/t", "REG_SZ", "/d", pty, "/f"}),
            0);
  wine_quietly(wineserver, {"-k"});  // fails only when the server has ended by itself already
  ASSERT_EQ(wine_quietly(Wine::get().wine, {"wineboot"}), 0);
  std::error_code ec;
  ASSERT_EQ(fs::read_symlink(prefix + "/dosdevices/com1", ec).string(), pty);

  const std::string img = image(130);
  const auto r =
      Wine::get().run(dir_, "quarnrun.exe", {img}, {"WINEPREFIX=" + prefix, "RCXTTY", "RCXUSB"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(lf_lines(r.out), "RCXTTY not defined. Using: com1\n");
  EXPECT_EQ(lf_lines(r.err), expected_progress(130));
  EXPECT_TRUE(sim_->log().download_complete);
  wine_quietly(wineserver, {"-k"});
}

// ---- the USB tower from the zip ---------------------------------------------------------------

// quarnrun.exe as the zip ships it, unpacked, and a copy of that folder without libusb-1.0.dll.
// This machine has no USB tower and Wine no LEGO driver, so "usb" finds neither; what the line
// says shows whether the DLL was loaded. Every run is refused before a tower is opened, so no
// port is linked at all.
class ZippedUsb : public WineTest {
 protected:
  void SetUp() override {
    WineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string zip = kWinBin + "/../quarn-tools-windows-x64.zip";
    if (!fs::exists(zip)) GTEST_SKIP() << zip << " is not built (make windows-zip)";
    quarn_test::ProcessOptions in_dir;
    in_dir.cwd = dir_;
    ASSERT_EQ(quarn_test::run_process({QUARN_CMAKE, "-E", "tar", "xf", zip}, in_dir).exit_status,
              0);
    bin_ = dir_ + "/quarn-tools/bin";
    ASSERT_TRUE(fs::exists(bin_ + "/libusb-1.0.dll"));
    without_ = dir_ + "/without-dll";
    fs::create_directories(without_);
    fs::copy_file(bin_ + "/quarnrun.exe", without_ + "/quarnrun.exe");
    img_ = file("usb.img", quarn_test::sample_image(120, ORDER_BE, 21));
  }

  // Runs `exe` (a Unix path) from dir_, where the image lies.
  quarn_test::ProcessResult run(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv = args;
    argv.push_back(img_);
    return Wine::get().run_program(dir_, exe, argv, {"RCXTTY=" + kNoPort, "RCXUSB", "RCXRANGE"});
  }

  std::string bin_, without_, img_;
};

TEST_F(ZippedUsb, NoTowerLoadsTheDllAndNamesBothWays) {
  const std::string none =
      ": no USB tower found (no tower bound to WinUSB, and no LEGO driver at \\\\.\\legotower1: "
      "plug the tower in and bind WinUSB to it once, as README.txt says)\n";
  const std::string missing =
      ": cannot load libusb-1.0.dll, which the direct USB path needs (it comes with the tools: "
      "install them again)\n";
  const std::string long_range =
      ": long range needs the tower's high-power configuration, which WinUSB cannot select (short "
      "and medium range work)\n";
  const struct {
    const char* name;
    bool dll;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"usb", true, {"--tty=usb"}, "Opening usb:direct:1" + none},
      {"usb:2", true, {"--tty=usb:2"}, "Opening usb:direct:2" + none},
      {"usb:direct with its trace",
       true,
       {"--debug", "--tty=usb:direct"},
       "USB IR Tower mode.\nOpening usb:direct:1" + none},
      {"usb, no DLL", false, {"--tty=usb"}, "Opening usb:direct:1" + missing},
      {"usb:direct:3, no DLL", false, {"--tty=usb:direct:3"}, "Opening usb:direct:3" + missing},
      // Refused before anything is looked for, with the DLL or without.
      {"long range", true, {"--tty=usb", "--range=long"}, "Opening usb:direct:1" + long_range},
      {"long range, no DLL",
       false,
       {"--tty=usb:direct", "--range=long"},
       "Opening usb:direct:1" + long_range},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run((c.dll ? bin_ : without_) + "/quarnrun.exe", c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(lf_lines(r.err), c.err);
  }
}

// quarnfirmdl.exe reaches the tower through the same port, after it has checked its file.
TEST_F(ZippedUsb, QuarnfirmdlLooksForTheTowerTheSameWay) {
  const std::string text =
      quarn_firmware::srecords(quarn_firmware::sample_firmware(300), 0x8000, 0x8000, "usb");
  const std::string fw = file("fw.srec", std::vector<std::uint8_t>(text.begin(), text.end()));
  const auto r = Wine::get().run_program(dir_, bin_ + "/quarnfirmdl.exe", {"--tty=usb", fw},
                                         {"RCXTTY=" + kNoPort, "RCXUSB", "RCXRANGE"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(lf_lines(r.err).rfind("Opening usb:direct:1: no USB tower found (no tower bound to "
                                  "WinUSB, and no LEGO driver at ",
                                  0),
            0u)
      << r.err;
}

// The DLL is taken from the program's own folder, never from the folder it was started in: a
// libusb-1.0.dll lying there must not run as ours.
TEST_F(ZippedUsb, ADllInTheCurrentFolderIsNotLoaded) {
  fs::copy_file(bin_ + "/libusb-1.0.dll", dir_ + "/libusb-1.0.dll");
  const auto r = run(without_ + "/quarnrun.exe", {"--tty=usb"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(lf_lines(r.err).find(": cannot load libusb-1.0.dll,"), std::string::npos) << r.err;
}

// ---- quarn-doctor.exe -------------------------------------------------------------------------

// The doctor under Wine, on the serial tower through the simulator's COM port: the ready brick,
// and one whose layer fails, in words and in the JSON object.
TEST_F(Quarnrun, TheDoctorNamesTheLayerThatFails) {
  const std::string missing = missing_files(kWinBin, {"quarn-doctor.exe"}, "make windows");
  if (!missing.empty()) GTEST_SKIP() << missing;
  rcxsim::Config fresh;
  fresh.brick = rcxsim::BrickMode::rom;
  struct Case {
    const char* what;
    rcxsim::Config config;
    const char* verdict;
    const char* line;
    int status;
  };
  const std::vector<Case> cases = {
      {"ready",
       {},
       "\"verdict\": \"ok\", \"brick\": \"quarn\"",
       "verdict:  ready: the brick waits for a program over a good link (quarnrun)\n",
       0},
      {"fresh ROM", fresh, "\"verdict\": \"firmware\", \"brick\": \"rom\"",
       "firmware: FAILED  the brick's ROM 3.1 answers: there is no firmware\n", 1},
  };
  for (const Case& c : cases) {
    auto r = run_exe("quarn-doctor.exe", {"--tty=@COM", "--pings=5", "--json"}, c.config, {});
    EXPECT_EQ(r.exit_status, c.status) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(lf_lines(r.out).rfind(std::string("{") + c.verdict, 0), 0u) << c.what << "\n"
                                                                          << r.out;
    r = run_exe("quarn-doctor.exe", {"--tty=@COM", "--pings=5"}, c.config, {});
    EXPECT_EQ(r.exit_status, c.status) << c.what;
    EXPECT_NE(lf_lines(r.out).find(c.line), std::string::npos) << c.what << "\n" << r.out;
    EXPECT_EQ(sim_->log().begin_downloads, 0) << c.what;
    EXPECT_EQ(sim_->log().rom.deletes, 0) << c.what;
  }
}

// ---- quarnfirmdl.exe --------------------------------------------------------------------------

class Quarnfirmdl : public Quarnrun {
 protected:
  static rcxsim::Config rom(rcxsim::TowerMode tower = rcxsim::TowerMode::serial) {
    rcxsim::Config config;
    config.brick = rcxsim::BrickMode::rom;
    config.tower = tower;
    config.rom_faults.strict_pause = true;  // a request sooner than the ROM's pause is lost
    return config;
  }
  quarn_test::ProcessResult firmdl(const std::vector<std::string>& args,
                                   const rcxsim::Config& config,
                                   const std::vector<std::string>& env = {}) {
    return run_exe("quarnfirmdl.exe", args, config, env);
  }
  std::string srec(std::size_t size) {
    const std::string text =
        quarn_firmware::srecords(quarn_firmware::sample_firmware(size), 0x8000, 0x8000, "wine");
    return file("fw" + std::to_string(size) + ".srec",
                std::vector<std::uint8_t>(text.begin(), text.end()));
  }
};

TEST_F(Quarnfirmdl, FirmwareThenProgramOverTheSerialTower) {
  const std::string fw = srec(2000);
  auto r = firmdl({"--tty=@COM", fw}, rom());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(lf_lines(r.out), fw + ": 2000 bytes at 0x8000-0x87CF, entry 0x8000, 10 blocks\n"
                                  "Brick: ROM 3.1, no firmware\n"
                                  "Firmware unlocked: the brick runs it now.\n");
  EXPECT_EQ(lf_lines(r.err).substr(lf_lines(r.err).size() - 15), "\r100%        \r\n");
  rcxsim::Log log = sim_->log();
  EXPECT_TRUE(log.rom.unlocked);
  EXPECT_EQ(log.rom.firmware, quarn_firmware::sample_firmware(2000));
  EXPECT_EQ(log.rom.early_requests, 0);
  EXPECT_EQ(sim_->line_settings().speed, 2400u);
}

// --fast through the Windows port: the stub at 2400 baud, then the DCB at 4800 baud with odd
// parity for the rest, which the simulated ROM hears only there.
TEST_F(Quarnfirmdl, FastFirmwareOverTheSerialTower) {
  const std::string fw = srec(2000);
  auto r = firmdl({"--fast", "--tty=@COM", fw}, rom());
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(lf_lines(r.out), fw + ": 2000 bytes at 0x8000-0x87CF, entry 0x8000, 10 blocks\n"
                                  "Brick: ROM 3.1, no firmware\n"
                                  "Fast stub in: the brick's ROM talks at 4800 baud now.\n"
                                  "Firmware unlocked: the brick runs it now.\n");
  const rcxsim::Log log = sim_->log();
  ASSERT_FALSE(log.rom.runs.empty());
  EXPECT_EQ(log.rom.runs[0].end, rcxsim::RunEnd::returned);
  EXPECT_TRUE(log.rom.unlocked);
  EXPECT_EQ(log.rom.firmware, quarn_firmware::sample_firmware(2000));
  EXPECT_EQ(log.rom.lost_to_pause + log.rom.lost_to_zeros + log.rom.early_requests, 0);
}

TEST_F(Quarnfirmdl, UsbTowerAndFailures) {
  const std::string fw = srec(450);
  auto r = firmdl({"--tty=usb", fw}, rom(rcxsim::TowerMode::usb), {"RCXUSB=@COM"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(sim_->log().rom.firmware, quarn_firmware::sample_firmware(450));
  EXPECT_EQ(sim_->log().wakeup_bytes, 0);

  rcxsim::Config refused = rom();
  refused.rom_faults.refuse_block = 1;
  r = firmdl({fw}, refused, {"RCXTTY=@COM"});
  EXPECT_EQ(r.exit_status, 1);
  const std::string err = lf_lines(r.err);
  EXPECT_NE(err.find("\n" + prog_.substr(0, prog_.size() - 12) +
                     "quarnfirmdl.exe: block 2 of 3 "
                     "refused with status 3: the brick found the block's checksum wrong; "),
            std::string::npos)
      << err;
  EXPECT_FALSE(sim_->log().rom.unlocked);

  // A file the ROM would refuse is refused before the port is touched.
  const std::string bad = file("bad.srec", {'S', '1', '0', '0', '\n'});
  r = firmdl({"--tty=@COM", bad}, rom());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(lf_lines(r.err).find("bad.srec:1: "), std::string::npos) << r.err;
  EXPECT_EQ(sim_->log().rom.requests, 0);
  EXPECT_EQ(sim_->log().wakeup_bytes, 0);
}

// ---- emu-quarndump.exe ------------------------------------------------------------------------

class EmuQuarndump : public WineTest {};

TEST_F(EmuQuarndump, OutputEqualsTheLinuxBuild) {
  const auto app = quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE);
  file("app.img", app);
  file("rcx.img", quarn_test::build_image(quarn_test::two_class_layout(), ORDER_BE));
  file("short.img", std::vector(app.begin(), app.end() - 1));
  file("tiny.img", std::vector(app.begin(), app.begin() + 15));
  file("one.img", std::vector(app.begin(), app.begin() + 1));
  file("random.img", quarn_test::sample_image(3000, ORDER_LE, 11));
  // Bytes that text-mode reading would stop at (0x1A) or fold (CR LF).
  auto text_hostile = app;
  text_hostile[2] = 0x1A;
  text_hostile[3] = 0x0D;
  text_hostile[4] = 0x0A;
  text_hostile.insert(text_hostile.end(), {0x0D, 0x0A, 0x1A, 0x0D, 0x0A});
  file("ctrl.img", text_hostile);

  const std::vector<std::vector<std::string>> cases = {
      {"app.img", "class", "0"},        // a class without fields or methods
      {"app.img", "class", "1"},        // fields, methods, flags, 16-bit values
      {"app.img", "class", " 1xyz"},    // the index read as atoi reads it
      {"app.img", "class", "2"},        // outside the classes
      {"app.img", "class", "-1"},       // negative
      {"app.img", "constant", "none"},  // master record, then not implemented
      {"app.img", "Class", "1"},        // subcommand compared with its case: usage
      {"rcx.img", "class", "0"},        // bad magic 0xF6CA
      {"absent.img", "class", "0"},     // unable to open
      {"short.img", "class", "1"},      // method table past the end
      {"tiny.img", "constant", "0"},    // shorter than the master record
      {"one.img", "class", "0"},        // shorter than the magic
      {"random.img", "class", "0"},     // whatever random records say
      {"ctrl.img", "class", "1"},       // bytes that a text-mode read would change
      {"app.img", "class"},             // two arguments: usage
      {},                               // none: usage
      {"--help"},                       // the help, on standard output
      {"--version"},                    // the version line
      {"app.img", "class", "1", "-h"},  // an option after the file name
  };
  const std::string win_prog = windows_path(kWinBin + "/emu-quarndump.exe");
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args)
      shown += " '" + a + "'";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",      dir_, LINUX_DUMP_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto linux_run = quarn_test::run_process(argv);
    const auto win_run = Wine::get().run(dir_, "emu-quarndump.exe", args, {});
    EXPECT_EQ(win_run.exit_status, linux_run.exit_status);
    EXPECT_EQ(replace_all(lf_lines(win_run.out), win_prog, "<prog>"),
              replace_all(linux_run.out, LINUX_DUMP_PATH, "<prog>"));
    EXPECT_EQ(replace_all(lf_lines(win_run.err), win_prog, "<prog>"),
              replace_all(linux_run.err, LINUX_DUMP_PATH, "<prog>"));
  }
}

}  // namespace
