// rcxsim: the simulated tower and brick as a program. It prints the pty's slave path, serves, and
// writes what it was asked to when a download completes and when it ends.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/rcxsim/options.h"
#include "tools/rcxsim/rcxsim.h"
#include "tools/rcxsim/report.h"

namespace {

const char* g_program = "rcxsim";

// Writes the files asked for; false (after a message) when one could not be written.
bool write_outputs(const rcxsim::Options& options, const rcxsim::Log& log) {
  bool ok = true;
  auto put = [&](const std::string& path, const std::vector<std::uint8_t>& bytes) {
    if (path.empty() || rcxsim::write_file(path, bytes)) return;
    std::fprintf(stderr, "%s: cannot write %s: %s\n", g_program, path.c_str(),
                 std::strerror(errno));
    ok = false;
  };
  put(options.image_out, log.image);
  put(options.firmware_out, log.rom.unlocked ? log.rom.firmware : std::vector<std::uint8_t>{});
  const std::string summary = rcxsim::block_summary(log);
  put(options.log_out, std::vector<std::uint8_t>(summary.begin(), summary.end()));
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0][0] != '\0') g_program = argv[0];
  rcxsim::ParsedOptions parsed =
      rcxsim::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_program,
                 parsed.error.c_str(), g_program);
    return 2;
  }
  rcxsim::Options options = parsed.options;
  if (options.help) {
    std::fputs(rcxsim::usage_text(g_program).c_str(), stdout);
    return 0;
  }

  // A file that cannot be written is better told now than after a download.
  for (const std::string& path : {options.image_out, options.log_out}) {
    if (!path.empty() && !rcxsim::can_write_file(path)) {
      std::fprintf(stderr, "%s: cannot write %s: %s\n", g_program, path.c_str(),
                   std::strerror(errno));
      return 1;
    }
  }

  // A firmware file left by an earlier run must not pass for this run's.
  if (!options.firmware_out.empty() && !rcxsim::write_file(options.firmware_out, {})) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", g_program, options.firmware_out.c_str(),
                 std::strerror(errno));
    return 1;
  }

  // Signals are taken by one thread with sigwait, so they can stop the server cleanly; every
  // thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::mutex write_mu;  // the completion callback and the final write may not overlap
  bool write_failed = false;
  options.config.on_download_complete = [&](const rcxsim::Log& log) {
    std::lock_guard lock(write_mu);
    if (!write_outputs(options, log)) write_failed = true;
  };

  rcxsim::Simulator simulator(options.config);
  if (!simulator.open()) {
    std::fprintf(stderr, "%s: cannot open a pseudo-terminal: %s\n", g_program,
                 std::strerror(errno));
    return 1;
  }
  std::printf("%s\n", simulator.slave_path().c_str());
  std::fflush(stdout);

  std::atomic<bool> signalled{false};
  std::atomic<bool> finishing{false};
  std::thread signal_thread([&] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    if (!finishing) signalled = true;
    simulator.stop();
  });

  simulator.serve(options.once);

  finishing = true;
  if (!signalled) pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();

  const rcxsim::Log log = simulator.log();
  {
    std::lock_guard lock(write_mu);
    if (!write_outputs(options, log)) write_failed = true;
  }
  if (write_failed) return 1;
  if (options.once && signalled && log.downloads_completed == 0) {
    std::fprintf(stderr, "%s: stopped before a download completed\n", g_program);
    return 1;
  }
  return 0;
}
