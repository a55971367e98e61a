// usbfake: runs a command against a fake LEGO USB tower, served through umockdev to the real
// libusb in that command, and joined to the simulated brick; then writes what the brick holds.
// See kUsage (options.cpp).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/usbfake/fake_device.h"
#include "tools/usbfake/options.h"
#include "tools/usbfake/report.h"

// Runs one command as a child process whose environment leads it to a simulated USB device, and
// returns that command's exit status. main() parses the options, starts the device, then forks and
// execs the command with the device's variables merged into its own environment. While a second
// thread waits for the child, the main thread serves the unplug request and enforces the deadline.
// Only once the child is reaped does it take a snapshot and write the image and the report from
// it.
extern char** environ;

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

int fail(const std::string& why) {
  std::fprintf(stderr, "usbfake: %s\n", why.c_str());
  return 1;
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushing before the test makes a write error still held in the buffer show in the result; the
  // destructor would swallow it.
  return static_cast<bool>(out.flush());
}

// This process's environment with `changes` ("NAME=value") put in place of the same names.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    // Names are compared up to the first '=', so a change to LD_PRELOAD removes the inherited
    // LD_PRELOAD entry whatever its value, and the child sees the name once.
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& c : changes)
      replaced = replaced || c.substr(0, c.find('=')) == name;
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), changes.begin(), changes.end());
  return env;
}

// Starts `command` with `env`; -1 with errno set when it could not be started.
pid_t start(const std::vector<std::string>& command, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : command)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The program starts as from a shell: every signal at its default and none blocked. GLib,
    // which umockdev brings in, ignores SIGPIPE for its sockets, and an ignored signal stays
    // ignored across exec: a program under the fake would never meet the SIGPIPE of a closed pipe.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    const int e = errno;
    [[maybe_unused]] ssize_t n = write(report[1], &e, sizeof e);
    _exit(127);
  }
  close(report[1]);
  int child_errno = 0;
  const ssize_t n = pid > 0 ? read(report[0], &child_errno, sizeof child_errno) : 0;
  close(report[0]);
  if (pid < 0) return -1;
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    waitpid(pid, nullptr, 0);
    errno = child_errno;
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  usbfake::Options o;
  std::string error;
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usbfake::kUsage, stdout);
    return 0;
  }
  if (!usbfake::parse_options(argc, argv, o, error)) return fail(error);
  if (!dlopen(kPreload, RTLD_LAZY | RTLD_NOLOAD) && !dlopen(kPreload, RTLD_LAZY))
    return fail(std::string("umockdev cannot run here: no ") + kPreload + " (install umockdev)");

  usbfake::FakeDevice device(o.brick, o.tower, o.device);
  const auto started = std::chrono::steady_clock::now();
  if (o.trace) {
    device.trace = [started](const std::string& line) {
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
      std::fprintf(stderr, "usbfake: %10.3f ms %s\n", ms, line.c_str());
    };
  }
  std::atomic<pid_t> host{0};
  device.signal_host = [&host](int sig) {
    if (host > 0) kill(host, sig);
  };
  if (!device.start(error)) return fail("umockdev cannot run here: " + error);
  if (o.fifo_node && !o.device.absent && !device.make_node_fifo(error)) return fail(error);
  if (o.check) return 0;

  std::vector<std::string> child_env = device.child_environment();
  if (!o.child_preload.empty()) {
    for (auto& e : child_env)
      if (e.rfind("LD_PRELOAD=", 0) == 0) e += ":" + o.child_preload;
  }
  const pid_t pid = start(o.command, environment_with(child_env));
  if (pid < 0) return fail("cannot run " + o.command[0] + ": " + std::strerror(errno));
  host = pid;

  std::atomic<bool> ended{false};
  int status = 0;
  std::thread waiter([&] {
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.timeout_ms);
  bool unplugged = false, timed_out = false;
  while (!ended) {
    // The handler asks; the testbed's owner takes the device away.
    if (!unplugged && device.wait_unplug_request(20)) {
      device.unplug();
      unplugged = true;
    } else if (unplugged) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
  }
  waiter.join();

  const usbfake::Snapshot snap = device.snapshot();
  if (!o.image_out.empty()) {
    const auto bytes = usbfake::brick_contents(snap.log, o.brick.brick);
    if (!write_file(o.image_out, std::string(bytes.begin(), bytes.end())))
      return fail("cannot write " + o.image_out + ": " + std::strerror(errno));
  }
  const std::string report = usbfake::report_text(snap);
  if (!o.report_out.empty() && !write_file(o.report_out, report))
    return fail("cannot write " + o.report_out + ": " + std::strerror(errno));
  if (timed_out)
    return fail(o.command[0] + " did not end within " + std::to_string(o.timeout_ms) + " ms");
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
