// What the interpreter does with what it decodes: results and condition codes, addressing
// modes, calls, the serial port, and the ways a run ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>

#include "tools/h8300/cpu.h"
#include "tools/h8300/rom_run.h"

namespace {

using h8300::Machine;
using h8300::Stop;

constexpr uint8_t H = h8300::kCcrH, N = h8300::kCcrN, Z = h8300::kCcrZ, V = h8300::kCcrV,
                  C = h8300::kCcrC;
// Limits the comparison to these five flags; a difference in the other CCR bits does not fail a
// row.
constexpr uint8_t kFlags = H | N | Z | V | C;

// Puts the code at 0x8000 and the stack pointer, r7, at 0xFF7E. The stack grows down, so the first
// pushed word lands at 0xFF7C, an address several tests below rely on.
Machine loaded(const std::vector<uint8_t>& code) {
  Machine m;
  std::copy(code.begin(), code.end(), m.mem.begin() + 0x8000);
  m.pc = 0x8000;
  m.r[7] = 0xFF7E;
  return m;
}

TEST(Machine, ComputesResultsAndConditionCodes) {
  struct Case {
    const char* what;
    std::vector<uint8_t> code;
    // Byte instructions name half a register: field values 0 to 7 are the high halves and 8 to 15
    // the low ones. In 0x08 0x89 the source 8 is r0l and the destination 9 is r1l, so the operands
    // sit in the low bytes of r0 and r1.
    uint16_t r0, r1;
    uint8_t ccr_in;
    uint16_t r0_out, r1_out;
    uint8_t flags_out;  // H N Z V C after
  };
  // In the first row 0x7F + 0x01 gives 0x80: a carry out of bit 3 sets H, the top bit sets N, and
  // two positive operands with a negative result set V. The addx and subx rows rest on another
  // rule: a zero result keeps the old Z and a nonzero one clears it, so Z can cover a number of
  // several bytes. That is why 0xFF + 0 + carry gives 0x00 with Z still clear.
  const Case cases[] = {
      {"add.b r0l,r1l: 0x7f + 1 overflows",
       {0x08, 0x89},
       0x0001,
       0x007F,
       0,
       0x0001,
       0x0080,
       H | N | V},
      {"add.b #0xff,r0l: carry out, zero", {0x88, 0xFF}, 0x0001, 0, 0, 0x0000, 0, H | Z | C},
      {"add.w r0,r1: H from bit 11", {0x09, 0x01}, 0x0001, 0x0FFF, 0, 0x0001, 0x1000, H},
      {"add.w r0,r1: 0x8000 + 0x8000", {0x09, 0x01}, 0x8000, 0x8000, 0, 0x8000, 0x0000, Z | V | C},
      {"sub.b r0l,r1l: 0 - 1 borrows", {0x18, 0x89}, 0x0001, 0x0000, 0, 0x0001, 0x00FF, H | N | C},
      {"sub.w r0,r1: 0x8000 - 1 overflows", {0x19, 0x01}, 0x0001, 0x8000, 0, 0x0001, 0x7FFF, H | V},
      {"cmp.b #3,r0l: equal, nothing stored", {0xA8, 0x03}, 0x0003, 0, 0, 0x0003, 0, Z},
      {"cmp.w r0,r1: smaller", {0x1D, 0x01}, 0x0010, 0x0001, 0, 0x0010, 0x0001, H | N | C},
      {"inc r0l: 0x7f overflows, C kept", {0x0A, 0x08}, 0x007F, 0, C, 0x0080, 0, N | V | C},
      {"dec.b r0l: to zero", {0x1A, 0x08}, 0x0001, 0, 0, 0x0000, 0, Z},
      {"mov.b #0,r0l: Z, V cleared, C kept", {0xF8, 0x00}, 0x1234, 0, V | C, 0x1200, 0, Z | C},
      {"mov.w #0x8000,r0", {0x79, 0x00, 0x80, 0x00}, 0, 0, Z, 0x8000, 0, N},
      {"mov.b r0l,r1h: the high half only", {0x0C, 0x81}, 0x00AB, 0x1234, 0, 0x00AB, 0xAB34, N},
      {"addx r0l,r1l: the carry added, Z cleared",
       {0x0E, 0x89},
       0x0001,
       0x0001,
       C | Z,
       0x0001,
       0x0003,
       0},
      {"addx r0l,r1l: a zero result leaves Z clear",
       {0x0E, 0x89},
       0x00FF,
       0x0000,
       C,
       0x00FF,
       0x0000,
       H | C},
      {"subx #1,r0l: the borrow taken", {0xB8, 0x01}, 0x0003, 0, C | Z, 0x0001, 0, 0},
      {"neg.b r0l: 0x80", {0x17, 0x88}, 0x0080, 0, 0, 0x0080, 0, N | V | C},
      {"shll.b r0l", {0x10, 0x08}, 0x0081, 0, 0, 0x0002, 0, C},
      {"shar.b r0l: the sign kept", {0x11, 0x88}, 0x0081, 0, 0, 0x00C0, 0, N | C},
      {"rotxr.b r0l: C comes in at the top", {0x13, 0x08}, 0x0002, 0, C, 0x0081, 0, N},
      {"rotl.b r0l", {0x12, 0x88}, 0x0081, 0, 0, 0x0003, 0, C},
      {"and.b #0x0f,r0l: V cleared", {0xE8, 0x0F}, 0x00F0, 0, V, 0x0000, 0, Z},
      {"xor.b r0l,r1l", {0x15, 0x89}, 0x00FF, 0x000F, 0, 0x00FF, 0x00F0, N},
      {"or.b #0x80,r0h", {0xC0, 0x80}, 0x0001, 0, 0, 0x8001, 0, N},
      {"not.b r1h", {0x17, 0x01}, 0, 0xF0F0, 0, 0, 0x0FF0, 0},
      {"adds #2,r1: no flags", {0x0B, 0x81}, 0, 0xFFFF, Z, 0, 0x0001, Z},
      {"subs #1,r1: no flags", {0x1B, 0x01}, 0, 0x0000, 0, 0, 0xFFFF, 0},
      {"bset #7,r0l", {0x70, 0x78}, 0x0000, 0, 0, 0x0080, 0, 0},
      {"bclr #0,r0l", {0x72, 0x08}, 0x00FF, 0, 0, 0x00FE, 0, 0},
      {"btst #0,r0l: a clear bit sets Z", {0x73, 0x08}, 0x00FE, 0, 0, 0x00FE, 0, Z},
      {"xorc #1,ccr", {0x05, 0x01}, 0, 0, Z, 0, 0, Z | C},
      {"stc ccr,r1l", {0x02, 0x09}, 0, 0, N | C, 0, N | C, N | C},
  };
  // A row is one instruction on a new machine, so nothing carries over. Registers and flags are
  // set after loading and before the single step.
  for (const Case& c : cases) {
    Machine m = loaded(c.code);
    m.r[0] = c.r0;
    m.r[1] = c.r1;
    m.ccr = c.ccr_in;
    ASSERT_EQ(m.step(), Stop::kRunning) << c.what << ": " << m.message();
    EXPECT_EQ(m.r[0], c.r0_out) << c.what;
    EXPECT_EQ(m.r[1], c.r1_out) << c.what;
    EXPECT_EQ(m.ccr & kFlags, c.flags_out) << c.what;
    // The program counter must move by exactly the row's byte count, which also checks the decoded
    // length, 4 for mov.w #0x8000,r0 and 2 for the byte forms.
    EXPECT_EQ(m.pc, 0x8000 + c.code.size()) << c.what;
  }
}

TEST(Machine, BranchesOnEachCondition) {
  struct Case {
    uint8_t cond;
    uint8_t ccr;
    bool taken;
  };
  // The signed conditions compare N with V. 0xC is taken when they are equal, so N and V together
  // branch and N alone does not; 0xE needs Z clear as well, and 0xF is its opposite.
  const Case cases[] = {
      {0x0, 0, true},  {0x1, kFlags, false}, {0x2, 0, true},      {0x2, C, false},
      {0x3, Z, true},  {0x3, 0, false},      {0x4, C, false},     {0x5, C, true},
      {0x6, Z, false}, {0x6, 0, true},       {0x7, Z, true},      {0x8, V, false},
      {0x9, V, true},  {0xA, N, false},      {0xB, N, true},      {0xC, N | V, true},
      {0xC, N, false}, {0xD, V, true},       {0xE, 0, true},      {0xE, Z, false},
      {0xE, N, false}, {0xF, N, true},       {0xF, N | V, false},
  };
  for (const Case& c : cases) {
    Machine m = loaded({static_cast<uint8_t>(0x40 | c.cond), 0x10});  // b<cond> .+16
    m.ccr = c.ccr;
    ASSERT_EQ(m.step(), Stop::kRunning);
    // The displacement counts from the address after the two-byte branch: 0x8002 + 0x10 = 0x8012.
    // A branch not taken goes on at 0x8002.
    EXPECT_EQ(m.pc, c.taken ? 0x8012 : 0x8002)
        << "condition " << int(c.cond) << " with ccr " << int(c.ccr);
  }
}

// One program goes through the modes in sequence, and later steps use what earlier ones left. The
// first two undo each other: r2l takes 0x11 from 0x9000 while r1 goes to 0x9001, then r1 drops
// back and the same byte is stored where it came from. The data is therefore intact for the loads
// that follow.
TEST(Machine, MovesThroughEachAddressingMode) {
  Machine m = loaded({
      0x6C, 0x1A,              // mov.b @r1+,r2l
      0x6C, 0x9A,              // mov.b r2l,@-r1
      0x6E, 0x1A, 0x00, 0x03,  // mov.b @(3,r1),r2l
      0x6F, 0x93, 0xFF, 0xFE,  // mov.w r3,@(-2,r1)
      0x6D, 0xF3,              // push r3
      0x6D, 0x74,              // pop r4
      0x69, 0x15,              // mov.w @r1,r5
      0x6B, 0x85, 0xA0, 0x00,  // mov.w r5,@0xa000:16
      0x3D, 0xD9,              // mov.b r5l,@0xd9:8 (BRR)
      0x6A, 0x0E, 0x90, 0x02,  // mov.b @0x9002:16,r6l
  });
  m.r[1] = 0x9000;
  m.r[3] = 0xBEEF;
  const uint8_t data[] = {0x11, 0x22, 0x33, 0x44};
  std::copy(std::begin(data), std::end(data), m.mem.begin() + 0x9000);
  // Ten steps for the ten instructions above; a line added to the program needs a higher count.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(m.step(), Stop::kRunning) << i << ": " << m.message();

  EXPECT_EQ(m.r[1], 0x9000);  // one up, one down
  // The 0x11 of the first load has been replaced by the byte at 0x9000 + 3.
  EXPECT_EQ(m.r[2] & 0xFF, 0x44);
  // The displacement 0xFFFE is signed, so 0x9000 - 2 = 0x8FFE. Words are stored high byte first,
  // which puts 0xBE at the lower address.
  EXPECT_EQ(m.mem[0x8FFE], 0xBE);
  EXPECT_EQ(m.mem[0x8FFF], 0xEF);
  EXPECT_EQ(m.r[4], 0xBEEF);
  // The pop brings r7 back but does not erase the bytes, so the pushed word can still be read
  // below the stack pointer.
  EXPECT_EQ(m.r[7], 0xFF7E);
  EXPECT_EQ(m.mem[0xFF7C], 0xBE);  // where the push went
  EXPECT_EQ(m.r[5], 0x1122);
  EXPECT_EQ(m.mem[0xA000], 0x11);
  EXPECT_EQ(m.mem[0xA001], 0x22);
  // An 8-bit address means the page at 0xFF00, so 0xd9 is 0xFFD9. It receives the low byte of r5,
  // which held 0x1122.
  EXPECT_EQ(m.mem[0xFFD9], 0x22);
  EXPECT_EQ(m.r[6] & 0xFF, 0x33);
}

// The two routines add different amounts to r0l, so 0x01 + 0x10 = 0x11 shows that both ran, once
// each. The bsr displacement counts from 0x8002, giving 0x8006.
TEST(Machine, CallsAndReturns) {
  Machine m = loaded({
      0x55, 0x04,  // 8000: bsr 0x8006
      0x5D, 0x30,  // 8002: jsr @r3 (0x800a)
      0x40, 0xFE,  // 8004: bra 8004
      0x88, 0x01,  // 8006: add.b #1,r0l
      0x54, 0x70,  // 8008: rts
      0x88, 0x10,  // 800a: add.b #0x10,r0l
      0x54, 0x70,  // 800c: rts
  });
  m.r[3] = 0x800A;
  // Two calls of three instructions each (call, add, rts) take exactly six steps. The bound stops
  // the loop if a return goes astray, and the check after it then fails.
  for (int i = 0; i < 6 && m.pc != 0x8004; ++i)
    ASSERT_EQ(m.step(), Stop::kRunning);
  EXPECT_EQ(m.pc, 0x8004);
  EXPECT_EQ(m.r[0] & 0xFF, 0x11);
  EXPECT_EQ(m.r[7], 0xFF7E);
  // Writes are logged by the byte, so the pushed word 0x8002 takes two entries, 0x80 and then
  // 0x02. The size is asserted first because the lines below index the log.
  ASSERT_GE(m.writes.size(), 2u);
  EXPECT_EQ(m.writes[0].address, 0xFF7C);  // bsr pushed the address after it
  EXPECT_EQ(m.writes[0].value, 0x80);
  EXPECT_EQ(m.writes[1].value, 0x02);
}

// A byte goes out when TDRE is cleared with the transmitter on; TDRE reads set again after.
TEST(Machine, SendsWhatTdrHoldsOnceTdreIsCleared) {
  const std::vector<uint8_t> send = {
      0xF8, 0x55,              // mov.b #0x55,r0l
      0x38, 0xDB,              // mov.b r0l,@0xdb:8 (TDR)
      0x7F, 0xDC, 0x72, 0x70,  // bclr #7,@0xdc:8 (TDRE in SSR)
      0x7E, 0xDC, 0x73, 0x70,  // btst #7,@0xdc:8
  };
  // The same code runs with the transmitter on (0x20) and off (0x00); with it off the byte must
  // not appear among those sent.
  for (uint8_t scr : {0x20, 0x00}) {
    Machine m = loaded(send);
    m.mem[0xFFDA] = scr;
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(m.step(), Stop::kRunning) << m.message();
    EXPECT_EQ(m.transmitted, scr ? std::vector<uint8_t>{0x55} : std::vector<uint8_t>{})
        << "SCR " << int(scr);
    // btst sets Z when the bit is 0, so a clear Z means TDRE reads as 1. This holds with the
    // transmitter off too.
    EXPECT_FALSE(m.ccr & Z) << "TDRE reads clear";
  }
}

TEST(Machine, SortsWritesByRegion) {
  Machine m = loaded({
      0x6A, 0x88, 0x90, 0x00,  // mov.b r0l,@0x9000:16: the image's RAM
      0x6A, 0x88, 0xEF, 0x00,  // mov.b r0l,@0xef00:16: the ROM's variables
      0x38, 0xDA,              // mov.b r0l,@0xda:8: SCR
      0x6D, 0xF0,              // push r0
      0x6A, 0x88, 0xFE, 0x00,  // mov.b r0l,@0xfe00:16: below anything the stack used
  });
  for (int i = 0; i < 5; ++i)
    ASSERT_EQ(m.step(), Stop::kRunning) << m.message();
  std::vector<std::pair<uint16_t, h8300::Region>> got;
  for (const auto& w : m.writes)
    got.push_back({w.address, w.region});
  using R = h8300::Region;
  // The order is that of execution, and the one push gives two entries because a word is logged as
  // two bytes. 0xFE00 is not stack here: the push took r7 down to 0xFF7C and no further.
  std::vector<std::pair<uint16_t, h8300::Region>> want = {
      {0x9000, R::kOther}, {0xEF00, R::kRomVars}, {0xFFDA, R::kSerial},
      {0xFF7C, R::kStack}, {0xFF7D, R::kStack},   {0xFE00, R::kOther}};
  EXPECT_EQ(got, want);
}

TEST(RomRun, EndsEachWayWithItsReason) {
  using E = h8300::RomRunEnd;
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    uint16_t entry;
    E end;
    std::string message;
  };
  const Case cases[] = {
      {"rts at once", {0x54, 0x70}, 0x8000, E::kReturned, "returned into the ROM"},
      {"pushes the return address again, returns once",
       {0x79, 0x00, 0x2A, 0x1E, 0x6D, 0xF0, 0x54, 0x70},  // mov.w #0x2a1e,r0; push r0; rts
       0x8000,
       E::kReturned,
       "with the stack pointer at 0xff7c, not 0xff7e"},
      {"branches to itself",
       {0x40, 0xFE},
       0x8000,
       E::kHung,
       "a branch to itself at 0x8000 never ends"},
      {"loops",
       {0x00, 0x00, 0x40, 0xFC},  // nop; bra back to the nop
       0x8000,
       E::kHung,
       "step budget of 1000 used up at 0x8000"},
      {"sleep",
       {0x00, 0x00, 0x01, 0x80},
       0x8000,
       E::kNotAStub,
       "unknown instruction 0180 at 0x8002"},
      {"writes to the ROM",
       {0x6A, 0x88, 0x10, 0x00},
       0x8000,
       E::kBadAccess,
       "write to the ROM at 0x1000"},
      {"a word to an odd address",
       {0x6B, 0x80, 0x90, 0x01},
       0x8000,
       E::kBadAccess,
       "word write at the odd address 0x9001"},
      {"a word from an odd address",
       {0x6B, 0x00, 0x90, 0x01},
       0x8000,
       E::kBadAccess,
       "word read at the odd address 0x9001"},
      {"calls the ROM where no routine is known",
       {0x5E, 0x00, 0x12, 0x34},
       0x8000,
       E::kBadAccess,
       "jump into the ROM at 0x1234, no known routine"},
      {"calls through a vector the ROM holds",
       {0x5F, 0x20},
       0x8000,
       E::kBadAccess,
       "jump into the ROM at 0x0000"},
      {"jumps to an odd address",
       {0x79, 0x00, 0x80, 0x01, 0x59, 0x00},
       0x8000,
       E::kBadAccess,
       "odd program counter 0x8001"},
      {"an odd entry", {0x54, 0x70}, 0x8001, E::kBadAccess, "odd program counter 0x8001"},
  };
  for (const Case& c : cases) {
    h8300::RomRunResult r = h8300::run_unlocked_image(c.image, c.entry, 1000);
    EXPECT_EQ(r.end, c.end) << c.what << ": " << r.message;
    EXPECT_NE(r.message.find(c.message), std::string::npos) << c.what << ": " << r.message;
    EXPECT_EQ(r.stack_balanced, c.message == "returned into the ROM") << c.what;
    if (c.end == E::kHung) {
      // A branch to itself is told after its first step; any other loop takes the whole budget.
      EXPECT_EQ(r.steps, c.image.size() == 2 ? 1u : 1000u) << c.what;
    }
  }
}

// The ROM's start-up routines undo what was set before them, record their arguments, and
// return to the caller; the ROM's state before the call is what the ROM keeps.
TEST(RomRun, StartupRoutinesResetTheSerialPortAndAreRecorded) {
  const std::vector<uint8_t> image = {
      0xF8, 0x67,              // mov.b #103,r0l
      0x38, 0xD9,              // mov.b r0l,@0xd9:8 (BRR)
      0x6A, 0x88, 0xEF, 0x51,  // mov.b r0l,@0xef51:16 (the complement flag)
      0x38, 0xD8,              // mov.b r0l,@0xd8:8 (SMR)
      0x79, 0x06, 0x12, 0x34,  // mov.w #0x1234,r6
      0x6D, 0xF6,              // push r6
      0x79, 0x06, 0xAB, 0xCD,  // mov.w #0xabcd,r6
      0x5E, 0x00, 0x06, 0x88,  // jsr @0x0688:16
      0x5E, 0x00, 0x3B, 0x9A,  // jsr @0x3b9a:16
      0x0B, 0x87,              // adds #2,r7
      0x54, 0x70,              // rts
  };
  h8300::RomRunResult r = h8300::run_unlocked_image(image, 0x8000, 1000);
  EXPECT_EQ(r.end, h8300::RomRunEnd::kReturned) << r.message;
  EXPECT_TRUE(r.stack_balanced);
  EXPECT_EQ(r.brr, 207);
  EXPECT_EQ(r.smr, 0x30);
  EXPECT_NE(r.complement_flag, 0);
  EXPECT_EQ(r.download_state, h8300::kRomDownloadState);
  EXPECT_EQ(r.main_loop_state, h8300::kRomMainLoopState);
  EXPECT_EQ(r.power_off_timer, 0) << "a run starts the power-off timer unset";
  ASSERT_EQ(r.rom_calls.size(), 2u);
  EXPECT_EQ(r.rom_calls[0].routine, 0x0688);
  EXPECT_EQ(r.rom_calls[0].r6, 0xABCD);
  EXPECT_EQ(r.rom_calls[0].stack_word, 0x1234);
  EXPECT_EQ(r.rom_calls[0].step, 8u);  // the jsr included
  EXPECT_EQ(r.rom_calls[1].routine, 0x3B9A);
  // BRR and the complement flag are a stub's to set; SMR is not.
  ASSERT_EQ(r.stray_writes.size(), 1u);
  EXPECT_EQ(r.stray_writes[0].address, 0xFFD8);
  EXPECT_EQ(r.stray_writes[0].pc, 0x8008);
  EXPECT_EQ(r.steps, 13u);  // each routine counts as one
}

}  // namespace
