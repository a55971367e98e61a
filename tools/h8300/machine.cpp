// Executing what decode.cpp knows. Condition codes follow the programming manual's table for
// each instruction; where it leaves a flag unchanged, so does this.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "tools/h8300/cpu.h"
#include "tools/h8300/rom_run.h"

namespace h8300 {
// Only the low 16 bits are shown, as four lowercase digits with no prefix: 0x1EE5E gives "ee5e".
// Messages add the 0x themselves, and trace lines go without it.
std::string hex4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
  return text;
}

namespace {

constexpr uint8_t kSsrTdre = 0x80;
constexpr uint8_t kScrTe = 0x20;
constexpr uint16_t kOnChipStackFloor = 0xFDC0;  // below: the interrupt vectors in RAM

}  // namespace

Machine::Machine() = default;

// Bits 0 to 2 of the code pick the word register and bit 3 picks the half: code 2 is the high byte
// of r[2], code 0x0A its low byte.
uint8_t Machine::reg8(uint8_t code) const {
  uint16_t word = r[code & 7];
  return static_cast<uint8_t>(code & 8 ? word : word >> 8);
}

// Uses the same code layout as reg8 and keeps the other half of the word: with r[2] = 0x1234,
// writing 0xFF to code 2 gives 0xFF34, to code 0x0A gives 0x12FF.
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
  // step() lowers lowest_sp only after an instruction has finished, so r[7] is taken in as well: a
  // push that goes deeper than before already counts as stack while it is being written. However
  // low the pointer goes, the region never reaches below kOnChipStackFloor.
  uint16_t floor = std::max<uint16_t>(std::min(lowest_sp, r[7]), kOnChipStackFloor);
  if (address >= floor && address <= stack_top) return Region::kStack;
  return Region::kOther;
}

// SSR is kept in ssr_ and not in mem, since write8 never stores to it; every other address reads
// straight from mem, the ROM's range included.
uint8_t Machine::read8(uint16_t address) {
  if (address == kSsr) return ssr_;
  return mem[address];
}

// Big-endian: the byte at the lower address is the high one. The 0 returned for an odd address is
// only a filler; the failure itself travels in bad_, which callers test afterwards.
uint16_t Machine::read16(uint16_t address) {
  if (address & 1) {
    fail(Stop::kBadAccess, "word read at the odd address 0x" + hex4(address));
    return 0;
  }
  return static_cast<uint16_t>(read8(address) << 8 | read8(static_cast<uint16_t>(address + 1)));
}

// The ROM test comes first, so a refused write is not logged. Accepted writes are logged before
// the port registers are handled, so writes to SSR and RDR appear in `writes` although they change
// no memory.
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
    // Neither ssr_ nor mem takes the value, so SSR reads the same before and after a write.
    return;
  }
  if (address == kRdr) return;  // read only
  mem[address] = value;
}

// An odd address is refused before either byte is written. Otherwise the word becomes two entries
// in `writes`, high byte first, each with its own region.
void Machine::write16(uint16_t address, uint16_t value) {
  if (address & 1) {
    fail(Stop::kBadAccess, "word write at the odd address 0x" + hex4(address));
    return;
  }
  write8(address, static_cast<uint8_t>(value >> 8));
  write8(static_cast<uint16_t>(address + 1), static_cast<uint8_t>(value));
}

// The pointer moves before the write, which region_of relies on to see the new slot as stack. With
// r[7] = 0xFF7E the word lands at 0xFF7C and 0xFF7D.
void Machine::push16(uint16_t value) {
  r[7] = static_cast<uint16_t>(r[7] - 2);
  write16(r[7], value);
}

uint16_t Machine::pop16() {
  uint16_t value = read16(r[7]);
  r[7] = static_cast<uint16_t>(r[7] + 2);
  return value;
}

// The first failure of a step keeps its message; a later one, such as the second byte of a word
// written to the ROM, only leaves bad_ set. The flag stays up until the next step() clears it.
Stop Machine::fail(Stop stop, std::string message) {
  if (!bad_) message_ = std::move(message);
  bad_ = true;
  return stop;
}

// Post-increment and pre-decrement change the register here, so each call moves it once more: call
// this once per memory access. False means the mode has no memory address.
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
      // The address was taken before this, so the access uses the old register value; kPreDec does
      // it the other way round. Both step by the operand size, 1 or 2.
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

// Values come back zero-extended. On false, *value must not be used. Because bad_ lasts for the
// whole step, a memory operand also fails here if something earlier in the same instruction did.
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

// Works the address out anew, so an operand that is loaded and then stored must not be one of the
// modes that step its register, or the write would go to a different place than the read.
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
  // The upper bits of cond choose the pair and bit 0 negates it: 6 is bne, taken when Z is clear,
  // and 7 is its opposite beq. cond must be 0 to 15.
  return (cond & 1) ? !first[cond >> 1] : first[cond >> 1];
}

namespace {

// Holds a reference to the machine's ccr, so each set() takes effect at once and flags not named
// keep their value. Old flags that are still needed must be read first.
struct Flags {
  uint8_t& ccr;
  void set(uint8_t bit, bool on) { ccr = static_cast<uint8_t>(on ? ccr | bit : ccr & ~bit); }
  // N and Z of a result of `size` bytes, V cleared: what moves and logic leave.
  void nz(uint32_t result, uint8_t size) {
    set(kCcrN, result & sign_bit(size));
    set(kCcrZ, (result & all_bits(size)) == 0);
    set(kCcrV, false);
  }
  static uint32_t sign_bit(uint8_t size) { return size == 1 ? 0x80 : 0x8000; }
  static uint32_t all_bits(uint8_t size) { return size == 1 ? 0xFF : 0xFFFF; }
  // H is the carry out of bit 3 of a byte, of bit 11 of a word.
  static uint32_t half_bits(uint8_t size) { return size == 1 ? 0x0F : 0x0FFF; }
};

}  // namespace

// The source is loaded in full before the destination is worked out, so a push of the register
// that is being decremented stores its old value. Flags change only once the store has succeeded;
// C and H are left alone.
Stop Machine::move(const Insn& insn) {
  uint32_t value;
  if (!load(insn.src, insn.size, &value) || !store(insn.dst, insn.size, value)) {
    return Stop::kBadAccess;
  }
  Flags{ccr}.nz(value, insn.size);
  return Stop::kRunning;
}

// add, addx; sub, subx, cmp. addx and subx only ever clear Z, so that a chain of them tests
// the whole of a multi-byte result.
Stop Machine::arithmetic(const Insn& insn) {
  // b is the source and a the destination, so a subtraction is a - b. The operands are 32 bits
  // wide to leave room for the carry out of a byte or word.
  uint32_t a, b;
  if (!load(insn.src, insn.size, &b) || !load(insn.dst, insn.size, &a)) return Stop::kBadAccess;
  bool adding = insn.op == Op::kAdd || insn.op == Op::kAddx;
  bool extended = insn.op == Op::kAddx || insn.op == Op::kSubx;
  // Must be read before the flags below are written, since they overwrite C.
  uint32_t in = extended && (ccr & kCcrC) ? 1 : 0;
  uint32_t sign = Flags::sign_bit(insn.size), mask = Flags::all_bits(insn.size),
           half = Flags::half_bits(insn.size);
  uint32_t result;
  Flags flags{ccr};
  if (adding) {
    result = a + b + in;
    flags.set(kCcrH, (a & half) + (b & half) + in > half);
    // Overflow means that both operands have the same sign and the result has the other: 0x7F +
    // 0x01 = 0x80 sets V, while 0xFF + 0x01 sets C but not V.
    flags.set(kCcrV, ~(a ^ b) & (a ^ result) & sign);
    flags.set(kCcrC, result > mask);
  } else {
    result = a - b - in;
    flags.set(kCcrH, (b & half) + in > (a & half));
    // A difference can overflow only if the operands' signs differ and the result's sign is not
    // a's: 0x80 - 0x01 = 0x7F sets V.
    flags.set(kCcrV, (a ^ b) & (a ^ result) & sign);
    // Compared before any wrap, with the borrow on b's side: a = 0, b = 0xFF and a borrow in give
    // 0x100 > 0, so C is set.
    flags.set(kCcrC, b + in > a);
  }
  result &= mask;
  flags.set(kCcrN, result & sign);
  // For 0x0100 - 0x0001 by bytes, sub gives 0xFF and clears Z; subx then gives 0x00 and leaves Z
  // clear, as the whole result 0x00FF is not zero. Such a chain has to begin with an operation
  // that sets Z afresh.
  if (!extended || result != 0) flags.set(kCcrZ, result == 0);
  if (insn.op == Op::kCmp) return Stop::kRunning;
  return store(insn.dst, insn.size, result) ? Stop::kRunning : Stop::kBadAccess;
}

// adds and subs change a register and no flag.
Stop Machine::adjust(const Insn& insn) {
  uint16_t& reg = r[insn.dst.reg];
  // Wraps at 16 bits: 0x0001 less 2 is 0xFFFF.
  reg = static_cast<uint16_t>(insn.op == Op::kAdds ? reg + insn.src.value : reg - insn.src.value);
  return Stop::kRunning;
}

// inc and dec leave C and H alone.
Stop Machine::step_by_one(const Insn& insn) {
  uint8_t a = reg8(insn.dst.reg);
  bool up = insn.op == Op::kInc;
  uint8_t result = static_cast<uint8_t>(up ? a + 1 : a - 1);
  Flags flags{ccr};
  flags.set(kCcrN, result & 0x80);
  flags.set(kCcrZ, result == 0);
  // V depends on the old value, as only one step in each direction crosses the sign: 0x7F up to
  // 0x80, and 0x80 down to 0x7F.
  flags.set(kCcrV, up ? a == 0x7F : a == 0x80);
  set_reg8(insn.dst.reg, result);
  return Stop::kRunning;
}

// Works on bytes whatever insn.size says, and leaves C and H alone.
Stop Machine::logic(const Insn& insn) {
  uint32_t a, b;
  if (!load(insn.src, 1, &b) || !load(insn.dst, 1, &a)) return Stop::kBadAccess;
  uint32_t result = insn.op == Op::kAnd ? a & b : insn.op == Op::kOr ? a | b : a ^ b;
  Flags{ccr}.nz(result, 1);
  return store(insn.dst, 1, result) ? Stop::kRunning : Stop::kBadAccess;
}

// not, neg, and the shifts and rotations of a byte register.
Stop Machine::unary(const Insn& insn) {
  uint32_t a = reg8(insn.dst.reg);
  // The old C serves twice: the rotations through carry shift it in, and not hands it back
  // unchanged.
  bool carry = ccr & kCcrC;
  struct Effect {
    uint32_t result;
    bool out;  // the bit shifted out, into C
  };
  Effect e{0, carry};
  switch (insn.op) {
    case Op::kNot:
      e = {~a, carry};
      break;
    case Op::kNeg:
      // C is the borrow of 0 - a, so only a = 0 leaves it clear: 0x100 is then cut to 0x00. a = 1
      // gives 0xFF with C set.
      e = {0x100 - a, a != 0};
      break;
    case Op::kShll:
      e = {a << 1, (a & 0x80) != 0};
      break;
    case Op::kShlr:
      e = {a >> 1, (a & 1) != 0};
      break;
    case Op::kShar:
      // Bit 7 is put back so that the sign survives: 0x81 becomes 0xC0, with C set from bit 0.
      e = {(a >> 1) | (a & 0x80), (a & 1) != 0};
      break;
    case Op::kRotxl:
      // A nine-bit rotation through C: 0x80 with C set becomes 0x01 with C set. rotl feeds bit 7
      // back instead and ignores the old C.
      e = {a << 1 | (carry ? 1u : 0u), (a & 0x80) != 0};
      break;
    case Op::kRotl:
      e = {a << 1 | a >> 7, (a & 0x80) != 0};
      break;
    case Op::kRotxr:
      e = {a >> 1 | (carry ? 0x80u : 0u), (a & 1) != 0};
      break;
    default:
      e = {a >> 1 | (a & 1) << 7, (a & 1) != 0};
      break;  // rotr
  }
  // Drops what not, neg and the left shifts leave above bit 7, so the flags below see just the
  // byte.
  uint8_t result = static_cast<uint8_t>(e.result);
  Flags flags{ccr};
  flags.nz(result, 1);
  flags.set(kCcrC, e.out);
  if (insn.op == Op::kNeg) {
    flags.set(kCcrH, (a & 0x0F) != 0);
    // Has to follow nz(), which clears V. 0x80 is the one byte whose negation is itself.
    flags.set(kCcrV, a == 0x80);
  }
  set_reg8(insn.dst.reg, result);
  return Stop::kRunning;
}

// bset, bclr, bnot write the byte back, flags untouched; btst only sets Z.
Stop Machine::bit(const Insn& insn) {
  uint32_t a;
  if (!load(insn.dst, 1, &a)) return Stop::kBadAccess;
  uint32_t mask = 1u << insn.src.value;
  if (insn.op == Op::kBtst) {
    Flags{ccr}.set(kCcrZ, !(a & mask));
    return Stop::kRunning;
  }
  uint32_t result = insn.op == Op::kBset ? a | mask : insn.op == Op::kBclr ? a & ~mask : a ^ mask;
  // A bit that already had the wanted value is still written back, so on a memory operand it adds
  // an entry to `writes`.
  return store(insn.dst, 1, result & 0xFF) ? Stop::kRunning : Stop::kBadAccess;
}

// Branches, calls and returns. Where the target lies is checked when the next step fetches.
Stop Machine::transfer(const Insn& insn) {
  // For direct targets dst.value is the final address; no displacement is added here. The target
  // is settled before any push, so a jump through r7 uses the pointer as it was before the call.
  uint16_t target = insn.dst.value;
  if (insn.dst.mode == Mode::kInd) target = r[insn.dst.reg];
  if (insn.dst.mode == Mode::kMemInd) target = read16(insn.dst.value);
  switch (insn.op) {
    case Op::kBcc:
      if (!condition(insn.cond)) return Stop::kRunning;
      break;
    case Op::kBsr:
    case Op::kJsr:
      // step() has already moved pc past this instruction, so what is pushed is the return
      // address.
      push16(pc);
      break;
    case Op::kRts:
      target = pop16();
      break;
    default:  // jmp
      break;
  }
  pc = target;
  // Catches a failed read16, push16 or pop16 above, none of which reports failure through its
  // return value.
  return bad_ ? Stop::kBadAccess : Stop::kRunning;
}

// CCR is the destination or an ordinary operand here, so no flags are derived from the result: ldc
// and the logic forms leave exactly the computed byte in ccr, and stc leaves ccr alone unless it
// is the destination.
Stop Machine::control(const Insn& insn) {
  uint32_t value;
  if (!load(insn.src, 1, &value)) return Stop::kBadAccess;
  switch (insn.op) {
    case Op::kAndc:
      ccr &= value;
      break;
    case Op::kOrc:
      ccr |= value;
      break;
    case Op::kXorc:
      ccr ^= value;
      break;
    case Op::kStc:
      return store(insn.dst, 1, value) ? Stop::kRunning : Stop::kBadAccess;
    default:
      ccr = static_cast<uint8_t>(value);
      break;  // ldc
  }
  return Stop::kRunning;
}

// There is no default case: an operation added to Op needs a line here, or it reaches the last
// return and runs as if it were a nop.
Stop Machine::execute(const Insn& insn) {
  switch (insn.op) {
    case Op::kNop:
      return Stop::kRunning;
    case Op::kMov:
      return move(insn);
    case Op::kAdd:
    case Op::kAddx:
    case Op::kSub:
    case Op::kSubx:
    case Op::kCmp:
      return arithmetic(insn);
    case Op::kAdds:
    case Op::kSubs:
      return adjust(insn);
    case Op::kInc:
    case Op::kDec:
      return step_by_one(insn);
    case Op::kAnd:
    case Op::kOr:
    case Op::kXor:
      return logic(insn);
    case Op::kNot:
    case Op::kNeg:
    case Op::kShll:
    case Op::kShlr:
    case Op::kShar:
    case Op::kRotxl:
    case Op::kRotl:
    case Op::kRotxr:
    case Op::kRotr:
      return unary(insn);
    case Op::kBset:
    case Op::kBclr:
    case Op::kBnot:
    case Op::kBtst:
      return bit(insn);
    case Op::kBcc:
    case Op::kBsr:
    case Op::kJsr:
    case Op::kJmp:
    case Op::kRts:
      return transfer(insn);
    case Op::kLdc:
    case Op::kStc:
    case Op::kAndc:
    case Op::kOrc:
    case Op::kXorc:
      return control(insn);
  }
  return Stop::kRunning;
}

Stop Machine::step() {
  // Has to be reset for each step, since load and store treat a set bad_ as a failure of their own
  // access.
  bad_ = false;
  message_.clear();
  // Tested before traps and the ROM check, so a stop address may lie inside the ROM, as the return
  // address of a run does. Stopping here executes nothing and does not count as a step.
  if (std::find(stop_addresses.begin(), stop_addresses.end(), pc) != stop_addresses.end()) {
    message_ = "stopped at 0x" + hex4(pc);
    return Stop::kStopAddress;
  }
  // pc moves on before the instruction executes; this copy lets write8 name the instruction that
  // did the writing.
  insn_pc_ = pc;
  Stop stop;
  if (auto trap = traps.find(pc); trap != traps.end()) {
    // Counted before the handler runs, so a handler that wants the number of steps before its own
    // call subtracts one.
    ++steps;
    if (tracing) trace.push_back(hex4(pc) + "  ROM routine");
    trap->second(*this);
    // Stands in for the routine's rts: the caller's return address must be on top of the stack
    // when the handler returns.
    pc = pop16();
    stop = bad_ ? Stop::kBadAccess : Stop::kRunning;
  } else if (pc & 1) {
    return fail(Stop::kBadAccess, "odd program counter 0x" + hex4(pc));
  } else if (pc < kImageBase) {
    return fail(Stop::kBadAccess, "jump into the ROM at 0x" + hex4(pc) + ", no known routine");
  } else {
    // The length passed is what remains up to the end of memory, which bounds an instruction that
    // begins near 0xFFFF. On an unknown one, pc stays put and steps is not raised.
    std::optional<Insn> insn = decode(&mem[pc], mem.size() - pc, pc);
    if (!insn) {
      uint16_t word = static_cast<uint16_t>(mem[pc] << 8 | mem[(pc + 1) & 0xFFFF]);
      message_ = "unknown instruction " + hex4(word) + " at 0x" + hex4(pc);
      return Stop::kUnknown;
    }
    ++steps;
    if (tracing) trace.push_back(hex4(pc) + "  " + format(*insn, pc));
    // Comes before execute() so that a branch not taken simply carries on, a call can push pc, and
    // a taken jump can overwrite it.
    pc = static_cast<uint16_t>(pc + insn->length);
    stop = execute(*insn);
  }
  lowest_sp = std::min(lowest_sp, r[7]);
  return stop;
}

}  // namespace h8300
