// What the ROM does after a good unlock: it calls the image's entry. The image runs in the H8/300
// interpreter (tools/h8300), and how it ends decides what the brick is from then on: the ROM again,
// on the line the serial port's registers and the ROM's complement flag now give; a hung brick;
// or a real firmware that owns the line.
#ifndef QUARN_TOOLS_RCXSIM_ROM_RUN_H
#define QUARN_TOOLS_RCXSIM_ROM_RUN_H

#include <cstdint>
#include <string>

#include "tools/rcxsim/frames.h"
#include "tools/rcxsim/rom_types.h"

namespace rcxsim {

// The most instructions a run may take before the brick counts as hung. A stub takes some dozens;
// the budget leaves room for one that waits on the serial port, and still ends a loop at once.
constexpr std::uint64_t kRunStepBudget = 1'000'000;

// Runs `image` (the bytes stored from 0x8000) from `entry` in the interpreter. `line` is set only
// when the run returned: see line_after_run().
RomRun run_unlocked(const Bytes& image, std::uint16_t entry);

// The ROM's line after a run returned leaving these. The speed is 16 MHz / (32 × (BRR + 1)) when
// the clock is not divided (SMR bits 0-1): 207 is 2400 baud and 103 is 4800 (4807.7, which a host
// at 4800 hears); anything else is a rate no host matches. Asynchronous 8-bit characters with
// parity as SMR bits 5 (on) and 4 (odd); a synchronous, 7-bit or multiprocessor mode is heard by no
// host either. A complement flag of 0: plain frames.
BrickLine line_after_run(std::uint8_t brr, std::uint8_t smr, std::uint8_t complement_flag);

// For logs and the report: "returned", "hung", "firmware", "crashed".
const char* run_end_name(RunEnd end);
// "4800 baud, odd parity, plain frames"; "no host's rate" for baud 0.
std::string line_text(const BrickLine& line);

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_ROM_RUN_H
