// String and path functions shared by the six launchers: finding the directory that holds the
// running launcher, and writing paths in the form the Java tools read.
//
// Positions are signed and counted from 0; -1 means "no such position". Absent results are
// std::nullopt. Nothing here keeps state between calls, and nothing reads outside its arguments.
#ifndef QUARN_LAUNCHERS_COMMON_PATHS_H
#define QUARN_LAUNCHERS_COMMON_PATHS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// First position of `c` in `s`, or -1.
std::ptrdiff_t index_of_char(std::string_view s, char c);

// Greatest position p >= 1 of `c` in `s`, or -1. Position 0 is never examined, so "/prog" has no
// "/" as far as this function is concerned.
std::ptrdiff_t last_index_of_char(std::string_view s, char c);

std::string duplicate_string(std::string_view s);

// The characters at positions start .. end - 1. nullopt when end < start, and also when the range
// does not lie inside `s` (start < 0 or end > its length).
std::optional<std::string> substring(std::string_view s, std::ptrdiff_t start, std::ptrdiff_t end);

std::string concat(std::string_view a, std::string_view b);

// Everything before the last separator at a position of 1 or more, as last_index_of_char finds
// it: "a/b/prog" -> "a/b", "./prog" -> ".", "//prog" -> "/", "a/" -> "a"; a bare name and "/prog"
// both give "". On Windows "\" separates as well as "/": "C:\q\bin\quarnc.exe" -> "C:\q\bin".
std::string dir_of_path(std::string_view path);

// True when stat() succeeds on `path`. Existence alone: directories and files without execute
// permission count.
bool file_exists(const std::string& path);

// Tries element + "/" + name for each element of `list` (separated by ":", on Windows by ";"), in
// order, and returns the first candidate that exists. An empty element (leading, trailing or
// doubled separator) gives "/" + name, a file in the root directory.
std::optional<std::string> find_in_dir_list(std::string_view name, std::string_view list);

// find_in_dir_list over the value of PATH; nullopt when PATH is unset. On Windows the file looked
// for is `name` with ".exe" appended when it does not end in it (in any case).
std::optional<std::string> find_in_path(std::string_view name);

// The directory that holds the launcher started as `argv0`: the directory part of argv0 when it
// has one (taken as it is, neither tested nor made absolute), else the directory of the first
// PATH candidate named argv0 (possibly "" for a hit through an empty PATH element). When the file
// so found is a symbolic link, the directory of the file it leads to instead (absolute, resolved).
// nullopt when argv0 is empty or no PATH element holds it.
std::optional<std::string> find_program_dir(std::string_view argv0);

// The form of `path` that is handed to the Java tools: the path itself on POSIX; the Windows form
// under Cygwin and on Windows, where a path whose Windows form does not fit in 254 characters (or
// cannot be made at all) ends the program with a one-line message on standard error and status 1.
// On Windows the form is the full path: made absolute, "." and ".." folded, separators "\".
std::string to_win32_path(const std::string& path);

// What joins the entries of a class path for the Java tools: ":" on POSIX, ";" under Cygwin and
// on Windows.
std::string_view class_path_separator();

#endif  // QUARN_LAUNCHERS_COMMON_PATHS_H
