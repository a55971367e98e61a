// What the portable path functions ask of the platform they run on. One platform_path_*.cpp,
// chosen by CMake, defines these and the conversion functions of paths.h.
#ifndef QUARN_LAUNCHERS_COMMON_PLATFORM_H
#define QUARN_LAUNCHERS_COMMON_PLATFORM_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// True for a character that ends a directory name in a path: "/", and on Windows also "\".
bool is_dir_separator(char c);

// What separates the directories of PATH: ":", or ";" on Windows.
char path_list_separator();

// The file name under which a program started by the bare name `name` lies in a PATH
// directory: the name itself, or on Windows the name with ".exe" when it does not end in it.
std::string program_file_name(std::string_view name);

// Where the running program's file lies, when the system says so itself (Windows). Used only when
// argv[0] and PATH cannot tell: cmd starts a program from the working directory by its bare name,
// and that directory need not be on PATH. Nothing on POSIX, where the shells search PATH alone.
std::optional<std::string> running_program_path();

// When the program file `path` is a symbolic link: the file it finally leads to, with every link
// and "." and ".." resolved (on Windows, for a reparse point, the system's own name of the running
// program). nullopt when `path` is no link or cannot be resolved.
std::optional<std::string> resolve_program_link(const std::string& path);

// `path`, whose last name is a file or directory name (not "." or ".."), as a user is best shown
// it: absolute, with the links, "." and ".." before that last name resolved, where the system can
// resolve them (on Windows the path is folded as written); else `path` unchanged.
std::string shown_path(const std::string& path);

// When the directory `path` is a symbolic link: where it leads, as a user is best shown it (with
// every link resolved, or, where nothing is there yet, as the link says, made absolute). The
// Debian package's lib is such a link, to a directory the package does not own. nullopt when
// `path` is no link, and on Windows, whose installs have a plain folder there.
std::optional<std::string> shown_link_target(const std::string& path);

// Ends the program, with a one-line message on standard error and status 1, for a path whose
// Windows form does not fit in `limit` characters (too_long) or cannot be made at all.
[[noreturn]] void refuse_win32_path(const std::string& path, bool too_long, std::size_t limit);

#endif  // QUARN_LAUNCHERS_COMMON_PLATFORM_H
