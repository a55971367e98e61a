// The downloaders' command line: `quarnrun [options] filename`, and quarnfirmdl's in the same
// form. Parsing is a pure function of the argument vector so that every form the command line
// accepts or refuses can be tested directly.
#ifndef QUARN_SESSION_OPTIONS_H
#define QUARN_SESSION_OPTIONS_H

#include <optional>
#include <string>

struct Options {
  std::optional<std::string> tty;  // from --tty; absent when none was given
  bool help = false;               // -h or --help: the usage on standard output, no download
  bool version = false;            // --version: the version line on standard output; no file
  bool debug = false;              // --debug: the tower link traces its bytes
  int range = 0;                   // --range: RCX_RANGE_SHORT, _MEDIUM or _LONG; 0 when absent
  bool fast = false;               // -f, --fast, where the command line has the fast option
  std::string record;              // --record FILE: every byte of the link kept there; empty: none
  bool json = false;               // --json, where the command line has the doctor's options
  int pings = -1;                  // --pings N, likewise; -1 when absent
  std::string file;                // the one operand; meaningful only when help is off
};

// What tells one downloader's command line from the other's.
struct CommandLine {
  const char* name;             // the program name for messages when the argument vector is empty
  const char* operand;          // the operand's name in the usage line
  const char* options;          // the option summary of the usage
  bool speed_options;           // -f, -s, --fast and --slow are accepted (and ignored)
  bool fast_option;             // -f and --fast set Options::fast (quarnfirmdl's fast download)
  bool record_option = false;   // --record FILE is accepted
  bool doctor_options = false;  // --json and --pings N are accepted
  int operands = 1;             // how many operands follow the options: 1, or 0 (no usage on none)
};

// The most pings --pings takes: enough for a long look at a link, few enough to end in minutes.
constexpr int MAX_PINGS = 1000;

// quarnrun's: "filename", the six-line summary, the speed options kept for old command lines.
extern const CommandLine QUARNRUN_COMMAND_LINE;

struct ParseResult {
  bool ok = false;     // false: the command line is wrong
  bool usage = false;  // when !ok: no operand, or more than one; the usage is the answer
  Options options;     // what was parsed (complete only when ok)
  std::string error;   // when !ok and !usage: the whole line for standard error, newline included
};

// Parses argv[1..argc) (argv[0] is the program name used in the messages; argc 0 is allowed).
// Long options are matched whole, except --tty, of which only the first five characters count.
// --tty, --range, --record and --pings take their value after "=" or as the next argument.
// The first bad argument ends the parse with its error; help and version are set, not acted on,
// so an error after --help still wins. With help or version asked for the operands are not
// looked at; otherwise exactly one must follow the options. An option after that operand (unless
// "--" ended the options) is an error that says where options go, since the grammar takes them
// only before the file name; other wrong operand counts are answered with the usage.
// No output, no exit.
// Without the speed options, "-f", "--fast" and the like are unrecognised options.
ParseResult parse_options(int argc, const char* const argv[],
                          const CommandLine& line = QUARNRUN_COMMAND_LINE);

// The usage: its first line, then the option summary (written separately, in this order).
std::string usage_line(const char* progname, const CommandLine& line = QUARNRUN_COMMAND_LINE);
extern const char* const USAGE_OPTIONS;

// parse_options for a program's main. Asked for help or the version (help first when both), it
// prints the usage, or the version line with the command line's own name, on standard output and
// exits with status 0 (1 when that output cannot be written). A wrong command line gets its error
// line, or the usage when the operands are wrong, on standard error and exit status 1. Else it
// returns the options.
Options command_line_or_exit(int argc, const char* const argv[], const CommandLine& line);

// RCX_RANGE_SHORT, _MEDIUM or _LONG for "short", "medium" or "long" in any case; else 0.
int range_from_name(const char* name);

// The program name for messages: argv[0], or the command line's own name when the vector is empty.
const char* program_name(int argc, const char* const argv[],
                         const CommandLine& line = QUARNRUN_COMMAND_LINE);

#endif  // QUARN_SESSION_OPTIONS_H
