// emu-quarndump's command line: what it asks for, and the texts of its usage and help. Pure: the
// program's main prints and exits.
#ifndef QUARN_IMAGE_DUMP_COMMAND_H
#define QUARN_IMAGE_DUMP_COMMAND_H

#include <string>
#include <string_view>
#include <vector>

enum class DumpAction {
  kDump,     // load `path`, then the subcommand decides (after the load, as the tool always did)
  kHelp,     // the help on standard output, status 0
  kVersion,  // the version line on standard output, status 0
  kUsage,    // `error` when it is not empty, else the usage, on standard error, status 1
};

struct DumpCommand {
  DumpAction action = DumpAction::kUsage;
  std::string error;  // one line without its newline, or empty for the usage
  std::string path, subcommand, index;
};

// The arguments after the program name. Options (--help, -h, --version) come before <path>; "--"
// ends them, so that a path may begin with "-". An argument after the path that looks like an
// option ("-" and then anything but a digit, as "-1" is an index) is refused with a line that
// says so, before the count of the operands is checked. `program` begins the error line.
DumpCommand parse_dump_command(std::string_view program, const std::vector<std::string>& args);

// The two forms, each a line: "Use: P <path> class <index>" and its "constant" twin.
std::string dump_usage(std::string_view program);

// The usage, then what each form prints and the options.
std::string dump_help(std::string_view program);

#endif  // QUARN_IMAGE_DUMP_COMMAND_H
