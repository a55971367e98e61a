/*
 * Checks how a list of command-line words becomes an options structure, and what is reported when
 * the words are wrong. Table-driven tests call parse_options on short argument lists. Accepted
 * lists are judged by small predicates on the resulting Options, rejected ones by the exact error
 * text. A further test searches the string from usage_text for the entry of each listed option.
 * The tests share no state, so they can run in any order.
 */
#include "tools/rcxsim/options.h"

#include <gtest/gtest.h>

namespace rcxsim {
namespace {

TEST(Options, DefaultsAreAPlainSerialTowerAndSlowBrick) {
  // The list holds only the arguments, without the program name: a lone first word such as
  // /dev/pts/3 is rejected as an unexpected argument in the error table below.
  const ParsedOptions p = parse_options({});
  // A failed parse ends the test here, so the checks that follow never judge the options of a
  // rejected list.
  ASSERT_TRUE(p.ok);
  const Config& c = p.options.config;
  EXPECT_EQ(c.tower, TowerMode::serial);
  EXPECT_EQ(c.brick, BrickMode::slow);
  // Block indexes count from 0, so 0 cannot mean that no block was chosen; -1 takes that role for
  // the block fields here. The table below passes --drop-reply=0 and expects a stored 0.
  EXPECT_EQ(c.faults.drop_reply_block, -1);
  EXPECT_EQ(c.faults.checksum_fail_block, -1);
  EXPECT_EQ(c.faults.silent_after_blocks, -1);
  EXPECT_EQ(c.faults.late_reply_block, -1);
  // This field is a duration, not an index, so its default is 0 and not -1.
  EXPECT_EQ(c.faults.late_ping_ms, 0);
  EXPECT_EQ(c.faults.lost_request_block, -1);
  EXPECT_EQ(c.faults.busy_block, -1);
  EXPECT_EQ(c.pacing.baud, 0);
  EXPECT_FALSE(p.options.once);
  EXPECT_TRUE(p.options.image_out.empty());
}

// Each row pairs an argument list with a predicate over the parsed result. The rows mix the two
// spellings of a value, as a separate word and after an equals sign, so both have to keep working.
TEST(Options, EachOptionSetsItsField) {
  struct Case {
    std::vector<std::string> args;
    // A plain function pointer is enough because the lambdas capture nothing. A predicate sees the
    // whole Options but compares just the fields it names.
    bool (*check)(const Options&);
  } cases[] = {
      {{"--tower", "usb"}, [](const Options& o) { return o.config.tower == TowerMode::usb; }},
      {{"--tower=garbled"}, [](const Options& o) { return o.config.tower == TowerMode::garbled; }},
      {{"--tower=dead"}, [](const Options& o) { return o.config.tower == TowerMode::dead; }},
      {{"--brick", "fast"}, [](const Options& o) { return o.config.brick == BrickMode::fast; }},
      {{"--brick=off"}, [](const Options& o) { return o.config.brick == BrickMode::off; }},
      {{"--baud", "2400", "--brick-delay=15", "--usb-hold"},
       [](const Options& o) {
         // The valueless --usb-hold follows two options with values, so the parser must consume
         // exactly one word after --baud and none after --brick-delay=15.
         return o.config.pacing.baud == 2400 && o.config.pacing.brick_delay_ms == 15 &&
                o.config.pacing.usb_hold_ms_50;
       }},
      {{"--drop-reply", "3"},
       [](const Options& o) {
         // With --drop-tries left out, choosing a block implies a single try.
         return o.config.faults.drop_reply_block == 3 && o.config.faults.drop_reply_tries == 1;
       }},
      {{"--drop-reply=0", "--drop-tries=1000"},
       [](const Options& o) {
         // Block 0 is a real choice, and an explicit --drop-tries replaces the implied count of 1.
         return o.config.faults.drop_reply_block == 0 && o.config.faults.drop_reply_tries == 1000;
       }},
      {{"--checksum-fail", "2", "--silent-after", "4"},
       [](const Options& o) {
         // The two numbers differ, so storing one option's value in the other's field would fail
         // the row.
         return o.config.faults.checksum_fail_block == 2 &&
                o.config.faults.silent_after_blocks == 4;
       }},
      {{"--drop-begin-reply", "--corrupt-begin-reply", "--short-begin-reply",
        "--wrong-begin-magic"},
       [](const Options& o) {
         const Faults& f = o.config.faults;
         return f.drop_begin_reply && f.corrupt_begin_reply && f.short_begin_reply &&
                f.wrong_begin_magic;
       }},
      {{"--short-echo", "--corrupt-echo", "--tower-dies-after-wakeup"},
       [](const Options& o) {
         const Faults& f = o.config.faults;
         return f.short_echo && f.corrupt_echo && f.tower_dies_after_wakeup;
       }},
      {{"--corrupt-to-brick", "0.25", "--corrupt-to-host=1", "--drop-reply-prob", "0", "--seed",
        "4294967295"},
       [](const Options& o) {
         // Comparing doubles with == is sound here because 0, 0.25 and 1 have exact binary forms.
         // Both ends of the probability range are accepted. The seed 4294967295 is the largest
         // 32-bit unsigned value; one more is refused in the error table.
         const Faults& f = o.config.faults;
         return f.corrupt_to_brick == 0.25 && f.corrupt_to_host == 1.0 &&
                f.drop_reply_prob == 0.0 && f.seed == 4294967295u;
       }},
      {{"--once", "--log", "--no-line-check", "--image-out", "img.bin", "--log-out=blocks.txt"},
       [](const Options& o) {
         // --no-line-check works in reverse: giving it clears check_line_speed, while the other
         // flags in the row set theirs.
         return o.once && o.config.log_traffic && !o.config.check_line_speed &&
                o.image_out == "img.bin" && o.log_out == "blocks.txt";
       }},
      {{"--late-reply", "3,1,150", "--late-ping=60"},
       [](const Options& o) {
         // The three parts are read in the order block, try, milliseconds: "3,1,150" gives block
         // 3, try 1 and 150 ms. No two parts are equal, so a swapped pair would show.
         const Faults& f = o.config.faults;
         return f.late_reply_block == 3 && f.late_reply_try == 1 && f.late_reply_ms == 150 &&
                f.late_ping_ms == 60;
       }},
      {{"--lost-request=4,0", "--busy", "2,400"},
       [](const Options& o) {
         // Tries count from 0, so "4,0" is valid and means the first try at block 4. --busy has no
         // try part; its second number is milliseconds.
         const Faults& f = o.config.faults;
         return f.lost_request_block == 4 && f.lost_request_try == 0 && f.busy_block == 2 &&
                f.busy_ms == 400;
       }},
      {{"--stray", "5,1", "--stray-prob=0.5", "--noise-before-reply", "64", "--lose-header=1"},
       [](const Options& o) {
         // 64 is the highest accepted noise count; the error table refuses 65.
         const Faults& f = o.config.faults;
         return f.stray_block == 5 && f.stray_try == 1 && f.stray_prob == 0.5 &&
                f.noise_before_reply == 64 && f.lose_header_prob == 1.0;
       }},
      {{"--help"}, [](const Options& o) { return o.help && !o.version; }},
      {{"-h"}, [](const Options& o) { return o.help && !o.version; }},
      {{"--version"}, [](const Options& o) { return o.version && !o.help; }},
      {{"--brick=rom", "--firmware-out", "fw.bin", "--rom-drop-reply", "unlock",
        "--rom-drop-tries=3", "--rom-unlock-fails", "--rom-strict-pause"},
       [](const Options& o) {
         // The options that shape rom_faults, and --firmware-out, are accepted only together with
         // --brick rom, which is why this row starts with it.
         const RomFaults& f = o.config.rom_faults;
         return o.config.brick == BrickMode::rom && o.firmware_out == "fw.bin" &&
                f.drop_reply_step == RomStep::unlock && f.drop_reply_tries == 3 && f.unlock_fails &&
                f.strict_pause;
       }},
      {{"--brick", "rom", "--rom-drop-reply=7", "--rom-refuse-block", "2", "--old-firmware",
        "undeletable"},
       [](const Options& o) {
         // --rom-drop-reply takes either a step name or a number. The number 7 selects
         // RomStep::block and is kept in drop_reply_block, whereas a name such as unlock selects
         // its own step. The try count again falls back to 1.
         const RomFaults& f = o.config.rom_faults;
         return f.drop_reply_step == RomStep::block && f.drop_reply_block == 7 &&
                f.drop_reply_tries == 1 && f.refuse_block == 2 &&
                f.old_firmware == OldFirmware::undeletable;
       }},
      {{"--conversation", "4", "--conversation-prob=0.25", "--spelled-reply", "2,1",
        "--spelled-reply-prob", "0.5", "--lose-firmware", "6"},
       [](const Options& o) {
         // --conversation without --conversation-tries yields one try, the same rule as for
         // --drop-reply.
         const Faults& f = o.config.faults;
         return f.conversation_block == 4 && f.conversation_tries == 1 &&
                f.conversation_prob == 0.25 && f.spelled_block == 2 && f.spelled_try == 1 &&
                f.spelled_prob == 0.5 && f.lose_firmware_block == 6;
       }},
      {{"--conversation=0", "--conversation-tries=1000"},
       [](const Options& o) {
         return o.config.faults.conversation_block == 0 &&
                o.config.faults.conversation_tries == 1000;
       }},
      {{"--rom-drop-reply", "delete", "--brick", "rom", "--old-firmware=deletable"},
       [](const Options& o) {
         // The word delete maps to RomStep::remove, since delete is a C++ keyword and cannot name
         // an enumerator. Here --rom-drop-reply comes before --brick rom, so the check that one
         // needs the other must not depend on their order.
         return o.config.rom_faults.drop_reply_step == RomStep::remove &&
                o.config.rom_faults.old_firmware == OldFirmware::deletable;
       }},
  };
  for (const Case& c : cases) {
    const ParsedOptions p = parse_options(c.args);
    // A rejected list stops the whole test and prints the parser's error, whereas a failed
    // predicate below lets the remaining rows run.
    ASSERT_TRUE(p.ok) << testing::PrintToString(c.args) << ": " << p.error;
    EXPECT_TRUE(c.check(p.options)) << testing::PrintToString(c.args);
  }
}

// Messages are compared in full, so rewording one in the parser means editing its row here. A row
// must provoke just the fault it names: the --rom-drop-tries row also passes --brick rom, which
// leaves the absent --rom-drop-reply as the sole complaint. A missing value and an empty one
// differ too: --brick alone "needs a value", but --drop-reply= has the bad value ''.
TEST(Options, BadArgumentsGiveOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"--conversation-tries", "3"}, "option --conversation-tries needs --conversation"},
      {{"/dev/pts/3"}, "unexpected argument '/dev/pts/3'"},
      {{"--tower", "wifi"}, "bad value 'wifi' for --tower: expected serial, usb, dead or garbled"},
      {{"--brick"}, "option --brick needs a value: slow, fast, off or rom"},
      {{"--baud", "fast"}, "bad value 'fast' for --baud: expected a baud rate from 0 to 4000000"},
      {{"--baud=-1"}, "bad value '-1' for --baud: expected a baud rate from 0 to 4000000"},
      {{"--baud=2400x"}, "bad value '2400x' for --baud: expected a baud rate from 0 to 4000000"},
      {{"--drop-reply="}, "bad value '' for --drop-reply: expected a block index"},
      {{"--seed", "4294967296"},
       "bad value '4294967296' for --seed: expected a number from 0 to 4294967295"},
      {{"--corrupt-to-host", "1.5"},
       "bad value '1.5' for --corrupt-to-host: expected a probability from 0 to 1"},
      {{"--corrupt-to-brick=nan"},
       "bad value 'nan' for --corrupt-to-brick: expected a probability from 0 to 1"},
      {{"--once=yes"}, "option --once takes no value"},
      {{"--drop-tries", "2"}, "option --drop-tries needs --drop-reply"},
      {{"--brick", "rom", "--rom-drop-tries", "2"},
       "option --rom-drop-tries needs --rom-drop-reply"},
      {{"--firmware-out", "fw.bin"}, "option --firmware-out needs --brick rom"},
      {{"--brick=slow", "--rom-unlock-fails"}, "option --rom-unlock-fails needs --brick rom"},
      {{"--brick=rom", "--rom-drop-reply", "blocks"},
       "bad value 'blocks' for --rom-drop-reply: expected alive, versions, delete, start, unlock "
       "or a block index"},
      {{"--brick=rom", "--old-firmware", "yes"},
       "bad value 'yes' for --old-firmware: expected deletable or undeletable"},
      {{"--late-reply=3,1"},
       "bad value '3,1' for --late-reply: expected K,M,MS: a block index, a try from 0 and "
       "milliseconds from 0 to 60000"},
      {{"--late-reply=3,1,150,2"},
       "bad value '3,1,150,2' for --late-reply: expected K,M,MS: a block index, a try from 0 and "
       "milliseconds from 0 to 60000"},
      {{"--lost-request", "-1,0"},
       "bad value '-1,0' for --lost-request: expected K,M: a block index and a try from 0"},
      {{"--busy=2,"},
       "bad value '2,' for --busy: expected K,MS: a block index and milliseconds "
       "from 0 to 60000"},
      {{"--busy=2,60001"},
       "bad value '2,60001' for --busy: expected K,MS: a block index and "
       "milliseconds from 0 to 60000"},
      {{"--late-ping", "x"},
       "bad value 'x' for --late-ping: expected milliseconds from 0 to 60000"},
      {{"--stray=5"}, "bad value '5' for --stray: expected K,M: a block index and a try from 0"},
      {{"--stray-prob", "1.5"},
       "bad value '1.5' for --stray-prob: expected a probability from 0 to 1"},
      {{"--noise-before-reply=65"},
       "bad value '65' for --noise-before-reply: expected a count of bytes from 0 to 64"},
      {{"--lose-header"}, "option --lose-header needs a value: a probability from 0 to 1"},
  };
  for (const Case& c : cases) {
    const ParsedOptions p = parse_options(c.args);
    // Both checks are non-fatal, so one run reports every row that went wrong.
    EXPECT_FALSE(p.ok) << testing::PrintToString(c.args);
    EXPECT_EQ(p.error, c.error) << testing::PrintToString(c.args);
  }
}

TEST(Options, UsageNamesEveryOption) {
  const std::string text = usage_text("rcxsim");
  for (const char* name : {"--tower",
                           "--brick",
                           "--baud",
                           "--brick-delay",
                           "--usb-hold",
                           "--no-line-check",
                           "--drop-reply",
                           "--drop-tries",
                           "--conversation",
                           "--conversation-tries",
                           "--conversation-prob",
                           "--spelled-reply",
                           "--spelled-reply-prob",
                           "--lose-firmware",
                           "--checksum-fail",
                           "--silent-after",
                           "--drop-begin-reply",
                           "--corrupt-begin-reply",
                           "--short-begin-reply",
                           "--wrong-begin-magic",
                           "--short-echo",
                           "--corrupt-echo",
                           "--tower-dies-after-wakeup",
                           "--firmware-out",
                           "--rom-drop-reply",
                           "--rom-drop-tries",
                           "--rom-refuse-block",
                           "--rom-unlock-fails",
                           "--rom-strict-pause",
                           "--old-firmware",
                           "--corrupt-to-brick",
                           "--corrupt-to-host",
                           "--drop-reply-prob",
                           "--late-reply",
                           "--late-ping",
                           "--lost-request",
                           "--busy",
                           "--stray",
                           "--stray-prob",
                           "--noise-before-reply",
                           "--lose-header",
                           "--seed",
                           "--once",
                           "--log",
                           "--image-out",
                           "--log-out",
                           "-h, --help",
                           "--version"}) {
    // The newline and two spaces tie the match to the start of an entry, so a name mentioned
    // inside another option's description does not count.
    const std::string at = std::string("\n  ") + name;
    // The search returns the first match. An option whose name begins another's, such as --stray
    // and --stray-prob, must therefore be listed before the longer one, or the check on the next
    // character fails.
    const std::size_t found = text.find(at);
    // This must be fatal: npos is the largest size_t, so adding the length of the search string
    // would wrap to a small index and test an unrelated character.
    ASSERT_NE(found, std::string::npos) << name;
    // The name has to end here. For --log the search string is 8 characters long, so the character
    // at found + 8 must be a space or newline; the hyphen of --log-out would fail. A name at the
    // very end of the text reads the string's terminating null, which fails as well.
    EXPECT_TRUE(text[found + at.size()] == ' ' || text[found + at.size()] == '\n') << name;
  }
}

}  // namespace
}  // namespace rcxsim
