#include "tools/rcxsim/link.h"

#include <gtest/gtest.h>

#include <random>

#include "client.h"

namespace rcxsim {
namespace {

using namespace std::chrono_literals;
using rcxsim_test::block_message;
using rcxsim_test::complement_frame;
using rcxsim_test::plain_reply;
using rcxsim_test::plain_request;
using rcxsim_test::sample_data;

const Bytes kWakeup = {0xFF};
const Bytes kPattern = {0x10, 0xFE, 0x10, 0xFE};
const Bytes kAlive = complement_frame({0x10});
const Bytes kAliveReply = complement_frame({0xEF});

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The link with a clock of its own: every call sends at t0 and takes everything due a long while
// later, unless a test looks at the times.
struct LinkDriver {
  explicit LinkDriver(const Config& config) : link(config) {}
  Bytes exchange(const Bytes& from_host, bool line_ok = true) {
    link.from_host(from_host.data(), from_host.size(), t0, line_ok);
    return link.take_output(t0 + 1h);
  }
  Clock::time_point t0 = Clock::time_point{} + 1000h;
  Link link;
};

Config with_tower(TowerMode tower) {
  Config c;
  c.tower = tower;
  return c;
}

TEST(Link, TowerModes) {
  struct Case {
    const char* what;
    TowerMode tower;
    Bytes pattern_back;
    Bytes alive_back;
  } cases[] = {
      {"serial echoes, then replies", TowerMode::serial, kPattern, concat({kAlive, kAliveReply})},
      {"usb has no echo", TowerMode::usb, {}, kAliveReply},
      {"dead", TowerMode::dead, {}, {}},
  };
  for (const Case& c : cases) {
    LinkDriver d(with_tower(c.tower));
    EXPECT_EQ(d.exchange(kPattern), c.pattern_back) << c.what;
    EXPECT_EQ(d.exchange(kAlive), c.alive_back) << c.what;
  }
  LinkDriver garbled(with_tower(TowerMode::garbled));
  const Bytes back = garbled.exchange(kPattern);
  EXPECT_EQ(back.size(), 4u);
  EXPECT_NE(back, kPattern);
}

TEST(Link, BrickModesAnswerTheirOwnFramingOnly) {
  Config fast;
  fast.brick = BrickMode::fast;
  fast.tower = TowerMode::usb;
  LinkDriver f(fast);
  EXPECT_EQ(f.exchange(kAlive), Bytes{});
  EXPECT_EQ(f.exchange(plain_request({0x10})), plain_reply({0xEF}));

  Config slow;
  slow.tower = TowerMode::usb;
  LinkDriver s(slow);
  EXPECT_EQ(s.exchange(plain_request({0x10})), Bytes{});
  EXPECT_EQ(s.exchange(kAlive), kAliveReply);

  Config off = slow;
  off.brick = BrickMode::off;
  LinkDriver o(off);
  EXPECT_EQ(o.exchange(kAlive), Bytes{});
  Config off_serial;
  off_serial.brick = BrickMode::off;
  LinkDriver os(off_serial);
  EXPECT_EQ(os.exchange(kAlive), kAlive);  // the tower still echoes
}

TEST(Link, EchoFaultsHitRequestsButNotTheWakeUp) {
  Config shorter;
  shorter.faults.short_echo = true;
  LinkDriver s(shorter);
  EXPECT_EQ(s.exchange(concat({kWakeup, kPattern})), concat({kWakeup, kPattern}));
  EXPECT_EQ(s.exchange(kAlive), concat({Bytes(kAlive.begin(), kAlive.end() - 1), kAliveReply}));
  // The fast-mode probe is a request too.
  EXPECT_EQ(s.exchange(plain_request({0x10})), (Bytes{0xFF, 0x10}));

  Config corrupt;
  corrupt.faults.corrupt_echo = true;
  LinkDriver c(corrupt);
  EXPECT_EQ(c.exchange(kPattern), kPattern);
  const Bytes back = c.exchange(kAlive);
  ASSERT_EQ(back.size(), kAlive.size() + kAliveReply.size());
  EXPECT_NE(Bytes(back.begin(), back.begin() + 7), kAlive);
  EXPECT_EQ(Bytes(back.begin() + 7, back.end()), kAliveReply);
}

TEST(Link, TowerDiesAfterTheWakeUpWasEchoed) {
  Config c;
  c.faults.tower_dies_after_wakeup = true;
  LinkDriver d(c);
  EXPECT_EQ(d.exchange(kAlive), concat({kAlive, kAliveReply}));  // before the wake-up: alive
  EXPECT_EQ(d.exchange(concat({kWakeup, kPattern})), concat({kWakeup, kPattern}));
  EXPECT_EQ(d.exchange(kAlive), Bytes{});
  EXPECT_EQ(d.exchange(kPattern), Bytes{});
}

TEST(Link, WrongLineSpeedIsNoise) {
  LinkDriver d(Config{});
  EXPECT_EQ(d.exchange(kAlive, false), kAlive);  // echoed by the tower, unheard by the brick
  EXPECT_EQ(d.link.log().line_mismatch_bytes, 7);
  EXPECT_TRUE(d.link.log().requests.empty());
  // A frame begun at the right speed and ended at the wrong one is lost too.
  d.link.from_host(kAlive.data(), 4, d.t0, true);
  d.link.from_host(kAlive.data() + 4, 3, d.t0, false);
  EXPECT_EQ(d.link.take_output(d.t0 + 1h), kAlive);
  EXPECT_EQ(d.exchange(kAlive), concat({kAlive, kAliveReply}));
}

TEST(Link, RandomFaultsComeWhenAskedAndOnlyThen) {
  // Probability 0 everywhere: a long download passes untouched.
  {
    Config c;
    c.faults.seed = 99;
    LinkDriver d(c);
    const Bytes block = complement_frame(block_message(0x45, 0, sample_data(100)));
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(d.exchange(block), concat({block, complement_frame({0xBA, 0x00})}));
    }
  }
  // Probability 1: every reply lost, or every byte to the brick changed, or every reply byte.
  Config lost;
  lost.faults.drop_reply_prob = 1.0;
  EXPECT_EQ(LinkDriver(lost).exchange(kAlive), kAlive);
  Config deaf;
  deaf.faults.corrupt_to_brick = 1.0;
  LinkDriver dd(deaf);
  EXPECT_EQ(dd.exchange(kAlive), kAlive);  // the echo is the tower's: untouched
  EXPECT_TRUE(dd.link.log().requests.empty());
  Config noisy;
  noisy.faults.corrupt_to_host = 1.0;
  const Bytes back = LinkDriver(noisy).exchange(kAlive);
  ASSERT_EQ(back.size(), 14u);
  for (std::size_t i = 7; i < 14; ++i)
    EXPECT_NE(back[i], kAliveReply[i - 7]) << i;
}

TEST(Link, RandomFaultsFollowTheSeed) {
  auto run = [](std::uint32_t seed) {
    Config c;
    c.tower = TowerMode::usb;
    c.faults.corrupt_to_brick = 0.005;
    c.faults.seed = seed;
    LinkDriver d(c);
    Bytes all;
    for (int i = 0; i < 40; ++i) {
      const Bytes back =
          d.exchange(complement_frame(block_message(i % 2 ? 0x4D : 0x45, 1, sample_data(50))));
      all.insert(all.end(), back.begin(), back.end());
      all.push_back(0x99);
    }
    return all;
  };
  EXPECT_EQ(run(5), run(5));
  EXPECT_NE(run(5), run(6));
  // At 0.5% a byte, a 117-byte frame breaks about every other time.
  const Bytes r = run(5);
  EXPECT_GT(std::count(r.begin(), r.end(), 0x99), 0);
  EXPECT_LT(r.size(), 40 * (1 + complement_frame({0xBA, 0x00}).size()));
  EXPECT_GT(r.size(), 40u);
}

TEST(Link, PacingGivesEachByteItsLineTime) {
  Config c;
  c.pacing.baud = 2400;
  c.pacing.brick_delay_ms = 30;
  Link link(c);
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  link.from_host(kAlive.data(), kAlive.size(), t0, true);
  const Clock::duration per_byte = byte_time(2400);
  EXPECT_EQ(per_byte, std::chrono::nanoseconds(4583333));

  // Echo byte i arrives at t0 + (i + 1) line times; nothing is early.
  for (std::size_t i = 0; i < kAlive.size(); ++i) {
    const Clock::time_point due = t0 + per_byte * static_cast<int>(i + 1);
    EXPECT_EQ(link.next_output_time(), due) << i;
    EXPECT_TRUE(link.take_output(due - 1ns).empty()) << i;
    EXPECT_EQ(link.take_output(due), Bytes{kAlive[i]}) << i;
  }
  // The reply starts the brick's delay after the request's last byte, a byte per line time.
  const Clock::time_point request_end = t0 + per_byte * 7;
  for (std::size_t i = 0; i < kAliveReply.size(); ++i) {
    const Clock::time_point due = request_end + 30ms + per_byte * static_cast<int>(i + 1);
    EXPECT_EQ(link.next_output_time(), due) << i;
    EXPECT_EQ(link.take_output(due), Bytes{kAliveReply[i]}) << i;
  }
  EXPECT_FALSE(link.has_output());
}

TEST(Link, PacingKeepsToTheLineWhenTheHostWritesInPieces) {
  Config c;
  c.pacing.baud = 4800;
  Link link(c);
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  const Clock::duration per_byte = byte_time(4800);
  // The second piece arrives while the first is still on the line: it queues behind it.
  link.from_host(kPattern.data(), 2, t0, true);
  link.from_host(kPattern.data() + 2, 2, t0 + per_byte / 2, true);
  EXPECT_EQ(link.take_output(t0 + per_byte * 4 - 1ns), (Bytes{0x10, 0xFE, 0x10}));
  EXPECT_EQ(link.take_output(t0 + per_byte * 4), Bytes{0xFE});
  // After a pause the line is free again: the next byte takes one line time from its arrival.
  link.from_host(kPattern.data(), 1, t0 + 1s, true);
  EXPECT_EQ(link.next_output_time(), t0 + 1s + per_byte);
}

TEST(Link, UsbHoldWaitsFor50msAfterTheLastByte) {
  Config c;
  c.tower = TowerMode::usb;
  c.pacing.usb_hold_ms_50 = true;
  c.pacing.brick_delay_ms = 10;
  Link link(c);
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  link.from_host(kAlive.data(), kAlive.size(), t0, true);
  EXPECT_EQ(link.next_output_time(), t0 + 60ms);
  EXPECT_TRUE(link.take_output(t0 + 60ms - 1ns).empty());
  EXPECT_EQ(link.take_output(t0 + 60ms), kAliveReply);
}

TEST(Link, ClientClosingLosesWhatWasOnItsWay) {
  Config c;
  c.pacing.baud = 2400;
  Link link(c);
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  link.from_host(kAlive.data(), kAlive.size(), t0, true);
  const Bytes half(kAlive.begin(), kAlive.begin() + 4);
  link.client_closed();
  EXPECT_FALSE(link.has_output());
  // A partial frame of the old client does not join the next client's bytes.
  link.from_host(half.data(), half.size(), t0 + 1s, true);
  link.client_closed();
  link.from_host(kAlive.data() + 4, 3, t0 + 2s, true);
  EXPECT_EQ(link.take_output(t0 + 1h), Bytes(kAlive.begin() + 4, kAlive.end()));
}

}  // namespace
}  // namespace rcxsim

namespace rcxsim {
namespace {

// Any bytes, under any mode and fault: no crash, and never more back than the input can explain
// (an echo per byte, and at most one reply of 11 bytes per 5 bytes of input, the shortest request
// frame being FF 10 10 plus framing).
TEST(Link, AnyInputIsSafe) {
  std::mt19937 random(11);
  for (int run = 0; run < 60; ++run) {
    Config c;
    c.tower = static_cast<TowerMode>(run % 4);
    c.brick = static_cast<BrickMode>(run / 4 % 3);
    c.faults.short_echo = run % 5 == 0;
    c.faults.corrupt_echo = run % 7 == 0;
    c.faults.drop_reply_block = run % 3;
    c.faults.drop_reply_tries = run % 4;
    c.faults.checksum_fail_block = run % 6 - 1;
    c.faults.silent_after_blocks = run % 9 - 1;
    c.faults.corrupt_to_brick = run % 2 ? 0.01 : 0.0;
    c.faults.corrupt_to_host = run % 3 ? 0.0 : 0.2;
    c.faults.seed = static_cast<std::uint32_t>(run);
    Link link(c);
    Clock::time_point t = Clock::time_point{} + 1000h;
    std::size_t in = 0;
    std::size_t out = 0;
    for (int piece = 0; piece < 200; ++piece) {
      Bytes bytes(random() % 64);
      for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
      if (piece % 10 == 0) {
        // Some real requests among the noise, so the brick's paths are taken too.
        const Bytes block =
            block_message(piece % 20 ? 0x45 : 0x4D, piece % 3, sample_data(piece % 101));
        for (const Bytes& f : {complement_frame({0x10}), complement_frame({0x12, 0xCA, 0xF6}),
                               complement_frame(block), plain_request({0x10})})
          bytes.insert(bytes.end(), f.begin(), f.end());
      }
      link.from_host(bytes.data(), bytes.size(), t, piece % 13 != 0);
      in += bytes.size();
      t += 1ms;
      out += link.take_output(t + 1h).size();
      if (piece % 50 == 49) link.client_closed();
    }
    EXPECT_LE(out, in + (in / 5 + 1) * 11) << run;
    EXPECT_FALSE(link.has_output());
  }
}

}  // namespace
}  // namespace rcxsim
