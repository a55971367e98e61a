// The ROM's side of a run: memory as the download leaves it, the two start-up routines as
// traps, and the reading of what the image left behind.
#include "tools/h8300/rom_run.h"

#include <algorithm>

#include "tools/h8300/cpu.h"

namespace h8300 {
namespace {

uint16_t word_at(const Machine& m, uint16_t address) {
  return static_cast<uint16_t>(m.mem[address] << 8 | m.mem[(address + 1) & 0xFFFF]);
}

void put_word(Machine& m, uint16_t address, uint16_t value) {
  m.mem[address] = static_cast<uint8_t>(value >> 8);
  m.mem[address + 1] = static_cast<uint8_t>(value);
}

// The ROM as it stands when it calls an unlocked image.
void set_up_rom_state(Machine& m) {
  m.mem[kMainLoopState] = kRomMainLoopState;
  put_word(m, kPowerOffTimer, kRomPowerOffAtCall);
  m.mem[kDownloadState] = kRomDownloadState;
  m.mem[kComplementFlag] = kRomComplementOn;
  m.mem[kSmr] = kRomSmr;
  m.mem[kBrr] = kRomBrr;
  m.mem[kScr] = kRomScr;
  m.mem[kTdr] = 0xFF;
}

// Which of the two start-up routines puts the serial port back is not known, so each of them
// does here: a stub that passes sets the port after both, which holds whichever it is.
void rom_startup(Machine& m, uint16_t routine, std::vector<RomCall>* calls) {
  calls->push_back({routine, m.r[6], word_at(m, static_cast<uint16_t>(m.sp() + 2)),
                    word_at(m, kPowerOffTimer), m.steps - 1});
  m.mem[kSmr] = kRomSmr;
  m.mem[kBrr] = kRomBrr;
  m.mem[kComplementFlag] = kRomComplementOn;
}

}  // namespace

bool stub_may_write(uint16_t address) {
  switch (address) {
    case kMainLoopState:
    case kPowerOffTimer:
    case kPowerOffTimer + 1:
    case kDownloadState:
    case kComplementFlag:
    case kBrr:
      return true;
    default:
      return false;
  }
}

RomRunResult run_unlocked_image(const std::vector<uint8_t>& image, uint16_t entry,
                                uint64_t step_budget) {
  Machine m;
  RomRunResult result;
  set_up_rom_state(m);
  size_t room = kRomVarsFirst - kImageBase;
  std::copy_n(image.begin(), std::min(image.size(), room), m.mem.begin() + kImageBase);

  m.stack_top = kStackTop + 1;
  m.r[7] = kStackTop;
  m.push16(kRomReturnAddress);
  m.writes.clear();
  m.pc = entry;
  m.stop_addresses = {kRomReturnAddress};
  for (uint16_t routine : {kRomTimerStartup, kRomHandlerStartup}) {
    m.traps[routine] = [routine, &result](Machine& machine) {
      rom_startup(machine, routine, &result.rom_calls);
    };
  }

  Stop stop = Stop::kRunning;
  // An instruction that leaves the program counter where it was is a branch to itself: with no
  // interrupt to leave it (none is modelled), it never ends, and is told at once rather than after
  // the whole budget, which the simulated brick would otherwise spend before its next byte.
  bool to_itself = false;
  while (m.steps < step_budget) {
    const uint16_t pc = m.pc;
    stop = m.step();
    if (stop != Stop::kRunning) break;
    if (m.pc == pc) {
      to_itself = true;
      break;
    }
  }
  switch (stop) {
    case Stop::kStopAddress:
      result.end = RomRunEnd::kReturned;
      result.stack_balanced = m.sp() == kStackTop;
      result.message = result.stack_balanced
                           ? "returned into the ROM"
                           : "returned into the ROM with the stack pointer at 0x" + hex4(m.sp()) +
                                 ", not 0x" + hex4(kStackTop);
      break;
    case Stop::kUnknown:
      result.end = RomRunEnd::kNotAStub;
      result.message = m.message();
      break;
    case Stop::kBadAccess:
      result.end = RomRunEnd::kBadAccess;
      result.message = m.message();
      break;
    case Stop::kRunning:
      result.end = RomRunEnd::kHung;
      result.message = to_itself ? "a branch to itself at 0x" + hex4(m.pc) + " never ends"
                                 : "step budget of " + std::to_string(step_budget) +
                                       " used up at 0x" + hex4(m.pc);
      break;
  }

  result.brr = m.mem[kBrr];
  result.smr = m.mem[kSmr];
  result.complement_flag = m.mem[kComplementFlag];
  result.download_state = m.mem[kDownloadState];
  result.main_loop_state = m.mem[kMainLoopState];
  result.power_off_timer = word_at(m, kPowerOffTimer);
  for (const Write& write : m.writes) {
    if (write.region != Region::kStack && !stub_may_write(write.address)) {
      result.stray_writes.push_back({write.address, write.value, write.pc});
    }
  }
  result.transmitted = m.transmitted;
  result.steps = m.steps;
  return result;
}

}  // namespace h8300
