#include "launchers/command_line.h"

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos)
    return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a '"' follows them: then each stands for half of a pair.
    const std::size_t count = c == '"' ? 2 * backslashes + 1 : backslashes;
    out.append(count, '\\');
    out += c;
    backslashes = 0;
  }
  // The closing '"' must not be escaped by the argument's own trailing backslashes.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

std::string quote_windows_program(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t") == std::string_view::npos) return std::string(arg);
  return "\"" + std::string(arg) + "\"";
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) line += ' ';
    line += i == 0 ? quote_windows_program(argv[i]) : quote_windows_argument(argv[i]);
  }
  return line;
}
