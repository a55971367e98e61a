// What a fast-mode stub must do, checked on a run of it: everything that would leave a real
// brick hung, deaf, or talking in a way the host does not expect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/h8300/rom_run.h"

namespace h8300 {

// What the ROM's download code wants from a stub, for ROM 3.1.
inline constexpr uint8_t kFastBrr = 103;  // 4807.7 baud at 16 MHz
inline constexpr uint8_t kRunningState = 13;
inline constexpr uint8_t kWaitingForMessage = 2;
// Far more than a stub's few dozen instructions, far less than a real brick's patience.
inline constexpr uint64_t kStubStepBudget = 100000;

// Runs `image` (stored from 0x8000) from `entry` as the ROM would after its unlock, and returns
// one line for each thing wrong with it as a fast-mode stub; empty when it is sound: the key
// string in its first 0x4C00 bytes, a return into the ROM with the stack balanced, the timer and
// then the handlers' start-up called with their arguments and nothing else, the power-off timer
// set to 15 before the timer start-up, BRR 103, SMR as the ROM left it, the complement flag
// cleared, the download and main-loop states set, and no write but to those (stub_may_write) and
// its own stack: each other stretch written is named by its addresses.
std::vector<std::string> check_fast_stub(const std::vector<uint8_t>& image, uint16_t entry,
                                         uint64_t step_budget = kStubStepBudget);

// The same checks on a run already made.
std::vector<std::string> check_fast_stub_run(const std::vector<uint8_t>& image,
                                             const RomRunResult& run);

}  // namespace h8300
