#include "launchers/common/paths.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "launchers/common/platform.h"

std::ptrdiff_t index_of_char(std::string_view s, char c) {
  const auto p = s.find(c);
  return p == std::string_view::npos ? -1 : static_cast<std::ptrdiff_t>(p);
}

std::ptrdiff_t last_index_of_char(std::string_view s, char c) {
  for (std::size_t p = s.size(); p > 1; --p) {
    if (s[p - 1] == c) return static_cast<std::ptrdiff_t>(p - 1);
  }
  return -1;
}

std::string duplicate_string(std::string_view s) {
  return std::string(s);
}

std::optional<std::string> substring(std::string_view s, std::ptrdiff_t start, std::ptrdiff_t end) {
  if (end < start || start < 0 || end > static_cast<std::ptrdiff_t>(s.size())) return std::nullopt;
  return std::string(
      s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
}

std::string concat(std::string_view a, std::string_view b) {
  std::string result;
  result.reserve(a.size() + b.size());
  result.append(a);
  result.append(b);
  return result;
}

std::string dir_of_path(std::string_view path) {
  // As last_index_of_char, for any of the platform's separators: position 0 is never examined.
  for (std::size_t p = path.size(); p > 1; --p) {
    if (is_dir_separator(path[p - 1])) return std::string(path.substr(0, p - 1));
  }
  return std::string();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::optional<std::string> find_in_dir_list(std::string_view name, std::string_view list) {
  std::string_view rest = list;
  for (;;) {
    const auto p = index_of_char(rest, path_list_separator());
    const std::string element = p == -1 ? duplicate_string(rest) : *substring(rest, 0, p);
    // Exactly one "/" always goes in, also after an empty element or one ending in "/".
    std::string candidate = concat(concat(element, "/"), name);
    if (file_exists(candidate)) return candidate;
    if (p == -1) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(p) + 1);
  }
}

std::optional<std::string> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  return find_in_dir_list(program_file_name(name), path);
}

std::optional<std::string> find_program_dir(std::string_view argv0) {
  // An empty name would make every PATH element its own candidate ("dir/"), and the first
  // existing directory would pass for the launcher's own.
  if (argv0.empty()) return std::nullopt;
  std::optional<std::string> file;
  if (!dir_of_path(argv0).empty()) {
    file = std::string(argv0);
  } else if (auto full = find_in_path(argv0)) {
    file = std::move(full);
  } else {
    file = running_program_path();
  }
  if (!file) return std::nullopt;
  // A link to the launcher (in ~/bin, say) lies beside no lib of its own: the install directory
  // is the one of the file the link leads to.
  if (const auto real = resolve_program_link(*file)) return dir_of_path(*real);
  return dir_of_path(*file);
}

void refuse_win32_path(const std::string& path, bool too_long, std::size_t limit) {
  // A truncated or unconverted path would hand the Java tools a wrong file name: refuse it.
  if (too_long) {
    std::fprintf(stderr, "Path too long: the Windows form of %s needs more than %zu characters.\n",
                 path.c_str(), limit);
  } else {
    std::fprintf(stderr, "Unable to convert %s to a Windows path.\n", path.c_str());
  }
  std::exit(1);
}
