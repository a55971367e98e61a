// Symbolic links on POSIX and under Cygwin: where a link to a launcher leads, and the resolved
// form of a directory for the launchers' messages.
#include <sys/stat.h>

#include <cstdlib>

#include "launchers/common/platform.h"

namespace {

std::optional<std::string> real_path(const std::string& path) {
  // A null buffer has realpath allocate one of the size the result needs (POSIX.1-2008).
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string result(real);
  std::free(real);
  return result;
}

}  // namespace

std::optional<std::string> resolve_program_link(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  return real_path(path);
}

std::string shown_path(const std::string& path) {
  // The last name is kept as it is: it need not exist yet, and a link there is the user's choice.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  const auto parent = real_path(slash == 0 ? "/" : path.substr(0, slash));
  if (!parent) return path;
  return *parent + (parent->ends_with('/') ? "" : "/") + path.substr(slash + 1);
}
