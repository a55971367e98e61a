// Running an unlocked image the way the brick's ROM 3.1 does after a good unlock: the ROM calls
// the image's entry, and what the image leaves in the serial port and the ROM's variables decides
// how the ROM's own download code talks from then on.
//
// The ROM itself is not here. The two ROM routines an image may call to redo the ROM's start-up
// are traps that apply their known effects; a call or jump anywhere else in the ROM ends the run
// as a bad access. Any instruction the interpreter does not know ends the run too: no small stub
// needs it, so the image is taken to be a real firmware, which owns the brick from then on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace h8300 {

// Addresses of the H8/3292 and of ROM 3.1 that a run touches.
inline constexpr uint16_t kImageBase = 0x8000;     // the download stores its blocks from here
inline constexpr uint16_t kRomVarsFirst = 0xEE5E;  // the ROM's working RAM: 0xEE5E..0xEFFF
inline constexpr uint16_t kRomVarsLast = 0xEFFF;
inline constexpr uint16_t kMainLoopState = 0xEE5E;   // byte; 13 = running
inline constexpr uint16_t kPowerOffTimer = 0xEE80;   // word, minutes
inline constexpr uint16_t kDownloadState = 0xEF06;   // byte; 2 = waiting for a message
inline constexpr uint16_t kComplementFlag = 0xEF51;  // byte; nonzero = complement framing
inline constexpr uint16_t kStackTop = 0xFF7E;        // the stack pointer before the ROM's call
inline constexpr uint16_t kSerialFirst = 0xFFD8;     // SMR, BRR, SCR, TDR, SSR, RDR
inline constexpr uint16_t kSerialLast = 0xFFDD;
inline constexpr uint16_t kSmr = 0xFFD8;
inline constexpr uint16_t kBrr = 0xFFD9;
inline constexpr uint16_t kScr = 0xFFDA;
inline constexpr uint16_t kTdr = 0xFFDB;
inline constexpr uint16_t kSsr = 0xFFDC;
inline constexpr uint16_t kRdr = 0xFFDD;

// The ROM routines an image may call (ROM 3.1). Each takes its first argument in r6 and the
// rest on the stack, above the return address.
inline constexpr uint16_t kRomTimerStartup = 0x3B9A;    // r6 = 0xEE74, word 0xEE64 on the stack
inline constexpr uint16_t kRomHandlerStartup = 0x0688;  // r6 = 0xEE5E
// Where the ROM's call of the entry returns to: a stand-in inside the ROM (the true address is
// not known), pushed before the jump to the entry; the run ends when the image returns there.
inline constexpr uint16_t kRomReturnAddress = 0x2A1E;

// What the ROM and its serial port hold when it calls an unlocked image, and what each start-up
// routine puts back: 2400 baud (BRR 207), 8 data bits, odd parity, 1 stop bit (SMR 0x30),
// complement framing on. Which of the two routines resets the port is not known, so both do:
// a stub that passes sets the port after both, which holds whichever it is.
inline constexpr uint8_t kRomBrr = 207;
inline constexpr uint8_t kRomSmr = 0x30;
inline constexpr uint8_t kRomScr = 0x70;  // receive interrupt, transmitter and receiver on
inline constexpr uint8_t kRomComplementOn = 1;
inline constexpr uint8_t kRomMainLoopState = 12;  // downloading; anything but 13
inline constexpr uint8_t kRomDownloadState = 6;   // unlocking; anything but 2
// The power-off timer a stub must set before the timer start-up, which it lies in the record of.
// What the ROM left there is not known, so a run starts it at 0: a stub that leaves it alone is
// seen, and a brick that would switch itself off at once (or never) is not taken for sound.
inline constexpr uint16_t kStubPowerOffMinutes = 15;
inline constexpr uint16_t kRomPowerOffAtCall = 0;

// How a run ended.
enum class RomRunEnd {
  kReturned,   // rts back into the ROM (see RomRunResult::stack_balanced)
  kHung,       // the step budget ran out: a brick that never answers again
  kNotAStub,   // an instruction the interpreter does not know: a real firmware took over
  kBadAccess,  // a call or jump into the ROM that is no known routine, a write to the ROM,
               // a word access at an odd address, an odd program counter
};

// One call of a ROM routine, in the order made.
struct RomCall {
  uint16_t routine = 0;          // kRomTimerStartup or kRomHandlerStartup
  uint16_t r6 = 0;               // its first argument
  uint16_t stack_word = 0;       // the word above the return address: its second argument, if any
  uint16_t power_off_timer = 0;  // the word at 0xEE80 when it was called
  uint64_t step = 0;             // instructions executed before the call
};

// Whether a stub may write the byte at `address`: the ROM variables it must set (the main-loop
// state 0xEE5E, the power-off timer 0xEE80-0xEE81, the download state 0xEF06, the complement flag
// 0xEF51) and the serial port's BRR. Its own stack frame is allowed too, which only a run knows.
bool stub_may_write(uint16_t address);

// A byte written anywhere else but the stub's own stack frame (on-chip RAM from the lowest the
// stack pointer went up to kStackTop + 1): the rest of the ROM's working RAM, its other serial
// registers, the image itself, any other RAM.
struct StrayWrite {
  uint16_t address = 0;
  uint8_t value = 0;
  uint16_t pc = 0;  // the instruction that wrote it
};

struct RomRunResult {
  RomRunEnd end = RomRunEnd::kHung;
  bool stack_balanced = false;  // kReturned with the stack pointer back at kStackTop
  std::string message;          // one line: "returned into the ROM", "unknown instruction 7b5c
                                // at 0x8012", "step budget of 100000 used up at 0x8020", ...
  uint8_t brr = 0;              // the serial port and the ROM's variables as the run left them
  uint8_t smr = 0;
  uint8_t complement_flag = 0;   // byte at 0xEF51
  uint8_t download_state = 0;    // byte at 0xEF06
  uint8_t main_loop_state = 0;   // byte at 0xEE5E
  uint16_t power_off_timer = 0;  // word at 0xEE80
  std::vector<RomCall> rom_calls;
  std::vector<StrayWrite> stray_writes;
  std::vector<uint8_t> transmitted;  // bytes written to TDR, in order
  uint64_t steps = 0;                // instructions executed
};

// Lays out memory as after a download (the ROM's variables and serial port as the ROM keeps
// them, the power-off timer at 0, the image from 0x8000, RAM the download did not write as 0,
// the stack pointer at
// kStackTop), pushes kRomReturnAddress, and runs from `entry` for at most `step_budget`
// instructions. Image bytes that would reach the
// ROM's variables (0xEE5E and up) are left out. Never throws for any
// image, entry or budget.
RomRunResult run_unlocked_image(const std::vector<uint8_t>& image_from_0x8000, uint16_t entry,
                                uint64_t step_budget);

}  // namespace h8300
