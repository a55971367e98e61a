// An H8/300 interpreter for small images: the decoder of the instructions it knows, their text in
// the cross disassembler's own form (so the two can be compared), and a machine with 64 KB of
// memory, r0-r7 (r7 is the stack pointer), CCR, PC and the serial port's registers.
//
// Only the instructions listed in decode.cpp are known; any other opcode is reported as unknown,
// never guessed. Memory accesses a small image has no business making (a write below 0x8000,
// where the ROM is; a word at an odd address; an odd PC) stop the machine as a bad access.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace h8300 {

enum class Mode : uint8_t {
  kNone,
  kReg8,      // r0h..r7l: reg 0-7 high halves, 8-15 low halves
  kReg16,     // r0..r7
  kImm,       // #value
  kImmSmall,  // #1 / #2 of adds and subs
  kInd,       // @rn
  kDisp,      // @(d:16,rn), value = d
  kPostInc,   // @rn+
  kPreDec,    // @-rn
  kAbs8,      // @aa:8, value = 0xFF00 | aa
  kAbs16,     // @aa:16 of data moves
  kAbsJump,   // @aa:16 of jmp and jsr
  kMemInd,    // @@aa:8: the target is the word at aa
  kPcRel,     // a branch target, value = the target address
  kCcr,
};

struct Operand {
  Mode mode = Mode::kNone;
  uint8_t reg = 0;
  uint16_t value = 0;
};

enum class Op : uint8_t {
  kNop,
  kMov,
  kAdd,
  kAdds,
  kAddx,
  kSub,
  kSubs,
  kSubx,
  kCmp,
  kInc,
  kDec,
  kAnd,
  kOr,
  kXor,
  kNot,
  kNeg,
  kShll,
  kShlr,
  kShar,
  kRotxl,
  kRotl,
  kRotxr,
  kRotr,
  kBset,
  kBclr,
  kBnot,
  kBtst,
  kBcc,
  kBsr,
  kJsr,
  kJmp,
  kRts,
  kLdc,
  kStc,
  kAndc,
  kOrc,
  kXorc,
};

struct Insn {
  Op op = Op::kNop;
  uint8_t size = 0;  // operand bytes: 1, 2, or 0 where the instruction has no data size
  uint8_t cond = 0;  // kBcc: the condition field, 0 = always (bra) .. 15 = ble
  const char* mnemonic = "";
  Operand src, dst;  // an instruction of one operand has it in dst
  uint8_t length = 2;
};

// Decodes the instruction at `pc` from `bytes` (the memory from `pc` on, `available` bytes of it).
// Empty when the opcode is not one this interpreter knows, or is cut short.
std::optional<Insn> decode(const uint8_t* bytes, size_t available, uint16_t pc);

// The instruction at `pc` as the cross disassembler prints it: the mnemonic, then a tab and the
// operands when it has any.
std::string format(const Insn& insn, uint16_t pc);

// Four hex digits, as the messages give addresses and opcodes: "8000".
std::string hex4(unsigned value);

// CCR bits.
inline constexpr uint8_t kCcrI = 0x80, kCcrH = 0x20, kCcrN = 0x08, kCcrZ = 0x04, kCcrV = 0x02,
                         kCcrC = 0x01;

enum class Stop : uint8_t {
  kRunning,      // the step went well
  kStopAddress,  // the PC reached an address the caller set to stop at
  kUnknown,      // the opcode at the PC is not known
  kBadAccess,
};

// Which part of memory a write went to.
enum class Region : uint8_t { kRomVars, kSerial, kStack, kOther };

struct Write {
  uint16_t address;
  uint8_t value;
  uint16_t pc;
  Region region;
};

class Machine {
 public:
  Machine();

  std::array<uint8_t, 0x10000> mem{};
  std::array<uint16_t, 8> r{};
  uint8_t ccr = kCcrI;
  uint16_t pc = 0;

  // A routine outside memory the machine holds code for: when the PC reaches its address, the
  // handler runs in place of the routine's code, and the machine returns as rts would.
  std::map<uint16_t, std::function<void(Machine&)>> traps;
  // Reaching one of these addresses stops the machine before anything is fetched there.
  std::vector<uint16_t> stop_addresses;

  // Runs one instruction (or one trap). The message says what went wrong, when anything did.
  Stop step();
  const std::string& message() const { return message_; }

  uint8_t reg8(uint8_t code) const;
  void set_reg8(uint8_t code, uint8_t value);
  uint16_t sp() const { return r[7]; }

  // Memory as the program sees it: the serial port's registers keep their state.
  uint8_t read8(uint16_t address);
  uint16_t read16(uint16_t address);  // big-endian; the caller checks alignment
  void write8(uint16_t address, uint8_t value);
  void write16(uint16_t address, uint16_t value);
  void push16(uint16_t value);
  uint16_t pop16();

  // Every byte written by the program, in order, with the part of memory it went to. The stack
  // is on-chip RAM from the lowest the stack pointer has been up to `stack_top`.
  std::vector<Write> writes;
  uint16_t stack_top = 0xFF7F;
  uint16_t lowest_sp = 0xFFFF;
  // Bytes the serial port sent: written to TDR, then TDRE cleared in SSR with the transmitter on.
  std::vector<uint8_t> transmitted;
  uint64_t steps = 0;
  // With `tracing` on, one line a step: the address, two blanks, the instruction as format()
  // gives it, or "ROM routine" for a trap.
  bool tracing = false;
  std::vector<std::string> trace;

 private:
  Stop fail(Stop stop, std::string message);
  Stop execute(const Insn& insn);
  Stop move(const Insn& insn);
  Stop arithmetic(const Insn& insn);
  Stop adjust(const Insn& insn);
  Stop step_by_one(const Insn& insn);
  Stop logic(const Insn& insn);
  Stop unary(const Insn& insn);
  Stop bit(const Insn& insn);
  Stop transfer(const Insn& insn);
  Stop control(const Insn& insn);
  bool address_of(const Operand& operand, uint8_t size, uint16_t* address);
  bool load(const Operand& operand, uint8_t size, uint32_t* value);
  bool store(const Operand& operand, uint8_t size, uint32_t value);
  bool condition(uint8_t cond) const;
  Region region_of(uint16_t address) const;

  std::string message_;
  bool bad_ = false;    // an access inside the current instruction went wrong
  uint8_t ssr_ = 0x84;  // TDRE and TEND: the transmitter is idle
  uint16_t insn_pc_ = 0;
};

}  // namespace h8300
