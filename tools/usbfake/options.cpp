/*
 * Turns the command line into the settings that main runs from, and holds the help text. One loop
 * walks the arguments up to --: plain flags are matched first, then an option with a value takes
 * the next argument, and numbers go through to_long or to_probability, which check the range. A
 * bad argument ends the parse with false and a one-line error; the Options may be half filled by
 * then, so the caller must not run from them. What follows -- becomes the command, word for word.
 * --drop-block is applied after the loop, because its target depends on --brick.
 */
#include "tools/usbfake/options.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace usbfake {

// Kept by hand beside the parser: the defaults quoted here live elsewhere (2400 baud in
// parse_options, 900000 ms in Options, 8 bytes in kMaxPacket), so a change there has to be
// repeated here.
const char* const kUsage =
    "usage: usbfake [OPTION...] -- COMMAND [ARG...]\n"
    "Runs COMMAND with a fake LEGO USB tower (0694:0001) that libusb finds through umockdev,\n"
    "joined to a simulated brick, and reports what the brick holds once COMMAND ends.\n"
    "  --brick slow|rom     the brick: the firmware's program download (default) or its ROM\n"
    "  --baud N             pace of the infra-red line, 11 bits a byte (default 2400)\n"
    "  --corrupt P          change each byte either way with probability P\n"
    "  --drop-reply P       lose each reply with probability P\n"
    "  --drop-block K       lose the reply to the first try of block K\n"
    "  --conversation K     another host and brick in range: block K goes unheard, and in its\n"
    "                       reply's place come the other host's request and its brick's reply\n"
    "  --conversation-tries N  ...for the first N tries of block K (default 1)\n"
    "  --conversation-prob P   likewise for each block request, with probability P\n"
    "  --spelled-reply K    block K's first try goes unheard, and a damaged frame whose data\n"
    "                       spell its reply without the 0x55 comes instead\n"
    "  --spelled-reply-prob P  likewise for each block request, with probability P\n"
    "  --lose-firmware K    the brick is reset before block K: its ROM answers from then on\n"
    "  --seed N             seed of the random faults (default 1)\n"
    "  --brick-delay-ms MS  the brick's time before each reply (default 0)\n"
    "  --packet N           at most N bytes an interrupt-in packet, 1 to 8 (default 8)\n"
    "  --drop-55            lose the leading 0x55 of every reply\n"
    "  --interval MS        hand out a packet only on the input endpoint's polling, every MS ms\n"
    "                       (a real tower's is 10 or 8; default 0: as soon as a byte came)\n"
    "  --unplug-after N     the tower vanishes once the host wrote N bytes\n"
    "  --unplug-during N    the tower vanishes during the write that would pass N bytes\n"
    "  --signal-at W:SIG    send COMMAND signal number SIG as it claims the tower (W claim), once\n"
    "                       it wrote W bytes (a number), or as it releases the tower (W release)\n"
    "  --busy               another program holds the tower\n"
    "  --no-device          no tower is plugged in\n"
    "  --driver             the kernel's driver has the tower until the host detaches it\n"
    "  --image FILE         write the stored program image (or the unlocked firmware) to FILE\n"
    "  --report FILE        write the counts of the run to FILE\n"
    "  --trace              print the traffic on standard error\n"
    "  --child-preload LIB  preload LIB into COMMAND as well (after umockdev's)\n"
    "  --timeout-ms N       stop COMMAND after N ms (default 900000)\n"
    "  --fifo-node          make the tower's device node a FIFO: a client that waits on it with\n"
    "                       epoll (a browser) is refused a regular file\n"
    "  --check              exit 0 when umockdev can serve a fake device here, 1 when not\n"
    "The exit status is COMMAND's (128 + the signal when one ended it); 1 for usbfake's own "
    "errors.\n";

namespace {

// Accepts a whole decimal number within [min, max]; on failure `out` keeps its old value.
bool to_long(const char* text, long min, long max, long& out) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not clear it on success, so an old error would
  // refuse a good number.
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  // An empty text would pass as 0 without the first test, since `end` then also points at the
  // terminator. The second refuses leftovers: "12x" stops at the x.
  if (*text == '\0' || *end != '\0' || errno != 0 || v < min || v > max) return false;
  out = v;
  return true;
}

// Same contract as to_long, for a fraction from 0 to 1 inclusive.
bool to_probability(const char* text, double& out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  // The range test is a negated "inside" because strtod accepts "nan": comparisons with NaN are
  // false, so `v < 0.0 || v > 1.0` would let it through.
  if (*text == '\0' || *end != '\0' || errno != 0 || !(v >= 0.0 && v <= 1.0)) return false;
  out = v;
  return true;
}

}  // namespace

bool parse_options(int argc, char** argv, Options& o, std::string& error) {
  // Set before the loop so that --baud can replace it.
  o.brick.pacing.baud = 2400;
  // Held back until the loop ends, since --brick may come after --drop-block. -1 means not given;
  // 0 is a valid block number.
  int drop_block = -1;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--") {
      ++i;
      break;
    }
    // Tells whether the argument is this flag and switches it on if so; the || chain below stops
    // at the first match.
    auto flag = [&](const char* name, bool& target) {
      if (a != name) return false;
      target = true;
      return true;
    };
    // Flags come before the check for a following value, so that one of them may be the last
    // argument, as in "usbfake --check".
    if (flag("--drop-55", o.tower.drop_leading_55) || flag("--busy", o.device.busy) ||
        flag("--no-device", o.device.absent) || flag("--driver", o.device.driver_bound) ||
        flag("--trace", o.trace) || flag("--check", o.check) || flag("--fifo-node", o.fifo_node))
      continue;
    // Catches a forgotten separator: "usbfake --busy ls" stops at ls instead of taking it for an
    // option.
    if (a.rfind("--", 0) != 0) {
      error = "'" + a + "': the command goes after --";
      return false;
    }
    // The next argument is taken as the value whatever it looks like: in "--image -- ls" the file
    // name is "--", and ls is then refused.
    if (i + 1 >= argc) {
      error = a + " needs a value";
      return false;
    }
    // Steps onto the value; the loop's own ++i then moves on to the next option.
    const char* v = argv[++i];
    long n = 0;
    bool ok = true;
    if (a == "--brick") {
      const std::string b = v;
      ok = b == "slow" || b == "rom";
      // A wrong name is stored as slow here, but `ok` is already false and ends the parse below.
      o.brick.brick = b == "rom" ? rcxsim::BrickMode::rom : rcxsim::BrickMode::slow;
    } else if (a == "--baud") {
      ok = to_long(v, 300, 2400L * 1000, n);
      o.brick.pacing.baud = static_cast<int>(n);
    } else if (a == "--corrupt") {
      ok = to_probability(v, o.brick.faults.corrupt_to_brick);
      // One probability serves both directions.
      o.brick.faults.corrupt_to_host = o.brick.faults.corrupt_to_brick;
    } else if (a == "--drop-reply") {
      ok = to_probability(v, o.brick.faults.drop_reply_prob);
    } else if (a == "--drop-block") {
      ok = to_long(v, 0, 100000, n);
      drop_block = static_cast<int>(n);
    } else if (a == "--conversation") {
      ok = to_long(v, 0, 100000, n);
      o.brick.faults.conversation_block = static_cast<int>(n);
      // Gives --conversation one try by default, while a count above zero from an earlier
      // --conversation-tries stands.
      if (o.brick.faults.conversation_tries == 0) o.brick.faults.conversation_tries = 1;
    } else if (a == "--conversation-tries") {
      ok = to_long(v, 0, 1L << 30, n);
      o.brick.faults.conversation_tries = static_cast<int>(n);
    } else if (a == "--conversation-prob") {
      ok = to_probability(v, o.brick.faults.conversation_prob);
    } else if (a == "--spelled-reply") {
      ok = to_long(v, 0, 100000, n);
      o.brick.faults.spelled_block = static_cast<int>(n);
    } else if (a == "--spelled-reply-prob") {
      ok = to_probability(v, o.brick.faults.spelled_prob);
    } else if (a == "--lose-firmware") {
      ok = to_long(v, 0, 100000, n);
      o.brick.faults.lose_firmware_block = static_cast<int>(n);
    } else if (a == "--seed") {
      // The upper bound is the largest 32-bit value, so the cast loses nothing.
      ok = to_long(v, 0, 0xFFFFFFFFL, n);
      o.brick.faults.seed = static_cast<std::uint32_t>(n);
    } else if (a == "--brick-delay-ms") {
      ok = to_long(v, 0, 10000, n);
      o.brick.pacing.brick_delay_ms = static_cast<int>(n);
    } else if (a == "--child-preload") {
      o.child_preload = v;
      // main appends this to LD_PRELOAD after a colon, which separates the entries there; a colon
      // inside the name would split it in two.
      ok = !o.child_preload.empty() && o.child_preload.find(':') == std::string::npos;
    } else if (a == "--packet") {
      ok = to_long(v, 1, static_cast<long>(kMaxPacket), n);
      o.tower.packet_size = static_cast<std::size_t>(n);
    } else if (a == "--interval") {
      ok = to_long(v, 0, 255, n);
      // Zero leaves polling off, and Tower::read_packet then hands bytes out as soon as they have
      // come.
      o.tower.poll_interval = std::chrono::milliseconds(n);
    } else if (a == "--unplug-after") {
      ok = to_long(v, 0, 1L << 30, n);
      o.device.unplug_after_bytes = n;
    } else if (a == "--unplug-during") {
      ok = to_long(v, 0, 1L << 30, n);
      o.device.unplug_during_bytes = n;
    } else if (a == "--signal-at") {
      const std::string text = v;
      const std::size_t colon = text.find(':');
      const std::string at = text.substr(0, colon);
      // The colon is tested first: without one, `colon` is npos, and colon + 1 would wrap to 0 and
      // read the whole text as the signal. "claim:2" gives `at` = "claim" and n = 2.
      ok = colon != std::string::npos && to_long(text.substr(colon + 1).c_str(), 1, 64, n);
      o.device.signal_number = static_cast<int>(n);
      if (at == "claim") {
        o.device.signal_at = DeviceFaults::SignalAt::claim;
      } else if (at == "release") {
        o.device.signal_at = DeviceFaults::SignalAt::release;
      } else {
        // Neither word matched, so W must be a byte count: "100:15" asks for signal 15 after 100
        // bytes.
        long bytes = 0;
        ok = ok && to_long(at.c_str(), 0, 1L << 30, bytes);
        o.device.signal_at = DeviceFaults::SignalAt::bytes;
        o.device.signal_after_bytes = bytes;
      }
    } else if (a == "--image") {
      o.image_out = v;
    } else if (a == "--report") {
      o.report_out = v;
    } else if (a == "--timeout-ms") {
      // The limit is a day, 86400000 ms, which fits the int it is stored in.
      ok = to_long(v, 1, 24L * 3600 * 1000, n);
      o.timeout_ms = static_cast<int>(n);
    } else {
      error = "unknown option " + a;
      return false;
    }
    // The one check for the branches above. Some have already stored their value, so returning
    // false here is what keeps a bad one from being used.
    if (!ok) {
      error = std::string("bad value for ") + a + ": '" + v + "'";
      return false;
    }
  }
  // The ROM keeps faults of its own: a block of the firmware's is the ROM's to drop.
  if (drop_block >= 0 && o.brick.brick == rcxsim::BrickMode::rom) {
    o.brick.rom_faults.drop_reply_step = rcxsim::RomStep::block;
    o.brick.rom_faults.drop_reply_block = drop_block;
    o.brick.rom_faults.drop_reply_tries = 1;
  } else if (drop_block >= 0) {
    // "--drop-block 3" sets block 3 and one try, so a repeat of that block is not hit by this
    // fault.
    o.brick.faults.drop_reply_block = drop_block;
    o.brick.faults.drop_reply_tries = 1;
  }
  // Here `i` is just past --, or equal to argc when there was none, which leaves the command
  // empty.
  for (; i < argc; ++i)
    o.command.push_back(argv[i]);
  // --check may go without a command because main returns before starting one.
  if (o.command.empty() && !o.check) {
    error = "no command to run (usbfake [OPTION...] -- COMMAND [ARG...])";
    return false;
  }
  return true;
}

}  // namespace usbfake
