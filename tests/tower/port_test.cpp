// The POSIX tower port over a pseudo-terminal: line settings, timed reads in both tower kinds,
// writes, purges, the echo check of a send, and the fatal paths with their messages.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/sysmacros.h>  // makedev(), which the other systems have in <sys/types.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "tests/tower/pty_fixture.h"
#include "tower/port_common.h"
#include "tower/port_words.h"
#include "tower/rcx_comm.h"
#include "tower/tap.h"

// Mark-or-space parity, where the system has it: a port left with it would frame every byte wrong.
#ifdef CMSPAR
constexpr tcflag_t MARK_SPACE_PARITY = CMSPAR;
#else
constexpr tcflag_t MARK_SPACE_PARITY = 0;
#endif

namespace {

using std::chrono::milliseconds;

class PortTest : public TowerTest {};

struct ModeCase {
  int fast;
  speed_t speed;
  bool odd_parity_checked;
};

TEST_F(PortTest, OpenSetsRawLineModeForSlowAndFast) {
  for (const ModeCase& c : {ModeCase{0, B2400, true}, ModeCase{1, B4800, false}}) {
    Pty pty;
    // Start from a cooked line with flow control, as a terminal would be left.
    termios before{};
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    before.c_iflag |= ICRNL | IXON | IXOFF | IGNPAR | PARMRK | ISTRIP;
    before.c_lflag |= ICANON | ECHO | ISIG;
    before.c_oflag |= OPOST;
    before.c_cflag |= CSTOPB | MARK_SPACE_PARITY;
    ASSERT_EQ(tcsetattr(pty.master(), TCSANOW, &before), 0);

    TowerHandle h = rcx_open(pty.slave(), c.fast);
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
    SCOPED_TRACE(c.fast ? "fast" : "slow");
    EXPECT_EQ(cfgetospeed(&tio), c.speed);
    EXPECT_EQ(cfgetispeed(&tio), c.speed);
    // A pty drops PARENB; PARODD and INPCK are kept and tell the mode.
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, c.odd_parity_checked);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, c.odd_parity_checked);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(tio.c_cflag & (CSTOPB | CRTSCTS | MARK_SPACE_PARITY), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), tcflag_t{CLOCAL | CREAD});
    EXPECT_EQ(tio.c_iflag & (IGNPAR | PARMRK | ISTRIP | ICRNL | INLCR | IGNCR | IXON | IXOFF), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    rcx_close(h);
  }
}

TEST_F(PortTest, CloseGivesTheSettingsBack) {
  for (int fast : {0, 1}) {
    SCOPED_TRACE(fast ? "fast" : "slow");
    Pty pty;
    const termios before = pty.make_cooked();
    TowerHandle h = rcx_open(pty.slave(), fast);
    termios during{};
    ASSERT_EQ(tcgetattr(pty.master(), &during), 0);
    EXPECT_EQ(cfgetospeed(&during), fast ? B4800 : B2400);
    rcx_close(h);
    pty.expect_settings(before);
    // And the port is free again for the next program.
    h = rcx_open(pty.slave(), fast);
    rcx_close(h);
  }
}

#ifdef TIOCGEXCL
// The port's exclusive mode comes off at close only when this run put it on.
TEST_F(PortTest, CloseClearsTheExclusiveModeOnlyWhenItSetIt) {
  for (bool exclusive_before : {false, true}) {
    SCOPED_TRACE(exclusive_before ? "exclusive before" : "not exclusive before");
    Pty pty;
    pty.make_cooked();
    const int fd = open(pty.slave(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    if (exclusive_before) {
      ASSERT_EQ(ioctl(fd, TIOCEXCL), 0);
    }
    TowerHandle h = rcx_open(pty.slave(), 0);
    int during = 0;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &during), 0);
    EXPECT_EQ(during, 1);
    rcx_close(h);
    int after = -1;
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &after), 0);
    EXPECT_EQ(after, exclusive_before ? 1 : 0);
    close(fd);
  }
}
#endif

// An open port changes its line in place: the ROM's fast line keeps odd parity at 4800 baud, the
// fast mode drops it, the slow line comes back; the port's own settings still come back at close.
TEST_F(PortTest, SetLineChangesSpeedAndParityInPlace) {
  Pty pty;
  const termios before = pty.make_cooked();
  TowerHandle h = rcx_open(pty.slave(), 0);
  EXPECT_TRUE(rcx_port_sets_speed(h));
  const struct {
    int line;
    speed_t speed;
    bool odd_parity_checked;
  } steps[] = {{RCX_LINE_ROM_FAST, B4800, true},
               {RCX_LINE_SLOW, B2400, true},
               {RCX_LINE_FAST, B4800, false},
               {RCX_LINE_ROM_FAST, B4800, true}};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    std::string why = "untouched";
    ASSERT_EQ(rcx_set_line(h, step.line, &why), 0) << why;
    EXPECT_EQ(why, "untouched");
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.master(), &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), step.speed);
    EXPECT_EQ(cfgetispeed(&tio), step.speed);
    EXPECT_EQ((tio.c_cflag & PARODD) != 0, step.odd_parity_checked);
    EXPECT_EQ((tio.c_iflag & INPCK) != 0, step.odd_parity_checked);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t{CS8});
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
  }
  std::string why;
  EXPECT_EQ(rcx_set_line(h, 7, &why), -1);
  EXPECT_EQ(why, "no such line");
  rcx_close(h);
  pty.expect_settings(before);

  // The USB tower's kernel node has no speed to set.
  Pty node;
  node.make_slave_raw();
  termios raw{};
  ASSERT_EQ(tcgetattr(node.master(), &raw), 0);
  rcx_usb = 1;
  h = rcx_open(node.slave(), 0);
  EXPECT_FALSE(rcx_port_sets_speed(h));
  EXPECT_EQ(rcx_set_line(h, RCX_LINE_ROM_FAST, &why), -1);
  EXPECT_EQ(why, RCX_FIXED_SPEED);
  node.expect_settings(raw);
  rcx_close(h);
}

TEST_F(PortTest, UsbOpenChangesNoLineSettings) {
  for (int fast : {0, 1}) {
    Pty pty;
    pty.make_slave_raw();
    termios before{};
    ASSERT_EQ(tcgetattr(pty.master(), &before), 0);
    rcx_usb = 1;
    TowerHandle h = rcx_open(pty.slave(), fast);
    pty.expect_settings(before);
    rcx_close(h);
  }
}

TEST_F(PortTest, WantedLengthOfZeroOrLessTouchesNothing) {
  // An invalid descriptor would end the process if the read reached the port.
  unsigned char buf[1] = {0x77};
  EXPECT_EQ(nb_read(TowerHandle{-1}, buf, 0, 1000), 0);
  EXPECT_EQ(nb_read(TowerHandle{-1}, buf, -5, 1000), 0);
  rcx_usb = 1;
  EXPECT_EQ(nb_read(TowerHandle{-1}, buf, 0, 1000), 0);
  EXPECT_EQ(buf[0], 0x77);
}

// Serial and USB tower: the two reads must behave alike on these cases.
class ReadTest : public TowerTest, public ::testing::WithParamInterface<int> {
 protected:
  TowerHandle open_port(Pty& pty) {
    rcx_usb = GetParam();
    if (rcx_usb) pty.make_slave_raw();
    return rcx_open(pty.slave(), 0);
  }
};

TEST_P(ReadTest, GathersPiecesThatEachArriveWithinTheTimeOut) {
  Pty pty;
  TowerHandle h = open_port(pty);
  // Three gaps of 400 ms: together longer than the 1000 ms time-out, each well within it.
  std::thread tower([&] {
    for (unsigned char b : {0x01, 0x02, 0x03, 0x04}) {
      pty.send({b});
      std::this_thread::sleep_for(milliseconds(400));
    }
  });
  unsigned char buf[4] = {};
  EXPECT_EQ(nb_read(h, buf, 4, 1000), 4);
  tower.join();
  EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x01, 0x02, 0x03, 0x04}));
  rcx_close(h);
}

TEST_P(ReadTest, ASignalDuringTheWaitDoesNotEndIt) {
  // A handler without SA_RESTART makes poll() fail with EINTR.
  struct sigaction action {};
  action.sa_handler = [](int) {};
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);
  Pty pty;
  TowerHandle h = open_port(pty);
  pthread_t reader = pthread_self();
  std::thread tower([&] {
    std::this_thread::sleep_for(milliseconds(50));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(milliseconds(50));
    pty.send({0x5A});
  });
  unsigned char buf[1] = {};
  EXPECT_EQ(nb_read(h, buf, 1, 2000), 1);
  tower.join();
  EXPECT_EQ(buf[0], 0x5A);
  sigaction(SIGUSR1, &saved, nullptr);
  rcx_close(h);
}

TEST_P(ReadTest, StopsAtTheFirstWaitThatBringsNothing) {
  Pty pty;
  TowerHandle h = open_port(pty);
  pty.send({0x10, 0x20, 0x30});
  unsigned char buf[10] = {};
  EXPECT_EQ(nb_read(h, buf, 10, 100), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{0x10, 0x20, 0x30}));
  EXPECT_EQ(nb_read(h, buf, 10, 50), 0);
  rcx_close(h);
}

TEST_P(ReadTest, NeverStoresMoreThanWanted) {
  Pty pty;
  TowerHandle h = open_port(pty);
  pty.send({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  unsigned char buf[8];
  std::fill(buf, buf + 8, 0xEE);
  EXPECT_EQ(nb_read(h, buf, 4, 500), 4);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
  // The rest stays for the next read.
  EXPECT_EQ(nb_read(h, buf, 8, 100), 6);
  EXPECT_EQ(Bytes(buf, buf + 6), (Bytes{5, 6, 7, 8, 9, 10}));
  rcx_close(h);
}

TEST_P(ReadTest, PurgeDropsPendingInput) {
  Pty pty;
  TowerHandle h = open_port(pty);
  pty.send(Bytes(300, 0x42));
  // Give the bytes time to reach the slave's input before it is purged.
  std::this_thread::sleep_for(milliseconds(50));
  tower_purge(h);
  unsigned char buf[16];
  EXPECT_EQ(nb_read(h, buf, 16, 50), 0);
  pty.send({0x01});
  EXPECT_EQ(nb_read(h, buf, 16, 100), 1);
  rcx_close(h);
}

TEST_P(ReadTest, RecvWithNothingReadGivesNoResponseInBothFramings) {
  Pty pty;
  TowerHandle h = open_port(pty);
  unsigned char reply[4];
  EXPECT_EQ(rcx_recv(h, reply, 1, 50, 1), RCX_NO_RESPONSE);
  EXPECT_EQ(rcx_recv(h, reply, 1, 50, 0), RCX_NO_RESPONSE);
  rcx_close(h);
}

INSTANTIATE_TEST_SUITE_P(Towers, ReadTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param ? "usb" : "serial"; });

TEST_F(PortTest, ComplementRecvEndsWithTheExpectedLength) {
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  const Bytes reply = {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE7, 0x18};
  pty.send(reply);
  pty.send(reply);
  unsigned char buf[1];
  // Each read takes exactly one reply and leaves the next in the input.
  EXPECT_EQ(rcx_recv(h, buf, 1, 1000, 1), 1);
  EXPECT_EQ(buf[0], 0xE7);
  EXPECT_EQ(rcx_recv(h, buf, 1, 1000, 1), 1);
  EXPECT_EQ(rcx_recv(h, buf, 1, 50, 1), RCX_NO_RESPONSE);
  // A plain read takes all there is; a plain frame ends where the next header begins.
  pty.send({0x55, 0xFF, 0x00, 0xE7, 0xE7, 0x55, 0xFF, 0x00, 0xE8, 0xE8});
  EXPECT_EQ(rcx_recv(h, buf, 1, 100, 0), 1);
  EXPECT_EQ(buf[0], 0xE7);
  rcx_close(h);
}

// Packets read from a master in packet mode: a control packet is one status byte.
bool saw_input_flush(Pty& pty) {
  for (;;) {
    Bytes packet;
    unsigned char buf[4096];
    pollfd pfd = {pty.master(), POLLIN, 0};
    if (poll(&pfd, 1, 100) <= 0) return false;
    ssize_t n = read(pty.master(), buf, sizeof buf);
    if (n <= 0) return false;
    if (n == 1 && buf[0] != TIOCPKT_DATA && (buf[0] & TIOCPKT_FLUSHREAD)) return true;
  }
}

struct EchoCase {
  const char* name;
  int echo_delta;  // echo length minus frame length
  unsigned char value;
  RcxStatus expected;
  bool purged;
};

TEST_F(PortTest, SendChecksTheEchoLengthOnly) {
  const EchoCase cases[] = {
      {"exact echo", 0, 0x00, 1, false},
      {"other values, right length", 0, 0x5A, 1, false},
      {"short by one", -1, 0x00, RCX_BAD_ECHO, true},
      {"no echo", -7, 0x00, RCX_BAD_ECHO, true},
  };
  const unsigned char alive[] = {0x10};
  const Bytes frame = {0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF};
  for (const EchoCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    TowerHandle h = rcx_open(pty.slave(), 0);
    Bytes echo = c.value == 0 ? frame : Bytes(frame.size(), c.value);
    echo.resize(frame.size() + c.echo_delta);
    if (!echo.empty()) pty.send(echo);
    std::this_thread::sleep_for(milliseconds(20));
    int on = 1;
    ASSERT_EQ(ioctl(pty.master(), TIOCPKT, &on), 0);
    EXPECT_EQ(rcx_send(h, alive, 1, 1), c.expected);
    EXPECT_EQ(saw_input_flush(pty), c.purged);
    rcx_close(h);
  }
}

TEST_F(PortTest, SendWritesTheFrame) {
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  const unsigned char request[] = {0x12, 0xCA, 0xF6};
  EXPECT_EQ(rcx_send(h, request, 3, 0), RCX_BAD_ECHO);  // nobody echoes
  EXPECT_EQ(pty.received(), (Bytes{0xFF, 0x12, 0xCA, 0xF6, 0xD2}));
  // Too long for a request: refused before anything is written.
  Bytes too_long(RCX_MAX_PAYLOAD + 1, 0x01);
  EXPECT_EQ(rcx_send(h, too_long.data(), RCX_MAX_PAYLOAD + 1, 1), RCX_BAD_ECHO);
  EXPECT_EQ(pty.received(50), Bytes{});
  rcx_close(h);
}

TEST_F(PortTest, UsbSendReadsNoEcho) {
  Pty pty;
  pty.make_slave_raw();
  rcx_usb = 1;
  TowerHandle h = rcx_open(pty.slave(), 0);
  pty.send({0xAB, 0xCD});
  std::this_thread::sleep_for(milliseconds(20));
  const unsigned char alive[] = {0x10};
  EXPECT_EQ(rcx_send(h, alive, 1, 1), 1);
  EXPECT_EQ(pty.received(), (Bytes{0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF}));
  // The bytes waiting before the send are still there: no echo was read.
  unsigned char buf[4];
  EXPECT_EQ(nb_read(h, buf, 4, 100), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{0xAB, 0xCD}));
  rcx_close(h);
}

TEST_F(PortTest, WriteSurvivesAFullLine) {
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  // Far more than a pty buffers, so the non-blocking writes must wait for room.
  Bytes big(256 * 1024);
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<unsigned char>(i * 7);
  Bytes got;
  std::thread reader([&] {
    // A late reader lets the line fill up first.
    std::this_thread::sleep_for(milliseconds(100));
    got = pty.received(2000, big.size());
  });
  EXPECT_EQ(tower_write(h, big.data(), static_cast<int>(big.size())), static_cast<int>(big.size()));
  reader.join();
  EXPECT_EQ(got, big);
  rcx_close(h);
}

TEST_F(PortTest, WriteThatFailsReportsWhatWasWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const unsigned char bytes[] = {1, 2, 3};
  // The read end of a pipe cannot be written.
  EXPECT_EQ(tower_write(TowerHandle{fds[0]}, bytes, 3), 0);
  EXPECT_EQ(tower_write(TowerHandle{fds[1]}, bytes, 0), 0);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(PortTest, DefaultPortAndUsbDevicePath) {
  EXPECT_STREQ(rcx_default_port(), "/dev/ttyS0");
  const char* saved = std::getenv("RCXUSB");
  std::string saved_value = saved ? saved : "";
  setenv("RCXUSB", "/tmp/my-tower", 1);
  EXPECT_EQ(rcx_usb_device_path(), "/tmp/my-tower");
  for (bool empty : {true, false}) {
    if (empty) {
      setenv("RCXUSB", "", 1);
    } else {
      unsetenv("RCXUSB");
    }
    std::string first_existing = "/dev/usb/legousbtower0";
    for (int i = 15; i >= 0; --i) {
      std::string p = "/dev/usb/legousbtower" + std::to_string(i);
      if (access(p.c_str(), F_OK) == 0) first_existing = p;
    }
    EXPECT_EQ(rcx_usb_device_path(), first_existing);
  }
  if (saved) setenv("RCXUSB", saved_value.c_str(), 1);
}

// The tap sees every call of the port as it was made, bytes and results included, whatever the
// transport; with no tap set nothing is told.
TEST_F(PortTest, TheTapSeesEveryByteBothWaysAndEveryLineChange) {
  struct Record {
    std::vector<std::string> events;
    Bytes written, read;
  } record;
  TowerTap tap;
  tap.context = &record;
  tap.opened = [](void* c, const char*, const char* kind, int usb, int fast,
                  std::chrono::steady_clock::time_point) {
    static_cast<Record*>(c)->events.push_back(std::string("open ") + kind +
                                              " usb=" + std::to_string(usb) +
                                              " fast=" + std::to_string(fast));
  };
  tap.wrote = [](void* c, const unsigned char* b, int len, int n,
                 std::chrono::steady_clock::time_point) {
    auto* r = static_cast<Record*>(c);
    r->events.push_back("write " + std::to_string(n) + "/" + std::to_string(len));
    r->written.insert(r->written.end(), b, b + n);
  };
  tap.read = [](void* c, const unsigned char* b, int n, int wanted, int, unsigned,
                std::chrono::steady_clock::time_point start,
                std::chrono::steady_clock::time_point end) {
    auto* r = static_cast<Record*>(c);
    r->events.push_back("read " + std::to_string(n) + "/" + std::to_string(wanted) +
                        (end >= start ? "" : " (time runs back)"));
    r->read.insert(r->read.end(), b, b + n);
  };
  tap.line = [](void* c, int line, int result, const std::string& why,
                std::chrono::steady_clock::time_point) {
    static_cast<Record*>(c)->events.push_back("line " + std::to_string(line) + " " +
                                              std::to_string(result) + why);
  };
  tap.purged = [](void* c, std::chrono::steady_clock::time_point) {
    static_cast<Record*>(c)->events.push_back("purge");
  };
  tap.closed = [](void* c, std::chrono::steady_clock::time_point) {
    static_cast<Record*>(c)->events.push_back("close");
  };
  rcx_set_tap(&tap);
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  const unsigned char request[] = {0x55, 0xff, 0x00};
  ASSERT_EQ(tower_write(h, request, 3), 3);
  pty.send({0xaa, 0xbb});
  unsigned char buf[4];
  ASSERT_EQ(nb_read(h, buf, 2, 1000), 2);
  EXPECT_EQ(rcx_set_line(h, 7, nullptr), -1);
  tower_purge(h);
  rcx_close(h);
  rcx_set_tap(nullptr);
  Pty quiet;
  rcx_close(rcx_open(quiet.slave(), 0));
  EXPECT_EQ(record.events,
            (std::vector<std::string>{"open serial usb=0 fast=0", "write 3/3", "read 2/2",
                                      "line 7 -1no such line", "purge", "close"}));
  EXPECT_EQ(record.written, Bytes(request, request + 3));
  EXPECT_EQ(record.read, (Bytes{0xaa, 0xbb}));
}

TEST_F(PortTest, TimerMeasuresWallClockSeconds) {
  TimerRecord t;
  EXPECT_EQ(timer_start(&t), 0.0);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_GE(timer_elapsed(&t), 0.029f);
  // Microseconds borrow from the seconds: 3 s back less 999999 us is just over 2 s.
  TimerRecord now;
  timer_start(&now);
  TimerRecord back = {now.sec - 3, 999999};
  float elapsed = timer_elapsed(&back);
  EXPECT_GT(elapsed, 2.0f);
  EXPECT_LT(elapsed, 60.0f);
}

// ---- Fatal paths ----------------------------------------------------------------------------

class PortDeathTest : public TowerTest {
 protected:
  void SetUp() override {
    TowerTest::SetUp();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

// The ports that exist here, as the line after a failed open lists them.
const std::string kPortsHere =
    "(the ports here are /dev/[^\n]*|no ports found \\(/dev/ttyS\\*[^\n]*): name the tower's "
    "with --tty=PORT, or --tty=usb for the USB tower\n$";

// The design's line, then the system's text and what to do.
TEST_F(PortDeathTest, OpenOfAMissingPath) {
  EXPECT_EXIT(rcx_open("/no/such/port", 0), ::testing::ExitedWithCode(1),
              "^Error 2: Opening /no/such/port\nNo such file or directory: there is no port "
              "/no/such/port; " +
                  kPortsHere);
  rcx_usb = 1;
  EXPECT_EXIT(rcx_open("/no/such/usbtower", 0), ::testing::ExitedWithCode(1),
              "^Error 2: Opening /no/such/usbtower\nNo such file or directory: no USB tower at "
              "/no/such/usbtower \\(plugged in\\? the kernel's legousbtower driver makes the "
              "node\\); " +
                  kPortsHere);
}

// A port that is not the user's names the group that owns it, read from the device, and how to
// join it; the USB tower's node (a link by the driver's name) names the udev rule and its group.
// The child gives up root for nobody, so that the open is refused as it is for a user.
TEST_F(PortDeathTest, APortThatIsNotTheUsersNamesItsGroup) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // getgrnam and getpwnam return the same storage each call: the ids are taken at once.
  const group* g = getgrnam("dialout");
  const gid_t dialout = g != nullptr ? g->gr_gid : 0;
  g = getgrnam("plugdev");
  const gid_t plugdev = g != nullptr ? g->gr_gid : 0;
  const passwd* nobody = getpwnam("nobody");
  if (geteuid() != 0 || dialout == 0 || plugdev == 0 || nobody == nullptr) {
    GTEST_SKIP() << "needs root, the groups dialout and plugdev, and the user nobody";
  }
  const uid_t user = nobody->pw_uid;
  const gid_t user_group = nobody->pw_gid;
  auto as_nobody = [&](const std::string& path) {
    if (setgroups(0, nullptr) != 0 || setgid(user_group) != 0 || setuid(user) != 0) std::exit(2);
    rcx_open(path.c_str(), 0);
    std::exit(0);
  };
  Pty serial;
  ASSERT_EQ(chown(serial.slave(), 0, dialout), 0);
  ASSERT_EQ(chmod(serial.slave(), 0660), 0);
  const std::string s = serial.slave();
  EXPECT_EXIT(as_nobody(s), ::testing::ExitedWithCode(1),
              "^Error 13: Opening " + s + "\nPermission denied: " + s +
                  " belongs to the group dialout: join the group dialout \\(sudo usermod -aG "
                  "dialout \\$USER, then log out and in again\\)\n$");

  Pty usb;
  usb.make_slave_raw();
  ASSERT_EQ(chown(usb.slave(), 0, plugdev), 0);
  ASSERT_EQ(chmod(usb.slave(), 0660), 0);
  char dir[] = "/tmp/tower_port_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chmod(dir, 0755), 0);
  const std::string node = std::string(dir) + "/legousbtower0";
  ASSERT_EQ(symlink(usb.slave(), node.c_str()), 0);
  const std::string rule = build_install_kind() == InstallKind::package
                               ? "the package's udev rule gives the tower to the user at the seat"
                               : "install the udev rule 70-lego-usb-tower.rules, whose uaccess tag";
  EXPECT_EXIT(as_nobody(node), ::testing::ExitedWithCode(1),
              "^Error 13: Opening " + node + "\nPermission denied: " + rule +
                  "[^\n]*unplug the tower and plug it in again[^\n]*sudo usermod -aG plugdev "
                  "\\$USER[^\n]*\n$");
  unlink(node.c_str());
  rmdir(dir);
}

TEST_F(PortDeathTest, WhatIsNoTowerPortIsRefusedBeforeAByteIsWritten) {
  // The child must try the very nodes whose contents are checked afterwards: forked, not re-run.
  GTEST_FLAG_SET(death_test_style, "fast");
  char dir[] = "/tmp/tower_port_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  const std::string file = d + "/MyProgram.img";
  const std::string content = "\xca\xf6 an image the user wants to keep";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs(content.c_str(), f);
  std::fclose(f);
  // A FIFO with a reader of the test's own, which would get whatever the port wrote to it.
  const std::string fifo = d + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int fifo_reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifo_reader, 0);
  const std::string sock = d + "/socket";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  // A disk of a loop device that cannot exist (as root only; no disk is ever opened).
  const std::string disk = d + "/disk";
  const bool have_disk = mknod(disk.c_str(), S_IFBLK | 0600, makedev(7, 1048000)) == 0;
  struct Case {
    std::string path;
    const char* what;
  } cases[] = {
      {file, "a regular file"}, {d, "a directory"},       {fifo, "a FIFO"},
      {sock, "a socket"},       {disk, "a block device"},
  };
  const unsigned char ALIVE[] = {0x10};
  for (int usb : {0, 1}) {
    rcx_usb = usb;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(usb ? "usb, " : "serial, ") + c.what);
      if (c.path == disk && !have_disk) continue;
      EXPECT_EXIT(
          {
            TowerHandle h = rcx_open(c.path.c_str(), 0);
            rcx_send(h, ALIVE, 1, 1);
            std::exit(0);
          },
          ::testing::ExitedWithCode(1),
          "^Opening " + c.path + ": " + c.what +
              ", not a tower port\nA tower's port is a serial port or the USB tower's device: " +
              kPortsHere);
    }
  }
  f = std::fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char back[128] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back, f), content.size());
  std::fclose(f);
  EXPECT_EQ(std::string(back), content);
  unsigned char sink[16];
  EXPECT_LE(read(fifo_reader, sink, sizeof sink), 0);  // nothing was written to the FIFO
  pollfd pfd = {listener, POLLIN, 0};
  EXPECT_EQ(poll(&pfd, 1, 0), 0);  // and nobody connected to the socket
  // A device that is no terminal is still the line-settings failure.
  rcx_usb = 0;
  EXPECT_EXIT(rcx_open("/dev/null", 0), ::testing::ExitedWithCode(1),
              "^Error 25: GetCommState\nInappropriate ioctl for device: /dev/null is no serial "
              "port\\. A tower's port is a serial port or the USB tower's device: " +
                  kPortsHere);
  close(fifo_reader);
  close(listener);
  std::system(("rm -rf '" + d + "'").c_str());
  if (!have_disk) GTEST_SKIP() << "no block device node could be made here (not root?)";
}

// A sysfs tree of the test's own, where each entry of /sys/dev/char leads where `target` says.
class SysfsTree {
 public:
  SysfsTree() {
    char dir[] = "/tmp/tower_sysfs_XXXXXX";
    if (mkdtemp(dir) != nullptr) root_ = dir;
  }
  ~SysfsTree() { std::system(("rm -rf '" + root_ + "'").c_str()); }
  const std::string& root() const { return root_; }
  // Lists the character device `node` as the device `device` (under /sys/devices) of class
  // `cls`, with the USB ids `vendor`:`product` on the directory two above the class when given.
  void list(const std::string& node, const std::string& device, const std::string& cls,
            const char* vendor = nullptr, const char* product = nullptr) {
    struct stat st;
    ASSERT_EQ(stat(node.c_str(), &st), 0) << node;
    const std::string dir = root_ + "/sys/devices/" + device;
    ASSERT_EQ(std::system(
                  ("mkdir -p '" + dir + "/" + cls + "/node' '" + root_ + "/sys/dev/char'").c_str()),
              0);
    if (vendor != nullptr) {
      const std::string usb = dir.substr(0, dir.rfind('/'));
      std::ofstream(usb + "/idVendor") << vendor << "\n";
      std::ofstream(usb + "/idProduct") << product << "\n";
    }
    const std::string entry = root_ + "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":" +
                              std::to_string(minor(st.st_rdev));
    unlink(entry.c_str());
    ASSERT_EQ(symlink((dir + "/" + cls + "/node").c_str(), entry.c_str()), 0);
  }

 private:
  std::string root_;
};

TEST(UsbTowerNode, TheDevicesSysfsEntryTellsWhatItIs) {
  Pty tower, terminal, mouse;
  SysfsTree sys;
  sys.list(tower.slave(), "pci0000:00/usb1/1-2/1-2:1.0", "usbmisc", "0694", "0001");
  sys.list(terminal.slave(), "virtual/tty/pts", "tty");
  sys.list(mouse.slave(), "pci0000:00/usb1/1-3/1-3:1.0", "usbmisc", "046d", "c52b");
  auto problem = [&](const char* node, const std::string& root) {
    struct stat st;
    EXPECT_EQ(stat(node, &st), 0) << node;
    return usb_tower_node_problem(major(st.st_rdev), minor(st.st_rdev), root);
  };
  EXPECT_EQ(problem(tower.slave(), sys.root()), "");
  EXPECT_EQ(problem(terminal.slave(), sys.root()), "a tty device");
  EXPECT_EQ(problem(mouse.slave(), sys.root()), "a USB device 046d:c52b");
  EXPECT_EQ(problem("/dev/null", sys.root()), "no device the system lists");
  // No sysfs at all: a system without the kernel's driver, which cannot tell.
  EXPECT_EQ(problem("/dev/null", sys.root() + "/nothing"), "");
}

// A terminal or /dev/null named as the USB tower (RCXUSB, rcx_usb) is refused in one line before
// a byte is written to it.
TEST_F(PortDeathTest, WhatIsNoUsbTowerNodeIsRefusedBeforeAByteIsWritten) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty terminal;
  SysfsTree sys;
  sys.list(terminal.slave(), "virtual/tty/pts", "tty");
  sys.list("/dev/null", "virtual/mem", "mem");
  const char* before = std::getenv("QUARN_SYSFS_ROOT");
  const std::string saved = before != nullptr ? before : "";
  setenv("QUARN_SYSFS_ROOT", sys.root().c_str(), 1);
  const unsigned char ALIVE[] = {0x10};
  struct Case {
    std::string path;
    const char* what;
  } cases[] = {{terminal.slave(), "a tty device"}, {"/dev/null", "a mem device"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    rcx_usb = 1;
    EXPECT_EXIT(
        {
          TowerHandle h = rcx_open(c.path.c_str(), 0);
          rcx_send(h, ALIVE, 1, 1);
          std::exit(0);
        },
        ::testing::ExitedWithCode(1),
        "^Opening " + c.path + ": not a USB tower node \\(" + c.what +
            "\\)\nA tower's port is a serial port or the USB tower's device: " + kPortsHere);
  }
  EXPECT_TRUE(terminal.received(100).empty());
  setenv("QUARN_SYSFS_ROOT", saved.c_str(), 1);
  if (before == nullptr) unsetenv("QUARN_SYSFS_ROOT");
}

TEST_F(PortDeathTest, SettingsAreGivenBackOnTheFatalPaths) {
  // The child must act on this very pty: forked, not re-run.
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  const termios before = pty.make_cooked();
  // A fatal failure of the link after the port was set up, and a signal that ends the process.
  EXPECT_EXIT(
      {
        rcx_open(pty.slave(), 0);
        rcx_open("/no/such/port", 0);
      },
      ::testing::ExitedWithCode(1), "^Error 2: Opening /no/such/port\n");
  pty.expect_settings(before);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    EXPECT_EXIT(
        {
          rcx_open(pty.slave(), 1);
          raise(sig);
        },
        ::testing::KilledBySignal(sig), "");
    pty.expect_settings(before);
  }
  // Output into a pipe whose reader is gone (the program's output piped into head -n1).
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        int out[2];
        if (pipe(out) != 0) std::exit(2);
        close(out[0]);
        rcx_open(pty.slave(), 0);
        const char line[] = " 42%\n";
        if (write(out[1], line, sizeof line - 1) < 0) std::exit(3);
        std::exit(4);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
  pty.expect_settings(before);
}

TEST_F(PortDeathTest, ASecondOpenOfTheSamePortIsRefusedAsBusy) {
  // The second open comes from a child of this process, which holds the port meanwhile.
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  // Root may open a port in exclusive mode all the same; the lock refuses it (error 11) where the
  // exclusive mode does not (error 16).
  EXPECT_EXIT(rcx_open(pty.slave(), 0), ::testing::ExitedWithCode(1),
              "^Error (11|16): Opening " + std::string(pty.slave()) +
                  ": the port is busy \\(another program is using it\\)\n(" + std::strerror(EBUSY) +
                  ": )?fuser -v " + pty.slave() +
                  " names the program that has it: end it, or wait until it is done, then try "
                  "again\n$");
  rcx_close(h);
}

TEST_F(PortDeathTest, ATowerThatGoesAwayEndsTheRunAtOnce) {
  // The child must find this very pty hung up: forked, not re-run.
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int usb : {0, 1}) {
    SCOPED_TRACE(usb ? "usb" : "serial");
    Pty pty;
    rcx_usb = usb;
    if (usb) pty.make_slave_raw();
    TowerHandle h = rcx_open(pty.slave(), 0);
    pty.hang_up();
    const std::string lost =
        "^Error [0-9]+: Lost the tower at " + std::string(pty.slave()) + " \\(unplugged\\?\\)\n$";
    unsigned char buf[16];
    // A read that went on until its time-out would return, and the statement would not die.
    EXPECT_EXIT(nb_read(h, buf, sizeof buf, 5000), ::testing::ExitedWithCode(1), lost);
    const unsigned char alive[] = {0x10};
    EXPECT_EXIT(rcx_send(h, alive, 1, 1), ::testing::ExitedWithCode(1), lost);
    rcx_close(h);
  }
}

TEST_F(PortDeathTest, LineSettingsThatCannotBeMade) {
  // A pty keeps no parity, and the C library then refuses a request that changes nothing it
  // keeps: the slow mode asked of a pty that is in slow mode already.
  Pty pty;
  rcx_close(rcx_open(pty.slave(), 0));
  int fd = open(pty.slave(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  tio.c_cflag |= PARENB | PARODD;
  int refused = tcsetattr(fd, TCSANOW, &tio);
  close(fd);
  if (refused == 0) GTEST_SKIP() << "this system accepts an unchanged pty setting";
  EXPECT_EXIT(rcx_open(pty.slave(), 0), ::testing::ExitedWithCode(1), "^Error 22: SetCommState\n$");
}

TEST_F(PortDeathTest, SerialReadError) {
  // A directory opens for reading and polls as readable, but read() fails with EISDIR.
  int fd = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  unsigned char buf[4];
  EXPECT_EXIT(nb_read(TowerHandle{fd}, buf, 4, 100), ::testing::ExitedWithCode(1),
              "^Error 21: ReadFile\nnb_read - error reading tty: 21\n$");
  // The USB tower counts a failed read as one that brought nothing.
  rcx_usb = 1;
  EXPECT_EQ(nb_read(TowerHandle{fd}, buf, 4, 10), 0);
  close(fd);
}

TEST_F(PortDeathTest, RequestThatCannotBeWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const unsigned char alive[] = {0x10};
  EXPECT_EXIT(rcx_send(TowerHandle{fds[0]}, alive, 1, 1), ::testing::ExitedWithCode(1),
              "^Error 9: write\n$");
  // The wake-up byte may fail unseen; the pattern may not.
  EXPECT_EXIT(rcx_wakeup_tower(TowerHandle{fds[0]}, 0), ::testing::ExitedWithCode(1),
              "^Error 9: write\n$");
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
