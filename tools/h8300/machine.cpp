// Executing what decode.cpp knows. Condition codes follow the programming manual's table for
// each instruction; where it leaves a flag unchanged, so does this.
#include <algorithm>
#include <cstdio>

#include "tools/h8300/cpu.h"
#include "tools/h8300/rom_run.h"

namespace h8300 {
namespace {

std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

constexpr uint8_t kSsrTdre = 0x80;
constexpr uint8_t kScrTe = 0x20;
constexpr uint16_t kOnChipStackFloor = 0xFDC0;  // below: the interrupt vectors in RAM

}  // namespace

Machine::Machine() = default;

uint8_t Machine::reg8(uint8_t code) const {
  uint16_t word = r[code & 7];
  return static_cast<uint8_t>(code & 8 ? word : word >> 8);
}

void Machine::set_reg8(uint8_t code, uint8_t value) {
  uint16_t& word = r[code & 7];
  if (code & 8) {
    word = static_cast<uint16_t>((word & 0xFF00) | value);
  } else {
    word = static_cast<uint16_t>((word & 0x00FF) | value << 8);
  }
}

Region Machine::region_of(uint16_t address) const {
  if (address >= kRomVarsFirst && address <= kRomVarsLast) return Region::kRomVars;
  if (address >= kSerialFirst && address <= kSerialLast) return Region::kSerial;
  uint16_t floor = std::max<uint16_t>(std::min(lowest_sp, r[7]), kOnChipStackFloor);
  if (address >= floor && address <= stack_top) return Region::kStack;
  return Region::kOther;
}

uint8_t Machine::read8(uint16_t address) {
  if (address == kSsr) return ssr_;
  return mem[address];
}

uint16_t Machine::read16(uint16_t address) {
  if (address & 1) {
    fail(Stop::kBadAccess, "word read at the odd address 0x" + hex4(address));
    return 0;
  }
  return static_cast<uint16_t>(read8(address) << 8 | read8(static_cast<uint16_t>(address + 1)));
}

void Machine::write8(uint16_t address, uint8_t value) {
  if (address < kImageBase) {
    fail(Stop::kBadAccess, "write to the ROM at 0x" + hex4(address));
    return;
  }
  writes.push_back({address, value, insn_pc_, region_of(address)});
  if (address == kSsr) {
    // Clearing TDRE with the transmitter on sends what TDR holds; it goes out at once, so the
    // transmitter is idle again before the next instruction.
    if ((ssr_ & kSsrTdre) && !(value & kSsrTdre) && (mem[kScr] & kScrTe)) {
      transmitted.push_back(mem[kTdr]);
    }
    return;
  }
  if (address == kRdr) return;  // read only
  mem[address] = value;
}

void Machine::write16(uint16_t address, uint16_t value) {
  if (address & 1) {
    fail(Stop::kBadAccess, "word write at the odd address 0x" + hex4(address));
    return;
  }
  write8(address, static_cast<uint8_t>(value >> 8));
  write8(static_cast<uint16_t>(address + 1), static_cast<uint8_t>(value));
}

void Machine::push16(uint16_t value) {
  r[7] = static_cast<uint16_t>(r[7] - 2);
  write16(r[7], value);
}

uint16_t Machine::pop16() {
  uint16_t value = read16(r[7]);
  r[7] = static_cast<uint16_t>(r[7] + 2);
  return value;
}

Stop Machine::fail(Stop stop, std::string message) {
  if (!bad_) message_ = std::move(message);
  bad_ = true;
  return stop;
}

bool Machine::address_of(const Operand& o, uint8_t size, uint16_t* address) {
  switch (o.mode) {
    case Mode::kInd:
      *address = r[o.reg];
      return true;
    case Mode::kDisp:
      *address = static_cast<uint16_t>(r[o.reg] + o.value);
      return true;
    case Mode::kPostInc:
      *address = r[o.reg];
      r[o.reg] = static_cast<uint16_t>(r[o.reg] + size);
      return true;
    case Mode::kPreDec:
      r[o.reg] = static_cast<uint16_t>(r[o.reg] - size);
      *address = r[o.reg];
      return true;
    case Mode::kAbs8:
    case Mode::kAbs16:
      *address = o.value;
      return true;
    default:
      return false;
  }
}

bool Machine::load(const Operand& o, uint8_t size, uint32_t* value) {
  switch (o.mode) {
    case Mode::kReg8:
      *value = reg8(o.reg);
      return true;
    case Mode::kReg16:
      *value = r[o.reg];
      return true;
    case Mode::kImm:
    case Mode::kImmSmall:
      *value = o.value;
      return true;
    case Mode::kCcr:
      *value = ccr;
      return true;
    default: {
      uint16_t address;
      if (!address_of(o, size, &address)) return false;
      *value = size == 1 ? read8(address) : read16(address);
      return !bad_;
    }
  }
}

bool Machine::store(const Operand& o, uint8_t size, uint32_t value) {
  switch (o.mode) {
    case Mode::kReg8:
      set_reg8(o.reg, static_cast<uint8_t>(value));
      return true;
    case Mode::kReg16:
      r[o.reg] = static_cast<uint16_t>(value);
      return true;
    case Mode::kCcr:
      ccr = static_cast<uint8_t>(value);
      return true;
    default: {
      uint16_t address;
      if (!address_of(o, size, &address)) return false;
      if (size == 1) {
        write8(address, static_cast<uint8_t>(value));
      } else {
        write16(address, static_cast<uint16_t>(value));
      }
      return !bad_;
    }
  }
}

bool Machine::condition(uint8_t cond) const {
  bool c = ccr & kCcrC, z = ccr & kCcrZ, n = ccr & kCcrN, v = ccr & kCcrV;
  // Each pair's first member (bra, bhi, bcc, bne, bvc, bpl, bge, bgt); the second negates it.
  const bool first[8] = {true, !(c || z), !c, !z, !v, !n, n == v, !z && n == v};
  return (cond & 1) ? !first[cond >> 1] : first[cond >> 1];
}

bool Machine::jump(uint16_t target) {
  pc = target;
  return true;
}

namespace {

struct Flags {
  uint8_t& ccr;
  void set(uint8_t bit, bool on) { ccr = static_cast<uint8_t>(on ? ccr | bit : ccr & ~bit); }
  // N and Z of a result of `size` bytes, V cleared: what moves and logic leave.
  void nz(uint32_t result, uint8_t size) {
    uint32_t sign = size == 1 ? 0x80 : 0x8000, mask = size == 1 ? 0xFF : 0xFFFF;
    set(kCcrN, result & sign);
    set(kCcrZ, (result & mask) == 0);
    set(kCcrV, false);
  }
};

}  // namespace

Stop Machine::execute(const Insn& insn) {
  Flags flags{ccr};
  uint8_t size = insn.size;
  uint32_t sign = size == 1 ? 0x80 : 0x8000, mask = size == 1 ? 0xFF : 0xFFFF;
  uint32_t half = size == 1 ? 0x0F : 0x0FFF;  // H is the carry out of bit 3, or of bit 11
  uint32_t a = 0, b = 0;
  bool carry = ccr & kCcrC;
  auto bad = [&] { return Stop::kBadAccess; };

  switch (insn.op) {
    case Op::kNop:
      return Stop::kRunning;

    case Op::kMov:
      if (!load(insn.src, size, &b)) return bad();
      if (!store(insn.dst, size, b)) return bad();
      flags.nz(b, size);
      return Stop::kRunning;

    case Op::kAdd:
    case Op::kAddx: {
      if (!load(insn.src, size, &b) || !load(insn.dst, size, &a)) return bad();
      uint32_t in = insn.op == Op::kAddx && carry ? 1 : 0;
      uint32_t result = a + b + in;
      flags.set(kCcrH, (a & half) + (b & half) + in > half);
      flags.set(kCcrN, result & sign);
      flags.set(kCcrV, ~(a ^ b) & (a ^ result) & sign);
      flags.set(kCcrC, result > mask);
      if (insn.op == Op::kAddx) {
        if (result & mask) flags.set(kCcrZ, false);  // Z is only ever cleared
      } else {
        flags.set(kCcrZ, (result & mask) == 0);
      }
      return store(insn.dst, size, result & mask) ? Stop::kRunning : bad();
    }

    case Op::kSub:
    case Op::kSubx:
    case Op::kCmp: {
      if (!load(insn.src, size, &b) || !load(insn.dst, size, &a)) return bad();
      uint32_t in = insn.op == Op::kSubx && carry ? 1 : 0;
      uint32_t result = (a - b - in) & mask;
      flags.set(kCcrH, (b & half) + in > (a & half));
      flags.set(kCcrN, result & sign);
      flags.set(kCcrV, (a ^ b) & (a ^ result) & sign);
      flags.set(kCcrC, b + in > a);
      if (insn.op == Op::kSubx) {
        if (result) flags.set(kCcrZ, false);
      } else {
        flags.set(kCcrZ, result == 0);
      }
      if (insn.op == Op::kCmp) return Stop::kRunning;
      return store(insn.dst, size, result) ? Stop::kRunning : bad();
    }

    case Op::kAdds:
    case Op::kSubs: {
      uint16_t& reg = r[insn.dst.reg];
      reg =
          static_cast<uint16_t>(insn.op == Op::kAdds ? reg + insn.src.value : reg - insn.src.value);
      return Stop::kRunning;
    }

    case Op::kInc:
    case Op::kDec: {
      a = reg8(insn.dst.reg);
      uint8_t result = static_cast<uint8_t>(insn.op == Op::kInc ? a + 1 : a - 1);
      flags.set(kCcrN, result & 0x80);
      flags.set(kCcrZ, result == 0);
      flags.set(kCcrV, insn.op == Op::kInc ? a == 0x7F : a == 0x80);
      set_reg8(insn.dst.reg, result);
      return Stop::kRunning;
    }

    case Op::kAnd:
    case Op::kOr:
    case Op::kXor: {
      if (!load(insn.src, 1, &b) || !load(insn.dst, 1, &a)) return bad();
      uint32_t result = insn.op == Op::kAnd ? a & b : insn.op == Op::kOr ? a | b : a ^ b;
      flags.nz(result, 1);
      return store(insn.dst, 1, result) ? Stop::kRunning : bad();
    }

    case Op::kNot:
    case Op::kNeg:
    case Op::kShll:
    case Op::kShlr:
    case Op::kShar:
    case Op::kRotxl:
    case Op::kRotl:
    case Op::kRotxr:
    case Op::kRotr: {
      a = reg8(insn.dst.reg);
      uint32_t result = 0;
      bool out = carry;  // the bit shifted out, into C
      switch (insn.op) {
        case Op::kNot:
          result = ~a & 0xFF;
          break;
        case Op::kNeg:
          result = (0x100 - a) & 0xFF;
          break;
        case Op::kShll:
          result = a << 1;
          out = a & 0x80;
          break;
        case Op::kShlr:
          result = a >> 1;
          out = a & 1;
          break;
        case Op::kShar:
          result = (a >> 1) | (a & 0x80);
          out = a & 1;
          break;
        case Op::kRotxl:
          result = a << 1 | (carry ? 1 : 0);
          out = a & 0x80;
          break;
        case Op::kRotl:
          result = a << 1 | a >> 7;
          out = a & 0x80;
          break;
        case Op::kRotxr:
          result = a >> 1 | (carry ? 0x80 : 0);
          out = a & 1;
          break;
        default:
          result = a >> 1 | (a & 1) << 7;
          out = a & 1;
          break;  // rotr
      }
      result &= 0xFF;
      flags.nz(result, 1);
      if (insn.op == Op::kNeg) {
        flags.set(kCcrH, (a & 0x0F) != 0);
        flags.set(kCcrV, a == 0x80);
        flags.set(kCcrC, a != 0);
      } else if (insn.op != Op::kNot) {
        flags.set(kCcrC, out);
      }
      set_reg8(insn.dst.reg, static_cast<uint8_t>(result));
      return Stop::kRunning;
    }

    case Op::kBset:
    case Op::kBclr:
    case Op::kBnot:
    case Op::kBtst: {
      if (!load(insn.dst, 1, &a)) return bad();
      uint32_t bit = 1u << insn.src.value;
      if (insn.op == Op::kBtst) {
        flags.set(kCcrZ, !(a & bit));
        return Stop::kRunning;
      }
      uint32_t result = insn.op == Op::kBset ? a | bit : insn.op == Op::kBclr ? a & ~bit : a ^ bit;
      return store(insn.dst, 1, result & 0xFF) ? Stop::kRunning : bad();
    }

    case Op::kBcc:
      if (condition(insn.cond)) jump(insn.dst.value);
      return Stop::kRunning;

    case Op::kBsr:
      push16(pc);
      jump(insn.dst.value);
      return bad_ ? bad() : Stop::kRunning;

    case Op::kJsr:
    case Op::kJmp: {
      uint16_t target = insn.dst.value;
      if (insn.dst.mode == Mode::kInd) target = r[insn.dst.reg];
      if (insn.dst.mode == Mode::kMemInd) target = read16(insn.dst.value);
      if (insn.op == Op::kJsr) push16(pc);
      jump(target);
      return bad_ ? bad() : Stop::kRunning;
    }

    case Op::kRts:
      jump(pop16());
      return bad_ ? bad() : Stop::kRunning;

    case Op::kLdc:
      if (!load(insn.src, 1, &b)) return bad();
      ccr = static_cast<uint8_t>(b);
      return Stop::kRunning;
    case Op::kStc:
      return store(insn.dst, 1, ccr) ? Stop::kRunning : bad();
    case Op::kAndc:
      ccr = static_cast<uint8_t>(ccr & insn.src.value);
      return Stop::kRunning;
    case Op::kOrc:
      ccr = static_cast<uint8_t>(ccr | insn.src.value);
      return Stop::kRunning;
    case Op::kXorc:
      ccr = static_cast<uint8_t>(ccr ^ insn.src.value);
      return Stop::kRunning;
  }
  return Stop::kRunning;
}

Stop Machine::step() {
  bad_ = false;
  message_.clear();
  if (std::find(stop_addresses.begin(), stop_addresses.end(), pc) != stop_addresses.end()) {
    message_ = "stopped at 0x" + hex4(pc);
    return Stop::kStopAddress;
  }
  insn_pc_ = pc;
  Stop stop;
  if (auto trap = traps.find(pc); trap != traps.end()) {
    ++steps;
    trap->second(*this);
    jump(pop16());
    stop = bad_ ? Stop::kBadAccess : Stop::kRunning;
  } else if (pc & 1) {
    return fail(Stop::kBadAccess, "odd program counter 0x" + hex4(pc));
  } else if (pc < kImageBase) {
    return fail(Stop::kBadAccess, "jump into the ROM at 0x" + hex4(pc) + ", no known routine");
  } else {
    std::optional<Insn> insn = decode(&mem[pc], mem.size() - pc, pc);
    if (!insn) {
      uint16_t word = static_cast<uint16_t>(mem[pc] << 8 | mem[(pc + 1) & 0xFFFF]);
      message_ = "unknown instruction " + hex4(word) + " at 0x" + hex4(pc);
      return Stop::kUnknown;
    }
    ++steps;
    pc = static_cast<uint16_t>(pc + insn->length);
    stop = execute(*insn);
  }
  lowest_sp = std::min(lowest_sp, r[7]);
  return stop;
}

}  // namespace h8300
