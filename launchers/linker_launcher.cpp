// quarnlink and emu-quarnlink: start the Java linker through java. Built twice; QUARN_LINKER names
// the LinkerVariant of the program being built.
#include <cstdio>
#include <string>

#include "launchers/common/paths.h"
#include "launchers/launch.h"

int main(int argc, char** argv) {
  const std::string_view argv0 = program_name(argc, argv);
  const auto dir = find_program_dir(argv0);
  if (!dir) return report_not_found(argv0);

  const std::string home = to_win32_path(concat(*dir, "/.."));
  const std::string lib = concat(home, "/lib/");
  const std::string morvane = concat(lib, kMorvane.file);
  const std::string tessily = concat(lib, kTessily.file);
  const std::string quillon = concat(lib, kQuillon.file);
  const std::string java = env_or(kJava.variable, kJava.default_name);

  // The user's CLASSPATH goes into the linker's class path here, before the environment's
  // CLASSPATH is pointed at the linker's own archive.
  const std::string classpath = build_linker_classpath(tessily, quillon);
  auto vector = linker_argv(QUARN_LINKER, java, home, classpath, user_arguments(argc, argv));
  if (!archives_present(argv0, *dir, {kMorvane, kTessily, kQuillon})) return 1;
  if (!set_classpath_env(morvane)) {
    std::fprintf(stderr, "Unable to set CLASSPATH for %s.\n", java.c_str());
    return 1;
  }
  return exec_tool(java, vector, kJava.variable);
}
