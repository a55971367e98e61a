// The ROM after a good unlock: the image runs, and the brick is what it left. Then the ROM in
// plain frames, as a stub leaves it: its framing, the unlock's quirk, and the frames it loses.
#include "tools/rcxsim/rom_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "client.h"
#include "firmware/fast_stub.h"
#include "tools/rcxsim/link.h"
#include "tools/rcxsim/rom.h"

namespace rcxsim {
namespace {

using namespace std::chrono_literals;
using rcxsim_test::block_message;
using rcxsim_test::complement_frame;
using rcxsim_test::plain_reply;
using rcxsim_test::plain_request;
using rcxsim_test::sample_data;

const char kKey[] = "Do you byte, when I knock?";
const Bytes kUnlock = {0xA5, 0x4C, 0x45, 0x47, 0x4F, 0xAE};
const Bytes kVersions = {0x15, 0x01, 0x03, 0x05, 0x07, 0x0B};

// Hand-made images, code first and the key string after it (the ROM unlocks nothing without it).
Bytes image_of(Bytes code) {
  code.insert(code.end(), kKey, kKey + sizeof kKey);
  return code;
}
const Bytes kLoop = image_of({0x40, 0xFE});  // bra .
// mov.b #103,r0l; mov.b r0l,@0xd9:8 (BRR); sub.b r0l,r0l; mov.b r0l,@0xef51:16 (the complement
// flag); rts
const Bytes kBrr103 =
    image_of({0xF8, 0x67, 0x38, 0xD9, 0x18, 0x88, 0x6A, 0x88, 0xEF, 0x51, 0x54, 0x70});
// The same, and SMR 0x31 (the clock divided by 4): a rate no host has.
const Bytes kDividedClock = image_of({0xF8, 0x67, 0x38, 0xD9, 0xF8, 0x31, 0x38, 0xD8, 0x18, 0x88,
                                      0x6A, 0x88, 0xEF, 0x51, 0x54, 0x70});
const Bytes kWritesTheRom = image_of({0x6A, 0x88, 0x01, 0x00, 0x54, 0x70});  // mov.b r0l,@0x100
// mov.b r0l,@0xef0c:16 (a ROM flag that is not a stub's); rts
const Bytes kWritesAVariable = image_of({0x6A, 0x88, 0xEF, 0x0C, 0x54, 0x70});
// mov.b r0l,@0xffda:8 (SCR); rts
const Bytes kWritesScr = image_of({0x38, 0xDA, 0x54, 0x70});
const Bytes kUnbalanced = image_of({0x6D, 0xF0, 0x54, 0x70});  // mov.w r0,@-r7; rts
// A firmware begins with code the interpreter does not know: divxu r5h,r5 here.
const Bytes kFirmware = image_of({0x51, 0x55, 0x00, 0x00});

Bytes fast_stub() {
  return Bytes(FAST_STUB, FAST_STUB + FAST_STUB_SIZE);
}

constexpr BrickLine kSlow = {2400, Parity::odd, true};
constexpr BrickLine kFast = {4800, Parity::odd, false};

TEST(RomRun, TheLineARunLeaves) {
  struct Case {
    std::uint8_t brr, smr, flag;
    BrickLine line;
  } cases[] = {
      {207, 0x30, 1, kSlow},                        // as the ROM keeps it
      {103, 0x30, 0, kFast},                        // as a stub leaves it
      {103, 0x30, 1, {4800, Parity::odd, true}},    // the flag decides the framing alone
      {207, 0x30, 0, {2400, Parity::odd, false}},   //
      {103, 0x10, 0, {4800, Parity::none, false}},  // parity off, whatever O/E says
      {103, 0x20, 0, {4800, Parity::even, false}},
      {102, 0x30, 0, {0, Parity::odd, false}},  // 4854 baud: no host's
      {51, 0x30, 0, {0, Parity::odd, false}},   // 9615 baud: neither of the ROM's
      {103, 0x31, 0, {0, Parity::odd, false}},  // the clock divided
      {103, 0x70, 0, {0, Parity::odd, false}},  // 7-bit characters
      {103, 0xB0, 0, {0, Parity::odd, false}},  // synchronous
      {103, 0x34, 0, {0, Parity::odd, false}},  // multiprocessor
  };
  for (const Case& c : cases)
    EXPECT_EQ(line_after_run(c.brr, c.smr, c.flag), c.line)
        << int{c.brr} << " " << int{c.smr} << " " << int{c.flag} << ": "
        << line_text(line_after_run(c.brr, c.smr, c.flag));
}

TEST(RomRun, HowARunEnds) {
  struct Case {
    const char* what;
    Bytes image;
    RunEnd end;
    BrickLine line;  // when it returned
  } cases[] = {
      {"our stub", fast_stub(), RunEnd::returned, kFast},
      {"BRR 103 and the flag cleared, no start-up", kBrr103, RunEnd::returned, kFast},
      {"the clock divided", kDividedClock, RunEnd::returned, {0, Parity::odd, false}},
      {"a loop", kLoop, RunEnd::hung, {}},
      {"a firmware", kFirmware, RunEnd::firmware, {}},
      {"a write into the ROM", kWritesTheRom, RunEnd::crashed, {}},
      {"a return with a word left on the stack", kUnbalanced, RunEnd::crashed, {}},
      // A stub may write only what it must: anything else of the ROM's hangs the brick.
      {"a write to another ROM variable", kWritesAVariable, RunEnd::hung, {}},
      {"a write to the serial control register", kWritesScr, RunEnd::hung, {}},
  };
  for (const Case& c : cases) {
    const RomRun run = run_unlocked(c.image, 0x8000);
    EXPECT_EQ(run.end, c.end) << c.what << ": " << run.message;
    EXPECT_EQ(run.entry, 0x8000) << c.what;
    if (c.end == RunEnd::returned) {
      EXPECT_EQ(run.line, c.line) << c.what;
    }
    if (c.image == kLoop) {
      // A branch to itself is told at once, not after the whole budget: the simulated brick
      // would spend that time before its next byte.
      EXPECT_EQ(run.steps, 1u) << c.what;
    }
    if (c.image == kWritesAVariable) {
      EXPECT_NE(run.message.find("wrote 0xEF0C (the instruction at 0x8000)"), std::string::npos)
          << run.message;
    }
  }
  // Our stub leaves the ROM's states as its download code wants them.
  const RomRun stub = run_unlocked(fast_stub(), FAST_STUB_ENTRY);
  EXPECT_EQ(stub.brr, 103);
  EXPECT_EQ(stub.smr, 0x30);
  EXPECT_EQ(stub.complement_flag, 0);
  EXPECT_EQ(stub.download_state, 2);
  EXPECT_EQ(stub.main_loop_state, 13);
}

// The unlock reply: in plain frames its opcode's complement stays, and the checksum leaves it out.
TEST(RomRun, TheUnlockReplysQuirk) {
  Bytes reply = {0x5A};
  for (const char* c = "Just a bit off the block!"; *c; ++c)
    reply.push_back(static_cast<std::uint8_t>(*c));
  Bytes quirk = plain_reply(reply);
  quirk.insert(quirk.begin() + 4, 0xA5);
  EXPECT_EQ(rom_reply_frame(reply, Framing::plain), quirk);
  EXPECT_EQ(rom_reply_frame(reply, Framing::complement), complement_frame(reply));
  // Twin opcode; and every other reply, in plain frames as they are.
  reply[0] = 0x52;
  EXPECT_EQ(rom_reply_frame(reply, Framing::plain)[4], 0xAD);
  EXPECT_EQ(rom_reply_frame({0xBA, 0x00}, Framing::plain), plain_reply({0xBA, 0x00}));
  EXPECT_EQ(rom_reply_frame({0x5A}, Framing::plain), plain_reply({0x5A}));
}

std::uint16_t checksum(const Bytes& image) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < image.size() && i < 0x4C00; ++i)
    sum += image[i];
  return static_cast<std::uint16_t>(sum);
}

Bytes start_request(const Bytes& image, std::uint8_t opcode = 0x75) {
  const std::uint16_t sum = checksum(image);
  return {opcode, 0x00, 0x80, static_cast<std::uint8_t>(sum), static_cast<std::uint8_t>(sum >> 8),
          0x00};
}

Bytes unlock_reply() {
  Bytes r = {0x5A};
  for (const char* c = "Just a bit off the block!"; *c; ++c)
    r.push_back(static_cast<std::uint8_t>(*c));
  return r;
}

// The line in front of the ROM with a USB tower (no echo), fed frames at times of the test's own.
struct Line {
  explicit Line(bool fast_already = false, int baud = 0) : link(config(fast_already, baud)) {}
  static Config config(bool fast_already, int baud) {
    Config c;
    c.tower = TowerMode::usb;
    c.brick = BrickMode::rom;
    c.rom_faults.fast_already = fast_already;
    c.pacing.baud = baud;
    return c;
  }
  // Sends `frame` a second after the last and returns what comes back by long after.
  Bytes send(const Bytes& frame) {
    now += 1s;
    link.from_host(frame.data(), frame.size(), t0 + now, true);
    return link.take_output(t0 + now + 900ms);
  }
  Bytes slow(const Bytes& payload) { return send(complement_frame(payload)); }
  Bytes plain(const Bytes& payload) { return send(plain_request(payload)); }
  // The firmware download in `frame`'s framing: start, blocks of 200, unlock. Each reply checked.
  void download(const Bytes& image, bool plain_frames) {
    auto reply = [&](const Bytes& r) {
      return plain_frames ? plain_reply(r) : complement_frame(r);
    };
    auto send_payload = [&](const Bytes& p) { return plain_frames ? plain(p) : slow(p); };
    EXPECT_EQ(send_payload(start_request(image)), reply({0x8A, 0x00}));
    std::uint8_t opcode = 0x45;
    for (std::size_t at = 0; at < image.size(); at += 200, opcode ^= 0x08) {
      const std::size_t n = std::min<std::size_t>(200, image.size() - at);
      const std::uint16_t number = at + n == image.size() ? 0 : at / 200 + 1;
      EXPECT_EQ(send_payload(block_message(opcode, number,
                                           Bytes(image.begin() + at, image.begin() + at + n))),
                reply({static_cast<std::uint8_t>(~opcode), 0x00}))
          << at;
    }
  }
  Clock::time_point t0 = Clock::time_point{} + 1000h;
  Clock::duration now{};
  Link link;
};

Bytes firmware_image(std::size_t size) {
  Bytes image = sample_data(size, 3);
  image[0] = 0x51;  // divxu: not a stub's
  std::memcpy(image.data() + 16, kKey, sizeof kKey);
  return image;
}

TEST(RomRun, OurStubThenAFirmwareInPlainFrames) {
  Line line;
  line.download(fast_stub(), false);
  // The unlock is answered in the old framing; the stub runs after it.
  EXPECT_EQ(line.slow(kUnlock), complement_frame(unlock_reply()));
  const Log& log = line.link.log();
  ASSERT_EQ(log.rom.runs.size(), 1u);
  EXPECT_EQ(log.rom.runs[0].end, RunEnd::returned);
  EXPECT_EQ(line.link.brick_line(), kFast);
  EXPECT_FALSE(log.rom.unlocked);
  // Plain frames only now: the ping of a brick already fast, and no complement frame.
  EXPECT_EQ(line.plain({0x10}), plain_reply({0xEF}));
  EXPECT_EQ(line.slow({0x10}), Bytes{});
  EXPECT_EQ(line.plain(kVersions), plain_reply({0xEA, 0, 3, 0, 1, 0, 0, 0, 0}));

  const Bytes image = firmware_image(700);
  line.download(image, true);
  Bytes quirk = plain_reply(unlock_reply());
  quirk.insert(quirk.begin() + 4, 0xA5);
  EXPECT_EQ(line.plain(kUnlock), quirk);
  ASSERT_EQ(log.rom.runs.size(), 2u);
  EXPECT_EQ(log.rom.runs[1].end, RunEnd::firmware);
  EXPECT_TRUE(log.rom.unlocked);
  EXPECT_EQ(log.rom.firmware, image);
  // The Quarn firmware runs, in complement frames at 2400 baud.
  EXPECT_EQ(line.link.brick_line(), kSlow);
  EXPECT_EQ(line.slow(kVersions), complement_frame({0xEA, 0, 3, 0, 1, 0, 1, 0, 0}));
}

TEST(RomRun, AHungOrCrashedImageSilencesTheBrick) {
  for (const Bytes& image : {kLoop, kWritesTheRom}) {
    Line line;
    line.download(image, false);
    EXPECT_EQ(line.slow(kUnlock), complement_frame(unlock_reply()));
    EXPECT_TRUE(line.link.log().rom.silent);
    EXPECT_FALSE(line.link.log().rom.unlocked);
    for (const Bytes& frame : {complement_frame({0x10}), plain_request({0x10}),
                               complement_frame(kVersions), complement_frame({0x12, 0xCA, 0xF6})})
      EXPECT_EQ(line.send(frame), Bytes{});
  }
}

// A ROM whose line a run moved to a rate no host has hears nobody, whatever it is sent.
TEST(RomRun, ARateNoHostHas) {
  Line line;
  line.download(kDividedClock, false);
  EXPECT_EQ(line.slow(kUnlock), complement_frame(unlock_reply()));
  EXPECT_EQ(line.link.brick_line().baud, 0u);
  LineSettings host;
  for (unsigned speed : {2400u, 4800u, 9600u}) {
    host.speed = speed;
    host.parodd = true;
    EXPECT_FALSE(host_matches(host, line.link.brick_line())) << speed;
  }
}

TEST(RomRun, TheHostsSpeedAndParity) {
  auto host = [](unsigned speed, bool parodd) {
    LineSettings s;
    s.speed = speed;
    s.parodd = parodd;
    return s;
  };
  struct Case {
    LineSettings host;
    BrickLine line;
    bool matches;
  } cases[] = {
      {host(2400, true), kSlow, true},
      {host(2400, false), kSlow, false},  // no PARODD: no odd parity
      {host(4800, true), kSlow, false},
      {host(4800, true), kFast, true},
      {host(2400, true), kFast, false},
      {host(4800, false), {4800, Parity::none, false}, true},
      // PARODD shows, PARENB never: a host left with PARODD may well be talking no parity.
      {host(4800, true), {4800, Parity::none, false}, true},
      {host(9600, true), {9600, Parity::odd, false}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_matches(c.host, c.line), c.matches)
        << c.host.speed << (c.host.parodd ? " odd" : "") << " vs " << line_text(c.line);
}

// A fast ROM's receiver: a frame with a pause of more than 30 ms in it is lost, and so is one with
// more than 30 zero bytes in a row, after which nothing is heard until the line pauses.
TEST(RomRun, FramesAPlainRomLoses) {
  const Bytes ping = plain_request({0x10});
  const Bytes pong = plain_reply({0xEF});
  for (auto [gap, heard] : {std::pair{29ms, true}, std::pair{31ms, false}}) {
    Line line(true);
    const Clock::time_point t = line.t0 + 1s;
    line.link.from_host(ping.data(), 2, t, true);
    line.link.from_host(ping.data() + 2, 1, t + gap, true);
    EXPECT_EQ(line.link.take_output(t + 1s), heard ? pong : Bytes{}) << gap.count();
    EXPECT_EQ(line.link.log().rom.lost_to_pause, heard ? 0 : 1);
    line.now = 5s;
    EXPECT_EQ(line.plain({0x10}), pong) << "the next frame is heard";
  }

  const Bytes image = firmware_image(300);
  for (int zeros : {30, 31}) {
    Line line(true);
    Bytes data = sample_data(100, 1);
    std::fill(data.begin() + 20, data.begin() + 20 + zeros, 0);
    EXPECT_EQ(line.plain(start_request(image)), plain_reply({0x8A, 0x00}));
    const Bytes block = plain_request(block_message(0x45, 1, data));
    Bytes both = block;
    both.insert(both.end(), ping.begin(), ping.end());  // right behind it, no pause
    const Bytes back = line.send(both);
    if (zeros == 30) {
      Bytes replies = plain_reply({0xBA, 0x00});
      replies.insert(replies.end(), pong.begin(), pong.end());
      EXPECT_EQ(back, replies);
      EXPECT_EQ(line.link.log().rom.firmware, data);
    } else {
      EXPECT_EQ(back, Bytes{});
      EXPECT_TRUE(line.link.log().rom.firmware.empty());
      EXPECT_EQ(line.link.log().rom.lost_to_zeros, 1);
      EXPECT_EQ(line.send(ping), pong) << "heard again after a pause";
    }
  }

  // Bytes with fewer than 3 one-bits and no zero among them: 90 in a row are heard, 91 are not.
  for (int sparse : {90, 91}) {
    Line line(true);
    Bytes data = sample_data(150, 1);
    data[19] = 0xFF;
    for (int i = 0; i < sparse; ++i)
      data[20 + static_cast<std::size_t>(i)] = i % 2 == 0 ? 0x01 : 0xA0;
    data[20 + static_cast<std::size_t>(sparse)] = 0xFF;
    EXPECT_EQ(line.plain(start_request(image)), plain_reply({0x8A, 0x00}));
    const Bytes back = line.send(plain_request(block_message(0x45, 1, data)));
    if (sparse == 90) {
      EXPECT_EQ(back, plain_reply({0xBA, 0x00}));
      EXPECT_EQ(line.link.log().rom.firmware, data);
    } else {
      EXPECT_EQ(back, Bytes{});
      EXPECT_TRUE(line.link.log().rom.firmware.empty());
      EXPECT_EQ(line.link.log().rom.lost_to_sparse, 1);
      EXPECT_EQ(line.send(ping), pong) << "heard again after a pause";
    }
  }
}

// Paced, a fast ROM's bytes take their 4800-baud time, 2.292 ms, and its pause is owed as in the
// complement frames: from the end of its reply to the start of the next request.
TEST(RomRun, APacedFastRomKeepsItsRateAndItsPause) {
  Line line(true, 2400);
  const Bytes ping = plain_request({0x10});
  const Clock::time_point t = line.t0 + 1s;
  const Clock::duration per_byte = std::chrono::nanoseconds(11'000'000'000LL / 4800);
  line.link.from_host(ping.data(), ping.size(), t, true);
  // The request's 3 bytes, then the reply's 5.
  EXPECT_EQ(line.link.next_output_time(), t + 4 * per_byte);
  EXPECT_EQ(line.link.take_output(t + 8 * per_byte - 1ns).size(), 4u);
  EXPECT_EQ(line.link.take_output(t + 8 * per_byte), Bytes{0xEF});
  for (auto [after, early] : {std::pair{25ms, 1}, std::pair{35ms, 0}}) {
    Line paced(true, 2400);
    paced.link.from_host(ping.data(), ping.size(), t, true);
    const Bytes versions = plain_request(kVersions);
    const Clock::time_point reply_end = t + 8 * per_byte;
    paced.link.from_host(versions.data(), versions.size(), reply_end + after, true);
    EXPECT_EQ(paced.link.log().rom.early_requests, early) << after.count();
  }
}

}  // namespace
}  // namespace rcxsim
