// The path functions on POSIX: the Java tools read POSIX paths, so there is nothing to convert.
#include "launchers/common/paths.h"
#include "launchers/common/platform.h"

std::string to_win32_path(const std::string& path) {
  return path;
}

std::string_view class_path_separator() {
  return ":";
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
