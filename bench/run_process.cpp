#include "bench/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>

extern char** environ;

namespace quarn_bench {
namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings)
    result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Every child of this process is started here, one at a time: a pipe is made and marked
// close-on-exec under the same lock, so no child started by another thread in between inherits
// it (it would hold our child's output open, and we would wait for its end as well).
std::mutex spawn_lock;

bool cloexec_pipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  if (fcntl(fds[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(fds[1], F_SETFD, FD_CLOEXEC) == 0)
    return true;
  close(fds[0]);
  close(fds[1]);
  return false;
}

void close_all(std::initializer_list<int> fds) {
  for (int fd : fds)
    if (fd >= 0) close(fd);
}

struct Spawned {
  pid_t pid = -1;
  int in = -1;   // the child's standard input, our end
  int out = -1;  // its standard output and error, our ends
  int err = -1;
};

// The child's side of spawn(), between fork() and exec: only async-signal-safe calls. A failure
// sends errno through `report` (close-on-exec, so a successful exec closes it unwritten).
[[noreturn]] void become_child(const char* program, char* const* argv, char* const* envp,
                               const char* cwd, int in, int out, int err, int report) {
  int e = 0;
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    e = errno;
  } else if (cwd != nullptr && chdir(cwd) != 0) {
    e = errno;
  } else {
    // The harness ignores SIGPIPE for itself; the program under test starts as from a shell.
    signal(SIGPIPE, SIG_DFL);
    execve(program, argv, envp);
    e = errno;
  }
  [[maybe_unused]] auto n = write(report, &e, sizeof e);
  _exit(127);
}

// Starts `program` with its standard streams on pipes, in `cwd` when it is not null. Returns ""
// and fills `child`, or says what failed (the child, if it began, is reaped).
std::string spawn(const char* program, char* const* argv, char* const* envp, const char* cwd,
                  Spawned& child) {
  std::lock_guard lock(spawn_lock);
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  if (!cloexec_pipe(in) || !cloexec_pipe(out) || !cloexec_pipe(err) || !cloexec_pipe(report)) {
    const int e = errno;
    close_all({in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]});
    return std::string("pipe failed: ") + std::strerror(e);
  }
  const pid_t pid = fork();
  if (pid == 0) become_child(program, argv, envp, cwd, in[0], out[1], err[1], report[1]);
  const int fork_errno = errno;
  close_all({in[0], out[1], err[1], report[1]});
  if (pid < 0) {
    close_all({in[1], out[0], err[0], report[0]});
    return std::string("spawn failed: ") + std::strerror(fork_errno);
  }
  int child_errno = 0;
  ssize_t n;
  while ((n = read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n > 0) {
    close_all({in[1], out[0], err[0]});
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::string("spawn failed: ") + std::strerror(child_errno);
  }
  child = {pid, in[1], out[0], err[0]};
  return "";
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    env.emplace_back(*e);
  for (const auto& change : changes) {
    const auto eq = change.find('=');
    const std::string name = change.substr(0, eq);
    std::erase_if(
        env, [&](const std::string& s) { return s.compare(0, name.size() + 1, name + "=") == 0; });
    if (eq != std::string::npos) env.push_back(change);
  }
  return env;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  std::vector<std::string> env = options.env ? *options.env : environment_with({});
  auto env_ptrs = pointers(env);
  const std::string& program = options.program.empty() ? args.at(0) : options.program;
  const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();

  Spawned child;
  const auto start = std::chrono::steady_clock::now();
  const std::string failure = spawn(program.c_str(), arg_ptrs.data(), env_ptrs.data(), cwd, child);
  if (!failure.empty()) {
    result.err = failure;
    return result;
  }
  const pid_t pid = child.pid;
  result.started = true;

  // The input is small; a child that does not read it must not block us.
  signal(SIGPIPE, SIG_IGN);
  if (!options.stdin_text.empty()) {
    [[maybe_unused]] auto n = write(child.in, options.stdin_text.data(), options.stdin_text.size());
  }
  close(child.in);

  const auto deadline = start + std::chrono::milliseconds(options.timeout_ms);
  pollfd fds[2] = {{child.out, POLLIN, 0}, {child.err, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left)) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.wall_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.user_seconds = seconds(usage.ru_utime);
  result.system_seconds = seconds(usage.ru_stime);
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace quarn_bench
