/*
 * Checks the pure functions of the downloader by comparing their results with hand-worked values;
 * no port or brick is involved. The tests follow a download's order: the begin request and the
 * verdict on its reply, the plan that cuts an image into blocks, the message built for a block,
 * the progress and timeout figures, and the verdict on a block's exchange. The verdict functions
 * return an optional text, where nullopt means the download may go on. The tests share no state,
 * so they can run in any order.
 */
#include "downloader/download.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace {

TEST(BlockMessage, LayoutAndChecksum) {
  // The sum covers the data alone. Adding the opcode, number and length bytes (0x4D + 0x2C + 0x01
  // + 0x04 = 0x7E) would make the last byte 0x7E instead of 0.
  const std::uint8_t data[] = {0x01, 0xFF, 0x80, 0x80};
  const std::vector<std::uint8_t> expected = {
      0x4D,                    // block opcode
      0x2C, 0x01,              // block number 300, low byte first
      0x04, 0x00,              // data length 4, low byte first
      0x01, 0xFF, 0x80, 0x80,  // the data
      0x00,                    // 0x01 + 0xFF + 0x80 + 0x80 = 0x200: the sum modulo 256
  };
  EXPECT_EQ(build_block_message(0x4D, 300, data, 4), expected);
}

TEST(BlockMessage, FullBlockHeaderAndSum) {
  std::vector<std::uint8_t> data(100);
  // The bytes run 200 to 255 and then 0 to 43, adding up to 13686, so the checksum is 13686 % 256
  // = 118.
  std::iota(data.begin(), data.end(), 200);  // wraps past 255
  const auto msg = build_block_message(0x45, 0x1234, data.data(), 100);
  // 5 header bytes, 100 data bytes and 1 checksum byte. The assertion stops the test here on a
  // wrong size, since the checks below index up to msg[105].
  ASSERT_EQ(msg.size(), 106u);
  EXPECT_EQ(msg[0], 0x45);
  EXPECT_EQ(msg[1], 0x34);
  EXPECT_EQ(msg[2], 0x12);
  EXPECT_EQ(msg[3], 100);
  EXPECT_EQ(msg[4], 0);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), msg.begin() + 5));
  unsigned sum = 0;
  for (auto b : data)
    sum += b;
  EXPECT_EQ(msg[105], sum % 256);
}

// One image size and the plan expected for it, with one entry per block in each vector. Only the
// length of numbers is compared with the plan, so a new row must keep all four vectors equally
// long.
struct PlanCase {
  std::size_t size;
  std::vector<std::uint16_t> numbers;
  std::vector<std::uint8_t> opcodes;
  std::vector<int> lengths;
  std::vector<int> percents;
};

TEST(BlockPlan, NumbersOpcodesLengthsProgress) {
  // Numbers count up from 1, but the last block is numbered 0 whatever its length, so a one-block
  // image has only block 0. Opcodes alternate from 0x45. Percentages are of bytes sent before the
  // block, rounded down: for 250 bytes, 0, 100 * 100 / 250 = 40 and 200 * 100 / 250 = 80.
  const PlanCase cases[] = {
      {2, {0}, {0x45}, {2}, {0}},
      {99, {0}, {0x45}, {99}, {0}},
      {100, {0}, {0x45}, {100}, {0}},
      {101, {1, 0}, {0x45, 0x4D}, {100, 1}, {0, 99}},
      {200, {1, 0}, {0x45, 0x4D}, {100, 100}, {0, 50}},
      {250, {1, 2, 0}, {0x45, 0x4D, 0x45}, {100, 100, 50}, {0, 40, 80}},
  };
  for (const PlanCase& c : cases) {
    const auto plan = plan_blocks(c.size, BLOCK_SIZE);
    ASSERT_EQ(plan.size(), c.numbers.size()) << c.size;
    // Adds up the planned lengths, so each block must start exactly where the previous one ended,
    // with no gap or overlap.
    std::size_t offset = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].number, c.numbers[i]) << c.size << " block " << i;
      EXPECT_EQ(plan[i].opcode, c.opcodes[i]) << c.size << " block " << i;
      EXPECT_EQ(plan[i].length, c.lengths[i]) << c.size << " block " << i;
      EXPECT_EQ(plan[i].percent_before, c.percents[i]) << c.size << " block " << i;
      EXPECT_EQ(plan[i].offset, offset) << c.size << " block " << i;
      offset += static_cast<std::size_t>(plan[i].length);
    }
  }
  // An empty image gives no blocks at all, not a lone empty block 0.
  EXPECT_TRUE(plan_blocks(0, BLOCK_SIZE).empty());
}

// 65535 bytes make 655 full blocks and one of 35. The last has index 655, which is odd, hence
// opcode 0x4D, and starts at 65500.
TEST(BlockPlan, LargestImage) {
  const auto plan = plan_blocks(65535, BLOCK_SIZE);
  ASSERT_EQ(plan.size(), 656u);
  for (std::size_t i = 0; i < 655; ++i) {
    ASSERT_EQ(plan[i].number, i + 1);
    ASSERT_EQ(plan[i].length, 100);
    ASSERT_EQ(plan[i].opcode, i % 2 == 0 ? 0x45 : 0x4D);
  }
  // A block number above 255 must not be cut to one byte.
  EXPECT_EQ(plan[299].number, 300);
  EXPECT_EQ(plan.back().number, 0);
  EXPECT_EQ(plan.back().length, 35);
  EXPECT_EQ(plan.back().opcode, 0x4D);
  EXPECT_EQ(plan.back().offset, 65500u);
  EXPECT_EQ(plan.back().percent_before, 99);
}

TEST(Progress, LineAndTimeouts) {
  // The number is padded to three columns and the line ends in a carriage return, so the next one
  // overwrites it in place.
  EXPECT_EQ(progress_line(0), "\r  0%        \r");
  EXPECT_EQ(progress_line(40), "\r 40%        \r");
  EXPECT_EQ(progress_line(100), "\r100%        \r");
  // 6550000 / 65535 is about 99.9 and is rounded down, so 100 does not appear while bytes are
  // still unsent.
  EXPECT_EQ(progress_percent(65500, 65535), 99);
  EXPECT_EQ(progress_percent(100, 101), 99);
  // A full block gets the shorter limit; the shorter blocks tried here get 200 ms.
  EXPECT_EQ(block_timeout_ms(100), 100);
  EXPECT_EQ(block_timeout_ms(99), 200);
  EXPECT_EQ(block_timeout_ms(1), 200);
}

TEST(BeginDownload, RequestAndVerdicts) {
  EXPECT_EQ(begin_download_request(), (std::vector<std::uint8_t>{0x12, 0xCA, 0xF6}));
  const std::string advice =
      "Please make sure RCX has Quarn firmware and is in range. The firmware must be in program "
      "download mode. Turn RCX off and on if necessary.\n";
  const std::string unexpected =
      "Unexpected response from RCX. The RCX either doesn't have valid Quarn firmware or it is "
      "not in program-download mode. (quarnfirmdl downloads firmware).\n";
  // The reply is passed as a bare pointer with no length, so every row supplies three bytes, even
  // where the result alone decides the message.
  struct Case {
    RcxStatus result;
    std::vector<std::uint8_t> reply;
    std::optional<std::string> message;
  };
  // With result 3, the second and third reply bytes must repeat the request's 0xCA, 0xF6 in that
  // order; otherwise the unexpected-response text is given. Any other result here is reported by
  // its status text, even a positive one such as 2.
  const Case cases[] = {
      {3, {0xED, 0xCA, 0xF6}, std::nullopt},
      {3, {0x00, 0xCA, 0xF6}, std::nullopt},  // the reply opcode is not examined
      {RCX_NO_RESPONSE,
       {0, 0, 0},
       "No response from RCX. Status = no response from rcx.... " + advice},
      {RCX_BAD_RESPONSE,
       {0, 0, 0},
       "Bad response from RCX. Status = bad response from rcx. " + advice},
      // The design's line, then what to check at the tower, whose echo it was.
      {RCX_BAD_ECHO,
       {0, 0, 0},
       "Bad response from RCX. Status = bad ir echo. " + advice +
           "the tower's echo of the request came back short or wrong; bright light or another "
           "infra-red source may be near it, or the tower's battery is weak: shade the tower, "
           "check its battery, and try again\n"},
      {2, {0xED, 0xCA, 0}, "Bad response from RCX. Status = unknown error. " + advice},
      {0, {0, 0, 0}, "Bad response from RCX. Status = no error. " + advice},
      {3, {0xED, 0xF6, 0xCA}, unexpected},
      {3, {0xED, 0xCA, 0x00}, unexpected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(begin_download_failure(c.result, c.reply.data()), c.message) << c.result;
  }
}

}  // namespace

// What a block's exchange means: the ROM's "nothing stored" and another conversation are failures
// of their own; every other status the firmware gives is accepted.
TEST(BlockFailure, StatusesAndFailures) {
  const std::string rom =
      "The brick answers as a fresh brick's ROM (status 6, nothing stored): it lost its firmware, "
      "most often to low batteries; put the firmware in again with quarnfirmdl, then the "
      "program.\n";
  struct Case {
    RcxStatus result;
    std::uint8_t status;
    std::optional<std::string> line;
  } cases[] = {
      {2, 0, std::nullopt},
      {2, 1, std::nullopt},
      {2, 4, std::nullopt},
      {2, 0xFF, std::nullopt},
      {2, 6, rom},
      {-3, 0, "Unexpected response from RCX whilst downloading: -3\n"},
      {RCX_NO_RESPONSE, 0, "Unexpected response from RCX whilst downloading: -4\n"},
      {RCX_OTHER_CONVERSATION, 0,
       "Another tower is sending within range: move the towers apart, or wait until the other "
       "download is done, and try again.\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(block_failure(c.result, c.status), c.line) << c.result << " " << int{c.status};
}
