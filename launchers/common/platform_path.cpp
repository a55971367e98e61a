// The platform-bound half of the path functions: the form of a path handed to the Java tools and
// the class-path separator. The only place in the launchers that knows which platform it is on.
#include "launchers/common/paths.h"

#ifdef __CYGWIN__

#include <sys/cygwin.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
// One byte is the terminating NUL, so a Windows form holds at most 254 characters.
constexpr std::size_t kWin32PathBufferSize = 255;
}  // namespace

std::string to_win32_path(const std::string& path) {
  char buffer[kWin32PathBufferSize];
  if (cygwin_conv_path(CCP_POSIX_TO_WIN_A, path.c_str(), buffer, sizeof buffer) != 0) {
    // A truncated or unconverted path would hand the Java tools a wrong file name: refuse it.
    if (errno == ENOSPC) {
      std::fprintf(stderr,
                   "Path too long: the Windows form of %s needs more than %zu characters.\n",
                   path.c_str(), kWin32PathBufferSize - 1);
    } else {
      std::fprintf(stderr, "Unable to convert %s to a Windows path.\n", path.c_str());
    }
    std::exit(1);
  }
  return std::string(buffer);
}

std::string_view class_path_separator() {
  return ";";
}

#else

// The Java tools on POSIX read POSIX paths: there is nothing to convert.
std::string to_win32_path(const std::string& path) {
  return path;
}

std::string_view class_path_separator() {
  return ":";
}

#endif
