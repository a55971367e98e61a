// quarnrun's command line: `quarnrun [options] filename`. Parsing is a pure function of the
// argument vector so that every form the command line accepts or refuses can be tested directly.
#ifndef QUARN_DOWNLOADER_OPTIONS_H
#define QUARN_DOWNLOADER_OPTIONS_H

#include <optional>
#include <string>

struct Options {
  std::optional<std::string> tty;  // from --tty; absent when none was given
  bool help = false;               // print the usage instead of downloading
  bool debug = false;              // --debug: the tower link traces its bytes
  std::string file;                // the one operand; meaningful only when help is off
};

struct ParseResult {
  bool ok = false;    // false: the parse stopped at a bad argument
  Options options;    // what was parsed (complete only when ok)
  std::string error;  // when !ok: the whole line for standard error, newline included
};

// Parses argv[1..argc) (argv[0] is the program name used in the messages; argc 0 is allowed).
// Long options are matched whole, except --tty, of which only the first five characters count.
// The first bad argument ends the parse with its error; help is set, not acted on, so an error
// after --help still wins. No output, no exit.
ParseResult parse_options(int argc, const char* const argv[]);

// The usage: its first line, then the option summary (written separately, in this order).
std::string usage_line(const char* progname);
extern const char* const USAGE_OPTIONS;

// The program name for messages: argv[0], or "quarnrun" when the vector is empty.
const char* program_name(int argc, const char* const argv[]);

#endif  // QUARN_DOWNLOADER_OPTIONS_H
