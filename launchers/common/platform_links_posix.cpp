// Symbolic links on POSIX and under Cygwin: where a link to a launcher leads, and the resolved
// form of a directory for the launchers' messages.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <string>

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

std::optional<std::string> shown_link_target(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  if (auto real = real_path(path)) return real;
  // Nothing there yet: the link's own text, from the directory that holds the link. A link's
  // size is the length of its text (POSIX); one more byte shows a text that grew meanwhile.
  std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4095) + 1, '\0');
  const ssize_t n = readlink(path.c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  // A relative text starts from the directory that holds the link, with its links resolved; ".."
  // can only be folded as written where what it leads to is not there.
  if (target.front() != '/') {
    const std::string link = shown_path(path);
    target = link.substr(0, link.rfind('/') + 1) + target;
  }
  return std::filesystem::path(target).lexically_normal().string();
}
