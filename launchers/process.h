// How a launcher hands over to the Java tool: the environment the tool gets and the start of the
// tool itself. One process_*.cpp, chosen by CMake, defines these for the platform.
#ifndef QUARN_LAUNCHERS_PROCESS_H
#define QUARN_LAUNCHERS_PROCESS_H

#include <string>
#include <vector>

// Sets the environment variable `name` to `value` for this process and the tools it starts.
// False when the environment could not be changed.
bool set_environment(const char* name, const std::string& value);

// Runs the program `tool` (a path, or a name looked up along PATH) with the argument vector
// `argv`, entry 0 included. On POSIX the launcher is replaced through execvp, so the call returns
// only when that fails, with its result (-1). On Windows, which has no exec, the tool is started
// on the launcher's console and standard handles and waited for: the result is 0 and *exit_status
// the tool's exit status, or -1 when the tool could not be started.
int run_tool(const std::string& tool, const std::vector<std::string>& argv, int* exit_status);

#endif  // QUARN_LAUNCHERS_PROCESS_H
