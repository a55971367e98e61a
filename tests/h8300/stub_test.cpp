// The fast stub, proven: the bytes in the program are the source's, a run of them does what the
// ROM needs, and the checks that say so catch each way a stub can go wrong.
#include <gtest/gtest.h>

#include "firmware/fast_stub.h"
#include "tests/h8300/cross.h"
#include "tools/h8300/rom_run.h"
#include "tools/h8300/stub_check.h"

namespace {

// The two pointers select the vector's range constructor, so this copies FAST_STUB_SIZE bytes and
// is not a list of two elements.
std::vector<uint8_t> checked_in() {
  return {FAST_STUB, FAST_STUB + FAST_STUB_SIZE};
}

// No lines give the empty string, so comparing the result with "" asserts that there are no
// complaints and prints them if there are.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines)
    text += line + "\n";
  return text;
}

TEST(FastStub, BytesAreTheSourceAssembled) {
  if (!h8300_test::cross_binutils_present())
    GTEST_SKIP() << "binutils-h8300-hms is not installed (make test installs it)";
  h8300_test::Assembled a = h8300_test::assemble(h8300_test::read_text(FAST_STUB_S));
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.bytes, checked_in())
      << "firmware/fast_stub_bytes.inc is stale: run scripts/gen-fast-stub.sh";
}

TEST(FastStub, LeavesTheRomFastAndReturns) {
  ASSERT_EQ(FAST_STUB_ENTRY, h8300::kImageBase);
  h8300::RomRunResult r = h8300::run_unlocked_image(checked_in(), FAST_STUB_ENTRY, 10000);
  EXPECT_EQ(r.end, h8300::RomRunEnd::kReturned) << r.message;
  EXPECT_TRUE(r.stack_balanced) << r.message;
  EXPECT_EQ(r.brr, 103);
  EXPECT_EQ(r.smr, 0x30);
  EXPECT_EQ(r.complement_flag, 0);
  EXPECT_EQ(r.download_state, 2);
  EXPECT_EQ(r.main_loop_state, 13);
  ASSERT_EQ(r.rom_calls.size(), 2u);
  EXPECT_EQ(r.rom_calls[0].routine, 0x3B9A);
  EXPECT_EQ(r.rom_calls[0].r6, 0xEE74);
  EXPECT_EQ(r.rom_calls[0].stack_word, 0xEE64);
  EXPECT_EQ(r.rom_calls[1].routine, 0x0688);
  EXPECT_EQ(r.rom_calls[1].r6, 0xEE5E);
  EXPECT_EQ(r.rom_calls[0].power_off_timer, 15) << "set before the timer start-up";
  EXPECT_TRUE(r.stray_writes.empty());
  EXPECT_TRUE(r.transmitted.empty());
  EXPECT_LE(FAST_STUB_SIZE, 200u) << "one block";
  // The key string ends with a NUL, so that the ROM's compare stops there.
  const std::string key = "Do you byte, when I knock?";
  const std::string bytes(FAST_STUB, FAST_STUB + FAST_STUB_SIZE);
  const size_t at = bytes.find(key);
  ASSERT_NE(at, std::string::npos);
  ASSERT_LT(at + key.size(), bytes.size());
  EXPECT_EQ(bytes[at + key.size()], '\0');
  EXPECT_EQ(joined(h8300::check_fast_stub(checked_in(), FAST_STUB_ENTRY)), "");
}

// Small changes to the source, each a stub that would hang a brick or leave it talking in a way
// the host does not expect, and what the checks say about it.
TEST(FastStub, ChecksCatchEachBrokenStub) {
  if (!h8300_test::cross_binutils_present())
    GTEST_SKIP() << "binutils-h8300-hms is not installed (make test installs it)";
  const std::string source = h8300_test::read_text(FAST_STUB_S);
  const std::string set_brr = "\tmov.b\t#103,r6l";
  const std::string call_first = "\tmov.w\t#0xee64,r6";
  struct Edit {
    std::string from, to;
  };
  struct Case {
    const char* what;
    std::vector<Edit> edits;
    std::string caught;
  };
  const std::vector<Case> cases = {
      {"BRR set before the start-up calls",
       {{"\tmov.b\tr6l,@0xd9:8", ""},
        {call_first, set_brr + "\n\tmov.b\tr6l,@0xd9:8\n" + call_first}},
       "BRR is 207, not 103"},
      {"BRR never set", {{"\tmov.b\tr6l,@0xd9:8", ""}}, "BRR is 207, not 103"},
      {"loops", {{"\trts\n", "\tbra\t.\n"}}, "a branch to itself"},
      {"no key string",
       {{"\t.asciz\t\"Do you byte, when I knock?\"", "\t.asciz\t\"Do you bite?\""}},
       "no key string"},
      {"writes into its own image",
       {{set_brr, "\tmov.b\tr6l,@0x9000:16\n" + set_brr}},
       "writes 0x9000 (the instruction at 0x8022), which a stub may not touch"},
      // Each of the ROM's other variables is the ROM's own; the old check let these pass.
      {"clears all of the ROM's working RAM",
       {{set_brr,
         "\tmov.w\t#0xee5e,r5\n\tmov.w\t#0xf000,r4\n\tsub.b\tr6l,r6l\n"
         "1:\tmov.b\tr6l,@r5\n\tadds\t#1,r5\n\tcmp.w\tr4,r5\n\tbne\t1b\n" +
             set_brr}},
       "writes 0xee5f-0xee7f (the instruction at 0x802c), which a stub may not touch"},
      {"writes one ROM variable more",
       {{set_brr, "\tmov.b\tr6l,@0xef0c:16\n" + set_brr}},
       "writes 0xef0c (the instruction at 0x8022)"},
      {"sets the serial control register",
       {{set_brr, "\tmov.b\t#0x70,r6l\n\tmov.b\tr6l,@0xda:8\n" + set_brr}},
       "writes 0xffda (the instruction at 0x8024)"},
      {"the power-off timer left as the ROM had it",
       {{"\tmov.w\tr6,@0xee80:16", ""}},
       "the power-off timer at 0xee80 is 0 at the timer start-up, not 15"},
      {"the power-off timer set after the timer start-up",
       {{"\tmov.w\tr6,@0xee80:16", ""},
        {set_brr, "\tmov.w\t#15,r6\n\tmov.w\tr6,@0xee80:16\n" + set_brr}},
       "the power-off timer at 0xee80 is 0 at the timer start-up, not 15"},
      {"an unknown instruction", {{set_brr, "\tsleep\n" + set_brr}}, "unknown instruction 0180"},
      {"the argument left on the stack",
       {{"\tadds\t#2,r7\n", "\n"}},
       "does not return into the ROM with the stack balanced"},
      {"odd parity dropped",
       {{set_brr, "\tmov.b\t#0x10,r6l\n\tmov.b\tr6l,@0xd8:8\n" + set_brr}},
       "SMR is 16, not 48"},
      {"the complement flag left on",
       {{"\tsub.b\tr6l,r6l", "\tmov.b\t#1,r6l"}},
       "the complement flag at 0xef51 is 1, not 0"},
      {"the state written as a word",
       {{"\tmov.b\tr6l,@0xee5e:16", "\tmov.w\tr6,@0xee5e:16"}},
       "the main-loop state at 0xee5e is 238, not 13"},
      {"the wrong record for the timer start-up",
       {{"#0xee74,r6", "#0xee76,r6"}},
       "ROM call 1: 0x3b9a with r6 = 0xee76"},
      {"the handlers' start-up left out", {{"\tjsr\t@0x0688:16\n", "\n"}}, "ROM call 2: missing"},
  };
  for (const Case& c : cases) {
    std::string variant = source;
    for (const Edit& e : c.edits) {
      size_t at = variant.find(e.from);
      ASSERT_NE(at, std::string::npos) << c.what << ": the source no longer holds " << e.from;
      variant.replace(at, e.from.size(), e.to);
    }
    h8300_test::Assembled a = h8300_test::assemble(variant);
    ASSERT_TRUE(a.ok) << c.what << ": " << a.error;
    std::string wrong = joined(h8300::check_fast_stub(a.bytes, 0x8000, 10000));
    EXPECT_NE(wrong.find(c.caught), std::string::npos) << c.what << ":\n" << wrong;
  }
}

}  // namespace
