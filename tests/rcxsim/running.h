// rcxsim run as a child process, and the files around it, for the tests of the program.
// Header-only: RCXSIM_PATH is the including test's.
#ifndef QUARN_TESTS_RCXSIM_RUNNING_H
#define QUARN_TESTS_RCXSIM_RUNNING_H

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace rcxsim_test {

// rcxsim started with pipes on its standard output, from which the first line is read, and on its
// standard error, read once it has ended.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0) return;
    if (pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(out[1]);
      close(err[0]);
      close(err[1]);
      std::vector<char*> argv;
      std::string program = RCXSIM_PATH;
      argv.push_back(program.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy)
        argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    // The first line, with a time-out that only stops a hang.
    char c;
    while (true) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0 || read(out_, &c, 1) != 1 || c == '\n') break;
      first_line_ += c;
    }
  }
  ~Running() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  const std::string& first_line() const { return first_line_; }
  const std::string& err() const { return err_text_; }  // once wait() saw it end
  void signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it did not exit normally within `limit_ms` (a hang guard).
  int wait(int limit_ms = 10000) {
    for (int waited = 0; waited < limit_ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        char buf[4096];
        for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;)
          err_text_.append(buf, static_cast<std::size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool waited_ = false;
  std::string first_line_;
  std::string err_text_;
};

inline std::string temp_dir() {
  char tmpl[] = "/tmp/rcxsim-test-XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d ? d : "/tmp";
}

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>());
}

}  // namespace rcxsim_test

#endif  // QUARN_TESTS_RCXSIM_RUNNING_H
