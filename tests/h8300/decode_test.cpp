// The decoder against the cross disassembler: every line of an instruction table and of the
// fast stub must decode to the same text and length; what the decoder does not know it refuses.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/h8300/cross.h"
#include "tools/h8300/cpu.h"

namespace {

using h8300_test::Assembled;

// Walks the listing and decodes the same bytes at the same addresses, comparing text and length. A
// failed ASSERT leaves this function at once, since the later checks use the decoded instruction.
void expect_same_reading(const Assembled& a, bool stop_after_rts) {
  auto lines = h8300_test::instruction_lines(a.disassembly);
  ASSERT_FALSE(lines.empty()) << a.disassembly;
  size_t covered = 0;
  for (const auto& line : lines) {
    // The subtraction is unsigned, so an address below 0x8000 wraps to a huge offset and fails the
    // bound check as well.
    size_t offset = line.address - 0x8000u;
    ASSERT_LT(offset, a.bytes.size());
    // The decoder is handed the rest of the image, not just this line's bytes, so it has to find
    // the length by itself.
    auto insn = h8300::decode(&a.bytes[offset], a.bytes.size() - offset, line.address);
    char where[16];
    std::snprintf(where, sizeof where, "0x%04x", line.address);
    ASSERT_TRUE(insn) << where << ": " << line.text;
    EXPECT_EQ(h8300::format(*insn, line.address), line.text) << where;
    EXPECT_EQ(insn->length, line.length) << where << ": " << line.text;
    // Lines that instruction_lines cannot match are dropped silently; the sum of the lengths is
    // what shows such a gap at the end.
    covered += line.length;
    // Data after the code would be listed as if it were instructions, so the walk ends at the
    // first rts and the coverage check is skipped.
    if (stop_after_rts && line.text == "rts") return;
  }
  EXPECT_EQ(covered, a.bytes.size()) << "the disassembly skipped some bytes";
}

TEST(Decode, ReadsTheInstructionTableAsTheDisassemblerDoes) {
  if (!h8300_test::cross_binutils_present())
    GTEST_SKIP() << "binutils-h8300-hms is not installed (make test installs it)";
  Assembled a = h8300_test::assemble(h8300_test::read_text(INSTRUCTIONS_S));
  ASSERT_TRUE(a.ok) << a.error;
  expect_same_reading(a, false);
}

TEST(Decode, ReadsTheFastStubAsTheDisassemblerDoes) {
  if (!h8300_test::cross_binutils_present())
    GTEST_SKIP() << "binutils-h8300-hms is not installed (make test installs it)";
  Assembled a = h8300_test::assemble(h8300_test::read_text(FAST_STUB_S));
  ASSERT_TRUE(a.ok) << a.error;
  expect_same_reading(a, true);  // the key string follows its code
}

// Encodings the interpreter must not guess at: other H8/300 instructions, the wider CPUs'
// forms, and fields the manual fixes that hold something else.
TEST(Decode, RefusesWhatItDoesNotKnow) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* what;
  };
  // Many rows are one field away from an encoding that is accepted: 0x54 0x70 is rts and 0x54 0x00
  // must be refused; 0x0A 0x08 is inc r0l and 0x0A 0x80 must be refused.
  const Case cases[] = {
      {{0x01, 0x80}, "sleep"},
      {{0x7B, 0x5C, 0x59, 0x8F}, "eepmov"},
      {{0x56, 0x70}, "rte"},
      {{0x50, 0x81}, "mulxu"},
      {{0x51, 0x81}, "divxu"},
      {{0x0F, 0x08}, "daa"},
      {{0x10, 0x88}, "shal"},
      {{0x77, 0x08}, "bld"},
      {{0x60, 0x08}, "bset with the bit number in a register"},
      {{0x58, 0x00, 0x00, 0x10}, "a 16-bit branch, not on the H8/300"},
      {{0x5C, 0x00, 0x00, 0x10}, "a 16-bit bsr, not on the H8/300"},
      {{0x5E, 0xFF, 0x80, 0x00}, "jsr @aa:16 with a nonzero byte before the address"},
      {{0x5A, 0x01, 0x12, 0x34}, "jmp @aa:16 with a nonzero byte before the address"},
      {{0x79, 0x10, 0x00, 0x01}, "add.w #xx:16, not on the H8/300"},
      {{0x01, 0x00, 0x69, 0x10}, "mov.l, not on the H8/300"},
      {{0x0B, 0x50}, "adds #4, not on the H8/300"},
      {{0x09, 0x18}, "add.w with a register field of 8"},
      {{0x69, 0x18}, "mov.w @r1 into a register field of 8"},
      {{0x6A, 0x18, 0xFF, 0xD9}, "mov.b @aa:16 with a nonzero pointer field"},
      {{0x7D, 0x10, 0x73, 0x00}, "btst in the set/clear group"},
      {{0x7C, 0x10, 0x70, 0x00}, "bset in the test group"},
      {{0x7D, 0x11, 0x70, 0x00}, "bset @r1 with a nonzero low nibble"},
      {{0x7F, 0xDA, 0x70, 0x80}, "bset @aa:8 with bit 7 of the bit field set"},
      {{0x70, 0x80}, "bset #i,rd with bit 7 of the bit field set"},
      {{0x00, 0x01}, "nop with a nonzero second byte"},
      {{0x54, 0x00}, "rts with a wrong second byte"},
      {{0x5D, 0x38}, "jsr @rn with a nonzero low nibble"},
      {{0x0A, 0x80}, "inc with the top nibble set"},
      {{0x6E, 0x1A}, "mov.b @(d:16,rn) cut short"},
      {{0x79}, "one byte"},
  };
  // The size passed is the row's own, so the last two rows end before their instruction does: 0x6E
  // 0x1A has two bytes of four. Refusing them takes a length check, not a look at the opcode
  // alone.
  for (const Case& c : cases) {
    EXPECT_FALSE(h8300::decode(c.bytes.data(), c.bytes.size(), 0x8000)) << c.what;
  }
}

}  // namespace
