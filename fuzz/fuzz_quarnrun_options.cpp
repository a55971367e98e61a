// quarnrun's option parsing and port choice on any argument vector and any RCXTTY.
//
// Input: byte 0 says whether RCXTTY is set (bit 0); the rest, split at NUL bytes, is the argument
// vector from argv[0] on, with the last piece taken as the value of RCXTTY when it is set.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "session/options.h"
#include "session/port_choice.h"

namespace {

// Does not begin with "usb", so when neither the options nor RCXTTY name a port, check_port
// expects this very text back as the path.
const char* const kDefaultPort = "/dev/default-port";
const char* const kUsbDevice = "/dev/usb/fuzz-tower";

// Replaces the kernel's node list with one fixed entry, so the result for a bare "usb" does not
// depend on the machine and can be compared with kUsbDevice.
std::vector<std::string> usb_nodes() {
  return {kUsbDevice};
}

// With `alone` the text must be exactly the three letters, in any case; without it a colon must
// follow. "USB" passes only the first form, "usb:x" only the second, "usbx" neither. For a
// three-letter text s[3] reads the string's terminating NUL, which is no colon.
bool begins_with_usb(const std::string& s, bool alone) {
  if (s.size() < 3 || (alone && s.size() != 3)) return false;
  return std::tolower(static_cast<unsigned char>(s[0])) == 'u' &&
         std::tolower(static_cast<unsigned char>(s[1])) == 's' &&
         std::tolower(static_cast<unsigned char>(s[2])) == 'b' && (alone || s[3] == ':');
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

void check_parse(const std::vector<const char*>& argv, const ParseResult& r) {
  const int argc = static_cast<int>(argv.size());
  const std::string prog = program_name(argc, argv.data());
  if (!r.ok && r.usage) {
    fuzz_check(r.error.empty(), "the usage comes with an error line");
    return;
  }
  if (!r.ok) {
    fuzz_check(starts_with(r.error, prog + ": unrecognized option ") ||
                   starts_with(r.error, prog + ": invalid tty: ") ||
                   starts_with(r.error, prog + ": invalid range: ") ||
                   starts_with(r.error, prog + ": --record needs a file name") ||
                   starts_with(r.error, prog + ": option "),
               "error line is one of the command line's messages");
    fuzz_check(!r.error.empty() && r.error.back() == '\n', "error line ends with a newline");
    return;
  }
  fuzz_check(!r.usage, "a command line taken and answered with the usage");
  if (!r.options.help && !r.options.version) {
    // The argc test comes first: with an empty vector, argc - 1 would wrap to a huge index, and
    // with one argument the last would be argv[0].
    fuzz_check(argc >= 2 && r.options.file == argv[static_cast<std::size_t>(argc - 1)],
               "the operand is the last argument");
  }
  if (r.options.tty) fuzz_check(!r.options.tty->empty(), "an empty port text was accepted");
}

void check_port(const ParseResult& r, const char* rcxtty) {
  const Options& o = r.options;
  PortRequest request;
  request.tty = o.tty;
  request.rcxtty = rcxtty;
  request.range = o.range;
  request.debug = o.debug;
  UsbSystem usb;
  usb.kernel_nodes = usb_nodes;
  const PortChoice c = choose_port(request, kDefaultPort, usb);
  // The option wins over RCXTTY, and RCXTTY over the default. Presence decides, not content: an
  // empty RCXTTY still hides the default.
  const std::string text = o.tty ? *o.tty : rcxtty ? rcxtty : kDefaultPort;
  const bool usb_text = begins_with_usb(text, true) || begins_with_usb(text, false);
  if (!c.error.empty()) {
    // Only two grounds excuse a refusal: a text starting with "usb:", or a nonzero range on a port
    // that is not direct.
    fuzz_check(begins_with_usb(text, false) || (o.range != 0 && !c.direct),
               "a port refused for no reason");
    return;
  }
  fuzz_check(c.usb == usb_text, "USB tower chosen for the wrong text");
  if (begins_with_usb(text, true)) fuzz_check(c.path == kUsbDevice, "usb took another node");
  if (!usb_text) fuzz_check(c.path == text, "wrong path opened");
  fuzz_check(!c.direct || starts_with(c.path, "usb:direct:"), "direct path without its text");
  fuzz_check(c.out_notice.empty() == (o.tty.has_value() || rcxtty != nullptr),
             "default-port notice without reason");
  fuzz_check(c.err_notice.empty() == !(c.usb && o.debug), "USB notice without reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool rcxtty_set = data[0] & 1;
  std::vector<std::string> pieces(1);
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::string rcxtty;
  // `pieces` starts with one element, so back() is valid even without input after byte 0. Bytes 01
  // 'q' 00 'u' give argv {"q"} and RCXTTY "u"; without a NUL, argv ends up empty and argc is 0.
  if (rcxtty_set) {
    rcxtty = pieces.back();
    pieces.pop_back();
  }
  // These pointers refer into the strings of `pieces`, which must stay unchanged from here on.
  std::vector<const char*> argv;
  for (const auto& p : pieces)
    argv.push_back(p.c_str());

  const ParseResult r = parse_options(static_cast<int>(argv.size()), argv.data());
  check_parse(argv, r);
  if (r.ok) check_port(r, rcxtty_set ? rcxtty.c_str() : nullptr);
  return 0;
}
