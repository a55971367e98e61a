#include "tools/usbfake/tower.h"

#include <gtest/gtest.h>

#include "tools/usbfake/descriptors.h"

namespace usbfake {
namespace {

using namespace std::chrono_literals;

// The alive ping and the brick's answer, complement framed.
const Bytes kAlive = {0x55, 0xFF, 0x00,  // header
                      0x10, 0xEF,        // opcode and its complement
                      0x10, 0xEF};       // checksum and its complement
const Bytes kAliveReply = {0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10};

rcxsim::Config paced(int baud = 2400) {
  rcxsim::Config c;
  c.pacing.baud = baud;
  return c;
}

const Clock::time_point t0 = Clock::time_point{} + 1000h;

// Every packet the tower hands out by `until`, read as a host with a transfer always pending would.
std::vector<Bytes> packets_until(Tower& tower, Clock::time_point until) {
  std::vector<Bytes> out;
  while (auto p = tower.read_packet(kMaxPacket, until))
    out.push_back(*p);
  return out;
}

Bytes joined(const std::vector<Bytes>& packets) {
  Bytes all;
  for (const Bytes& p : packets)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(UsbTower, VendorRequestsAnswerWithCountErrorAndValue) {
  struct Case {
    const char* what;
    std::uint8_t request;
    std::uint16_t value;
    Bytes reply;
  } cases[] = {
      {"reset", kReset, 0, {4, 0, kOk, 0}},
      {"version", kGetVersion, 0, {8, 0, kOk, 0, 1, 0, 0x00, 0x04}},
      {"IR mode", kSetParameter, 0x0201, {4, 0, kOk, 0}},
      {"no such mode", kSetParameter, 0x0301, {4, 0, kBadParameter, 0}},
      {"medium range", kSetParameter, 0x0202, {4, 0, kOk, 0}},
      {"long range in low power", kSetParameter, 0x0302, {4, 0, kNoPower, 0}},
      {"range 4", kSetParameter, 0x0402, {4, 0, kBadParameter, 0}},
      {"the error status is read only", kSetParameter, 0x0104, {4, 0, kBadParameter, 0}},
      {"get the range", kGetParameter, kParamRange, {4, 0, kOk, kRangeMedium}},
      {"get no such parameter", kGetParameter, 0x55, {4, 0, kBadParameter, 0}},
      {"flush both", kFlush, 3, {4, 0, kOk, 0}},
      {"flush nothing", kFlush, 0, {4, 0, kBadParameter, 0}},
      {"2400 out", kSetTransmitSpeed, kSpeed2400, {4, 0, kOk, 0}},
      {"no such speed", kSetReceiveSpeed, 0x03, {4, 0, kBadParameter, 0}},
      {"speed out", kGetTransmitSpeed, 0, {4, 0, kOk, kSpeed2400}},
      {"carrier", kGetCarrier, 0, {4, 0, kOk, 38}},
      {"capabilities", kGetCapabilities, 0, {8, 0, kOk, 0, 0x7C, 0x7C, 0, 0}},
      {"unknown request", 0x42, 0, {4, 0, kBadRequest, 0}},
  };
  for (const Case& c : cases) {
    Tower tower(paced(), {});
    EXPECT_EQ(tower.control(c.request, c.value, 8, t0), c.reply) << c.what;
  }
}

TEST(UsbTower, SettingsStickAndFollowEachOther) {
  Tower tower(paced(), {});
  // A speed brings its own carrier, so one's own goes after the speed.
  tower.control(kSetCarrier, 50, 4, t0);
  tower.control(kSetTransmitSpeed, kSpeed4800, 4, t0);
  EXPECT_EQ(tower.control(kGetCarrier, 0, 4, t0), (Bytes{4, 0, kOk, 76}));
  tower.control(kSetCarrier, 50, 4, t0);
  EXPECT_EQ(tower.control(kGetCarrier, 0, 4, t0), (Bytes{4, 0, kOk, 50}));
  // A short wLength cuts the reply, as a device does.
  EXPECT_EQ(tower.control(kGetVersion, 0, 3, t0), (Bytes{8, 0, kOk}));
  // Long range needs a high-power configuration, and leaves with it.
  EXPECT_FALSE(tower.set_configuration(5));
  ASSERT_TRUE(tower.set_configuration(2));
  EXPECT_EQ(tower.control(kSetParameter, 0x0302, 4, t0), (Bytes{4, 0, kOk, 0}));
  EXPECT_EQ(tower.state().range, kRangeLong);
  ASSERT_TRUE(tower.set_configuration(1));
  EXPECT_EQ(tower.state().range, kRangeMedium);
}

TEST(UsbTower, ReplyComesBackAtTheLinePaceInPacketsOfAtMostEight) {
  Tower tower(paced(), {});
  tower.write(kAlive.data(), kAlive.size(), t0);
  const auto per_byte = rcxsim::byte_time(2400);
  // The request is 7 bytes on the line; the reply's first byte takes one more byte time.
  EXPECT_TRUE(packets_until(tower, t0 + 7 * per_byte).empty());
  ASSERT_TRUE(tower.next_byte_time().has_value());
  EXPECT_EQ(*tower.next_byte_time(), t0 + 8 * per_byte);
  const std::vector<Bytes> first = packets_until(tower, t0 + 8 * per_byte);
  EXPECT_EQ(joined(first), Bytes{0x55});
  // A host that reads late gets what came meanwhile, eight bytes at most a packet.
  const Bytes more = {0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF,
                      0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF};
  tower.write(more.data(), more.size(), t0 + 20 * per_byte);
  const std::vector<Bytes> late = packets_until(tower, t0 + 1s);
  for (const Bytes& p : late)
    EXPECT_LE(p.size(), kMaxPacket);
  EXPECT_EQ(late.front().size(), 8u);  // everything has arrived by then: full packets
  Bytes rest(kAliveReply.begin() + 1, kAliveReply.end());
  rest.insert(rest.end(), kAliveReply.begin(), kAliveReply.end());
  rest.insert(rest.end(), kAliveReply.begin(), kAliveReply.end());
  EXPECT_EQ(joined(late), rest);
}

TEST(UsbTower, FaultyTowerShortPacketsAndLostLeading55) {
  TowerFaults faults;
  faults.packet_size = 1;
  faults.drop_leading_55 = true;
  Tower tower(paced(), faults);
  for (int round = 0; round < 2; ++round) {
    const Clock::time_point at = t0 + round * 1s;
    tower.write(kAlive.data(), kAlive.size(), at);
    const std::vector<Bytes> packets = packets_until(tower, at + 500ms);
    for (const Bytes& p : packets)
      EXPECT_EQ(p.size(), 1u);
    EXPECT_EQ(joined(packets), Bytes(kAliveReply.begin() + 1, kAliveReply.end())) << round;
  }
  EXPECT_EQ(tower.counts().dropped_55, 2);
}

TEST(UsbTower, PacketsOnlyAtTheEndpointsPolling) {
  TowerFaults faults;
  faults.poll_interval = 10ms;
  Tower tower(paced(), faults);
  tower.write(kAlive.data(), kAlive.size(), t0);
  // The reply's bytes come 36.7, 41.3, 45.8, 50.4, 55.0, 59.6 and 64.2 ms after t0 (a multiple of
  // 10 ms); the polls at 40, 50, 60 and 70 ms each hand out what came since the last.
  EXPECT_FALSE(tower.read_packet(kMaxPacket, t0 + 39ms).has_value());
  std::vector<std::size_t> sizes;
  Bytes all;
  for (const Bytes& p : packets_until(tower, t0 + 1s)) {
    sizes.push_back(p.size());
    all.insert(all.end(), p.begin(), p.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 2, 3, 1}));
  EXPECT_EQ(all, kAliveReply);
}

TEST(UsbTower, BrickHearsOnlyIrAtItsOwnSpeed) {
  struct Case {
    const char* what;
    std::uint8_t request;
    std::uint16_t value;
    bool answered;
  } cases[] = {
      {"as set up", kSetParameter, 0x0201, true},
      {"VLL mode", kSetParameter, 0x0101, false},
      {"sending at 4800", kSetTransmitSpeed, kSpeed4800, false},
      {"receiving at 1200", kSetReceiveSpeed, kSpeed1200, false},
  };
  for (const Case& c : cases) {
    Tower tower(paced(), {});
    tower.control(c.request, c.value, 4, t0);
    tower.write(kAlive.data(), kAlive.size(), t0);
    EXPECT_EQ(joined(packets_until(tower, t0 + 1s)), c.answered ? kAliveReply : Bytes{}) << c.what;
  }
}

TEST(UsbTower, ResetDropsWhatArrivedNotWhatIsStillOnTheLine) {
  Tower tower(paced(), {});
  tower.write(kAlive.data(), kAlive.size(), t0);
  const auto per_byte = rcxsim::byte_time(2400);
  // Three reply bytes have arrived when the host resets the tower; four are still coming.
  tower.control(kReset, 0, 4, t0 + 10 * per_byte);
  EXPECT_EQ(joined(packets_until(tower, t0 + 1s)),
            Bytes(kAliveReply.begin() + 3, kAliveReply.end()));
  // A host that goes away loses what was coming back.
  tower.write(kAlive.data(), kAlive.size(), t0 + 2s);
  tower.client_closed();
  EXPECT_TRUE(packets_until(tower, t0 + 3s).empty());
}

TEST(UsbTowerDescriptors, DeviceThenFourConfigurationsOfOneInterfaceAndTwoInterruptEndpoints) {
  const std::vector<std::uint8_t> d = sysfs_descriptors();
  ASSERT_EQ(d.size(), 18u + 4 * 32u);
  EXPECT_EQ(d[8] | d[9] << 8, kVendorId);
  EXPECT_EQ(d[10] | d[11] << 8, kProductId);
  EXPECT_EQ(d[17], 4);  // configurations
  for (int c = 0; c < 4; ++c) {
    const std::uint8_t* conf = d.data() + 18 + 32 * c;
    EXPECT_EQ(conf[1], 2);
    EXPECT_EQ(conf[2], 32);                // total length
    EXPECT_EQ(conf[5], c + 1);             // bConfigurationValue
    EXPECT_EQ(conf[8], c % 2 ? 250 : 50);  // 500 mA in 2 and 4
    EXPECT_EQ(conf[9 + 4], 2);             // endpoints
    EXPECT_EQ(conf[18 + 2], kEndpointIn);
    EXPECT_EQ(conf[18 + 3], 3);  // interrupt
    EXPECT_EQ(conf[18 + 4], 8);  // max packet
    EXPECT_EQ(conf[25 + 2], kEndpointOut);
    EXPECT_EQ(conf[25 + 6], c < 2 ? 10 : 8);  // polling interval
  }
}

}  // namespace
}  // namespace usbfake
