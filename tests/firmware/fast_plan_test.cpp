// The block plan of the fast line, judged by the frames it makes: no frame holds more zero bytes
// in a row than the line takes, and the blocks carry the image whole, once, in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "firmware/fast_plan.h"
#include "firmware/rom_protocol.h"
#include "session/blocks.h"
#include "tools/mkfirmware/sample_firmware.h"
#include "tower/rcx_comm.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The plain frame the link sends for block `b` of `image`: FF, the message, its checksum.
Bytes frame_of(const Bytes& image, const BlockPlan& b) {
  const Bytes msg = build_block_message(b.opcode, b.number, image.data() + b.offset, b.length);
  Bytes frame(msg.size() + 2);
  const int n = rcx_frame(msg.data(), static_cast<int>(msg.size()), 0, frame.data(),
                          static_cast<int>(frame.size()));
  frame.resize(static_cast<std::size_t>(n));
  return frame;
}

int zero_run(const Bytes& frame) {
  int longest = 0, run = 0;
  for (std::uint8_t b : frame) {
    run = b == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// Checks everything a plan must hold for `image` under `limit`; returns the plan.
std::vector<BlockPlan> checked_plan(const Bytes& image, int limit) {
  const std::vector<BlockPlan> plan = plan_fast_blocks(image, ROM_BLOCK_SIZE, limit);
  Bytes carried;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const BlockPlan& b = plan[i];
    const bool last = i + 1 == plan.size();
    EXPECT_EQ(b.offset, carried.size());
    EXPECT_GE(b.length, 1);
    EXPECT_LE(b.length, ROM_BLOCK_SIZE);
    EXPECT_EQ(b.number, last ? 0u : i + 1);
    EXPECT_EQ(b.opcode, i % 2 == 0 ? 0x45 : 0x4D);
    EXPECT_LE(zero_run(frame_of(image, b)), limit);
    // Cut no shorter than it must be: one byte more would break the limit.
    if (!last && b.length < ROM_BLOCK_SIZE) {
      BlockPlan longer = b;
      ++longer.length;
      if (b.offset + static_cast<std::size_t>(longer.length) == image.size()) longer.number = 0;
      EXPECT_GT(zero_run(frame_of(image, longer)), limit);
    }
    carried.insert(carried.end(), image.begin() + static_cast<long>(b.offset),
                   image.begin() + static_cast<long>(b.offset) + b.length);
  }
  EXPECT_EQ(carried, image);
  return plan;
}

// A single block (numbered 0, opcode 0x45) of 187 bytes whose data sum is 0 ends its frame with
// ... 00 k c where both checksums are 0 too (c = 0x45 + 187 + 2k): its trailing run of
// limit - 1 zeros makes limit + 1 in the frame.
Bytes both_checksums_zero(int limit) {
  Bytes image(187 - static_cast<std::size_t>(limit - 1), 0x01);
  image.back() = static_cast<std::uint8_t>(256 - (image.size() - 1));
  image.resize(187, 0);
  return image;
}

Bytes with_zeros(Bytes image, std::size_t at, std::size_t count) {
  for (std::size_t i = at; i < at + count && i < image.size(); ++i)
    image[i] = 0;
  return image;
}

TEST(FastPlan, FramesKeepToTheLimitAndCarryTheImageWhole) {
  const Bytes sample = quarn_firmware::sample_firmware(4000);
  const int L = FAST_ZERO_RUN_LIMIT;
  struct Case {
    const char* name;
    Bytes image;
  };
  const Case cases[] = {
      {"one zero byte", Bytes(1, 0)},
      {"zeros only, the length a block's data may hold", Bytes(L - 2, 0)},
      {"zeros only", Bytes(1000, 0)},
      {"a run of the limit inside a block", with_zeros(sample, 300, L)},
      {"one more than the limit", with_zeros(sample, 300, L + 1)},
      {"a long run inside", with_zeros(sample, 300, 700)},
      {"a long run at the start", with_zeros(sample, 0, 450)},
      {"a long run at the end", with_zeros(sample, 3500, 500)},
      {"a run across a 200-byte boundary", with_zeros(sample, 190, 30)},
      {"both checksums zero after a run", both_checksums_zero(L)},
      {"runs of the limit back to back", with_zeros(with_zeros(sample, 100, L), 100 + L + 1, L)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checked_plan(c.image, L);
  }
}

// With a small limit every zero counts, the block's sum and the frame's checksum too: images of
// half zeros, with every length of block, under limits from the least on.
TEST(FastPlan, ChecksumsThatAreZeroCountInTheRun) {
  std::mt19937 random(17);
  for (int limit : {4, 5, 6, 8, 24}) {
    for (int round = 0; round < 40; ++round) {
      Bytes image(1 + random() % 1500);
      for (std::uint8_t& b : image)
        b = random() % 2 == 0 ? 0 : static_cast<std::uint8_t>(random());
      SCOPED_TRACE("limit " + std::to_string(limit) + ", round " + std::to_string(round));
      checked_plan(image, limit);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// An image with no long runs goes in full blocks, as on the slow line.
TEST(FastPlan, AnImageWithoutLongRunsGoesInFullBlocks) {
  const Bytes image = quarn_firmware::sample_firmware(16384);
  const std::vector<BlockPlan> plan = checked_plan(image, FAST_ZERO_RUN_LIMIT);
  const std::vector<BlockPlan> slow = plan_blocks(image.size(), ROM_BLOCK_SIZE);
  ASSERT_EQ(plan.size(), slow.size());
  for (std::size_t i = 0; i < plan.size(); ++i)
    EXPECT_EQ(plan[i].length, slow[i].length) << i;
  EXPECT_TRUE(plan_fast_blocks({}, ROM_BLOCK_SIZE).empty());
}

TEST(FastPlan, LongestZeroRun) {
  const struct {
    Bytes bytes;
    int run;
  } cases[] = {{{}, 0}, {{1, 2}, 0}, {{0}, 1}, {{0, 0, 1, 0, 0, 0}, 3}, {{0, 0, 0, 1}, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(longest_zero_run(c.bytes.data(), c.bytes.size()), c.run);
}

}  // namespace
