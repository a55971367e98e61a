#include "tools/rcxsim/rom.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "client.h"
#include "tools/rcxsim/link.h"

namespace rcxsim {
namespace {

using namespace std::chrono_literals;
using rcxsim_test::block_message;
using rcxsim_test::complement_frame;
using rcxsim_test::sample_data;

const Bytes kVersions = {0x15, 0x01, 0x03, 0x05, 0x07, 0x0B};
const Bytes kDelete = {0x65, 0x01, 0x03, 0x05, 0x07, 0x0B};
const Bytes kUnlock = {0xA5, 0x4C, 0x45, 0x47, 0x4F, 0xAE};
const Bytes kFreshVersions = {0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
const char kKey[] = "Do you byte, when I knock?";
const char kUnlockText[] = "Just a bit off the block!";

Bytes with_opcode(Bytes request, std::uint8_t opcode) {
  request[0] = opcode;
  return request;
}

Bytes unlock_reply(std::uint8_t opcode) {
  const std::string text = kUnlockText;
  Bytes r = {static_cast<std::uint8_t>(~opcode)};
  for (char ch : text)
    r.push_back(static_cast<std::uint8_t>(ch));
  return r;
}

// `size` bytes of firmware with the key string at `key_at` (none when it does not fit).
Bytes firmware(std::size_t size, std::size_t key_at = 16) {
  Bytes image = sample_data(size, 5);
  if (key_at + std::strlen(kKey) <= size)
    std::memcpy(image.data() + key_at, kKey, std::strlen(kKey));
  return image;
}

std::uint16_t checksum(const Bytes& image, std::size_t span = 0x4C00) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < image.size() && i < span; ++i)
    sum += image[i];
  return static_cast<std::uint16_t>(sum);
}

Bytes start_request(std::uint16_t sum, std::uint8_t opcode = 0x75) {
  return {opcode,
          0x00,
          0x80,
          static_cast<std::uint8_t>(sum & 0xFF),
          static_cast<std::uint8_t>(sum >> 8),
          0x00};
}

// The ROM driven with payloads, as a careful client drives it.
struct RomDriver {
  explicit RomDriver(const RomFaults& faults = {}) : rom(faults) {}
  std::optional<Bytes> send(const Bytes& request) { return rom.handle(request, false, log); }
  // start, then blocks of 200 numbered 1 ... and 0 for the last, opcodes alternating. Returns each
  // block's status (-1: no reply).
  std::vector<int> download(const Bytes& image, std::uint16_t sum) {
    std::vector<int> statuses;
    if (send(start_request(sum)) != Bytes({0x8A, 0x00})) return {-2};
    std::uint8_t opcode = 0x45;
    for (std::size_t at = 0; at < image.size(); at += 200) {
      const std::size_t n = image.size() - at < 200 ? image.size() - at : 200;
      const std::uint16_t number = at + n == image.size() ? 0 : at / 200 + 1;
      std::optional<Bytes> r =
          send(block_message(opcode, number, Bytes(image.begin() + at, image.begin() + at + n)));
      statuses.push_back(r && r->size() == 2 ? (*r)[1] : -1);
      opcode ^= 0x08;
    }
    return statuses;
  }
  std::vector<int> download(const Bytes& image) { return download(image, checksum(image)); }

  Rom rom;
  RomLog log;
};

TEST(Rom, EachStepAndItsTwinOpcode) {
  const Bytes image = firmware(300);
  struct Case {
    const char* step;
    Bytes request;
    Bytes reply;
    bool after_download;  // the step needs a whole download before it
  } cases[] = {
      {"alive", {0x10}, {0xEF}, false},
      {"alive twin", {0x18}, {0xE7}, false},
      {"get versions", kVersions, kFreshVersions, false},
      {"get versions twin", with_opcode(kVersions, 0x1D), with_opcode(kFreshVersions, 0xE2), false},
      {"delete", kDelete, {0x9A}, false},
      {"delete twin", with_opcode(kDelete, 0x6D), {0x92}, false},
      {"start", start_request(0x1234), {0x8A, 0x00}, false},
      {"start twin", start_request(0x1234, 0x7D), {0x82, 0x00}, false},
      {"unlock", kUnlock, unlock_reply(0xA5), true},
      {"unlock twin", with_opcode(kUnlock, 0xAD), unlock_reply(0xAD), true},
  };
  for (const Case& c : cases) {
    RomDriver d;
    if (c.after_download) {
      ASSERT_EQ(d.download(image), std::vector<int>({0, 0})) << c.step;
    }
    EXPECT_EQ(d.send(c.request), c.reply) << c.step;
    EXPECT_EQ(d.rom.unlocked(), c.after_download) << c.step;
  }
  // Blocks in both forms, answered with the complement of their own opcode.
  RomDriver d;
  d.send(start_request(checksum(image)));
  EXPECT_EQ(d.send(block_message(0x4D, 1, Bytes(image.begin(), image.begin() + 200))),
            Bytes({0xB2, 0x00}));
  EXPECT_EQ(d.send(block_message(0x45, 0, Bytes(image.begin() + 200, image.end()))),
            Bytes({0xBA, 0x00}));
  EXPECT_EQ(d.log.firmware, image);
  EXPECT_EQ(d.log.entry, 0x8000);
  EXPECT_EQ(d.log.misnumbered_blocks, 0);
}

TEST(Rom, StoresTheFirmwareAndUnlocksIt) {
  // One block, exactly one, one and a byte, the checksum's span, the largest image.
  for (std::size_t size : {30u, 200u, 201u, 0x4C00u, 0x6E5Eu}) {
    RomDriver d;
    const Bytes image = firmware(size, size > 100 ? size / 2 - 13 : 0);
    const std::vector<int> statuses = d.download(image);
    EXPECT_EQ(statuses, std::vector<int>((size + 199) / 200, 0)) << size;
    EXPECT_EQ(d.log.firmware, image) << size;
    EXPECT_EQ(d.log.misnumbered_blocks, 0) << size;
    EXPECT_EQ(d.send(kUnlock), unlock_reply(0xA5)) << size;
    EXPECT_TRUE(d.log.unlocked) << size;
    // The firmware owns the line now: the ROM answers nothing, the firmware its get versions.
    EXPECT_EQ(d.send({0x10}), std::nullopt) << size;
    EXPECT_EQ(d.rom.firmware_versions(kVersions, d.log),
              Bytes({0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}))
        << size;
  }
}

TEST(Rom, RefusesWithoutAReply) {
  const Bytes good = firmware(1000);
  Bytes beyond_span = firmware(0x4D00, 0x4C00 - 10);  // the key string crosses 0xCBFF
  struct Case {
    const char* what;
    Bytes image;
    std::uint16_t sum;
    std::vector<int> statuses;  // of the blocks
    Bytes unlock;
  } cases[] = {
      {"wrong image checksum",
       good,
       static_cast<std::uint16_t>(checksum(good) + 1),
       {0, 0, 0, 0, 4},
       kUnlock},
      {"checksum over the whole image, not its first 0x4C00 bytes", firmware(0x6E5E),
       checksum(firmware(0x6E5E), 0x6E5E), std::vector<int>(142, 0), kUnlock},
      {"no key string",
       firmware(1000, 2000),
       checksum(firmware(1000, 2000)),
       {0, 0, 0, 0, 0},
       kUnlock},
      {"key string past 0xCBFF", beyond_span, checksum(beyond_span), std::vector<int>(99, 0),
       kUnlock},
      {"wrong unlock key",
       good,
       checksum(good),
       {0, 0, 0, 0, 0},
       {0xA5, 0x4C, 0x45, 0x47, 0x4F, 0xAF}},
  };
  cases[1].statuses.back() = 4;
  for (const Case& c : cases) {
    RomDriver d;
    EXPECT_EQ(d.download(c.image, c.sum), c.statuses) << c.what;
    EXPECT_EQ(d.log.firmware, c.image) << c.what;
    EXPECT_EQ(d.send(c.unlock), std::nullopt) << c.what;
    EXPECT_FALSE(d.log.unlocked) << c.what;
  }

  // Wrong keys are not heard at all: the same opcode with the right key is acted on.
  RomDriver d;
  EXPECT_EQ(d.send({0x15, 0x01, 0x03, 0x05, 0x07, 0x0C}), std::nullopt);
  EXPECT_EQ(d.send({0x65, 0x01, 0x02, 0x05, 0x07, 0x0B}), std::nullopt);
  EXPECT_EQ(d.send(kVersions), kFreshVersions);
  EXPECT_EQ(d.send(kDelete), Bytes({0x9A}));
  // An unlock with nothing downloaded, blocks before any start, a block with a bad data checksum.
  EXPECT_EQ(d.send(kUnlock), std::nullopt);
  EXPECT_EQ(d.send(block_message(0x45, 0, sample_data(10))), Bytes({0xBA, 0x06}));
  d.send(start_request(0));
  Bytes bad = block_message(0x4D, 1, sample_data(10));
  bad.back() ^= 1;
  EXPECT_EQ(d.send(bad), Bytes({0xB2, 0x03}));
  EXPECT_TRUE(d.log.firmware.empty());
}

TEST(Rom, ARepeatIsAnsweredAgainNotActedOn) {
  const Bytes image = firmware(400);
  const Bytes first = block_message(0x45, 1, Bytes(image.begin(), image.begin() + 200));
  const Bytes last = block_message(0x4D, 0, Bytes(image.begin() + 200, image.end()));
  RomDriver d;
  d.send(start_request(checksum(image)));
  EXPECT_EQ(d.send(first), Bytes({0xBA, 0x00}));
  EXPECT_EQ(d.send(first), Bytes({0xBA, 0x00}));  // a retry: stored once
  EXPECT_EQ(d.send(last), Bytes({0xB2, 0x00}));
  EXPECT_EQ(d.log.firmware, image);
  EXPECT_EQ(d.log.repeats, 1);
  EXPECT_EQ(d.send(kUnlock), unlock_reply(0xA5));

  // An alive ping clears the memory: the same opcode after it is a new block (so a client must not
  // ping between the tries of a block).
  RomDriver p;
  p.send(start_request(checksum(image)));
  p.send(first);
  p.send({0x10});
  EXPECT_EQ(p.send(first), Bytes({0xBA, 0x00}));
  EXPECT_EQ(p.log.firmware.size(), 400u);
  EXPECT_EQ(p.log.misnumbered_blocks, 1);

  // A repeated start is answered and not acted on.
  RomDriver s;
  s.send(start_request(0x10));
  s.send(block_message(0x45, 1, sample_data(20)));
  s.send(start_request(0x10, 0x7D));
  EXPECT_EQ(s.send(start_request(0x10, 0x7D)), Bytes({0x82, 0x00}));
  EXPECT_EQ(s.log.starts, 2);
}

TEST(Rom, Faults) {
  const Bytes image = firmware(700);  // blocks 0..3
  auto faults = [](auto set) {
    RomFaults f;
    set(f);
    return f;
  };
  struct Case {
    const char* what;
    RomFaults faults;
    std::vector<int> statuses;
    bool unlocks;
  } cases[] = {
      {"block 2's reply lost twice",
       faults([](RomFaults& f) {
         f.drop_reply_step = RomStep::block;
         f.drop_reply_block = 2;
         f.drop_reply_tries = 2;
       }),
       {0, 0, -1, 0},
       true},
      // A refusal is not remembered: the third block, with block 0's opcode, is a repeat of block
      // 0 to the ROM, and the fourth is block 1 again, refused again.
      {"block 1 refused", faults([](RomFaults& f) { f.refuse_block = 1; }), {0, 3, 0, 3}, false},
      {"unlock fails", faults([](RomFaults& f) { f.unlock_fails = true; }), {0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    RomDriver d(c.faults);
    EXPECT_EQ(d.download(image), c.statuses) << c.what;
    EXPECT_EQ(d.send(kUnlock).has_value(), c.unlocks) << c.what;
  }

  // A lost block reply: the retries (the same opcode) are answered from the second on, stored once.
  RomDriver d(cases[0].faults);
  d.send(start_request(checksum(image)));
  std::uint8_t opcode = 0x45;
  for (std::size_t at = 0; at < image.size(); at += 200, opcode ^= 0x08) {
    const std::size_t n = std::min<std::size_t>(200, image.size() - at);
    const Bytes block = block_message(opcode, at + n == image.size() ? 0 : at / 200 + 1,
                                      Bytes(image.begin() + at, image.begin() + at + n));
    int tries = 1;
    while (!d.send(block) && tries < 5)
      ++tries;
    EXPECT_EQ(tries, at == 400 ? 3 : 1) << at;
  }
  EXPECT_EQ(d.log.firmware, image);
  EXPECT_EQ(d.send(kUnlock), unlock_reply(0xA5));

  // Each step's reply lost once: the retry gets it, and the step is done once. But a lost unlock
  // reply leaves the firmware running, and the firmware does not answer the ROM's unlock.
  for (RomStep step :
       {RomStep::alive, RomStep::versions, RomStep::remove, RomStep::start, RomStep::unlock}) {
    RomDriver s(faults([&](RomFaults& f) { f.drop_reply_step = step; }));
    const Bytes small = firmware(100);
    const Bytes request = step == RomStep::alive      ? Bytes{0x10}
                          : step == RomStep::versions ? kVersions
                          : step == RomStep::remove   ? kDelete
                          : step == RomStep::start    ? start_request(checksum(small))
                                                      : kUnlock;
    if (step == RomStep::unlock) s.download(small);
    EXPECT_EQ(s.send(request), std::nullopt) << static_cast<int>(step);
    EXPECT_EQ(s.send(request).has_value(), step != RomStep::unlock) << static_cast<int>(step);
    EXPECT_EQ(s.log.unlocked, step == RomStep::unlock);
    EXPECT_EQ(s.log.starts, step == RomStep::start || step == RomStep::unlock ? 1 : 0);
  }
}

TEST(Rom, ABrickWithAFirmwareAlready) {
  const Bytes old_versions = {0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x09};
  RomFaults deletable;
  deletable.old_firmware = OldFirmware::deletable;
  RomDriver d(deletable);
  EXPECT_EQ(d.send(kVersions), old_versions);
  EXPECT_EQ(d.send(start_request(0)), std::nullopt);  // the firmware does not take it
  EXPECT_EQ(d.send(kDelete), Bytes({0x9A}));
  EXPECT_EQ(d.send(with_opcode(kVersions, 0x1D)), with_opcode(kFreshVersions, 0xE2));
  EXPECT_EQ(d.send(start_request(0)), Bytes({0x8A, 0x00}));

  RomFaults undeletable;
  undeletable.old_firmware = OldFirmware::undeletable;
  RomDriver u(undeletable);
  EXPECT_EQ(u.send({0x10}), Bytes({0xEF}));
  EXPECT_EQ(u.send(kDelete), std::nullopt);
  EXPECT_EQ(u.send(with_opcode(kDelete, 0x6D)), std::nullopt);
  EXPECT_EQ(u.send(kVersions), old_versions);
  EXPECT_EQ(u.send(start_request(0)), std::nullopt);
}

TEST(Rom, AFirmwarePastItsVariablesHangsIt) {
  RomDriver d;
  const Bytes image = firmware(0x6E5E + 1);
  const std::vector<int> statuses = d.download(image);
  EXPECT_EQ(statuses.back(), -1);
  EXPECT_TRUE(d.log.overrun);
  EXPECT_EQ(d.log.firmware.size(), 0x6E5E - 0x6E5E % 200);
  EXPECT_EQ(d.send({0x10}), std::nullopt);
}

// The line in front of the ROM: frames, the pause, and the Quarn firmware after the unlock. A USB
// tower, so that what comes back is the replies alone.
struct RomLine {
  explicit RomLine(const RomFaults& faults = {}, const Faults& line = {})
      : link(config(faults, line)) {}
  static Config config(const RomFaults& faults, const Faults& line = {}) {
    Config c;
    c.tower = TowerMode::usb;
    c.brick = BrickMode::rom;
    c.rom_faults = faults;
    c.faults = line;
    return c;
  }
  // Sends `frame` at `at` (from t0) and returns what is due by a long while later.
  Bytes send(const Bytes& frame, Clock::duration at) {
    link.from_host(frame.data(), frame.size(), t0 + at, true);
    return link.take_output(t0 + at + 1h);
  }
  Bytes exchange(const Bytes& payload) {
    now += 1s;
    return send(complement_frame(payload), now);
  }
  Clock::time_point t0 = Clock::time_point{} + 1000h;
  Clock::duration now{};
  Link link;
};

TEST(RomLine, BadFramesGetNoReply) {
  const Bytes good = complement_frame(kVersions);
  Bytes bad_complement = good, bad_sum = good, unknown = complement_frame({0x22, 0x01});
  bad_complement[6] ^= 0x10;
  bad_sum[good.size() - 2] ^= 0x01;
  bad_sum[good.size() - 1] ^= 0x01;  // its complement still fits
  for (const Bytes& frame : {bad_complement, bad_sum, unknown}) {
    RomLine line;
    EXPECT_EQ(line.send(frame, 1s), Bytes{});
    EXPECT_EQ(line.link.log().rom.requests, 0);
    // A good frame right behind it is heard.
    EXPECT_EQ(line.send(good, 2s), complement_frame(kFreshVersions));
  }
}

TEST(RomLine, TheRomsPause) {
  // A request 10 ms after the reply is counted early, and lost only when the fault asks for it;
  // one 40 ms after it is not early.
  for (bool strict : {false, true}) {
    RomFaults f;
    f.strict_pause = strict;
    RomLine line(f);
    EXPECT_EQ(line.send(complement_frame({0x10}), 1s), complement_frame({0xEF}));
    EXPECT_EQ(line.send(complement_frame(kVersions), 1s + 10ms).empty(), strict);
    EXPECT_EQ(line.link.log().rom.early_requests, 1);
    EXPECT_EQ(line.send(complement_frame(kDelete), 2s), complement_frame({0x9A}));
    EXPECT_EQ(line.send(complement_frame(kDelete), 2s + 40ms), complement_frame({0x9A}));
    EXPECT_EQ(line.link.log().rom.early_requests, 1);
  }
  // Paced at 2400 baud, the pause runs from the end of the reply's last byte to the start of the
  // request's first. The ping's 7 bytes and the reply's 7 take 32 ms each: the reply ends at 64 ms.
  for (auto [after, early] : {std::pair{25ms, 1}, std::pair{35ms, 0}}) {
    Config c = RomLine::config({});
    c.pacing.baud = 2400;
    Link paced(c);
    const Clock::time_point t0 = Clock::time_point{} + 1000h;
    const Bytes alive = complement_frame({0x10});
    const Bytes versions = complement_frame(kVersions);
    paced.from_host(alive.data(), alive.size(), t0, true);
    paced.from_host(versions.data(), versions.size(), t0 + 64ms + after, true);
    EXPECT_EQ(paced.log().rom.early_requests, early) << after.count();
  }
}

// The line's faults reach the ROM too, counting the firmware's blocks: a request never heard (and
// then not acted on, so the retry stores the block once), a stray frame in a reply's place, and a
// late reply that holds back the answer to what came after it.
TEST(RomLine, LostStrayAndLateRequestsOfTheFirmware) {
  const Bytes image = firmware(250);
  const Bytes first = block_message(0x45, 1, Bytes(image.begin(), image.begin() + 200));
  const Bytes last = block_message(0x4D, 0, Bytes(image.begin() + 200, image.end()));
  const Bytes stored45 = complement_frame({0xBA, 0x00}), stored4d = complement_frame({0xB2, 0x00});
  for (bool stray : {false, true}) {
    Faults f;
    (stray ? f.stray_block : f.lost_request_block) = 1;
    RomLine line({}, f);
    EXPECT_EQ(line.exchange(start_request(checksum(image))), complement_frame({0x8A, 0x00}));
    EXPECT_EQ(line.exchange(first), stored45);
    const Bytes instead = line.exchange(last);
    if (stray) {
      ASSERT_EQ(instead.size(), 9u);
      EXPECT_NE(instead[3], 0xB2);
    } else {
      EXPECT_EQ(instead, Bytes{});
    }
    EXPECT_EQ(line.exchange(last), stored4d);  // the retry is the first the ROM hears
    EXPECT_EQ(line.exchange(kUnlock), complement_frame(unlock_reply(0xA5)));
    const Log& log = line.link.log();
    EXPECT_EQ(log.rom.firmware, image);
    EXPECT_EQ(log.rom.repeats, 0);
    EXPECT_EQ(log.lost_requests, 1);
    EXPECT_EQ(log.stray_frames, stray ? 1 : 0);
  }
  Faults late;
  late.late_reply_block = 0;
  late.late_reply_ms = 300;
  Link link(RomLine::config({}, late));
  const Clock::time_point t0 = Clock::time_point{} + 1000h;
  const Bytes start = complement_frame(start_request(checksum(image)));
  const Bytes block = complement_frame(first);
  const Bytes ping = complement_frame({0x10});
  link.from_host(start.data(), start.size(), t0, true);
  EXPECT_EQ(link.take_output(t0 + 1s), complement_frame({0x8A, 0x00}));
  link.from_host(block.data(), block.size(), t0 + 2s, true);
  link.from_host(ping.data(), ping.size(), t0 + 2s + 100ms, true);
  EXPECT_EQ(link.next_output_time(), t0 + 2s + 300ms);
  EXPECT_EQ(link.take_output(t0 + 2s + 299ms), Bytes{});
  Bytes both = stored45;
  const Bytes alive = complement_frame({0xEF});
  both.insert(both.end(), alive.begin(), alive.end());
  EXPECT_EQ(link.take_output(t0 + 2s + 300ms), both);
}

TEST(RomLine, TheQuarnFirmwareRunsAfterTheUnlock) {
  RomLine line;
  const Bytes image = firmware(250);
  EXPECT_EQ(line.exchange(start_request(checksum(image))), complement_frame({0x8A, 0x00}));
  line.exchange(block_message(0x45, 1, Bytes(image.begin(), image.begin() + 200)));
  line.exchange(block_message(0x4D, 0, Bytes(image.begin() + 200, image.end())));
  EXPECT_EQ(line.exchange(kUnlock), complement_frame(unlock_reply(0xA5)));
  // The firmware answers get versions and its own requests, no longer the ROM's.
  EXPECT_EQ(line.exchange(kVersions),
            complement_frame({0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(line.exchange(kDelete), Bytes{});
  EXPECT_EQ(line.exchange({0x12, 0xCA, 0xF6}), complement_frame({0xED, 0xCA, 0xF6}));
  const Bytes program = sample_data(230, 9);  // a 230-byte block: more than the ROM takes
  EXPECT_EQ(line.exchange(block_message(0x45, 0, program)), complement_frame({0xBA, 0x00}));
  const Log& log = line.link.log();
  EXPECT_EQ(log.image, program);
  EXPECT_TRUE(log.download_complete);
  EXPECT_EQ(log.rom.firmware, image);
  EXPECT_TRUE(log.rom.unlocked);
}

}  // namespace
}  // namespace rcxsim
