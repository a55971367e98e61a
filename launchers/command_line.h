// The Windows command line of an argument vector. Windows hands a program one string, which the C
// runtime of the program splits into argv by the rules of the Microsoft C runtime; these functions
// write the string from which those rules give back each argument byte for byte. Pure.
#ifndef QUARN_LAUNCHERS_COMMAND_LINE_H
#define QUARN_LAUNCHERS_COMMAND_LINE_H

#include <string>
#include <string_view>
#include <vector>

// One argument after the first: as it is when it is not empty and holds no space, tab, newline,
// vertical tab or '"'; else in '"', with each '"' escaped by a backslash and the backslashes
// before a '"' (the closing one included) doubled.
std::string quote_windows_argument(std::string_view arg);

// The program name, argv[0], which the runtime takes up to the next '"' when it starts with one
// and up to the first space or tab otherwise, without looking at backslashes: in '"' when it is
// empty or holds a space or tab. A '"' in it cannot be written (no file name holds one).
std::string quote_windows_program(std::string_view arg);

// argv[0] by quote_windows_program, then each further entry by quote_windows_argument, joined by
// single spaces.
std::string windows_command_line(const std::vector<std::string>& argv);

#endif  // QUARN_LAUNCHERS_COMMAND_LINE_H
