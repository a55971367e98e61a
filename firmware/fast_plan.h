// The block plan of a download over the ROM's fast line. Without complements the infra-red line
// has no DC balance: a frame with a long run of zero bytes loses the receiver's sync, and so does
// a long run of bytes with few one-bits. So the blocks are cut where the plain frame they make
// would hold a longer run of either than the line takes: across the whole frame (its index,
// length, data and both checksums), not only the data. A run in the image longer than that goes
// in short blocks of its own. Pure.
#ifndef QUARN_FIRMWARE_FAST_PLAN_H
#define QUARN_FIRMWARE_FAST_PLAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "session/blocks.h"

// The most zero bytes in a row that a fast-line frame carries: about 30 lose sync, and a margin
// below that costs little (only images with long runs of zeros get more blocks).
constexpr int FAST_ZERO_RUN_LIMIT = 24;
// The most sparse bytes (fewer than 3 one-bits: 00, 01, 03, 80, A0, ...) in a row that a
// fast-line frame carries: the proven fast downloader ends its blocks before more than 90.
constexpr int FAST_SPARSE_RUN_LIMIT = 90;

// Whether `byte` has fewer than 3 one-bits.
bool sparse_byte(std::uint8_t byte);

// The plan of `image` in blocks of at most `block_size` (1..200) bytes, numbered and alternating
// as plan_blocks does, each block as long as it can be while the plain frame of its message
// (FF, opcode, number and length low byte first, data, data sum, frame checksum) holds no run of
// more than `zero_limit` zero bytes nor of more than `sparse_limit` sparse bytes. A zero limit
// below 4 is taken as 4 and a sparse limit below 7 as 7, the least that always let a block of one
// byte through. None for an empty image. Every byte of the image lies in one block, in order.
std::vector<BlockPlan> plan_fast_blocks(const std::vector<std::uint8_t>& image, int block_size,
                                        int zero_limit = FAST_ZERO_RUN_LIMIT,
                                        int sparse_limit = FAST_SPARSE_RUN_LIMIT);

// The longest run of zero bytes in bytes[0..n).
int longest_zero_run(const std::uint8_t* bytes, std::size_t n);
// The longest run of sparse bytes in bytes[0..n).
int longest_sparse_run(const std::uint8_t* bytes, std::size_t n);

#endif  // QUARN_FIRMWARE_FAST_PLAN_H
