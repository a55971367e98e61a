// The encodings this interpreter knows, as the H8/300 programming manual gives them: one row per
// opcode pattern (mask and match on the first two bytes) and a small function that reads the
// operands, or refuses the bytes when a field the manual fixes holds anything else.
#include <cstdio>

#include "tools/h8300/cpu.h"

namespace h8300 {
namespace {

struct Bytes {
  const uint8_t* b;
  size_t n;
  uint16_t pc;
  uint8_t hi(int i) const { return b[i] >> 4; }
  uint8_t lo(int i) const { return b[i] & 0x0F; }
  uint16_t word(int i) const { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }
};

using Decoder = std::optional<Insn> (*)(const Bytes&);

Operand reg8(uint8_t code) {
  return {Mode::kReg8, code, 0};
}
Operand reg16(uint8_t n) {
  return {Mode::kReg16, n, 0};
}
Operand reg(uint8_t size, uint8_t code) {
  return size == 1 ? reg8(code) : reg16(code);
}
Operand imm(uint16_t value) {
  return {Mode::kImm, 0, value};
}

Insn make(Op op, uint8_t size, const char* mnemonic, Operand src, Operand dst, uint8_t length = 2) {
  Insn insn;
  insn.op = op;
  insn.size = size;
  insn.mnemonic = mnemonic;
  insn.src = src;
  insn.dst = dst;
  insn.length = length;
  return insn;
}

// A 16-bit register field: its top bit must be clear.
bool r16(uint8_t nibble) {
  return nibble < 8;
}

std::optional<Insn> nop(const Bytes& x) {
  if (x.b[1] != 0) return std::nullopt;
  return make(Op::kNop, 0, "nop", {}, {});
}

// 02 0d stc ccr,rd; 03 0s ldc rs,ccr; 04-07 xx orc/xorc/andc/ldc #xx,ccr.
std::optional<Insn> ccr_ops(const Bytes& x) {
  Operand ccr{Mode::kCcr, 0, 0};
  switch (x.b[0]) {
    case 0x02:
      if (x.hi(1) != 0) return std::nullopt;
      return make(Op::kStc, 1, "stc", ccr, reg8(x.lo(1)));
    case 0x03:
      if (x.hi(1) != 0) return std::nullopt;
      return make(Op::kLdc, 1, "ldc", reg8(x.lo(1)), ccr);
    case 0x04:
      return make(Op::kOrc, 1, "orc", imm(x.b[1]), ccr);
    case 0x05:
      return make(Op::kXorc, 1, "xorc", imm(x.b[1]), ccr);
    case 0x06:
      return make(Op::kAndc, 1, "andc", imm(x.b[1]), ccr);
    default:
      return make(Op::kLdc, 1, "ldc", imm(x.b[1]), ccr);
  }
}

// Register to register, both sizes: 08/09 add, 0C/0D mov, 0E addx, 14-16 or/xor/and,
// 18/19 sub, 1C/1D cmp, 1E subx.
std::optional<Insn> reg_reg(const Bytes& x) {
  struct Row {
    uint8_t opcode;
    Op op;
    uint8_t size;
    const char* mnemonic;
  };
  static constexpr Row kRows[] = {
      {0x08, Op::kAdd, 1, "add.b"}, {0x09, Op::kAdd, 2, "add.w"}, {0x0C, Op::kMov, 1, "mov.b"},
      {0x0D, Op::kMov, 2, "mov.w"}, {0x0E, Op::kAddx, 1, "addx"}, {0x14, Op::kOr, 1, "or.b"},
      {0x15, Op::kXor, 1, "xor.b"}, {0x16, Op::kAnd, 1, "and.b"}, {0x18, Op::kSub, 1, "sub.b"},
      {0x19, Op::kSub, 2, "sub.w"}, {0x1C, Op::kCmp, 1, "cmp.b"}, {0x1D, Op::kCmp, 2, "cmp.w"},
      {0x1E, Op::kSubx, 1, "subx"},
  };
  for (const Row& row : kRows) {
    if (row.opcode != x.b[0]) continue;
    if (row.size == 2 && !(r16(x.hi(1)) && r16(x.lo(1)))) return std::nullopt;
    return make(row.op, row.size, row.mnemonic, reg(row.size, x.hi(1)), reg(row.size, x.lo(1)));
  }
  return std::nullopt;
}

// One byte register, the operation in the second byte's top nibble: 0A inc, 1A dec, 10-13
// shifts and rotations, 17 not/neg.
std::optional<Insn> one_reg(const Bytes& x) {
  struct Row {
    uint8_t opcode, hi;
    Op op;
    const char* mnemonic;
  };
  static constexpr Row kRows[] = {
      {0x0A, 0x0, Op::kInc, "inc"},     {0x1A, 0x0, Op::kDec, "dec.b"},
      {0x10, 0x0, Op::kShll, "shll.b"}, {0x11, 0x0, Op::kShlr, "shlr.b"},
      {0x11, 0x8, Op::kShar, "shar.b"}, {0x12, 0x0, Op::kRotxl, "rotxl.b"},
      {0x12, 0x8, Op::kRotl, "rotl.b"}, {0x13, 0x0, Op::kRotxr, "rotxr.b"},
      {0x13, 0x8, Op::kRotr, "rotr.b"}, {0x17, 0x0, Op::kNot, "not.b"},
      {0x17, 0x8, Op::kNeg, "neg.b"},
  };
  for (const Row& row : kRows) {
    if (row.opcode == x.b[0] && row.hi == x.hi(1)) {
      return make(row.op, 1, row.mnemonic, {}, reg8(x.lo(1)));
    }
  }
  return std::nullopt;
}

// 0B/1B: adds/subs #1 (second byte 0r) or #2 (8r).
std::optional<Insn> adds_subs(const Bytes& x) {
  if ((x.hi(1) != 0 && x.hi(1) != 8) || !r16(x.lo(1))) return std::nullopt;
  Operand n{Mode::kImmSmall, 0, static_cast<uint16_t>(x.hi(1) ? 2 : 1)};
  bool add = x.b[0] == 0x0B;
  return make(add ? Op::kAdds : Op::kSubs, 2, add ? "adds" : "subs", n, reg16(x.lo(1)));
}

// 8r-Fr xx: an immediate byte with register rd.
std::optional<Insn> imm8(const Bytes& x) {
  struct Row {
    Op op;
    const char* mnemonic;
  };
  static constexpr Row kRows[8] = {
      {Op::kAdd, "add.b"}, {Op::kAddx, "addx"}, {Op::kCmp, "cmp.b"}, {Op::kSubx, "subx"},
      {Op::kOr, "or.b"},   {Op::kXor, "xor.b"}, {Op::kAnd, "and.b"}, {Op::kMov, "mov.b"},
  };
  const Row& row = kRows[x.hi(0) - 8];
  return make(row.op, 1, row.mnemonic, imm(x.b[1]), reg8(x.lo(0)));
}

// 2r aa: mov.b @aa:8,rd; 3r aa: mov.b rs,@aa:8.
std::optional<Insn> mov_abs8(const Bytes& x) {
  Operand mem{Mode::kAbs8, 0, static_cast<uint16_t>(0xFF00 | x.b[1])};
  if (x.hi(0) == 2) return make(Op::kMov, 1, "mov.b", mem, reg8(x.lo(0)));
  return make(Op::kMov, 1, "mov.b", reg8(x.lo(0)), mem);
}

// 4c dd: bcc d:8; 55 dd: bsr d:8. The displacement counts from the next instruction.
std::optional<Insn> branch(const Bytes& x) {
  static constexpr const char* kNames[16] = {"bra", "brn", "bhi", "bls", "bcc", "bcs",
                                             "bne", "beq", "bvc", "bvs", "bpl", "bmi",
                                             "bge", "blt", "bgt", "ble"};
  uint16_t target = static_cast<uint16_t>(x.pc + 2 + static_cast<int8_t>(x.b[1]));
  Operand to{Mode::kPcRel, 0, target};
  if (x.b[0] == 0x55) return make(Op::kBsr, 0, "bsr", {}, to);
  Insn insn = make(Op::kBcc, 0, kNames[x.lo(0)], {}, to);
  insn.cond = x.lo(0);
  return insn;
}

std::optional<Insn> rts(const Bytes& x) {
  if (x.b[1] != 0x70) return std::nullopt;
  return make(Op::kRts, 0, "rts", {}, {});
}

// 59/5D r0: jmp/jsr @rn; 5A/5E 00 aaaa: @aa:16; 5B/5F aa: @@aa:8.
std::optional<Insn> jump(const Bytes& x) {
  bool call = x.b[0] >= 0x5D;
  Op op = call ? Op::kJsr : Op::kJmp;
  const char* mnemonic = call ? "jsr" : "jmp";
  switch (x.b[0] & 0x03) {
    case 1:
      if (x.lo(1) != 0 || !r16(x.hi(1))) return std::nullopt;
      return make(op, 0, mnemonic, {}, {Mode::kInd, x.hi(1), 0});
    case 2:
      if (x.n < 4 || x.b[1] != 0) return std::nullopt;
      return make(op, 0, mnemonic, {}, {Mode::kAbsJump, 0, x.word(2)}, 4);
    case 3:
      return make(op, 0, mnemonic, {}, {Mode::kMemInd, 0, x.b[1]});
    default:  // 58 and 5C are no H8/300 instructions
      return std::nullopt;
  }
}

// Moves through memory, 68-6F and 6A/6B: the second byte's top bit says which way (set: register
// to memory), the next three bits the pointer register, the low nibble the data register.
std::optional<Insn> mov_mem(const Bytes& x) {
  uint8_t size = (x.b[0] & 1) ? 2 : 1;
  bool to_memory = x.b[1] & 0x80;
  uint8_t data = x.lo(1);
  uint8_t pointer = (x.b[1] >> 4) & 0x07;
  if (size == 2 && !r16(data)) return std::nullopt;
  Operand mem;
  uint8_t length = 2;
  switch (x.b[0] & 0xFE) {
    case 0x68:
      mem = {Mode::kInd, pointer, 0};
      break;
    case 0x6A:
      if (pointer != 0 || x.n < 4) return std::nullopt;
      mem = {Mode::kAbs16, 0, x.word(2)};
      length = 4;
      break;
    case 0x6C:
      mem = {to_memory ? Mode::kPreDec : Mode::kPostInc, pointer, 0};
      break;
    default:  // 0x6E
      if (x.n < 4) return std::nullopt;
      mem = {Mode::kDisp, pointer, x.word(2)};
      length = 4;
      break;
  }
  const char* mnemonic = size == 1 ? "mov.b" : "mov.w";
  if (to_memory) return make(Op::kMov, size, mnemonic, reg(size, data), mem, length);
  return make(Op::kMov, size, mnemonic, mem, reg(size, data), length);
}

// 79 0r iiii: mov.w #xx:16,rd.
std::optional<Insn> mov_imm16(const Bytes& x) {
  if (x.n < 4 || x.hi(1) != 0 || !r16(x.lo(1))) return std::nullopt;
  return make(Op::kMov, 2, "mov.w", imm(x.word(2)), reg16(x.lo(1)), 4);
}

const char* bit_name(uint8_t opcode) {
  static constexpr const char* kNames[4] = {"bset", "bnot", "bclr", "btst"};
  return kNames[opcode & 3];
}
Op bit_op(uint8_t opcode) {
  static constexpr Op kOps[4] = {Op::kBset, Op::kBnot, Op::kBclr, Op::kBtst};
  return kOps[opcode & 3];
}

// 70-73 ir: bset/bnot/bclr/btst #i,rd.
std::optional<Insn> bit_reg(const Bytes& x) {
  if (x.b[1] & 0x80) return std::nullopt;
  return make(bit_op(x.b[0]), 1, bit_name(x.b[0]), imm(x.hi(1)), reg8(x.lo(1)));
}

// 7C r0 73 i0: btst #i,@rd; 7D r0 70-72 i0: bset/bnot/bclr #i,@rd; 7E aa 73 i0 and
// 7F aa 70-72 i0: the same on @aa:8.
std::optional<Insn> bit_mem(const Bytes& x) {
  if (x.n < 4 || x.lo(3) != 0 || (x.b[3] & 0x80)) return std::nullopt;
  bool test = (x.b[0] & 1) == 0;
  if (test ? x.b[2] != 0x73 : (x.b[2] < 0x70 || x.b[2] > 0x72)) return std::nullopt;
  Operand mem;
  if (x.b[0] <= 0x7D) {
    if (x.lo(1) != 0 || !r16(x.hi(1))) return std::nullopt;
    mem = {Mode::kInd, x.hi(1), 0};
  } else {
    mem = {Mode::kAbs8, 0, static_cast<uint16_t>(0xFF00 | x.b[1])};
  }
  return make(bit_op(x.b[2]), 1, bit_name(x.b[2]), imm(x.hi(3)), mem, 4);
}

struct Row {
  uint16_t mask, match;
  Decoder decode;
};

constexpr Row kTable[] = {
    {0xFFFF, 0x0000, nop},       {0xFF00, 0x0200, ccr_ops},   {0xFF00, 0x0300, ccr_ops},
    {0xFC00, 0x0400, ccr_ops},   {0xFF00, 0x0800, reg_reg},   {0xFF00, 0x0900, reg_reg},
    {0xFF00, 0x0A00, one_reg},   {0xFF00, 0x0B00, adds_subs}, {0xFE00, 0x0C00, reg_reg},
    {0xFF00, 0x0E00, reg_reg},   {0xFC00, 0x1000, one_reg},   {0xFF00, 0x1700, one_reg},
    {0xFC00, 0x1400, reg_reg},   {0xFE00, 0x1800, reg_reg},   {0xFF00, 0x1A00, one_reg},
    {0xFF00, 0x1B00, adds_subs}, {0xFE00, 0x1C00, reg_reg},   {0xFF00, 0x1E00, reg_reg},
    {0xE000, 0x2000, mov_abs8},  {0xF000, 0x4000, branch},    {0xFF00, 0x5400, rts},
    {0xFF00, 0x5500, branch},    {0xFC00, 0x5800, jump},      {0xFC00, 0x5C00, jump},
    {0xF800, 0x6800, mov_mem},   {0xFC00, 0x7000, bit_reg},   {0xFF00, 0x7900, mov_imm16},
    {0xFC00, 0x7C00, bit_mem},   {0x8000, 0x8000, imm8},
};

std::string hex(unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

std::string operand_text(const Operand& o) {
  static constexpr const char* kHalves[2] = {"h", "l"};
  switch (o.mode) {
    case Mode::kNone:
      return "";
    case Mode::kReg8:
      return "r" + std::to_string(o.reg & 7) + kHalves[o.reg >> 3];
    case Mode::kReg16:
      return "r" + std::to_string(o.reg);
    case Mode::kImm:
      return "#" + hex(o.value);
    case Mode::kImmSmall:
      return "#" + std::to_string(o.value);
    case Mode::kInd:
      return "@r" + std::to_string(o.reg);
    case Mode::kDisp:
      return "@(" + hex(o.value) + ":16,r" + std::to_string(o.reg) + ")";
    case Mode::kPostInc:
      return "@r" + std::to_string(o.reg) + "+";
    case Mode::kPreDec:
      return "@-r" + std::to_string(o.reg);
    case Mode::kAbs8:
      return "@" + hex(o.value & 0xFF) + ":8";
    case Mode::kAbs16:
      return "@" + hex(o.value) + ":16";
    case Mode::kAbsJump:
      return "@" + hex(o.value) + ":24";
    case Mode::kMemInd:
      return "@@" + std::to_string(o.value) + " (" + hex(o.value) + ")";
    case Mode::kPcRel:
      return "";  // format() writes branches, which need the instruction's own address
    case Mode::kCcr:
      return "ccr";
  }
  return "";
}

}  // namespace

std::optional<Insn> decode(const uint8_t* bytes, size_t available, uint16_t pc) {
  if (available < 2) return std::nullopt;
  Bytes x{bytes, available, pc};
  uint16_t first = x.word(0);
  for (const Row& row : kTable) {
    if ((first & row.mask) == row.match) return row.decode(x);
  }
  return std::nullopt;
}

std::string format(const Insn& insn, uint16_t pc) {
  std::string text = insn.mnemonic;
  if (insn.dst.mode == Mode::kNone) return text;
  text += "\t";
  if (insn.dst.mode == Mode::kPcRel) {
    int offset = insn.dst.value - static_cast<uint16_t>(pc + 2);
    if (offset > 0x7FFF) offset -= 0x10000;
    if (offset < -0x8000) offset += 0x10000;
    std::string sign = offset > 0 ? "+" : "";
    return text + "." + sign + std::to_string(offset) + " (" + hex(insn.dst.value) + ")";
  }
  if (insn.src.mode != Mode::kNone) text += operand_text(insn.src) + ",";
  return text + operand_text(insn.dst);
}

}  // namespace h8300
