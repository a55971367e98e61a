// The hand-over on Windows, which has no exec: the launcher starts the tool, waits for it and ends
// with its exit status, and in the meantime stays out of the way, so that to the user it is as if
// the tool had been started directly. The tool shares the launcher's console and standard handles;
// Ctrl-C and Ctrl-Break reach every program on the console, and the launcher ignores them, leaving
// it to the tool whether they end it (and so end the launcher through the tool's exit status).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "launchers/command_line.h"
#include "launchers/common/paths.h"
#include "launchers/process.h"

namespace {

// CreateProcess takes at most this many characters of command line, the NUL included.
constexpr std::size_t kMaxCommandLine = 32767;

BOOL WINAPI leave_interrupts_to_the_tool(DWORD event) {
  // Handled, so not the default that ends the launcher. A handler, not SetConsoleCtrlHandler(NULL,
  // TRUE): that would be inherited, and the tool would ignore Ctrl-C too.
  return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

bool is_file(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool has_separator(std::string_view name) {
  return name.find_first_of("\\/:") != std::string_view::npos;
}

// The name with ".exe" when its last component has no extension, as Windows completes a program
// name.
std::string with_extension(const std::string& name) {
  const auto last_separator = name.find_last_of("\\/:");
  const auto dot = name.find('.', last_separator == std::string::npos ? 0 : last_separator + 1);
  return dot == std::string::npos ? concat(name, ".exe") : name;
}

bool ends_with_ignoring_case(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, s.data() + s.size() - suffix.size(),
                        static_cast<int>(suffix.size()), suffix.data(),
                        static_cast<int>(suffix.size())) == CSTR_EQUAL;
}

// The program file that `tool` names, found as execvp finds one: a name with a directory part as
// it is, a bare name in the directories of PATH in order. Unlike Windows' own search, neither the
// working directory nor the launcher's directory is tried first, so a java.exe lying in a
// project's folder is not what runs.
std::optional<std::string> find_tool(const std::string& tool) {
  if (tool.empty()) return std::nullopt;
  const std::string name = with_extension(tool);
  if (has_separator(tool)) return is_file(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view dir = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    // Some installers write a directory into PATH in quotes.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    if (dir.empty()) continue;
    std::string candidate = concat(concat(dir, "\\"), name);
    if (is_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// A job that ends the tool should the launcher itself be ended (from the task manager, or by a
// parent that stops it): the tool must not run on alone. Programs the tool starts are outside it.
HANDLE make_job() {
  HANDLE job = CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return nullptr;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    CloseHandle(job);
    return nullptr;
  }
  return job;
}

// The launcher's standard input, output and error, whatever they are (console, pipe, file), as
// the tool's: named in `startup` and made inheritable, since the tool gets only inherited handles.
void give_standard_handles(STARTUPINFOA* startup) {
  HANDLE* slots[] = {&startup->hStdInput, &startup->hStdOutput, &startup->hStdError};
  const DWORD ids[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (int i = 0; i < 3; ++i) {
    *slots[i] = GetStdHandle(ids[i]);
    // Fails for the console handles of old Windows, which every child gets all the same.
    if (*slots[i] != nullptr && *slots[i] != INVALID_HANDLE_VALUE)
      SetHandleInformation(*slots[i], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  startup->dwFlags |= STARTF_USESTDHANDLES;
}

}  // namespace

bool set_environment(const char* name, const std::string& value) {
  // The block that CreateProcess hands on; the C runtime's copy is not read after this.
  return SetEnvironmentVariableA(name, value.c_str()) != 0;
}

int run_tool(const std::string& tool, const std::vector<std::string>& argv, int* exit_status) {
  const auto program = find_tool(tool);
  if (!program) return -1;
  // A batch file would run under cmd.exe, which reads the arguments again by rules of its own:
  // quoting cannot keep an argument from becoming a command there.
  if (ends_with_ignoring_case(*program, ".bat") || ends_with_ignoring_case(*program, ".cmd")) {
    std::fprintf(stderr, "%s is a batch file; name the Java tool's .exe.\n", program->c_str());
    return -1;
  }
  std::string command_line = windows_command_line(argv);
  if (command_line.size() >= kMaxCommandLine) {
    std::fprintf(stderr, "The command line for %s is too long for Windows (%zu characters).\n",
                 tool.c_str(), command_line.size());
    return -1;
  }

  SetConsoleCtrlHandler(leave_interrupts_to_the_tool, TRUE);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  give_standard_handles(&startup);
  // A launcher without a console (started detached, its output piped) starts the tool without
  // one as well: a console program would otherwise get a window of its own.
  const DWORD flags = CREATE_SUSPENDED | (GetConsoleCP() == 0 ? CREATE_NO_WINDOW : 0);
  PROCESS_INFORMATION child{};
  if (!CreateProcessA(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &startup, &child)) {
    return -1;
  }
  // Without a job (a parent's job that allows none inside) the tool still runs, only unguarded.
  // The job's handle stays open to the launcher's end, which is what ends the job.
  if (HANDLE job = make_job(); job != nullptr && !AssignProcessToJobObject(job, child.hProcess))
    CloseHandle(job);
  ResumeThread(child.hThread);
  CloseHandle(child.hThread);

  DWORD status = 1;
  if (WaitForSingleObject(child.hProcess, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(child.hProcess, &status)) {
    std::fprintf(stderr, "Lost track of %s (error %lu).\n", tool.c_str(), GetLastError());
    status = 1;
  }
  // The exit code as a whole, also one such as 0xC000013A (ended by Ctrl-C), which main's int
  // return hands back to Windows unchanged.
  *exit_status = static_cast<int>(status);
  return 0;
}
