// The hand-over on POSIX (and under Cygwin): the launcher becomes the tool through execvp.
#include <unistd.h>

#include <cstdlib>

#include "launchers/process.h"

bool set_environment(const char* name, const std::string& value) {
  // setenv copies the value, so nothing has to be kept alive for the environment.
  return setenv(name, value.c_str(), 1) == 0;
}

int run_tool(const std::string& tool, const std::vector<std::string>& argv, int* /*exit_status*/) {
  std::vector<char*> pointers;
  pointers.reserve(argv.size() + 1);
  for (const auto& arg : argv)
    pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return execvp(tool.c_str(), pointers.data());
}
