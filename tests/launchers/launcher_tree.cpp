#include "tests/launchers/launcher_tree.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace launcher_test {

const std::vector<std::string> kLaunchers = {"quarnlink", "emu-quarnlink", "quarnc",
                                             "quarnp",    "quarnjc",       "quarnjp"};

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/quarn-launchers-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings)
    result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

RunResult run(const std::string& file, const std::vector<std::string>& argv,
              const std::vector<std::string>& env, const std::string& cwd) {
  RunResult result;
  // Everything the child touches is made before fork: after it only async-signal-safe calls.
  std::vector<std::string> args = argv, envs = env;
  auto arg_ptrs = pointers(args);
  auto env_ptrs = pointers(envs);
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(file.c_str(), arg_ptrs.data(), env_ptrs.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);

  // A wide limit, only to stop a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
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
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

void install_copy(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
}

Tree::Tree() {
  root = dir_.path() + "/quarn";
  bin = root + "/bin";
  lib = root + "/lib";
  tools = dir_.path() + "/tools";
  record = dir_.path() + "/record";
  fs::create_directories(bin);
  fs::create_directories(lib);
  fs::create_directories(tools);
  for (const auto& name : kLaunchers)
    install_copy(std::string(QUARN_BIN_DIR) + "/" + name, bin + "/" + name);
  for (const char* tool : {"java", "javac", "javap", "other-java"})
    install_copy(QUARN_RECORDER, tools + "/" + tool);
}

std::vector<std::string> sanitizer_env() {
  std::vector<std::string> result;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) result.push_back(std::string(name) + "=" + value);
  }
  return result;
}

std::vector<std::string> Tree::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> result = sanitizer_env();
  result.push_back("QUARN_RECORD=" + record);
  result.insert(result.end(), extra.begin(), extra.end());
  return result;
}

RunResult Tree::launch(const std::string& name, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, std::optional<std::string> argv0,
                       const std::string& cwd) const {
  std::error_code ec;
  fs::remove(record, ec);
  std::vector<std::string> argv{argv0.value_or(bin + "/" + name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(bin + "/" + name, argv, env, cwd);
}

Recording Tree::recording() const {
  return read_recording(record);
}

Recording read_recording(const std::string& file) {
  Recording result;
  std::ifstream in(file, std::ios::binary);
  if (!in) return result;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> items;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1)
    items.push_back(bytes.substr(start, end - start));
  if (items.empty()) return result;
  result.ran = true;
  if (items[0] != "unset") result.classpath = items[0].substr(1);
  result.argv.assign(items.begin() + 1, items.end());
  return result;
}

}  // namespace launcher_test
