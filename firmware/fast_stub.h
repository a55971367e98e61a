// The fast-mode stub: a small image of our own that goes into a fresh brick the normal way. Once
// unlocked, the ROM calls it; it redoes the ROM's start-up of its timer and handlers, then sets
// the ROM's own download code to 4800 baud without complements (odd parity kept, so both towers
// serve) and returns. Its source is firmware/fast_stub.s; scripts/gen-fast-stub.sh assembles it
// into firmware/fast_stub_bytes.inc, and a test checks that the two agree.
#ifndef QUARN_FIRMWARE_FAST_STUB_H
#define QUARN_FIRMWARE_FAST_STUB_H

#include <cstddef>
#include <cstdint>

// The stub's bytes, stored from FAST_STUB_BASE: one block, numbered 0.
extern const std::uint8_t FAST_STUB[];
extern const std::size_t FAST_STUB_SIZE;
constexpr std::uint16_t FAST_STUB_BASE = 0x8000;
constexpr std::uint16_t FAST_STUB_ENTRY = 0x8000;  // where the ROM calls it: its first byte

#endif
