/*
 * Cuts an image into blocks, turns a block into message bytes and formats the progress percentage.
 * plan_blocks reads no image data: it yields only offsets, lengths and labels, from which a caller
 * can fill the arguments of build_block_message. Nothing is remembered between calls.
 */
#include "session/blocks.h"

#include <cstdio>

std::vector<BlockPlan> plan_blocks(std::size_t length, int block_size) {
  const std::size_t size = static_cast<std::size_t>(block_size);
  std::vector<BlockPlan> plan;
  std::size_t sent = 0;
  std::uint16_t number = 0;
  std::uint8_t opcode = BLOCK_OPCODE_FIRST;
  while (sent < length) {
    const std::size_t left = length - sent;
    BlockPlan b;
    b.opcode = opcode;
    b.offset = sent;
    b.percent_before = progress_percent(sent, length);
    // Strictly greater, so a last block that is exactly full still gets number 0: 400 bytes in
    // blocks of 200 are numbered 1, 0.
    if (left > size) {
      b.length = block_size;
      b.number = ++number;
    } else {
      b.length = static_cast<int>(left);
      b.number = 0;
    }
    plan.push_back(b);
    opcode ^= BLOCK_OPCODE_TOGGLE;
    sent += static_cast<std::size_t>(b.length);
  }
  return plan;
}

int progress_percent(std::size_t sent, std::size_t total) {
  // Multiplying first keeps the fraction: 200 of 500 gives 40, where dividing first would give 0.
  return static_cast<int>((static_cast<long long>(sent) * 100) / static_cast<long long>(total));
}

std::string progress_line(int percent) {
  char line[32];
  std::snprintf(line, sizeof line, "\r%3d%%        \r", percent);
  return line;
}

std::vector<std::uint8_t> build_block_message(std::uint8_t opcode, std::uint16_t number,
                                              const std::uint8_t* data, int length) {
  std::vector<std::uint8_t> msg;
  // Six bytes besides the data: opcode, number (2), length (2) and sum.
  msg.reserve(static_cast<std::size_t>(length) + 6);
  msg.push_back(opcode);
  msg.push_back(static_cast<std::uint8_t>(number & 0xFF));
  msg.push_back(static_cast<std::uint8_t>(number >> 8));
  msg.push_back(static_cast<std::uint8_t>(length & 0xFF));
  msg.push_back(static_cast<std::uint8_t>((length >> 8) & 0xFF));
  std::uint8_t sum = 0;
  for (int i = 0; i < length; ++i) {
    msg.push_back(data[i]);
    sum = static_cast<std::uint8_t>(sum + data[i]);
  }
  msg.push_back(sum);
  return msg;
}
