// quarnfirmdl's steps against a scripted ROM on a pty: what it sends again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/fast_mode.h"
#include "firmware/fast_plan.h"
#include "firmware/rom_download.h"
#include "session/blocks.h"
#include "tests/tower/pty_fixture.h"

namespace {

// The ROM's plain reply on its fast line: 55 FF 00, the payload, its sum.
Bytes plain_reply(const std::vector<std::uint8_t>& payload) {
  Bytes reply = {0x55, 0xFF, 0x00};
  unsigned sum = 0;
  for (std::uint8_t b : payload) {
    reply.push_back(b);
    sum += b;
  }
  reply.push_back(static_cast<unsigned char>(sum));
  return reply;
}

Bytes plain_request(const std::vector<std::uint8_t>& payload) {
  Bytes frame(payload.size() + 2);
  const int len = rcx_frame(payload.data(), static_cast<int>(payload.size()), 0, frame.data(),
                            static_cast<int>(frame.size()));
  frame.resize(static_cast<std::size_t>(len));
  return frame;
}

Bytes framed(const std::vector<std::uint8_t>& payload) {
  Bytes frame(2 * payload.size() + 5);
  const int len = rcx_frame(payload.data(), static_cast<int>(payload.size()), 1, frame.data(),
                            static_cast<int>(frame.size()));
  frame.resize(static_cast<std::size_t>(len));
  return frame;
}

class RomDownload : public TowerTest {
 protected:
  void SetUp() override {
    TowerTest::SetUp();
    image_.bytes = {0x12, 0x34, 0x56};
    const std::vector<BlockPlan> plan = plan_blocks(image_.bytes.size(), ROM_BLOCK_SIZE);
    ASSERT_EQ(plan.size(), 1u);
    request_ = framed(build_block_message(plan[0].opcode, plan[0].number, image_.bytes.data(),
                                          static_cast<int>(image_.bytes.size())));
    named_ = static_cast<std::uint8_t>(~plan[0].opcode);
  }
  // The serial tower's echo of the block's request, then the ROM's reply with `status`.
  Bytes answer(std::uint8_t status) const {
    Bytes a = request_;
    const Bytes reply = framed({named_, status});
    a.insert(a.end(), reply.begin(), reply.end());
    return a;
  }
  FirmwareImage image_;
  Bytes request_;
  std::uint8_t named_ = 0;
};

// A block that the ROM refused for its checksum (damaged on the way) goes again, the same message,
// since the ROM does not remember a refused one.
TEST_F(RomDownload, ABlockRefusedForItsChecksumIsSentAgain) {
  Pty pty;
  RomLink link{rcx_open(pty.slave(), 0), std::chrono::steady_clock::now()};
  ScriptedTower rom(pty, request_.size(), {answer(3), answer(3), answer(0)});
  testing::internal::CaptureStderr();
  send_firmware("quarnfirmdl", link, image_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r  0%        \r\r100%        \r\n");
  Bytes thrice = request_;
  for (int i = 0; i < 2; ++i)
    thrice.insert(thrice.end(), request_.begin(), request_.end());
  EXPECT_EQ(rom.heard(), thrice);
  rcx_close(link.port);
}

class RomDownloadDeathTest : public RomDownload {};

// Other refusals are the ROM's verdict and end the download at once; refusals for the checksum
// end it once every try was refused.
TEST_F(RomDownloadDeathTest, RefusalsThatEndTheDownload) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    std::vector<Bytes> answers;
    std::string line;
  } cases[] = {
      {{answer(6)},
       "block 1 of 1 refused with status 6: the brick answers as a fresh brick's ROM: it was "
       "reset and lost the download, most often to low batteries"},
      {std::vector<Bytes>(ROM_ATTEMPTS, answer(3)),
       "block 1 of 1 refused with status 3: the brick found the block's checksum wrong"},
  };
  for (const Case& c : cases) {
    Pty pty;
    RomLink link{rcx_open(pty.slave(), 0), std::chrono::steady_clock::now()};
    ScriptedTower rom(pty, request_.size(), c.answers);
    EXPECT_EXIT(send_firmware("quarnfirmdl", link, image_), testing::ExitedWithCode(1),
                "\nquarnfirmdl: " + c.line);
    EXPECT_EQ(rom.heard().size(), c.answers.size() * request_.size());
    rcx_close(link.port);
  }
}

// On the fast line the blocks go as plain frames, cut before a run of zeros too long for the line,
// and each is taken when its plain reply is in.
TEST_F(RomDownload, OnTheFastLineBlocksArePlainAndCutBeforeLongRunsOfZeros) {
  FirmwareImage image;
  image.bytes.assign(30, 0x11);
  image.bytes.resize(30 + 3 * FAST_ZERO_RUN_LIMIT, 0x00);
  image.bytes.resize(image.bytes.size() + 30, 0x22);
  const std::vector<BlockPlan> plan = plan_fast_blocks(image.bytes, ROM_BLOCK_SIZE);
  ASSERT_GT(plan.size(), 3u);
  std::vector<TowerStep> steps;
  Bytes expected;
  for (const BlockPlan& b : plan) {
    const Bytes request = plain_request(
        build_block_message(b.opcode, b.number, image.bytes.data() + b.offset, b.length));
    EXPECT_LE(longest_zero_run(request.data(), request.size()), FAST_ZERO_RUN_LIMIT);
    Bytes answer = request;  // the serial tower's echo
    const Bytes reply = plain_reply({static_cast<std::uint8_t>(~b.opcode), 0x00});
    answer.insert(answer.end(), reply.begin(), reply.end());
    steps.push_back({request.size(), answer, 0, {}});
    expected.insert(expected.end(), request.begin(), request.end());
  }
  Pty pty;
  RomLink link{rcx_open(pty.slave(), 0), std::chrono::steady_clock::now()};
  link.fast = true;
  ScriptedTower rom(pty, steps);
  testing::internal::CaptureStderr();
  send_firmware("quarnfirmdl", link, image);
  EXPECT_EQ(testing::internal::GetCapturedStderr().substr(0, 14), "\r  0%        \r");
  EXPECT_EQ(rom.heard(), expected);
  rcx_close(link.port);
}

// The stub's addresses hold for ROM 3.1 only: another ROM gets nothing of it, and the normal
// download follows.
TEST_F(RomDownload, AnotherRomThan31IsSentNoStub) {
  Pty pty;
  RomLink link{rcx_open(pty.slave(), 0), std::chrono::steady_clock::now()};
  for (const BrickVersions& rom : {BrickVersions{3, 2, 0, 0}, BrickVersions{2, 1, 0, 0}}) {
    testing::internal::CaptureStderr();
    const BrickVersions after = send_fast_stub("quarnfirmdl", link, rom);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quarnfirmdl: --fast: the fast stub is made for ROM 3.1, this brick has ROM " +
                  std::to_string(rom.rom_major) + "." + std::to_string(rom.rom_minor) +
                  ": the normal download follows\n");
    EXPECT_EQ(after.rom_minor, rom.rom_minor);
    EXPECT_FALSE(link.fast);
    EXPECT_TRUE(link.after_failure.empty());
  }
  EXPECT_EQ(pty.received(100), Bytes{});
  rcx_close(link.port);
}

// Once the ROM may talk on its fast line, every failure says how the brick is left.
TEST_F(RomDownloadDeathTest, AFailureOnTheFastLineSaysTheBrickIsLeftAt4800) {
  GTEST_FLAG_SET(death_test_style, "fast");
  Pty pty;
  RomLink link{rcx_open(pty.slave(), 0), std::chrono::steady_clock::now()};
  link.fast = true;
  link.after_failure = FAST_LINE_LEFT;
  const Bytes request = plain_request(build_block_message(0x45, 0, image_.bytes.data(), 3));
  Bytes answer = request;
  const Bytes refused = plain_reply({0xBA, 6});
  answer.insert(answer.end(), refused.begin(), refused.end());
  ScriptedTower rom(pty, request.size(), {answer});
  EXPECT_EXIT(send_firmware("quarnfirmdl", link, image_), testing::ExitedWithCode(1),
              "\nquarnfirmdl: block 1 of 1 refused with status 6: [^\n]*; the brick's ROM stays at "
              "4800 baud until the brick is switched off and on: running this again, with or "
              "without --fast, goes on there\n$");
  rcx_close(link.port);
}

}  // namespace
