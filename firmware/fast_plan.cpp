#include "firmware/fast_plan.h"

#include <algorithm>

namespace {

// The longest runs of zero and of sparse bytes in one stretch of bytes.
struct Runs {
  int zeros = 0;
  int sparse = 0;
};

class RunCounter {
 public:
  void add(std::uint8_t byte) {
    zero_run_ = byte == 0 ? zero_run_ + 1 : 0;
    sparse_run_ = sparse_byte(byte) ? sparse_run_ + 1 : 0;
    longest_.zeros = std::max(longest_.zeros, zero_run_);
    longest_.sparse = std::max(longest_.sparse, sparse_run_);
  }
  const Runs& longest() const { return longest_; }

 private:
  int zero_run_ = 0;
  int sparse_run_ = 0;
  Runs longest_;
};

// The runs of the plain frame FF op iL iH nL nH d... k c of the block of `n` bytes from `offset`,
// with k the data's sum and c the sum of op..k.
Runs frame_runs(const std::vector<std::uint8_t>& image, std::size_t offset, int n,
                std::uint8_t opcode, std::uint16_t number) {
  RunCounter runs;
  unsigned data_sum = 0;
  const std::uint8_t head[] = {0xFF,
                               opcode,
                               static_cast<std::uint8_t>(number),
                               static_cast<std::uint8_t>(number >> 8),
                               static_cast<std::uint8_t>(n),
                               static_cast<std::uint8_t>(n >> 8)};
  for (std::uint8_t b : head)
    runs.add(b);
  for (int i = 0; i < n; ++i) {
    const std::uint8_t d = image[offset + static_cast<std::size_t>(i)];
    data_sum += d;
    runs.add(d);
  }
  const std::uint8_t k = static_cast<std::uint8_t>(data_sum);
  runs.add(k);
  unsigned frame_sum = k;
  for (std::size_t i = 1; i < sizeof head; ++i)
    frame_sum += head[i];
  runs.add(static_cast<std::uint8_t>(frame_sum + data_sum));
  return runs.longest();
}

// The longest block from `offset` whose frame keeps to both limits. The runs inside the data grow
// with the block, so once they break a limit no longer block can keep it; the runs that touch the
// header or the checksums change with every byte added, so each length is tried whole.
int longest_block(const std::vector<std::uint8_t>& image, std::size_t offset, int block_size,
                  std::uint8_t opcode, std::uint16_t number, int zero_limit, int sparse_limit) {
  const std::size_t left = image.size() - offset;
  const int most =
      static_cast<int>(std::min<std::size_t>(left, static_cast<std::size_t>(block_size)));
  RunCounter data;
  int best = 0;
  for (int n = 1; n <= most; ++n) {
    data.add(image[offset + static_cast<std::size_t>(n) - 1]);
    if (data.longest().zeros > zero_limit || data.longest().sparse > sparse_limit) break;
    // The last block is numbered 0.
    const std::uint16_t num = static_cast<std::size_t>(n) == left ? 0 : number;
    const Runs runs = frame_runs(image, offset, n, opcode, num);
    if (runs.zeros <= zero_limit && runs.sparse <= sparse_limit) best = n;
  }
  return best;
}

}  // namespace

bool sparse_byte(std::uint8_t byte) {
  int bits = 0;
  for (std::uint8_t b = byte; b != 0; b &= static_cast<std::uint8_t>(b - 1))
    ++bits;
  return bits < 3;
}

std::vector<BlockPlan> plan_fast_blocks(const std::vector<std::uint8_t>& image, int block_size,
                                        int zero_limit, int sparse_limit) {
  const int zeros = std::max(zero_limit, 4);
  const int sparse = std::max(sparse_limit, 7);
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
    b.length = longest_block(image, sent, block_size, opcode, b.number, zeros, sparse);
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
  RunCounter runs;
  for (std::size_t i = 0; i < n; ++i)
    runs.add(bytes[i]);
  return runs.longest().zeros;
}

int longest_sparse_run(const std::uint8_t* bytes, std::size_t n) {
  RunCounter runs;
  for (std::size_t i = 0; i < n; ++i)
    runs.add(bytes[i]);
  return runs.longest().sparse;
}
