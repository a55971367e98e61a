#include "tools/rcxsim/rom_run.h"

#include <cstdio>

#include "tools/h8300/rom_run.h"

namespace rcxsim {
namespace {

constexpr std::uint8_t kSmrSynchronous = 0x80;
constexpr std::uint8_t kSmrSevenBits = 0x40;
constexpr std::uint8_t kSmrParityOn = 0x20;
constexpr std::uint8_t kSmrParityOdd = 0x10;
constexpr std::uint8_t kSmrMultiprocessor = 0x04;
constexpr std::uint8_t kSmrClockDivider = 0x03;

}  // namespace

RomRun run_unlocked(const Bytes& image, std::uint16_t entry) {
  const h8300::RomRunResult r = h8300::run_unlocked_image(image, entry, kRunStepBudget);
  RomRun run;
  run.entry = entry;
  run.steps = r.steps;
  run.message = r.message;
  run.brr = r.brr;
  run.smr = r.smr;
  run.complement_flag = r.complement_flag;
  run.download_state = r.download_state;
  run.main_loop_state = r.main_loop_state;
  run.stack_balanced = r.stack_balanced;
  switch (r.end) {
    case h8300::RomRunEnd::kReturned:
      // Back into the ROM with the stack not where the ROM left it: the ROM's own return goes
      // astray, which on a brick is as good as a crash.
      run.end = r.stack_balanced ? RunEnd::returned : RunEnd::crashed;
      break;
    case h8300::RomRunEnd::kHung:
      run.end = RunEnd::hung;
      break;
    case h8300::RomRunEnd::kNotAStub:
      run.end = RunEnd::firmware;
      break;
    case h8300::RomRunEnd::kBadAccess:
      run.end = RunEnd::crashed;
      break;
  }
  // A stub that returned after writing what is not its to write (the ROM's other variables, its
  // own image, other RAM or registers) has left the ROM with state it does not expect: taken as
  // a brick that hangs. The serial mode register is let through: the proven peer's stub sets it,
  // and has run on real bricks.
  if (run.end == RunEnd::returned) {
    for (const h8300::StrayWrite& write : r.stray_writes) {
      if (write.address == h8300::kSmr) continue;
      run.end = RunEnd::hung;
      char text[96];
      std::snprintf(text, sizeof text,
                    "returned, but wrote 0x%04X (the instruction at 0x%04X), which is not a "
                    "stub's",
                    unsigned{write.address}, unsigned{write.pc});
      run.message = text;
      break;
    }
  }
  if (run.end == RunEnd::returned) run.line = line_after_run(r.brr, r.smr, r.complement_flag);
  return run;
}

BrickLine line_after_run(std::uint8_t brr, std::uint8_t smr, std::uint8_t complement_flag) {
  BrickLine line;
  line.complements = complement_flag != 0;
  // The odd bit counts only while parity is on: 0x30 is odd, 0x20 even, 0x10 none.
  line.parity = (smr & kSmrParityOn) == 0    ? Parity::none
                : (smr & kSmrParityOdd) != 0 ? Parity::odd
                                             : Parity::even;
  // One bad mode bit is enough to rule out a host's rate. SMR 0x30 with BRR 103 gives 4800 baud;
  // 0x31 divides the clock and gives 0, with parity still read as odd.
  const bool async_8 =
      (smr & (kSmrSynchronous | kSmrSevenBits | kSmrMultiprocessor | kSmrClockDivider)) == 0;
  line.baud = !async_8 ? 0 : brr == 207 ? 2400 : brr == 103 ? 4800 : 0;
  return line;
}

const char* run_end_name(RunEnd end) {
  switch (end) {
    case RunEnd::returned:
      return "returned";
    case RunEnd::hung:
      return "hung";
    case RunEnd::firmware:
      return "firmware";
    case RunEnd::crashed:
      return "crashed";
  }
  // Reached only by a value outside the enumerators; with no default, a compiler can warn when a
  // new one lacks a case.
  return "?";
}

std::string line_text(const BrickLine& line) {
  // Baud 0 replaces only the rate; parity and framing still follow it.
  std::string text = line.baud == 0 ? "no host's rate" : std::to_string(line.baud) + " baud";
  text += line.parity == Parity::odd    ? ", odd parity"
          : line.parity == Parity::even ? ", even parity"
                                        : ", no parity";
  text += line.complements ? ", complement frames" : ", plain frames";
  return text;
}

}  // namespace rcxsim
