/*
 * Turns the command line into an options structure, or into one error message, and holds the help
 * text. Two tables drive it, one of options that stand alone and one of options that take a value;
 * a row names the option and carries a setter that writes straight into the structure. The parser
 * looks each argument up in both tables, runs the setter and stops at the first bad argument.
 * Checks between options wait until all arguments are read, so the options may come in any order.
 * The setters for numbers are built by small helper functions around an accessor for the field and
 * its bounds, and they leave the field alone when the text is refused.
 */
#include "tools/rcxsim/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <type_traits>

namespace rcxsim {
namespace {

// long long, since a long of 32 bits (armhf) cannot hold every seed up to 4294967295.
bool parse_int(const std::string& text, long long low, long long high, long long& out) {
  // Empty text has to be refused here: strtoll would consume nothing, leave end on the terminating
  // zero and return 0, and so pass the checks below as a good 0. strtoll also skips a leading
  // space and accepts a plus sign, which this line rules out.
  if (text.empty() || text[0] == ' ' || text[0] == '+') return false;
  // strtoll sets errno on overflow but does not clear it on success, so a value left by an earlier
  // call would make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The test on end refuses trailing text: "12x" stops at the x. A number too large for long long
  // is caught by errno, one that merely leaves the option's range by low and high; 4294967296 for
  // a seed parses well and fails against high. out is written only after all of these pass, so a
  // refused text leaves the caller's variable as it was.
  if (errno != 0 || *end != '\0' || v < low || v > high) return false;
  out = v;
  return true;
}

// Works as parse_int does, with the range fixed at 0 to 1, both ends included. Forms strtod knows,
// such as ".5" or "1e-3", are accepted. out changes only on success, which lets probability() pass
// the option's own field.
bool parse_probability(const std::string& text, double& out) {
  if (text.empty() || text[0] == ' ') return false;
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // isfinite is needed for "nan", which strtod accepts: comparisons with NaN are false, so v < 0.0
  // and v > 1.0 alone would let it through.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < 0.0 || v > 1.0) return false;
  out = v;
  return true;
}

// Reads the value of --rom-drop-reply, which is either a step's name or a block index. "unlock"
// sets the step to RomStep::unlock; "12" sets it to RomStep::block and the index to 12; "-1" or
// "blocks" is refused with faults untouched. parse_options later reads RomStep::none as the option
// not having been given.
bool parse_rom_step(const std::string& text, RomFaults& faults) {
  // The names are what the user types and need not match the enumerators: "delete" is a C++
  // keyword, so its step is called remove.
  static const struct {
    const char* name;
    RomStep step;
  } steps[] = {{"alive", RomStep::alive},
               {"versions", RomStep::versions},
               {"delete", RomStep::remove},
               {"start", RomStep::start},
               {"unlock", RomStep::unlock}};
  for (const auto& s : steps) {
    if (text != s.name) continue;
    // Only the step is set for a name; drop_reply_block keeps its old value and counts only
    // together with RomStep::block.
    faults.drop_reply_step = s.step;
    return true;
  }
  long long block;
  // The upper bound is the largest 32-bit int, so the cast below cannot change the number.
  if (!parse_int(text, 0, 2147483647, block)) return false;
  faults.drop_reply_step = RomStep::block;
  faults.drop_reply_block = static_cast<int>(block);
  return true;
}

// An option without a value. Its setter cannot fail and so returns nothing; parse_options has
// already turned down a form such as "--once=1" before calling it.
struct Flag {
  const char* name;
  std::function<void(Options&)> set;
};

// An option with a value. The setter gets the raw text and returns false to refuse it; it reports
// nothing itself, since parse_options builds the message from name, value and what.
struct Valued {
  const char* name;
  // The wording must fit after both "needs a value: " and "expected ", as the two messages in
  // parse_options end with it.
  const char* what;  // how the value is described in an error
  std::function<bool(Options&, const std::string&)> set;
};

// Builds a setter for one integer field. field is called with the options and must return a
// reference, through which the parsed number is stored. The caller must choose low and high so
// that they fit the field's type, because the store is a plain cast.
template <typename Field>
std::function<bool(Options&, const std::string&)> integer(Field field, long long low,
                                                          long long high) {
  return [field, low, high](Options& o, const std::string& v) {
    long long n;
    if (!parse_int(v, low, high, n)) return false;
    // The cast takes its type from the field itself, so one template serves both int fields and
    // the std::uint32_t seed; 4294967295 fits the seed but would not fit an int. decltype yields a
    // reference type here, hence remove_reference_t.
    field(o) = static_cast<std::remove_reference_t<decltype(field(o))>>(n);
    return true;
  };
}

// Comma-separated integers, one for each field, each within its own bounds: "K,M,MS".
struct Part {
  // A plain function pointer is enough, since the lambdas in the table capture nothing. It returns
  // int&, so only int fields can be parts and high must not exceed the int range.
  int& (*field)(Options&);
  long long low;
  long long high;
};

// Works in two passes: it parses all the pieces into values, then stores them, so that a list with
// a bad last piece does not leave the first fields changed. With three parts, "3,0,250" is cut at
// positions 1 and 3 into "3", "0" and "250", and the last piece runs to the end of the text.
std::function<bool(Options&, const std::string&)> integers(std::vector<Part> parts) {
  return [parts](Options& o, const std::string& v) {
    std::vector<long long> values;
    std::size_t from = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      // The last part takes all that is left instead of looking for a comma. Too many numbers are
      // caught that way: with two parts, "1,2,3" gives "2,3" as the second piece, and parse_int
      // stops at its comma and refuses it.
      const std::size_t comma = i + 1 < parts.size() ? v.find(',', from) : v.size();
      // Too few numbers end here: "5" for a three-part option has no comma after its first piece.
      // A trailing comma as in "5," passes this test for two parts, but leaves an empty last piece
      // that parse_int refuses.
      if (comma == std::string::npos) return false;
      long long n;
      if (!parse_int(v.substr(from, comma - from), parts[i].low, parts[i].high, n)) return false;
      values.push_back(n);
      // After the last part this points one past the end of the text, which does no harm because
      // the loop is over and from is not used again.
      from = comma + 1;
    }
    // Reached only when each piece was within its bounds; values then holds exactly one number for
    // each part, in the same order.
    for (std::size_t i = 0; i < parts.size(); ++i)
      parts[i].field(o) = static_cast<int>(values[i]);
    return true;
  };
}

// The counterpart of integer() for a double field. It needs no bounds, as parse_probability has
// them built in, and no temporary, as a refused text does not touch the field.
template <typename Field>
std::function<bool(Options&, const std::string&)> probability(Field field) {
  return [field](Options& o, const std::string& v) { return parse_probability(v, field(o)); };
}

// The table is built at the first call and kept, so the lookups that parse_options makes for each
// argument do not build the std::function objects again. A new flag needs a row here and a line in
// usage_text. A name must not also appear in valued(), because parse_options searches both tables
// and would run both setters.
const std::vector<Flag>& flags() {
  static const std::vector<Flag> table = {
      {"--help", [](Options& o) { o.help = true; }},
      {"-h", [](Options& o) { o.help = true; }},
      {"--version", [](Options& o) { o.version = true; }},
      {"--once", [](Options& o) { o.once = true; }},
      {"--log", [](Options& o) { o.config.log_traffic = true; }},
      {"--usb-hold", [](Options& o) { o.config.pacing.usb_hold_ms_50 = true; }},
      {"--no-line-check", [](Options& o) { o.config.check_line_speed = false; }},
      {"--drop-begin-reply", [](Options& o) { o.config.faults.drop_begin_reply = true; }},
      {"--corrupt-begin-reply", [](Options& o) { o.config.faults.corrupt_begin_reply = true; }},
      {"--short-begin-reply", [](Options& o) { o.config.faults.short_begin_reply = true; }},
      {"--wrong-begin-magic", [](Options& o) { o.config.faults.wrong_begin_magic = true; }},
      {"--short-echo", [](Options& o) { o.config.faults.short_echo = true; }},
      {"--corrupt-echo", [](Options& o) { o.config.faults.corrupt_echo = true; }},
      {"--tower-dies-after-wakeup",
       [](Options& o) { o.config.faults.tower_dies_after_wakeup = true; }},
      {"--rom-unlock-fails", [](Options& o) { o.config.rom_faults.unlock_fails = true; }},
      {"--rom-strict-pause", [](Options& o) { o.config.rom_faults.strict_pause = true; }},
      {"--rom-fast", [](Options& o) { o.config.rom_faults.fast_already = true; }},
  };
  return table;
}

// Options with a value, built once like flags(). The numeric rows all start at 0, so the command
// line cannot make an index negative; parse_options relies on this when it takes a negative
// drop_reply_block or conversation_block to mean that the option was not given.
const std::vector<Valued>& valued() {
  // The largest value a 32-bit int holds, used as the bound where no smaller one applies, so that
  // the casts in integer() and integers() lose nothing.
  constexpr long long kMaxInt = 2147483647;
  static const std::vector<Valued> table = {
      {"--tower", "serial, usb, dead or garbled",
       [](Options& o, const std::string& v) {
         // The match is exact, capitals included: "USB" returns false, and the user sees "bad
         // value 'USB' for --tower: expected serial, usb, dead or garbled". A new mode has to be
         // added to that wording as well as to this chain.
         if (v == "serial")
           o.config.tower = TowerMode::serial;
         else if (v == "usb")
           o.config.tower = TowerMode::usb;
         else if (v == "dead")
           o.config.tower = TowerMode::dead;
         else if (v == "garbled")
           o.config.tower = TowerMode::garbled;
         else
           return false;
         return true;
       }},
      {"--brick", "slow, fast, off or rom",
       [](Options& o, const std::string& v) {
         // Given twice, the last --brick wins. The mode is compared with the ROM options only
         // after the loop in parse_options, so it does not matter whether "--brick rom" comes
         // before or after them.
         if (v == "slow")
           o.config.brick = BrickMode::slow;
         else if (v == "fast")
           o.config.brick = BrickMode::fast;
         else if (v == "off")
           o.config.brick = BrickMode::off;
         else if (v == "rom")
           o.config.brick = BrickMode::rom;
         else
           return false;
         return true;
       }},
      {"--baud", "a baud rate from 0 to 4000000",
       integer([](Options& o) -> int& { return o.config.pacing.baud; }, 0, 4000000)},
      {"--brick-delay", "milliseconds from 0 to 60000",
       integer([](Options& o) -> int& { return o.config.pacing.brick_delay_ms; }, 0, 60000)},
      {"--drop-reply", "a block index",
       integer([](Options& o) -> int& { return o.config.faults.drop_reply_block; }, 0, kMaxInt)},
      {"--drop-tries", "a count of tries",
       integer([](Options& o) -> int& { return o.config.faults.drop_reply_tries; }, 0, kMaxInt)},
      {"--checksum-fail", "a block index",
       integer([](Options& o) -> int& { return o.config.faults.checksum_fail_block; }, 0, kMaxInt)},
      {"--silent-after", "a count of blocks",
       integer([](Options& o) -> int& { return o.config.faults.silent_after_blocks; }, 0, kMaxInt)},
      {"--late-reply", "K,M,MS: a block index, a try from 0 and milliseconds from 0 to 60000",
       integers({{[](Options& o) -> int& { return o.config.faults.late_reply_block; }, 0, kMaxInt},
                 {[](Options& o) -> int& { return o.config.faults.late_reply_try; }, 0, kMaxInt},
                 {[](Options& o) -> int& { return o.config.faults.late_reply_ms; }, 0, 60000}})},
      {"--late-ping", "milliseconds from 0 to 60000",
       integer([](Options& o) -> int& { return o.config.faults.late_ping_ms; }, 0, 60000)},
      {"--lost-request", "K,M: a block index and a try from 0",
       integers(
           {{[](Options& o) -> int& { return o.config.faults.lost_request_block; }, 0, kMaxInt},
            {[](Options& o) -> int& { return o.config.faults.lost_request_try; }, 0, kMaxInt}})},
      {"--stray", "K,M: a block index and a try from 0",
       integers({{[](Options& o) -> int& { return o.config.faults.stray_block; }, 0, kMaxInt},
                 {[](Options& o) -> int& { return o.config.faults.stray_try; }, 0, kMaxInt}})},
      {"--conversation", "a block index",
       integer([](Options& o) -> int& { return o.config.faults.conversation_block; }, 0, kMaxInt)},
      {"--conversation-tries", "a count of tries",
       integer([](Options& o) -> int& { return o.config.faults.conversation_tries; }, 0, kMaxInt)},
      {"--conversation-prob", "a probability from 0 to 1",
       probability([](Options& o) -> double& { return o.config.faults.conversation_prob; })},
      {"--conversation-ping-prob", "a probability from 0 to 1",
       probability([](Options& o) -> double& { return o.config.faults.conversation_ping_prob; })},
      {"--spelled-reply", "K,M: a block index and a try from 0",
       integers({{[](Options& o) -> int& { return o.config.faults.spelled_block; }, 0, kMaxInt},
                 {[](Options& o) -> int& { return o.config.faults.spelled_try; }, 0, kMaxInt}})},
      {"--spelled-reply-prob", "a probability from 0 to 1",
       probability([](Options& o) -> double& { return o.config.faults.spelled_prob; })},
      {"--lose-firmware", "a block index",
       integer([](Options& o) -> int& { return o.config.faults.lose_firmware_block; }, 0, kMaxInt)},
      {"--stray-prob", "a probability from 0 to 1",
       probability([](Options& o) -> double& { return o.config.faults.stray_prob; })},
      {"--noise-before-reply", "a count of bytes from 0 to 64",
       integer([](Options& o) -> int& { return o.config.faults.noise_before_reply; }, 0, 64)},
      {"--lose-header", "a probability from 0 to 1",
       probability([](Options& o) -> double& { return o.config.faults.lose_header_prob; })},
      {"--busy", "K,MS: a block index and milliseconds from 0 to 60000",
       integers({{[](Options& o) -> int& { return o.config.faults.busy_block; }, 0, kMaxInt},
                 {[](Options& o) -> int& { return o.config.faults.busy_ms; }, 0, 60000}})},
      {"--corrupt-to-brick", "a probability from 0 to 1",
       probability([](Options& o) -> double& { return o.config.faults.corrupt_to_brick; })},
      {"--corrupt-to-host", "a probability from 0 to 1",
       probability([](Options& o) -> double& { return o.config.faults.corrupt_to_host; })},
      {"--drop-reply-prob", "a probability from 0 to 1",
       probability([](Options& o) -> double& { return o.config.faults.drop_reply_prob; })},
      {"--seed", "a number from 0 to 4294967295",
       integer([](Options& o) -> std::uint32_t& { return o.config.faults.seed; }, 0, 4294967295LL)},
      {"--image-out", "a file name",
       [](Options& o, const std::string& v) {
         // The name is stored before it is tested, which is harmless because a false return makes
         // parse_options fail as a whole. An empty name, as from "--image-out=", must be refused:
         // main takes an empty path to mean that no such file is wanted, and the request would be
         // dropped without a word.
         o.image_out = v;
         return !v.empty();
       }},
      {"--log-out", "a file name",
       [](Options& o, const std::string& v) {
         o.log_out = v;
         return !v.empty();
       }},
      {"--replay", "a record's file name",
       [](Options& o, const std::string& v) {
         // main chooses replay over simulation by this string not being empty, so "--replay=" has
         // to fail here or it would start an ordinary simulation.
         o.replay = v;
         return !v.empty();
       }},
      {"--firmware-out", "a file name",
       [](Options& o, const std::string& v) {
         o.firmware_out = v;
         return !v.empty();
       }},
      {"--rom-drop-reply", "alive, versions, delete, start, unlock or a block index",
       [](Options& o, const std::string& v) { return parse_rom_step(v, o.config.rom_faults); }},
      {"--rom-drop-tries", "a count of tries",
       integer([](Options& o) -> int& { return o.config.rom_faults.drop_reply_tries; }, 0,
               kMaxInt)},
      {"--rom-refuse-block", "a block index",
       integer([](Options& o) -> int& { return o.config.rom_faults.refuse_block; }, 0, kMaxInt)},
      {"--rom-refuse-tries", "a count of tries",
       integer([](Options& o) -> int& { return o.config.rom_faults.refuse_block_tries; }, 0,
               kMaxInt)},
      {"--rom-firmware-starts", "milliseconds from 0 to 60000",
       integer([](Options& o) -> int& { return o.config.rom_faults.firmware_starts_ms; }, 0,
               60000)},
      {"--rom-tower-pulled", "a block index",
       integer([](Options& o) -> int& { return o.config.rom_faults.tower_pulled_at_block; }, 0,
               kMaxInt)},
      {"--old-firmware", "deletable or undeletable",
       [](Options& o, const std::string& v) {
         // Sets only the kind of old firmware. That the brick must also be in ROM mode is checked
         // at the end of parse_options, which names this option explicitly because it lacks the
         // --rom- prefix.
         if (v == "deletable")
           o.config.rom_faults.old_firmware = OldFirmware::deletable;
         else if (v == "undeletable")
           o.config.rom_faults.old_firmware = OldFirmware::undeletable;
         else
           return false;
         return true;
       }},
  };
  return table;
}

}  // namespace

// Expects the arguments without the program's name. It returns at the first error with error
// filled in, and sets ok only at the very end, so a caller must test ok before it uses the
// options. --help and --version do not end the parsing: "--help --bogus" is an error, and main
// prints that instead of the help.
ParsedOptions parse_options(const std::vector<std::string>& args) {
  ParsedOptions result;
  Options& o = result.options;
  // These remember that a count was typed, which the field cannot tell, since 0 is an accepted
  // count as well. They serve both the default of one try and the errors for a count without its
  // fault.
  bool drop_tries_given = false;
  bool rom_tries_given = false;
  bool conversation_tries_given = false;
  std::string rom_option;  // the first option that only a brick in ROM mode takes
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const std::size_t eq = arg.find('=');
    // Without an equals sign eq is npos and substr returns the whole argument. Only the first sign
    // splits, so "--image-out=a=b.bin" names the file "a=b.bin".
    const std::string name = arg.substr(0, eq);
    bool known = false;
    for (const Flag& f : flags()) {
      if (name != f.name) continue;
      // Even an empty value is refused: "--once=" has an equals sign and so gets the error.
      if (eq != std::string::npos) {
        result.error = "option " + name + " takes no value";
        return result;
      }
      f.set(o);
      known = true;
    }
    for (const Valued& v : valued()) {
      if (name != v.name) continue;
      std::string value;
      if (eq != std::string::npos) {
        value = arg.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // Moves past the value so that the loop does not read it as an option. The next argument
        // is taken whatever it looks like: "--log-out --once" writes to a file called "--once" and
        // does not set once. arg is a reference to the option's own element and is not affected by
        // the step.
        value = args[++i];
      } else {
        result.error = "option " + name + " needs a value: " + v.what;
        return result;
      }
      if (!v.set(o, value)) {
        result.error = "bad value '" + value + "' for " + name + ": expected " + v.what;
        return result;
      }
      if (name == "--drop-tries") drop_tries_given = true;
      if (name == "--rom-drop-tries") rom_tries_given = true;
      if (name == "--conversation-tries") conversation_tries_given = true;
      known = true;
    }
    // rfind with position 0 can match only at the start, so it serves as a prefix test. A new
    // option for the ROM is covered if its name begins with --rom-; one named otherwise must be
    // added to this condition.
    if (known &&
        (name.rfind("--rom-", 0) == 0 || name == "--old-firmware" || name == "--firmware-out")) {
      // Keeps the first such option, so that the error after the loop names the one that comes
      // earliest on the command line.
      if (rom_option.empty()) rom_option = name;
    }
    if (!known) {
      // A leading dash decides the wording. "--foo=1" is reported as "unknown option --foo",
      // without its value, while "foo=1" is reported in full as an unexpected argument.
      result.error =
          arg.rfind("-", 0) == 0 ? "unknown option " + name : "unexpected argument '" + arg + "'";
      return result;
    }
  }
  // A block index alone means one lost reply: "--drop-reply 3" sets the tries to 1, while
  // "--drop-reply 3 --drop-tries 0" keeps the 0 that was asked for. This has to come after the
  // loop, when it is known whether a count was given anywhere.
  if (o.config.faults.drop_reply_block >= 0 && !drop_tries_given)
    o.config.faults.drop_reply_tries = 1;
  // A count without a block would have no effect, so it is reported instead of being ignored.
  if (drop_tries_given && o.config.faults.drop_reply_block < 0) {
    result.error = "option --drop-tries needs --drop-reply";
    return result;
  }
  // The same pair of rules as for --drop-reply: one try unless a count was given, and no count
  // without a block.
  if (o.config.faults.conversation_block >= 0 && !conversation_tries_given)
    o.config.faults.conversation_tries = 1;
  if (conversation_tries_given && o.config.faults.conversation_block < 0) {
    result.error = "option --conversation-tries needs --conversation";
    return result;
  }
  // Tests the step and not the block index, because a reply can be dropped at a named step such as
  // "unlock", which sets no index.
  if (rom_tries_given && o.config.rom_faults.drop_reply_step == RomStep::none) {
    result.error = "option --rom-drop-tries needs --rom-drop-reply";
    return result;
  }
  // Also covers a command line with no --brick at all, unless the default mode is the ROM: what
  // counts is the mode that stands after the last argument.
  if (!rom_option.empty() && o.config.brick != BrickMode::rom) {
    result.error = "option " + rom_option + " needs --brick rom";
    return result;
  }
  result.ok = true;
  return result;
}

// The program's name goes into the first line only; the rest is one raw string literal, printed as
// it stands, line breaks included. Nothing ties it to the tables above, so a changed name, bound
// or default must be changed here by hand. The text may hold quotes freely, but a closing
// parenthesis directly followed by a double quote would end the literal.
std::string usage_text(const std::string& program) {
  return "Usage: " + program + R"( [OPTION]...
A simulated IR tower and RCX brick (firmware in program-download mode, or a fresh brick's ROM)
on a pseudo-terminal.
Prints the slave path on its first line, then serves until killed (SIGINT or SIGTERM).

Line and brick:
  --tower MODE          serial (echoes every byte; default), usb (no echo), dead (nothing back),
                        garbled (wrong bytes back, to the wake-up and everything else)
  --brick MODE          slow (complement frames; default), fast (plain frames only), off,
                        rom (a fresh brick: only its ROM, which takes a firmware; after a good
                        unlock the Quarn firmware runs, as slow)
  --no-line-check       let the brick hear bytes sent at any line speed (by default a serial
                        tower's brick hears only its own speed: 2400 baud in slow and ROM mode,
                        4800 in fast, or what a run left the ROM at; and odd parity where its line
                        has it; a host at another rate reads its replies as garbage)
  --baud N              pace the line at N baud, 11 bits a byte, both directions (0: no pacing)
  --brick-delay MS      the brick's processing time before each reply
  --usb-hold            hold bytes to the host until 50 ms after the last, as the Linux USB
                        tower driver does

Faults (block indices count a download's blocks from 0, retransmissions not counted; a try is
each time the host sends a block, heard or not):
  --drop-reply K        drop the reply to block K...
  --drop-tries N        ...for its first N tries (default 1; a large number: always)
  --checksum-fail K     answer status 3 (checksum wrong) to block K
  --silent-after N      answer nothing more once N blocks of a download were stored
  --drop-begin-reply    no reply to the begin-download request
  --corrupt-begin-reply a begin-download reply that does not decode
  --short-begin-reply   a begin-download reply of 2 payload bytes
  --wrong-begin-magic   a begin-download reply that does not repeat the magic
  --short-echo          echo every request one byte short
  --corrupt-echo        echo requests at the right length with a wrong byte
  --tower-dies-after-wakeup
                        the tower goes dead once it echoed the wake-up pattern
  --late-reply K,M,MS   send the reply to try M (0: the first) of block K MS ms late
  --late-ping MS        send every reply to an alive ping MS ms late
  --lost-request K,M    the brick never hears try M of block K (a serial tower echoes it)
  --busy K,MS           a busy brick: answer the first try of block K MS ms late, and the
                        retries heard meanwhile only after it
  --stray K,M           the brick never hears try M of block K, and a stray frame comes where
                        its reply would have been (another RCX's message, or a reply-shaped
                        frame naming no request of the host's)
  --stray-prob P        likewise for each request, with probability P
  --conversation K      another conversation in range: the brick never hears block K...
  --conversation-tries N
                        ...for its first N tries (default 1; a large number: always), and in
                        place of each reply comes another host's block request with the same
                        opcode, then its brick's reply, which names the request as ours would
  --conversation-prob P likewise for each block request, with probability P
  --conversation-ping-prob P
                        likewise for each alive ping: the other host's ping (our bytes) and
                        its brick's answer come in place of our brick's answer
  --spelled-reply K,M   the brick never hears try M of block K, and a damaged frame comes in its
                        reply's place whose data spell that reply without its 0x55
  --spelled-reply-prob P
                        likewise for each block request, with probability P
  --lose-firmware K     the brick is reset just before block K (low batteries): its firmware is
                        gone and its ROM answers from then on (status 6 to a block, nothing
                        stored); with --brick rom, the ROM forgets its download there
  --noise-before-reply N
                        N random bytes come on the line before every reply (0 to 64)
  --lose-header P       the tower loses a reply's leading 0x55 with probability P, as a USB
                        tower sometimes does
  --corrupt-to-brick P  change each byte from the host with probability P (0 to 1)
  --corrupt-to-host P   change each reply byte with probability P
  --drop-reply-prob P   lose each reply with probability P
  --seed N              seed of the random faults (default 1)

A late reply holds back every reply after it: the brick answers one request at a time, in order.

The ROM (--brick rom) does not act on the same opcode twice in a row: a repeat is answered with
the reply the first one got (lost or not), and nothing is done again; an alive ping clears that.
It wants 30 ms from the end of its reply to the next request; sooner ones are counted, and lost
with --rom-strict-pause. --late-reply, --lost-request, --stray, --conversation, --spelled-reply
and --lose-firmware count the firmware's blocks
there, --late-ping delays the ROM's answers to pings, and the random faults act on it too. Its
own faults (block indices count the firmware's blocks from 0):
  --rom-drop-reply STEP lose the reply to STEP: alive, versions, delete, start, unlock, or K,
                        the firmware's block K...
  --rom-drop-tries N    ...for its first N tries (default 1; a large number: always)
  --rom-refuse-block K  answer status 3 (block checksum wrong) to block K, store nothing...
  --rom-refuse-tries N  ...for its first N tries (default: every try)
  --rom-unlock-fails    the unlock fails as for a bad image checksum: no reply, no firmware
  --rom-strict-pause    a request sooner than 30 ms after the ROM's reply is not heard
  --old-firmware KIND   the brick holds a firmware already: deletable (a delete request removes
                        it) or undeletable (it answers only alive and get versions)
  --rom-fast            the ROM was left fast by an earlier stub: 4800 baud, odd parity, plain
                        frames from the start
  --rom-firmware-starts MS
                        an unlocked firmware hears nothing for its first MS milliseconds, as
                        one that sets itself up first
  --rom-tower-pulled K  the tower is pulled out as the firmware's block K ends: no echo, nothing

After a good unlock the ROM calls the image, which runs in an H8/300 interpreter for at most
1000000 instructions. One that returns into the ROM leaves it talking as the serial port's
registers and the ROM's complement flag say (BRR 207: 2400 baud, 103: 4800, anything else a rate
no host matches; parity from SMR; flag 0: plain frames). One that does not return in time, or
makes a bad access, hangs the brick: it answers nothing until rcxsim is started again; so does one
that returns having written anything but the ROM's variables a stub must set (0xEE5E, 0xEE80-0xEE81,
0xEF06, 0xEF51), BRR, SMR and its own stack. One with an instruction the interpreter does not know is
a real firmware: the Quarn firmware runs. In plain frames the ROM's receiver starts over after 30 ms
without a byte, and loses a frame to a run of more than 30 zero bytes, or of more than 90 bytes
with fewer than 3 one-bits (it hears nothing then until the next such pause). --log-out writes a
line for each run:
  "run entry=0x8000 end=returned steps=41 brr=103 smr=0x30 complement=0 download=2 main=13
   line=4800,odd,plain"

Program:
  --once                exit with status 0 once a download completed and the client closed
                        the port (status 1 when stopped by a signal before that); with
                        --brick rom, a program download after the firmware's unlock
  --log                 print the traffic on standard error
  --image-out FILE      write the assembled image to FILE when a download completes, and at exit
  --log-out FILE        write one line to FILE for each block as it is seen:
                        "block opcode=0x45 number=1 length=100 ok retrans=0"
                        (both files are emptied at start; one that cannot be written, then or
                        later, ends the run with a message and exit status 1)
  --firmware-out FILE   write the firmware the ROM unlocked (the bytes from 0x8000, as many as
                        were downloaded) when it unlocks, and at exit; FILE is emptied at start
                        and stays empty while nothing was unlocked
  --replay FILE         play the tower's and the brick's side of a record (--record of
                        quarnrun, quarnfirmdl or quarn-doctor) instead of simulating: the
                        bytes read after each write come back once the client wrote the same;
                        exit status 0 when the run followed the record to its end, 1 (with the
                        line where it parted) when it wrote anything else. The other options
                        of the line and the brick do not apply
  -h, --help            print this text and exit
  --version             print the version and exit

Values may also be given as --name=value. Bad options: a message, and exit status 1.
)";
}

}  // namespace rcxsim
