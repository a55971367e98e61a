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

// The expected values are written as numbers, not taken from the checker's constants, so a changed
// constant there cannot move this test along with it.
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
  EXPECT_TRUE(r.stray_writes.empty());
  EXPECT_TRUE(r.transmitted.empty());
  EXPECT_LE(FAST_STUB_SIZE, 200u) << "one block";
  EXPECT_EQ(joined(h8300::check_fast_stub(checked_in(), FAST_STUB_ENTRY)), "");
}

// Small changes to the source, each a stub that would hang a brick or leave it talking in a way
// the host does not expect, and what the checks say about it.
TEST(FastStub, ChecksCatchEachBrokenStub) {
  if (!h8300_test::cross_binutils_present())
    GTEST_SKIP() << "binutils-h8300-hms is not installed (make test installs it)";
  // The edits match the source as text, tabs included, so reformatting the stub's source can break
  // them even when its bytes stay the same.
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
  // Some expected texts follow from the machine. Start-up sets BRR to 207, so a 103 stored before
  // the calls is lost. In the word-store row r6 still has 0xEE in its high half from the last
  // argument, 0xEE5E; a word store puts that half first, so 0xee5e reads 238 and the 13 lands one
  // byte higher. With the adds removed, rts takes the argument 0xEE64 as its return address.
  const std::vector<Case> cases = {
      {"BRR set before the start-up calls",
       {{"\tmov.b\tr6l,@0xd9:8", ""},
        {call_first, set_brr + "\n\tmov.b\tr6l,@0xd9:8\n" + call_first}},
       "BRR is 207, not 103"},
      {"BRR never set", {{"\tmov.b\tr6l,@0xd9:8", ""}}, "BRR is 207, not 103"},
      {"loops", {{"\trts\n", "\tbra\t.\n"}}, "step budget of"},
      {"no key string",
       {{"\t.ascii\t\"Do you byte, when I knock?\"", "\t.ascii\t\"Do you bite?\""}},
       "no key string"},
      {"writes outside the ROM's variables",
       {{set_brr, "\tmov.b\tr6l,@0x9000:16\n" + set_brr}},
       "writes outside the ROM's variables, the serial port and the stack: 0x9000"},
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
      {"the wrong record for the handler start-up",
       {{"#0xee74,r6", "#0xee76,r6"}},
       "ROM call 1: 0x3b9a with r6 = 0xee76"},
      {"the timer start-up left out", {{"\tjsr\t@0x0688:16\n", "\n"}}, "ROM call 2: missing"},
  };
  for (const Case& c : cases) {
    std::string variant = source;
    // Edits apply in order, each to the first match in the text left by the one before. The first
    // case depends on this: the old BRR store must go before the new one is put in, or the search
    // would find and remove the new one.
    for (const Edit& e : c.edits) {
      size_t at = variant.find(e.from);
      // A missing pattern has to fail here; otherwise the unchanged stub would be checked and the
      // row would blame the checker.
      ASSERT_NE(at, std::string::npos) << c.what << ": the source no longer holds " << e.from;
      variant.replace(at, e.from.size(), e.to);
    }
    h8300_test::Assembled a = h8300_test::assemble(variant);
    ASSERT_TRUE(a.ok) << c.what << ": " << a.error;
    // A budget of 1000 is enough to catch the looping variant, whose expected text leaves the
    // number out.
    std::string wrong = joined(h8300::check_fast_stub(a.bytes, 0x8000, 1000));
    // One defect may bring several complaints, so the expected text need only be among them.
    EXPECT_NE(wrong.find(c.caught), std::string::npos) << c.what << ":\n" << wrong;
  }
}

}  // namespace
