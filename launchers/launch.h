// What the six launchers have in common: the argument vectors they build for java, javac and
// javap, the class paths in those vectors, and the hand-over from the launcher to the tool.
//
// The vector builders are pure; the functions that read or write the environment say so.
#ifndef QUARN_LAUNCHERS_LAUNCH_H
#define QUARN_LAUNCHERS_LAUNCH_H

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The two fixed arguments that tell quarnlink and emu-quarnlink apart.
struct LinkerVariant {
  const char* write_order;  // byte order of the image the linker writes
  const char* loader;       // program that loads a linked image
};
inline constexpr LinkerVariant kQuarnlink{"-Dvortel.write.order=BE", "-Dvortel.loader=quarnrun"};
inline constexpr LinkerVariant kEmuQuarnlink{"-Dvortel.write.order=LE",
                                             "-Dvortel.loader=emu-quarnrun"};

// A JDK tool as a launcher names it: the variable that may override it and its default name.
struct JdkTool {
  const char* variable;
  const char* default_name;
};
inline constexpr JdkTool kJavac{"JAVAC", "javac"};
inline constexpr JdkTool kJavap{"JAVAP", "javap"};
inline constexpr JdkTool kJava{"JAVA", "java"};

// An archive that a launcher puts on a class path: its file name in the install directory's lib,
// and what it is, for the user who has to fetch it.
struct Archive {
  const char* file;
  const char* what;
};
inline constexpr Archive kMorvane{"morvane.jar", "the Java linker"};
inline constexpr Archive kTessily{"tessily.jar", "the VM's class library"};
inline constexpr Archive kQuillon{"quillon.jar", "the RCX communication classes"};

// Whether a class path ends with the user's CLASSPATH (quarnc, quarnp) or not (quarnjc, quarnjp).
enum class UserClasspath { kAppend, kIgnore };

// argv[0], or "" when the launcher was started without one (argc == 0).
std::string_view program_name(int argc, char** argv);

// argv[1] .. argv[argc - 1].
std::vector<std::string> user_arguments(int argc, char** argv);

// The value of `name`, used unchanged when set (also when empty); `fallback` when unset.
std::string env_or(const char* name, const char* fallback);

// Class paths. `user` is the value of CLASSPATH, nullopt when unset.
//
// The linker's: tessily + sep + quillon, then sep + user unless user is empty; an unset CLASSPATH
// counts as ".". Both archive paths go through to_win32_path; the user's value is not touched.
std::string join_linker_classpath(const std::string& tessily, const std::string& quillon,
                                  const std::optional<std::string>& user);
// The JDK tools': the two archive paths, then sep + user when user is set and not empty.
std::string join_tool_classpath(const std::string& tessily, const std::string& quillon,
                                const std::optional<std::string>& user);

// join_linker_classpath with the current value of CLASSPATH.
std::string build_linker_classpath(const std::string& tessily, const std::string& quillon);

// The value after -classpath or -bootclasspath for a launcher in `program_dir`: the archives in
// the install directory's lib, with CLASSPATH appended when `user` is kAppend (kIgnore does not
// read it).
std::string build_tool_classpath(const std::string& program_dir, UserClasspath user);

// Whether each of `archives` lies in program_dir/../lib as a file that can be read. For each one
// that does not, a line on standard error that begins with `argv0` and names the archive and the
// directory it belongs in. The Java tools would find out only later, and less clearly: a missing
// class library does not even stop javac.
bool archives_present(std::string_view argv0, const std::string& program_dir,
                      std::initializer_list<Archive> archives);

// Points CLASSPATH at `morvane` (in the form the Java tools read) for the java that is started.
// False when the environment could not be changed.
bool set_classpath_env(const std::string& morvane);

// Argument vectors, entry 0 (the tool) included.
//
// java, order, loader, "-Dvortel.home=" + home, "kz.vortel.Vortel", "-classpath", classpath, args.
std::vector<std::string> linker_argv(const LinkerVariant& variant, const std::string& java,
                                     const std::string& home, const std::string& classpath,
                                     const std::vector<std::string>& args);
// tool, "-classpath", classpath, args.
std::vector<std::string> tool_argv(const std::string& tool, const std::string& classpath,
                                   const std::vector<std::string>& args);
// tool, ["-target", "1.1" when tool is exactly "javac"], "-bootclasspath", classpath, args.
std::vector<std::string> boot_tool_argv(const std::string& tool, const std::string& classpath,
                                        const std::vector<std::string>& args);

// Reports a program directory that cannot be found; returns the exit status, 1.
int report_not_found(std::string_view argv0);

// Hands over to `tool` with `argv` (run_tool): on POSIX the process is replaced and this returns
// only when that fails; on Windows the result is the tool's exit status once it has ended. A tool
// that cannot be started is reported (the second line names `variable`) and gives 1.
int exec_tool(const std::string& tool, const std::vector<std::string>& argv, const char* variable);

#endif  // QUARN_LAUNCHERS_LAUNCH_H
