/*
 * Splits the arguments into leading options and three operands, and ends early with help, version
 * or a usage error when an option calls for it. The operands are only counted: subcommand and
 * index are handed on as text, unchecked. The usage and help texts are built from the program
 * name, and the help opens with the usage.
 */
#include "image/dump_command.h"

#include <utility>

namespace {

// A lone "-" is too short to be an option and passes as an operand.
bool looks_like_option(std::string_view arg) {
  return arg.size() >= 2 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9');
}

// The action stays at its default, kUsage; an empty error asks for the usage text instead of a
// message.
DumpCommand usage_error(std::string error) {
  DumpCommand command;
  command.error = std::move(error);
  return command;
}

}  // namespace

DumpCommand parse_dump_command(std::string_view program, const std::vector<std::string>& args) {
  const std::string name(program);
  std::size_t first = 0;
  bool options_ended = false;
  for (; first < args.size() && looks_like_option(args[first]); ++first) {
    const std::string& arg = args[first];
    if (arg == "--") {
      options_ended = true;
      // The break skips the loop's own increment, so "--" is stepped over here and does not become
      // the path.
      ++first;
      break;
    }
    // The first deciding option wins: "--help --bogus" gives the help, "--bogus --help" an error.
    if (arg == "--help" || arg == "-h") return {DumpAction::kHelp, {}, {}, {}, {}};
    if (arg == "--version") return {DumpAction::kVersion, {}, {}, {}, {}};
    return usage_error(name + ": unrecognized option " + arg);
  }
  const std::vector<std::string> operands(args.begin() + static_cast<std::ptrdiff_t>(first),
                                          args.end());
  // Starts at 1 because the loop above stopped at operands[0], which is thus no option. After "--"
  // the test is off, and later operands may begin with "-" too.
  for (std::size_t i = 1; !options_ended && i < operands.size(); ++i) {
    if (looks_like_option(operands[i])) {
      return usage_error(name + ": option " + operands[i] + " after the file name " + operands[0] +
                         ": put the options before the file name");
    }
  }
  if (operands.size() != 3) return usage_error("");
  return {DumpAction::kDump, {}, operands[0], operands[1], operands[2]};
}

std::string dump_usage(std::string_view program) {
  const std::string name(program);
  return "Use: " + name + " <path> class <index>\n" +  //
         "     " + name + " <path> constant <index>\n";
}

std::string dump_help(std::string_view program) {
  return dump_usage(program) +
         "Prints the master record of the emulator (little-endian) image <path>, then:\n"
         "  class <index>     class record <index>, its field table and its method table\n"
         "  constant <index>  \"Not implemented yet!\"\n"
         "Options, before <path>:\n"
         "  -h, --help        show this help and exit\n"
         "  --version         show the program's version and exit\n"
         "  --                end the options, for a path that begins with \"-\"\n";
}
