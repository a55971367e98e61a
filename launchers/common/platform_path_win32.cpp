// The path functions on Windows itself: paths are Windows paths already, with "\" or "/" between
// the names, and PATH separates its directories with ";". The Windows form handed to the Java
// tools is the full path, as the POSIX layer's conversion gives it under Cygwin: names resolved
// against the working directory, "." and ".." folded, every separator a "\".
#include <windows.h>

#include <cctype>

#include "launchers/common/paths.h"
#include "launchers/common/platform.h"

namespace {
// One byte is the terminating NUL, so a Windows form holds at most 254 characters.
constexpr DWORD kWin32PathBufferSize = 255;
constexpr std::string_view kExe = ".exe";
}  // namespace

std::string to_win32_path(const std::string& path) {
  char buffer[kWin32PathBufferSize];
  // The result is the length without the NUL when the path fits, else the size it would need; a
  // path past what the ANSI calls take at all (MAX_PATH) may give 0 and a "too long" error.
  const DWORD n = GetFullPathNameA(path.c_str(), kWin32PathBufferSize, buffer, nullptr);
  if (n == 0 || n >= kWin32PathBufferSize) {
    const bool too_long = n != 0 || GetLastError() == ERROR_FILENAME_EXCED_RANGE;
    refuse_win32_path(path, too_long, kWin32PathBufferSize - 1);
  }
  return std::string(buffer, n);
}

std::string_view class_path_separator() {
  return ";";
}

bool is_dir_separator(char c) {
  return c == '/' || c == '\\';
}

char path_list_separator() {
  return ';';
}

std::string program_file_name(std::string_view name) {
  // cmd and the other shells let the user leave out ".exe", and then so does argv[0].
  bool has_exe = name.size() >= kExe.size();
  for (std::size_t i = 0; has_exe && i < kExe.size(); ++i) {
    const char c = name[name.size() - kExe.size() + i];
    has_exe = std::tolower(static_cast<unsigned char>(c)) == kExe[i];
  }
  return has_exe ? std::string(name) : concat(name, kExe);
}

std::optional<std::string> running_program_path() {
  char buffer[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  // 0 is a failure and MAX_PATH a cut name: neither says where the program lies.
  if (n == 0 || n >= MAX_PATH) return std::nullopt;
  return std::string(buffer, n);
}

std::optional<std::string> resolve_program_link(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(program_file_name(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
    return std::nullopt;
  // A link: the system's own name of the running program is the file that it loaded.
  return running_program_path();
}

std::string shown_path(const std::string& path) {
  char buffer[MAX_PATH];
  const DWORD n = GetFullPathNameA(path.c_str(), MAX_PATH, buffer, nullptr);
  if (n == 0 || n >= MAX_PATH) return path;
  return std::string(buffer, n);
}

std::optional<std::string> shown_link_target(const std::string&) {
  return std::nullopt;
}
