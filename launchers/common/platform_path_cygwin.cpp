// The path functions under Cygwin: POSIX paths inside, converted by the POSIX layer into the
// Windows form that the Java tools read. Cygwin's stat finds "prog.exe" under the name "prog", so
// the PATH search needs no suffix.
#include <sys/cygwin.h>

#include <cerrno>

#include "launchers/common/paths.h"
#include "launchers/common/platform.h"

namespace {
// One byte is the terminating NUL, so a Windows form holds at most 254 characters.
constexpr std::size_t kWin32PathBufferSize = 255;
}  // namespace

std::string to_win32_path(const std::string& path) {
  char buffer[kWin32PathBufferSize];
  if (cygwin_conv_path(CCP_POSIX_TO_WIN_A, path.c_str(), buffer, sizeof buffer) != 0)
    refuse_win32_path(path, errno == ENOSPC, kWin32PathBufferSize - 1);
  return std::string(buffer);
}

std::string_view class_path_separator() {
  return ";";
}

bool is_dir_separator(char c) {
  return c == '/';
}

char path_list_separator() {
  return ':';
}

std::string program_file_name(std::string_view name) {
  return std::string(name);
}

std::optional<std::string> running_program_path() {
  return std::nullopt;
}
