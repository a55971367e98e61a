// quarnc and quarnp: start javac or javap with the VM's class library, and the user's CLASSPATH,
// on the class path. Built twice; QUARN_TOOL names the JdkTool of the program being built.
#include <string>

#include "launchers/common/paths.h"
#include "launchers/launch.h"

int main(int argc, char** argv) {
  const std::string_view argv0 = program_name(argc, argv);
  const auto dir = find_program_dir(argv0);
  if (!dir) return report_not_found(argv0);
  const std::string classpath = build_tool_classpath(*dir, UserClasspath::kAppend);
  if (!archives_present(argv0, *dir, {kTessily, kQuillon})) return 1;

  const std::string tool = env_or(QUARN_TOOL.variable, QUARN_TOOL.default_name);
  auto vector = tool_argv(tool, classpath, user_arguments(argc, argv));
  return exec_tool(tool, vector, QUARN_TOOL.variable);
}
