// The block plan of the fast line, judged by the frames it makes: no frame holds more zero bytes,
// nor more sparse bytes (fewer than 3 one-bits), in a row than the line takes, and the blocks carry
// the image whole, once, in order.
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

int popcount(std::uint8_t b) {
  int n = 0;
  for (int i = 0; i < 8; ++i)
    n += (b >> i) & 1;
  return n;
}

int sparse_run(const Bytes& frame) {
  int longest = 0, run = 0;
  for (std::uint8_t b : frame) {
    run = popcount(b) < 3 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

bool within(const Bytes& frame, int limit, int sparse_limit) {
  return zero_run(frame) <= limit && sparse_run(frame) <= sparse_limit;
}

// Checks everything a plan must hold for `image` under `limit` zeros and `sparse_limit` sparse
// bytes; returns the plan.
std::vector<BlockPlan> checked_plan(const Bytes& image, int limit,
                                    int sparse_limit = FAST_SPARSE_RUN_LIMIT) {
  const std::vector<BlockPlan> plan = plan_fast_blocks(image, ROM_BLOCK_SIZE, limit, sparse_limit);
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
    EXPECT_LE(sparse_run(frame_of(image, b)), sparse_limit);
    // Cut no shorter than it must be: one byte more would break the limit.
    if (!last && b.length < ROM_BLOCK_SIZE) {
      BlockPlan longer = b;
      ++longer.length;
      if (b.offset + static_cast<std::size_t>(longer.length) == image.size()) longer.number = 0;
      EXPECT_FALSE(within(frame_of(image, longer), limit, sparse_limit));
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

// Bytes of few one-bits and no zeros, which the zero rule lets through: 01 02 04 ... 80 03 05 ...
Bytes sparse_bytes(std::size_t n) {
  static const std::uint8_t kFew[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x03,
                                      0x05, 0x0A, 0x11, 0x24, 0x48, 0x81, 0xA0, 0xC0, 0x18};
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = kFew[i % sizeof kFew];
  return out;
}

Bytes with_sparse(Bytes image, std::size_t at, std::size_t count) {
  const Bytes few = sparse_bytes(count);
  for (std::size_t i = 0; i < count && at + i < image.size(); ++i)
    image[at + i] = few[i];
  return image;
}

TEST(FastPlan, SparseRunsAreCutToo) {
  const Bytes sample = quarn_firmware::sample_firmware(4000);
  const int S = FAST_SPARSE_RUN_LIMIT;
  struct Case {
    const char* name;
    Bytes image;
  };
  const Case cases[] = {
      {"sparse bytes only", sparse_bytes(2000)},
      {"a sparse run of the limit inside a block", with_sparse(sample, 300, S)},
      {"one more than the limit", with_sparse(sample, 300, S + 1)},
      {"a long sparse run inside", with_sparse(sample, 300, 900)},
      {"a long sparse run at the start", with_sparse(sample, 0, 450)},
      {"a sparse run across a 200-byte boundary", with_sparse(sample, 150, 170)},
      {"zeros within a sparse run", with_zeros(with_sparse(sample, 300, 600), 500, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<BlockPlan> plan = checked_plan(c.image, FAST_ZERO_RUN_LIMIT);
    // The zero rule alone would send every one of these in fewer blocks.
    EXPECT_GT(plan.size(),
              plan_fast_blocks(c.image, ROM_BLOCK_SIZE, FAST_ZERO_RUN_LIMIT, 1000).size());
  }
  // Small limits, and random images of mostly sparse bytes.
  std::mt19937 random(29);
  for (int limit : {7, 8, 12, 40, 90}) {
    for (int round = 0; round < 20; ++round) {
      Bytes image(1 + random() % 1500);
      for (std::uint8_t& b : image)
        b = random() % 8 == 0 ? static_cast<std::uint8_t>(random())
                              : sparse_bytes(18)[random() % 18];
      SCOPED_TRACE("sparse limit " + std::to_string(limit) + ", round " + std::to_string(round));
      checked_plan(image, FAST_ZERO_RUN_LIMIT, limit);
      if (testing::Test::HasFailure()) return;
    }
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

TEST(FastPlan, LongestRuns) {
  const struct {
    Bytes bytes;
    int zeros, sparse;
  } cases[] = {
      {{}, 0, 0},
      {{1, 2}, 0, 2},
      {{0}, 1, 1},
      {{0, 0, 1, 0, 0, 0}, 3, 6},
      {{0, 0, 0, 1}, 3, 4},
      {{0x07, 0x03, 0xC0, 0x0B, 0x81}, 0, 2},  // 3 one-bits are not sparse
      {{0xFF, 0x80, 0x00, 0x41, 0xE0}, 1, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(longest_zero_run(c.bytes.data(), c.bytes.size()), c.zeros);
    EXPECT_EQ(longest_sparse_run(c.bytes.data(), c.bytes.size()), c.sparse);
  }
}

}  // namespace
