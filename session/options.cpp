/*
 * Turns argv into Options, guided by a CommandLine that says which options and how many operands
 * the program takes. parse_options walks the options and hands the rest to take_operand; neither
 * prints nor exits, and both report through ParseResult. command_line_or_exit acts on that result:
 * it prints errors, usage, help or version and ends the program, and returns only when there is
 * work to do.
 */
#include "session/options.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/answer.h"
#include "common/version.h"
#include "tower/rcx_comm.h"

namespace {

bool starts_with(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Options parsed so far stay in the result. usage is left alone, so command_line_or_exit prints
// just the line.
ParseResult fail(ParseResult r, std::string line) {
  r.ok = false;
  r.error = std::move(line);
  return r;
}

// The operands after the options: one, or the reason there is not.
ParseResult take_operand(ParseResult r, int argc, const char* const argv[], int first,
                         bool options_ended, const std::string& prog, const CommandLine& line) {
  Options& o = r.options;
  // Help and version win over a wrong number of operands, but not over a bad option, which
  // parse_options has already refused by now.
  if (o.help || o.version) return r;
  if (line.operands == 0) {
    if (argc == first) return r;
    return fail(r, prog + ": unexpected argument " + argv[first] + " (" + line.name +
                       " takes options only)\n");
  }
  if (argc - first == 1) {
    o.file = argv[first];
    return r;
  }
  // "prog.img --debug" reads as two files to the grammar; the user meant an option.
  for (int i = first + 1; !options_ended && i < argc; ++i) {
    // A lone "-" is a file name and does not count as an option here. For "a.img --debug" first is
    // 1, and i = 2 finds --debug.
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return fail(r, prog + ": option " + argv[i] + " after the file name " + argv[first] +
                         ": put the options before the file name\n");
    }
  }
  // No operand at all, or too many: error stays empty, and usage asks for the usage text.
  r.ok = false;
  r.usage = true;
  return r;
}

// The value of an option that takes one: after "=", or the next argument (then `i` moves on).
// Empty when there is none.
std::string option_value(const char* arg, std::size_t name_len, int argc, const char* const argv[],
                         int& i) {
  if (arg[name_len] == '=') return arg + name_len + 1;
  // The next argument is taken even when it begins with a dash: "--record --debug" names a file
  // called "--debug".
  if (arg[name_len] == '\0' && i + 1 < argc) return argv[++i];
  return {};
}

bool is_option(const char* arg, const char* name) {
  const std::size_t n = std::strlen(name);
  // A match over n characters means that arg[n] exists; testing it refuses --recordx.
  return std::strncmp(arg, name, n) == 0 && (arg[n] == '\0' || arg[n] == '=');
}

}  // namespace

int range_from_name(const char* name) {
  struct Named {
    const char* name;
    int range;
  };
  for (const Named& n : {Named{"short", RCX_RANGE_SHORT}, Named{"medium", RCX_RANGE_MEDIUM},
                         Named{"long", RCX_RANGE_LONG}}) {
    std::size_t i = 0;
    while (name[i] != '\0' && n.name[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(name[i])) == n.name[i])
      ++i;
    // Both must end together: SHORT matches, while shor stops at i = 4 with a t left over in the
    // table. Only the input is lowered, so the table has to stay in lower case.
    if (name[i] == '\0' && n.name[i] == '\0') return n.range;
  }
  return 0;
}

const char* program_name(int argc, const char* const argv[], const CommandLine& line) {
  return (argc > 0 && argv[0] != nullptr) ? argv[0] : line.name;
}

ParseResult parse_options(int argc, const char* const argv[], const CommandLine& line) {
  const std::string prog = program_name(argc, argv, line);
  ParseResult r;
  Options& o = r.options;
  int i = 1;
  bool options_ended = false;  // by "--": whatever follows is an operand
  while (i < argc) {
    const char* arg = argv[i];
    if (arg[0] != '-') break;
    if (std::strcmp(arg, "--") == 0) {
      ++i;
      options_ended = true;
      break;
    }
    if (starts_with(arg, "--")) {
      if (std::strcmp(arg, "--debug") == 0) {
        o.debug = true;
      } else if (line.fast_option && std::strcmp(arg, "--fast") == 0) {
        // Tested ahead of the speed_options branch, which would accept --fast without setting
        // anything.
        o.fast = true;
      } else if (line.speed_options &&
                 (std::strcmp(arg, "--fast") == 0 || std::strcmp(arg, "--slow") == 0)) {
        // Downloads always run in slow mode; the options stay for old command lines.
      } else if (starts_with(arg, "--tty")) {
        std::string text;
        if (arg[5] == '=') {
          text = arg + 6;
        } else if (i + 1 < argc) {
          text = argv[++i];
        }
        // The design prints the empty text itself, which leaves the line saying nothing.
        if (text.empty()) return fail(r, prog + ": invalid tty: the port's name is empty\n");
        // A second --tty replaces the first; --range, --record and --pings behave the same way.
        o.tty = text;
      } else if (std::strcmp(arg, "--range") == 0 || starts_with(arg, "--range=")) {
        std::string text;
        if (arg[7] == '=') {
          text = arg + 8;
        } else if (i + 1 < argc) {
          text = argv[++i];
        }
        o.range = range_from_name(text.c_str());
        if (o.range == 0) {
          return fail(r, prog + ": invalid range: " + text + " (short, medium or long)\n");
        }
      } else if (line.record_option && is_option(arg, "--record")) {
        o.record = option_value(arg, 8, argc, argv, i);
        if (o.record.empty()) return fail(r, prog + ": --record needs a file name\n");
      } else if (line.doctor_options && std::strcmp(arg, "--json") == 0) {
        o.json = true;
      } else if (line.doctor_options && is_option(arg, "--pings")) {
        const std::string text = option_value(arg, 7, argc, argv, i);
        char* end = nullptr;
        // strtol leaves end at the first character it did not use, so 5x fails on the x. Without
        // text it is not called and end stays null, which is why the test for empty comes first.
        const long n = text.empty() ? -1 : std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || n < 1 || n > MAX_PINGS) {
          return fail(r, prog + ": invalid count of pings: " + text + " (1 to " +
                             std::to_string(MAX_PINGS) + ")\n");
        }
        o.pings = static_cast<int>(n);
      } else if (std::strcmp(arg, "--help") == 0) {
        o.help = true;
      } else if (std::strcmp(arg, "--version") == 0) {
        o.version = true;
      } else {
        return fail(r, prog + ": unrecognized option " + arg + "\n");
      }
      // An option that took the next argument has already moved i onto it, so this steps past the
      // value.
      ++i;
      continue;
    }
    if (arg[1] == '\0') break;  // "-" alone names a file called "-"
    // Short options may be bundled, as in -hs where speed_options is set; none takes a value.
    for (const char* c = arg + 1; *c != '\0'; ++c) {
      if (*c == 'h') {
        o.help = true;
      } else if (line.fast_option && *c == 'f') {
        o.fast = true;
      } else if (!line.speed_options || (*c != 'f' && *c != 's')) {
        // With speed_options set, s gets past this test and does nothing, as does f without
        // fast_option; any other letter ends the parse.
        return fail(r, prog + ": unrecognized option -- " + *c + "\n");
      }
    }
    ++i;
  }
  r.ok = true;
  return take_operand(std::move(r), argc, argv, i, options_ended, prog, line);
}

std::string usage_line(const char* progname, const CommandLine& line) {
  if (line.operand[0] == '\0') return std::string("usage: ") + progname + " [options]\n";
  return std::string("usage: ") + progname + " [options] " + line.operand + "\n";
}

Options command_line_or_exit(int argc, const char* const argv[], const CommandLine& line) {
  const ParseResult parsed = parse_options(argc, argv, line);
  const char* prog = program_name(argc, argv, line);
  // Tested before ok, which is false here too, but with no error text to print.
  if (parsed.usage) {
    std::fputs(usage_line(prog, line).c_str(), stderr);
    std::fputs(line.options, stderr);
    std::exit(1);
  }
  if (!parsed.ok) {
    std::fputs(parsed.error.c_str(), stderr);
    std::exit(1);
  }
  if (parsed.options.help) std::exit(answer_on_stdout(prog, usage_line(prog, line) + line.options));
  if (parsed.options.version) std::exit(answer_on_stdout(prog, version_line(line.name) + "\n"));
  return parsed.options;
}

// Printed after usage_line, on standard output for --help and on standard error for a wrong number
// of operands. Nothing ties the text to parse_options, so a new option has to be added in both
// places.
const char* const USAGE_OPTIONS =
    "      --debug      show debug output, mostly raw bytes\n"
    "  -f, --fast       accepted and ignored: every download runs at 2400 baud\n"
    "  -s, --slow       accepted and ignored (slow mode is the only one)\n"
    "      --tty=TTY    assume tower connected to TTY\n"
    "      --tty=usb    assume tower connected to usb (usb:N for the N-th tower;\n"
    "                   usb:direct, usb:direct:N through libusb)\n"
    "      --range=R    the USB tower's range through libusb: short, medium, long\n"
    "      --record=F   keep every byte of the link, with its time, in the file F\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "      --           end the options (for a file name that begins with -)\n";

const CommandLine QUARNRUN_COMMAND_LINE = {"quarnrun", "filename", USAGE_OPTIONS,
                                           true,       false,      true};
