/*
 * Builds the class paths and argument vectors for the Java tools, checks that the needed archives
 * can be read, and starts the tool. A launcher's main builds its class path, calls
 * archives_present and only then exec_tool, so an unusable archive is reported before a Java
 * process exists. CLASSPATH in the environment is shared state: the class path builders may read
 * it and set_classpath_env overwrites it, so the class path has to be built first.
 */
#include "launchers/launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launchers/common/paths.h"
#include "launchers/common/platform.h"
#include "launchers/process.h"

namespace {

// Keeps unset (nullopt) apart from set but empty. The copy stays valid when the environment is
// changed later, which getenv's pointer need not.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string join_archives(const std::string& tessily, const std::string& quillon) {
  return concat(concat(to_win32_path(tessily), class_path_separator()), to_win32_path(quillon));
}

// An empty user adds no separator either, because Java reads an empty class path entry as the
// current directory.
std::string append_user(std::string classpath, const std::string& user) {
  if (user.empty()) return classpath;
  return concat(concat(classpath, class_path_separator()), user);
}

}  // namespace

std::string_view program_name(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return "";
  return argv[0];
}

std::vector<std::string> user_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i)
    args.emplace_back(argv[i]);
  return args;
}

std::string env_or(const char* name, const char* fallback) {
  return env_value(name).value_or(fallback);
}

std::string join_linker_classpath(const std::string& tessily, const std::string& quillon,
                                  const std::optional<std::string>& user) {
  // An unset CLASSPATH turns into "." here, while an empty one passes value_or unchanged and is
  // dropped by append_user.
  return append_user(join_archives(tessily, quillon), user.value_or("."));
}

std::string join_tool_classpath(const std::string& tessily, const std::string& quillon,
                                const std::optional<std::string>& user) {
  return append_user(join_archives(tessily, quillon), user.value_or(""));
}

std::string build_linker_classpath(const std::string& tessily, const std::string& quillon) {
  return join_linker_classpath(tessily, quillon, env_value("CLASSPATH"));
}

std::string build_tool_classpath(const std::string& program_dir, UserClasspath user) {
  const std::string lib = concat(program_dir, "/../lib/");
  const std::string tessily = concat(lib, kTessily.file);
  const std::string quillon = concat(lib, kQuillon.file);
  const auto user_value =
      user == UserClasspath::kAppend ? env_value("CLASSPATH") : std::optional<std::string>();
  return join_tool_classpath(tessily, quillon, user_value);
}

bool archives_present(std::string_view argv0, const std::string& program_dir,
                      std::initializer_list<Archive> archives) {
  const std::string name(argv0);
  // The directory as the user should see it: ".../bin/../lib" with its ".." folded. Where lib is a
  // link (the Debian package's, to a directory under /usr/local that the package does not own),
  // the archives go where it leads, and that is the place to name.
  const std::string lib_path = concat(program_dir, "/../lib");
  std::string lib = shown_path(lib_path);
  std::string copy = "copy it there";
  if (const auto target = shown_link_target(lib_path)) {
    struct stat dir {};
    if (stat(target->c_str(), &dir) != 0) copy = "make that directory and copy it there";
    // The right side still reads the old lib: with /a/lib leading to /b the text becomes "/b,
    // where /a/lib leads".
    lib = *target + ", where " + lib + " leads";
  }
  bool present = true;
  // The loop goes on after a failure, so one run reports each unusable archive.
  for (const Archive& archive : archives) {
    const std::string path = concat(concat(program_dir, "/../lib/"), archive.file);
    const std::string shown = shown_path(path);
    struct stat st {};
    const bool found = stat(path.c_str(), &st) == 0;
    // Saved at once, since later library calls may change errno; it is read only when stat failed.
    const int stat_error = errno;
    std::FILE* readable = nullptr;
    if (!found && (stat_error == ENOENT || stat_error == ENOTDIR)) {
      std::fprintf(stderr, "%s: %s (%s) is missing from %s: %s from the VM's distribution\n",
                   name.c_str(), archive.file, archive.what, lib.c_str(), copy.c_str());
    } else if (!found) {
      std::fprintf(stderr, "%s: cannot read %s (%s): %s\n", name.c_str(), shown.c_str(),
                   archive.what, std::strerror(stat_error));
    } else if (!S_ISREG(st.st_mode)) {
      // A directory with the archive's name ends here, before fopen, which can succeed on a
      // directory under POSIX. stat follows links, so a link to a regular file passes.
      std::fprintf(stderr,
                   "%s: %s (%s) is not a file: put the archive from the VM's distribution there\n",
                   name.c_str(), shown.c_str(), archive.what);
    } else if (readable = std::fopen(path.c_str(), "rb"); readable == nullptr) {
      std::fprintf(stderr, "%s: cannot read %s (%s): %s\n", name.c_str(), shown.c_str(),
                   archive.what, std::strerror(errno));
    } else {
      // Opening was the test itself, as stat succeeds even on a file the user may not read. The
      // continue skips the line that clears present.
      std::fclose(readable);
      continue;
    }
    present = false;
  }
  return present;
}

bool set_classpath_env(const std::string& morvane) {
  return set_environment("CLASSPATH", to_win32_path(morvane));
}

std::vector<std::string> linker_argv(const LinkerVariant& variant, const std::string& java,
                                     const std::string& home, const std::string& classpath,
                                     const std::vector<std::string>& args) {
  // java takes the first argument that is not an option as the main class and passes on what
  // follows it. So -classpath here is an argument of the linker, and java finds the linker class
  // itself through the CLASSPATH that set_classpath_env has set. The -D entries must stay before
  // the class name to become system properties.
  std::vector<std::string> argv{java,
                                variant.write_order,
                                variant.loader,
                                concat("-Dvortel.home=", home),
                                "kz.vortel.Vortel",
                                "-classpath",
                                classpath};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> tool_argv(const std::string& tool, const std::string& classpath,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool, "-classpath", classpath};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::vector<std::string> boot_tool_argv(const std::string& tool, const std::string& classpath,
                                        const std::vector<std::string>& args) {
  std::vector<std::string> argv{tool};
  // Only the bare name counts: a path to javac, or any other spelling, gets no -target.
  if (tool == "javac") argv.insert(argv.end(), {"-target", "1.1"});
  argv.insert(argv.end(), {"-bootclasspath", classpath});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int report_not_found(std::string_view argv0) {
  // The view need not end in NUL, so its length goes along as the precision, which printf wants as
  // an int.
  std::fprintf(stderr, "Unexpected: Can't find %.*s in PATH\n", static_cast<int>(argv0.size()),
               argv0.data());
  return 1;
}

int exec_tool(const std::string& tool, const std::vector<std::string>& argv, const char* variable) {
  int exit_status = 1;
  const int r = run_tool(tool, argv, &exit_status);
  // Only the Windows run_tool returns 0, after filling exit_status; the POSIX one comes back just
  // with execvp's -1.
  if (r == 0) return exit_status;
  std::fprintf(stderr, "Unable to execute %s. Return status of exec is %d.\n", tool.c_str(), r);
  std::fprintf(stderr, "Make sure %s is in the PATH, or define %s.\n", tool.c_str(), variable);
  return 1;
}
