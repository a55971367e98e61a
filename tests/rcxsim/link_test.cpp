#include "tools/rcxsim/link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <utility>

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

// What reaches the host and when: `sends` are (ms after t0, bytes) in order; the result is each
// piece of output with the ms at which it was due.
using Timeline = std::vector<std::pair<int, Bytes>>;
Timeline timeline(const Config& config, const Timeline& sends, Log* log = nullptr) {
  Link link(config);
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  Timeline out;
  auto drain = [&](Clock::time_point until) {
    while (link.has_output() && link.next_output_time() <= until) {
      const Clock::time_point t = link.next_output_time();
      const Bytes bytes = link.take_output(t);
      if (bytes.empty()) {
        ADD_FAILURE() << "nothing due at the time next_output_time gave";
        return;
      }
      const int ms =
          static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count());
      if (!out.empty() && out.back().first == ms)
        out.back().second.insert(out.back().second.end(), bytes.begin(), bytes.end());
      else
        out.push_back({ms, bytes});
    }
  };
  for (const auto& [ms, bytes] : sends) {
    drain(t0 + std::chrono::milliseconds(ms) - 1ns);
    link.from_host(bytes.data(), bytes.size(), t0 + std::chrono::milliseconds(ms), true);
  }
  drain(t0 + 1h);
  if (log) *log = link.log();
  return out;
}

// A download as a host that gives up on a reply after 100 ms sends it: block 0 at 0 ms, block 1 at
// 1000 ms and again at 1100 ms, block 2 at 1200 ms, over a serial tower. Each fault strikes the try
// it names and nothing else: a late reply comes after the retry's own, a lost request is echoed
// and not answered, a busy brick answers both tries (and what came meanwhile) at its own time.
// The brick answers in order: the replies after a late one wait for it.
TEST(Link, LateLostAndBusyStrikeTheTryAskedOnly) {
  const Bytes b0 = complement_frame(block_message(0x45, 1, sample_data(100, 1)));
  const Bytes b1 = complement_frame(block_message(0x4D, 2, sample_data(100, 2)));
  const Bytes b2 = complement_frame(block_message(0x45, 0, sample_data(9, 3)));
  const Bytes r45 = complement_frame({0xBA, 0x00});
  const Bytes r4d = complement_frame({0xB2, 0x00});
  const Timeline sends = {{0, b0}, {1000, b1}, {1100, b1}, {1200, b2}};
  auto faults = [](auto set) {
    Config c;
    set(c.faults);
    return c;
  };
  struct Case {
    const char* what;
    Config config;
    Timeline expected;
  } cases[] = {
      {"no fault",
       {},
       {{0, concat({b0, r45})},
        {1000, concat({b1, r4d})},
        {1100, concat({b1, r4d})},
        {1200, concat({b2, r45})}}},
      {"block 1's first reply 150 ms late",
       faults(
           [](Faults& f) { f.late_reply_block = 1, f.late_reply_try = 0, f.late_reply_ms = 150; }),
       {{0, concat({b0, r45})},
        {1000, b1},
        {1100, b1},
        {1150, concat({r4d, r4d})},
        {1200, concat({b2, r45})}}},
      {"block 1's first reply 250 ms late, past the next block",
       faults(
           [](Faults& f) { f.late_reply_block = 1, f.late_reply_try = 0, f.late_reply_ms = 250; }),
       {{0, concat({b0, r45})},
        {1000, b1},
        {1100, b1},
        {1200, b2},
        {1250, concat({r4d, r4d, r45})}}},
      {"block 1's second reply 50 ms late",
       faults(
           [](Faults& f) { f.late_reply_block = 1, f.late_reply_try = 1, f.late_reply_ms = 50; }),
       {{0, concat({b0, r45})},
        {1000, concat({b1, r4d})},
        {1100, b1},
        {1150, r4d},
        {1200, concat({b2, r45})}}},
      {"late reply to a block that never comes",
       faults([](Faults& f) { f.late_reply_block = 3, f.late_reply_ms = 500; }),
       {{0, concat({b0, r45})},
        {1000, concat({b1, r4d})},
        {1100, concat({b1, r4d})},
        {1200, concat({b2, r45})}}},
      {"block 1's first try never heard",
       faults([](Faults& f) { f.lost_request_block = 1, f.lost_request_try = 0; }),
       {{0, concat({b0, r45})}, {1000, b1}, {1100, concat({b1, r4d})}, {1200, concat({b2, r45})}}},
      {"block 1 busy for 300 ms",
       faults([](Faults& f) { f.busy_block = 1, f.busy_ms = 300; }),
       {{0, concat({b0, r45})},
        {1000, b1},
        {1100, b1},
        {1200, b2},
        {1300, concat({r4d, r4d, r45})}}},
      {"late pings only",
       faults([](Faults& f) { f.late_ping_ms = 60; }),
       {{0, concat({b0, r45})},
        {1000, concat({b1, r4d})},
        {1100, concat({b1, r4d})},
        {1200, concat({b2, r45})}}},
  };
  for (const Case& c : cases) {
    Log log;
    EXPECT_EQ(timeline(c.config, sends, &log), c.expected) << c.what;
    // Whatever came late, the brick stored each block once.
    Bytes image = sample_data(100, 1);
    for (const Bytes& part : {sample_data(100, 2), sample_data(9, 3)})
      image.insert(image.end(), part.begin(), part.end());
    EXPECT_EQ(log.image, image) << c.what;
  }
}

TEST(Link, LatePingHoldsBackWhatFollowsAndTwinsAreAnswered) {
  Config late;
  late.tower = TowerMode::usb;
  late.faults.late_ping_ms = 60;
  const Bytes twin = complement_frame({0x18});
  EXPECT_EQ(timeline(late, {{0, kAlive}, {50, twin}}),
            (Timeline{{60, kAliveReply}, {110, complement_frame({0xE7})}}));
  // The begin-download reply is not late itself, but it never overtakes the ping's.
  const Bytes begin = complement_frame({0x12, 0xCA, 0xF6});
  EXPECT_EQ(timeline(late, {{0, kAlive}, {50, begin}}),
            (Timeline{{60, concat({kAliveReply, complement_frame({0xED, 0xCA, 0xF6})})}}));
}

// Paced at 2400 baud: a late reply waits off the line, so the retry's echo is not held behind it,
// and it is carried whole once the line is free.
TEST(Link, LateReplyKeepsTheLineInOrder) {
  Config c;
  c.pacing.baud = 2400;
  c.faults.late_reply_block = 0;
  c.faults.late_reply_ms = 20;
  Link link(c);
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  const Clock::duration per_byte = byte_time(2400);
  const Bytes block = complement_frame(block_message(0x45, 0, sample_data(3)));  // 23 bytes
  link.from_host(block.data(), block.size(), t0, true);
  const Clock::time_point request_end = t0 + per_byte * 23;
  // The retry is written 5 ms after the request ended, while the reply waits its 20 ms.
  link.from_host(block.data(), block.size(), request_end + 5ms, true);
  std::vector<Clock::time_point> times;
  Bytes all;
  while (link.has_output()) {
    const Clock::time_point t = link.next_output_time();
    const Bytes b = link.take_output(t);
    ASSERT_FALSE(b.empty());
    times.insert(times.end(), b.size(), t);
    all.insert(all.end(), b.begin(), b.end());
  }
  const Bytes reply = complement_frame({0xBA, 0x00});
  ASSERT_EQ(all, concat({block, block, reply, reply}));
  // The retry's echo starts at once; the late reply starts when the line is free after it (the
  // retry ends past the reply's own 20 ms) and the retry's reply follows it.
  EXPECT_EQ(times[23], request_end + 5ms + per_byte);
  const Clock::time_point retry_end = request_end + 5ms + per_byte * 23;
  EXPECT_EQ(times[46], retry_end + per_byte);
  EXPECT_EQ(times[46 + 9], retry_end + per_byte * 10);
  EXPECT_EQ(times.back(), retry_end + per_byte * 18);
}

// The payload of a complement frame that decodes (header, complements, checksum), else nothing.
std::optional<Bytes> payload_of(const Bytes& frame) {
  if (frame.size() < 7 || frame.size() % 2 == 0 || frame[0] != 0x55 || frame[1] != 0xFF ||
      frame[2] != 0x00)
    return std::nullopt;
  Bytes payload;
  std::uint8_t sum = 0;
  for (std::size_t i = 3; i + 1 < frame.size(); i += 2) {
    if (frame[i + 1] != static_cast<std::uint8_t>(~frame[i])) return std::nullopt;
    if (i + 3 < frame.size()) {
      payload.push_back(frame[i]);
      sum = static_cast<std::uint8_t>(sum + frame[i]);
    } else if (frame[i] != sum) {
      return std::nullopt;
    }
  }
  return payload;
}

// Where the reply to a block should be, over a USB tower: a stray frame (the block unheard, so a
// retry must still store it), noise before the reply, or the reply without its leading 0x55.
TEST(Link, StrayFramesNoiseAndALostHeader) {
  const Bytes data = sample_data(40, 4);
  const Bytes block = complement_frame(block_message(0x45, 0, data));
  const Bytes reply = complement_frame({0xBA, 0x00});
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    Config c = with_tower(TowerMode::usb);
    c.faults.seed = seed;
    c.faults.stray_block = 0;
    LinkDriver d(c);
    const Bytes stray = d.exchange(block);
    const std::optional<Bytes> payload = payload_of(stray);
    ASSERT_TRUE(payload) << "seed " << seed;
    ASSERT_EQ(payload->size(), 2u);
    EXPECT_NE((*payload)[0], 0xBA) << "a stray frame must not name the request";
    EXPECT_TRUE(d.link.log().image.empty());
    EXPECT_EQ(d.exchange(block), reply);  // the retry is heard, and stored
    EXPECT_EQ(d.link.log().image, data);
    EXPECT_EQ(d.link.log().stray_frames, 1);
    EXPECT_EQ(d.link.log().lost_requests, 1);
  }
  {
    Config c = with_tower(TowerMode::usb);
    c.faults.stray_prob = 1.0;
    LinkDriver d(c);
    for (int i = 0; i < 3; ++i) {
      const std::optional<Bytes> p = payload_of(d.exchange(block));
      ASSERT_TRUE(p);
      EXPECT_NE((*p)[0], 0xBA);
    }
    EXPECT_TRUE(d.link.log().image.empty());
    EXPECT_EQ(d.link.log().stray_frames, 3);
  }
  {
    Config c = with_tower(TowerMode::serial);
    c.faults.noise_before_reply = 3;
    LinkDriver d(c);
    const Bytes back = d.exchange(block);
    ASSERT_EQ(back.size(), block.size() + 3 + reply.size());
    EXPECT_EQ(Bytes(back.begin(), back.begin() + block.size()), block);  // the echo stays clean
    EXPECT_EQ(Bytes(back.end() - reply.size(), back.end()), reply);
  }
  {
    Config c = with_tower(TowerMode::usb);
    c.faults.lose_header_prob = 1.0;
    LinkDriver d(c);
    EXPECT_EQ(d.exchange(block), Bytes(reply.begin() + 1, reply.end()));
    EXPECT_EQ(d.exchange(kAlive), Bytes(kAliveReply.begin() + 1, kAliveReply.end()));
  }
}

// The three look-alikes of a reply: another conversation (the other host's request, then its
// brick's reply, which names our block too), a damaged frame whose data spell the reply without
// its 0x55, and a brick reset to its ROM, which answers a block with status 6 and stores nothing.
TEST(Link, ConversationSpelledReplyAndLostFirmware) {
  const Bytes data0 = sample_data(40, 4);
  const Bytes data1 = sample_data(30, 5);
  const Bytes block0 = complement_frame(block_message(0x45, 1, data0));
  const Bytes block1 = complement_frame(block_message(0x4D, 0, data1));
  const Bytes stored0 = complement_frame({0xBA, 0x00});
  for (int tries : {1, 3}) {
    SCOPED_TRACE(tries);
    Config c = with_tower(TowerMode::usb);
    c.faults.conversation_block = 0;
    c.faults.conversation_tries = tries;
    LinkDriver d(c);
    for (int t = 0; t < tries; ++t) {
      const Bytes back = d.exchange(block0);
      // First the other host's request, a block of its own with our opcode, then its reply.
      ASSERT_GT(back.size(), stored0.size());
      const Bytes request(back.begin(), back.end() - static_cast<long>(stored0.size()));
      const std::optional<Bytes> other = payload_of(request);
      ASSERT_TRUE(other);
      EXPECT_EQ((*other)[0], 0x45);
      EXPECT_NE(request, block0);
      EXPECT_EQ(Bytes(back.end() - static_cast<long>(stored0.size()), back.end()), stored0);
      EXPECT_TRUE(d.link.log().image.empty());
    }
    EXPECT_EQ(d.exchange(block0), stored0);  // the retry is heard, and stored
    EXPECT_EQ(d.link.log().image, data0);
    EXPECT_EQ(d.link.log().conversations, tries);
  }
  {
    Config c = with_tower(TowerMode::usb);
    c.faults.spelled_block = 0;
    LinkDriver d(c);
    const Bytes back = d.exchange(block0);
    EXPECT_FALSE(payload_of(back)) << "the frame is damaged";
    const Bytes spelled = {0xFF, 0x00, 0xBA, 0x45, 0x00, 0xFF, 0xBA, 0x45};
    EXPECT_NE(std::search(back.begin(), back.end(), spelled.begin(), spelled.end()), back.end());
    EXPECT_TRUE(d.link.log().image.empty());
    EXPECT_EQ(d.exchange(block0), stored0);
    EXPECT_EQ(d.link.log().image, data0);
    EXPECT_EQ(d.link.log().spelled_frames, 1);
  }
  {
    Config c = with_tower(TowerMode::usb);
    c.faults.lose_firmware_block = 1;
    LinkDriver d(c);
    EXPECT_EQ(d.exchange(block0), stored0);
    EXPECT_FALSE(d.link.log().firmware_lost);
    const Bytes nothing_stored = complement_frame({0xB2, 0x06});
    EXPECT_EQ(d.exchange(block1), nothing_stored);
    EXPECT_EQ(d.exchange(block1), nothing_stored);  // a retry meets the ROM as well
    EXPECT_TRUE(d.link.log().firmware_lost);
    EXPECT_EQ(d.link.log().image, data0);
    EXPECT_FALSE(d.link.log().download_complete);
    EXPECT_EQ(d.exchange(kAlive), kAliveReply);  // the ROM answers the ping
    // and knows no begin-download request.
    EXPECT_EQ(d.exchange(complement_frame({0x12, 0xCA, 0xF6})), Bytes{});
  }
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
