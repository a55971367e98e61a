#include "firmware/fast_plan.h"

#include <algorithm>

namespace {

// The longest block from `offset` whose frame keeps to `limit`. The frame is
// FF op iL iH nL nH d... k c, with k the data's sum and c the sum of op..k. FF and op are never
// zero, nor nL (1..200), so the index's two bytes make a run of their own, and the rest is one
// stretch from nH (always zero) to c: its runs inside grow with the block, and the one at its end
// depends on k and c, which change with every byte added.
int longest_block(const std::vector<std::uint8_t>& image, std::size_t offset, int block_size,
                  std::uint8_t opcode, std::uint16_t number, int limit) {
  const std::size_t left = image.size() - offset;
  const int most =
      static_cast<int>(std::min<std::size_t>(left, static_cast<std::size_t>(block_size)));
  int best = 0;
  int run = 1;  // the zeros at the end of nH d..., nH counted
  int inner = 1;
  unsigned sum = 0;
  for (int n = 1; n <= most; ++n) {
    const std::uint8_t d = image[offset + static_cast<std::size_t>(n) - 1];
    run = d == 0 ? run + 1 : 0;
    inner = std::max(inner, run);
    // A run inside the block only grows when the block does.
    if (inner > limit) break;
    sum += d;
    const unsigned k = sum & 0xFF;
    // The last block is numbered 0.
    const std::uint16_t num = static_cast<std::size_t>(n) == left ? 0 : number;
    const unsigned c =
        (opcode + (num & 0xFF) + (num >> 8) + static_cast<unsigned>(n) + 2 * k) & 0xFF;
    const int tail = k == 0 ? run + 1 + (c == 0 ? 1 : 0) : (c == 0 ? 1 : 0);
    if (tail <= limit) best = n;
  }
  return best;
}

}  // namespace

std::vector<BlockPlan> plan_fast_blocks(const std::vector<std::uint8_t>& image, int block_size,
                                        int zero_limit) {
  const int limit = std::max(zero_limit, 4);
  std::vector<BlockPlan> plan;
  std::size_t sent = 0;
  std::uint16_t number = 0;
  std::uint8_t opcode = BLOCK_OPCODE_FIRST;
  while (sent < image.size()) {
    BlockPlan b;
    b.opcode = opcode;
    b.offset = sent;
    b.percent_before = progress_percent(sent, image.size());
    b.number = static_cast<std::uint16_t>(number + 1);
    b.length = longest_block(image, sent, block_size, opcode, b.number, limit);
    if (sent + static_cast<std::size_t>(b.length) == image.size()) {
      b.number = 0;
    } else {
      ++number;
    }
    plan.push_back(b);
    opcode ^= BLOCK_OPCODE_TOGGLE;
    sent += static_cast<std::size_t>(b.length);
  }
  return plan;
}

int longest_zero_run(const std::uint8_t* bytes, std::size_t n) {
  int longest = 0;
  int run = 0;
  for (std::size_t i = 0; i < n; ++i) {
    run = bytes[i] == 0 ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}
