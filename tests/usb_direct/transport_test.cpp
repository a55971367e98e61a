// The direct transport against a libusb of the tests' own: the order of what it asks of the
// library, the time it gives each wait, and how it ends when the tower fails.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tests/usb_direct/fake_libusb.h"
#include "tower/rcx_comm.h"
#include "tower/usb_direct.h"

namespace {

using fake_libusb::Clock;
using fake_libusb::world;
using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

class Transport : public testing::Test {
 protected:
  void SetUp() override {
    fake_libusb::reset();
    rcx_debug = 0;
    rcx_usb_range = 0;
  }
  void TearDown() override { rcx_usb_range = 0; }

  static void arrive(int after_ms, Bytes bytes) {
    world().input.push_back({Clock::now() + milliseconds(after_ms), std::move(bytes)});
  }
};

// A read waits on libusb with the time that is left and is woken once a packet: it never polls.
TEST_F(Transport, WaitsOnceAPacketWithTheTimeLeft) {
  TowerHandle port = rcx_open("usb:direct:1", 0);
  arrive(20, {0x55, 0xFF, 0x00});
  arrive(40, {0xEF, 0x10});
  arrive(60, {0xEF, 0x10});
  world().waits.clear();
  const UsbDirectCounts before = usb_direct_counts();
  unsigned char buf[8] = {};
  ASSERT_EQ(nb_read(port, buf, 7, 200), 7);
  const UsbDirectCounts after = usb_direct_counts();
  EXPECT_EQ(after.event_waits - before.event_waits, 3u);
  EXPECT_EQ(after.idle_wakeups - before.idle_wakeups, 0u);
  EXPECT_EQ(after.packets - before.packets, 3u);
  EXPECT_EQ(Bytes(buf, buf + 7), Bytes({0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10}));
  EXPECT_EQ(world().waits.size(), 3u);
  EXPECT_EQ(world().idle_returns, 0);
  for (auto wait : world().waits)
    EXPECT_GE(wait, milliseconds(150));  // each piece starts the time-out afresh

  // Nothing comes: one wait of the whole time-out, then the read ends empty.
  world().waits.clear();
  EXPECT_EQ(nb_read(port, buf, 1, 50), 0);
  ASSERT_EQ(world().waits.size(), 1u);
  // The time left: the whole time-out, less what passed before the wait (widely allowed for).
  EXPECT_GE(world().waits[0], milliseconds(25));
  EXPECT_LE(world().waits[0], milliseconds(50));
  EXPECT_EQ(world().idle_returns, 1);

  rcx_close(port);
}

// After a write, a read also waits for the line to send what was written (11 bits a byte at
// 2400 baud), since no reply can begin before.
TEST_F(Transport, ReadWaitsOutTheLineTimeOwed) {
  TowerHandle port = rcx_open("usb:direct:1", 0);
  Bytes frame(20);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::uint8_t>(0xA0 + i);
  ASSERT_EQ(tower_write(port, frame.data(), 20), 20);
  EXPECT_EQ(world().written, frame);
  world().waits.clear();
  unsigned char buf[1];
  EXPECT_EQ(nb_read(port, buf, 1, 50), 0);
  ASSERT_EQ(world().waits.size(), 1u);
  // 20 bytes are 91.6 ms on the line (less what passed since the write, widely allowed for).
  EXPECT_GE(world().waits[0], milliseconds(50 + 60));
  EXPECT_LE(world().waits[0], milliseconds(50 + 92));
  rcx_close(port);
}

// A tower that takes the bytes at the line's pace has sent most of them once it has them all:
// the wait is for what is left of their line time.
TEST_F(Transport, LineTimeCountsFromTheStartOfTheWrite) {
  TowerHandle port = rcx_open("usb:direct:1", 0);
  world().out_takes = milliseconds(60);
  const Bytes frame(20, 0x5A);
  ASSERT_EQ(tower_write(port, frame.data(), 20), 20);
  world().waits.clear();
  unsigned char buf[1];
  EXPECT_EQ(nb_read(port, buf, 1, 50), 0);
  ASSERT_EQ(world().waits.size(), 1u);
  // 91.6 ms of line time, 60 of them gone during the write: some is left, never all of it.
  EXPECT_GE(world().waits[0], milliseconds(50 + 5));
  EXPECT_LE(world().waits[0], milliseconds(50 + 32));
  rcx_close(port);
}

TEST_F(Transport, SetUpAndGiveBackInOrder) {
  struct Case {
    const char* name;
    int range;
    int configuration;  // the tower's when opened
    bool kernel_driver;
    std::vector<std::string> calls;
  } cases[] = {
      {"medium by default",
       0,
       1,
       true,
       {"detach", "claim", "control C0 04 0000", "control C0 02 0201", "control C0 EF 0008",
        "control C0 F1 0008", "control C0 02 0202", "release", "attach", "close", "exit"}},
      {"long: high power first, then back",
       RCX_RANGE_LONG,
       1,
       true,
       {"detach", "set_configuration 2", "claim", "control C0 04 0000", "control C0 02 0201",
        "control C0 EF 0008", "control C0 F1 0008", "control C0 02 0302", "release",
        "set_configuration 1", "attach", "close", "exit"}},
      {"long, already high power",
       RCX_RANGE_LONG,
       2,
       false,
       {"claim", "control C0 04 0000", "control C0 02 0201", "control C0 EF 0008",
        "control C0 F1 0008", "control C0 02 0302", "release", "close", "exit"}},
      {"short",
       RCX_RANGE_SHORT,
       2,
       false,
       {"claim", "control C0 04 0000", "control C0 02 0201", "control C0 EF 0008",
        "control C0 F1 0008", "control C0 02 0102", "release", "close", "exit"}},
  };
  for (const Case& c : cases) {
    fake_libusb::reset();
    world().configuration = c.configuration;
    world().kernel_driver = c.kernel_driver;
    rcx_usb_range = c.range;
    rcx_close(rcx_open("usb:direct:1", 0));
    EXPECT_EQ(world().calls, c.calls) << c.name;
  }
}

TEST_F(Transport, DebugNamesTheTowerAndCounts) {
  rcx_debug = 1;
  testing::internal::CaptureStdout();
  TowerHandle port = rcx_open("usb:direct:1", 1);
  const std::string opened = testing::internal::GetCapturedStdout();
  EXPECT_EQ(opened,
            "mode = fast\nUsing usb (libusb, bus 2 device 7)\nRunning under posix\n"
            "usb direct: claim interface 0\n");
  testing::internal::CaptureStdout();
  rcx_close(port);
  const std::string closed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(closed.rfind("usb direct: ", 0), 0u) << closed;
  EXPECT_NE(closed.find(" event waits ("), std::string::npos) << closed;
  EXPECT_NE(closed.find(" woken for nothing), "), std::string::npos) << closed;
  rcx_debug = 0;
}

TEST_F(Transport, PurgeDropsWhatCame) {
  TowerHandle port = rcx_open("usb:direct:1", 0);
  arrive(0, {1, 2, 3});
  unsigned char buf[3];
  ASSERT_EQ(nb_read(port, buf, 1, 100), 1);
  tower_purge(port);
  EXPECT_EQ(nb_read(port, buf, 2, 10), 0);
  rcx_close(port);
}

using TransportDeath = Transport;

TEST_F(TransportDeath, OneLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        world().set_configuration_result = -12;  // LIBUSB_ERROR_NOT_SUPPORTED
        rcx_usb_range = RCX_RANGE_LONG;
        rcx_open("usb:direct:1", 0);
      },
      testing::ExitedWithCode(1),
      "^Error 12: Opening usb bus 2 device 7: long range needs the tower's high-power "
      "configuration, which this system cannot select\n$");
  EXPECT_EXIT(
      {
        world().claim_result = -6;  // LIBUSB_ERROR_BUSY
        rcx_open("usb:direct:1", 0);
      },
      testing::ExitedWithCode(1),
      "^Error 6: Opening usb bus 2 device 7: the port is busy \\(another program is using "
      "it\\)\n$");
  EXPECT_EXIT(rcx_open("usb:direct:2", 0), testing::ExitedWithCode(1),
              "^Opening usb:direct:2: only 1 USB tower found\n$");
  EXPECT_EXIT(
      {
        TowerHandle port = rcx_open("usb:direct:1", 0);
        world().out_status = 5;  // LIBUSB_TRANSFER_NO_DEVICE
        const unsigned char byte = 0x10;
        tower_write(port, &byte, 1);
      },
      testing::ExitedWithCode(1),
      "^Error 4: Lost the tower at usb bus 2 device 7 \\(unplugged\\?\\)\n$");
}

// A process that ends by exit() on a fatal path still gives the tower back to its kernel driver.
TEST_F(TransportDeath, ExitGivesTheTowerBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        world().echo = true;
        world().kernel_driver = true;
        rcx_usb_range = RCX_RANGE_LONG;
        rcx_open("usb:direct:1", 0);
        std::exit(1);
      },
      testing::ExitedWithCode(1),
      "fake libusb: release\nfake libusb: set_configuration 1\nfake libusb: attach\n"
      "fake libusb: close\n");
}

// Every signal that ends a run, while a read waits: the tower is given back in the kernel's order,
// then the signal ends the process.
TEST_F(TransportDeath, EverySignalGivesTheTowerBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    EXPECT_EXIT(
        {
          world().echo = true;
          world().kernel_driver = true;
          rcx_usb_range = RCX_RANGE_LONG;
          TowerHandle port = rcx_open("usb:direct:1", 0);
          std::raise(sig);
          unsigned char buf[1];
          nb_read(port, buf, 1, 20);
          std::fprintf(stderr, "still running\n");
          std::exit(0);
        },
        testing::KilledBySignal(sig),
        // Nothing after the give-back but, under qemu-user, the emulator's own word on a signal
        // that dumps core.
        "fake libusb: release\nfake libusb: set_configuration 1\nfake libusb: attach\n"
        "fake libusb: close\nfake libusb: exit\n(qemu: uncaught target signal [^\n]*\n)?$")
        << sig;
  }
}

// --debug tells each step of taking the tower and of giving it back.
TEST_F(Transport, DebugSaysEachStepInTheKernelsOrder) {
  world().kernel_driver = true;
  rcx_usb_range = RCX_RANGE_LONG;
  rcx_debug = 1;
  testing::internal::CaptureStdout();
  rcx_close(rcx_open("usb:direct:1", 0));
  const std::string out = testing::internal::GetCapturedStdout();
  rcx_debug = 0;
  std::vector<std::string> steps;
  for (std::size_t at = 0; (at = out.find("usb direct: ", at)) != std::string::npos;) {
    const std::size_t end = out.find('\n', at);
    steps.push_back(out.substr(at + 12, end - at - 12));
    at = end;
  }
  ASSERT_GE(steps.size(), 6u) << out;
  steps.pop_back();  // the counts
  EXPECT_EQ(steps,
            (std::vector<std::string>{"detach the kernel driver from interface 0",
                                      "select configuration 2 (high power)", "claim interface 0",
                                      "release interface 0", "put configuration 1 back",
                                      "attach the kernel driver to interface 0 again"}));
  EXPECT_TRUE(world().kernel_driver);
  EXPECT_EQ(world().configuration, 1);
}

// A signal that comes while the tower is open, but no wait is under way, ends the process at the
// close, the tower given back first; after the close a signal ends the process at once again.
TEST_F(TransportDeath, SignalAtTheCloseEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        world().echo = true;
        TowerHandle port = rcx_open("usb:direct:1", 0);
        std::raise(SIGTERM);
        rcx_close(port);
        std::fprintf(stderr, "still running\n");
        std::exit(0);
      },
      testing::KilledBySignal(SIGTERM),
      "fake libusb: release\nfake libusb: close\nfake libusb: exit\n$");
  EXPECT_EXIT(
      {
        rcx_close(rcx_open("usb:direct:1", 0));
        std::raise(SIGINT);
        std::fprintf(stderr, "still running\n");
        std::exit(0);
      },
      testing::KilledBySignal(SIGINT), "^$");
}

}  // namespace
