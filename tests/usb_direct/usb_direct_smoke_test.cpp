// The direct transport through the real libusb against the small fake tower: set-up, a write, a
// read, a time-out, close, and the failures a user sees. The whole downloads run elsewhere.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/usb_direct/fake_tower.h"
#include "tower/port_words.h"
#include "tower/rcx_comm.h"
#include "tower/usb_direct.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

class UsbDirectSmoke : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    rcx_debug = 0;
    rcx_usb_range = 0;
  }
};

TEST_F(UsbDirectSmoke, SetsUpWritesReadsAndGivesBack) {
  FakeTower tower;
  rcx_usb_range = RCX_RANGE_SHORT;
  TowerHandle port = rcx_open("usb:direct:1", 0);
  ASSERT_TRUE(rcx_port_is_usb(port));

  const std::vector<FakeTowerControl> controls = tower.controls();
  ASSERT_EQ(controls.size(), 5u);
  const FakeTowerControl expected[] = {
      {0x04, 0x0000},  // reset
      {0x02, 0x0201},  // parameter 1 (mode) = 2 (IR)
      {0xEF, 0x0008},  // transmit at 2400 baud
      {0xF1, 0x0008},  // receive at 2400 baud
      {0x02, 0x0102},  // parameter 2 (range) = 1 (short)
  };
  for (std::size_t i = 0; i < controls.size(); ++i) {
    EXPECT_EQ(controls[i].request, expected[i].request) << i;
    EXPECT_EQ(controls[i].value, expected[i].value) << i;
  }

  // Bytes come up as they are, however the packets cut them, and a read stops once it has them.
  const Bytes reply = {0xEF, 0x10, 0xEF, 0x10, 0x55, 0xFF, 0x00, 0xEF, 0x10, 0xAA, 0xBB};
  tower.send(reply);
  unsigned char buf[64] = {};
  EXPECT_EQ(nb_read(port, buf, 11, 2000), 11);
  EXPECT_EQ(Bytes(buf, buf + 11), reply);

  // Nothing more: the read ends empty after its time-out.
  EXPECT_EQ(nb_read(port, buf, 1, 20), 0);

  // Purge drops what came and was not read.
  tower.send({1, 2, 3});
  EXPECT_EQ(nb_read(port, buf, 1, 2000), 1);
  tower_purge(port);
  EXPECT_EQ(nb_read(port, buf, 2, 20), 0);

  // A frame longer than a packet goes out whole.
  Bytes frame(417);
  for (std::size_t i = 0; i < frame.size(); ++i)
    frame[i] = static_cast<std::uint8_t>(i * 7);
  EXPECT_EQ(tower_write(port, frame.data(), static_cast<int>(frame.size())), 417);
  EXPECT_EQ(tower.written(), frame);

  rcx_close(port);
  EXPECT_EQ(tower.discarded(), 1);
  EXPECT_EQ(tower.released(), 1);
}

// Bytes that come while a read waits end the wait.
TEST_F(UsbDirectSmoke, BytesThatComeDuringTheWait) {
  FakeTower tower;
  TowerHandle port = rcx_open("usb:direct:1", 0);
  std::thread later([&tower] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    tower.send({1, 2, 3});
  });
  unsigned char buf[3] = {};
  EXPECT_EQ(nb_read(port, buf, 3, 5000), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), Bytes({1, 2, 3}));
  later.join();
  rcx_close(port);
}

TEST_F(UsbDirectSmoke, MediumRangeByDefault) {
  FakeTower tower;
  TowerHandle port = rcx_open("usb:direct:1", 0);
  rcx_close(port);
  const std::vector<FakeTowerControl> controls = tower.controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls.back().value, 0x0202);
}

TEST_F(UsbDirectSmoke, CountsReadsAndPackets) {
  FakeTower tower;
  TowerHandle port = rcx_open("usb:direct:1", 0);
  tower.send({0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10});
  const UsbDirectCounts before = usb_direct_counts();
  unsigned char buf[7];
  EXPECT_EQ(nb_read(port, buf, 7, 2000), 7);
  const UsbDirectCounts after = usb_direct_counts();
  EXPECT_EQ(after.reads - before.reads, 1u);
  EXPECT_GE(after.packets - before.packets, 1u);
  rcx_close(port);
}

struct FailureCase {
  const char* name;
  void (*fault)(FakeTower&);
  const char* port;
  int range;
  const char* line;  // a regex for standard error
};

const FailureCase kFailures[] = {
    {"busy", [](FakeTower& t) { t.fail_claim(EBUSY); }, "usb:direct:1", 0,
     "^Error 6: Opening usb bus 1 device 4: the port is busy \\(another program is using it\\)\n$"},
    {"refused_request", [](FakeTower& t) { t.refuse(0x02, 0x03); }, "usb:direct:1", 0,
     "^Opening usb bus 1 device 4: the tower refused to set IR mode \\(error 3: no power"},
    {"second_of_one", [](FakeTower&) {}, "usb:direct:2", 0,
     "^Opening usb:direct:2: only 1 USB tower found\n$"},
};

class UsbDirectFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(UsbDirectFailure, OneLineAndStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const FailureCase& c = GetParam();
  EXPECT_EXIT(
      {
        FakeTower tower;
        c.fault(tower);
        rcx_usb_range = c.range;
        rcx_open(c.port, 0);
      },
      testing::ExitedWithCode(1), c.line);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbDirectFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The hint names the udev rule where a source build leaves installing it to the user; the
// package's build has installed it, and names the tower's USB ID instead.
TEST(UsbDirectDeath, NoTowerGivesTheHint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string hint = build_install_kind() == InstallKind::package
                               ? "lsusb lists it as 0694:0001"
                               : ".*udev rule 70-lego-usb-tower.rules.*";
  EXPECT_EXIT(
      {
        FakeTower none(false);
        rcx_open("usb:direct:1", 0);
      },
      testing::ExitedWithCode(1),
      "^Opening usb:direct:1: no USB tower found \\(plug it in; " + hint + "\\)\n$");
}

TEST(UsbDirectDeath, UnpluggedMidRunIsTheLostTowerLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeTower tower;
        TowerHandle port = rcx_open("usb:direct:1", 0);
        tower.unplug();
        unsigned char buf[4];
        nb_read(port, buf, 4, 2000);
      },
      testing::ExitedWithCode(1),
      "^Error 4: Lost the tower at usb bus 1 device 4 \\(unplugged\\?\\)\n$");
}

}  // namespace
