// What both downloaders share of sending an image in blocks: the plan of the blocks (their
// numbers, alternating opcodes and lengths) and the progress line shown before each one.
#ifndef QUARN_SESSION_BLOCKS_H
#define QUARN_SESSION_BLOCKS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint8_t BLOCK_OPCODE_FIRST = 0x45;
constexpr std::uint8_t BLOCK_OPCODE_TOGGLE = 0x08;  // 0x45 <-> 0x4D

// One block of send_image: where its data lies in the image and how it is labelled.
struct BlockPlan {
  std::uint8_t opcode = 0;
  std::uint16_t number = 0;  // 1, 2, 3, ... and 0 for the last block
  std::size_t offset = 0;
  int length = 0;          // 1..the block size
  int percent_before = 0;  // the progress shown before the block is sent
};

// The blocks of an image of `length` bytes in blocks of `block_size` (1..65535) bytes, in sending
// order; none for an empty image.
std::vector<BlockPlan> plan_blocks(std::size_t length, int block_size);

// (sent * 100) / total, truncated; total must be positive.
int progress_percent(std::size_t sent, std::size_t total);

// "\r%3d%%        \r": the percentage right-aligned in three columns.
std::string progress_line(int percent);

// The block message: opcode, number and length low byte first, the data, the 8-bit sum of the
// data. `length` data bytes are read from `data`.
std::vector<std::uint8_t> build_block_message(std::uint8_t opcode, std::uint16_t number,
                                              const std::uint8_t* data, int length);

#endif  // QUARN_SESSION_BLOCKS_H
