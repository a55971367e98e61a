// rcxsim: the simulated tower and brick as a program. It prints the pty's slave path, serves, and
// writes what it was asked to when a download completes and when it ends.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/answer.h"
#include "common/version.h"
#include "tools/rcxsim/options.h"
#include "tools/rcxsim/rcxsim.h"
#include "tools/rcxsim/replay.h"
#include "tools/rcxsim/report.h"

namespace {

const char* g_program = "rcxsim";

// The files the run keeps its record in. One that cannot be written ends the run with a message and
// exit status 1: a record that silently stopped would be taken for the whole of it.
struct Records {
  std::string image_path;
  std::string firmware_path;  // what the ROM unlocked; empty until an unlock
  std::string log_path;
  int log_fd = -1;
  bool failed = false;
  std::mutex mu;  // the serving thread's callbacks and the final write may not overlap
};

void cannot_write(Records& r, const std::string& path) {
  std::fprintf(stderr, "%s: cannot write %s: %s\n", g_program, path.c_str(), std::strerror(errno));
  r.failed = true;
}

// Empties the files now, so that nothing from an earlier run is left to be read as this one's.
bool open_records(Records& r) {
  for (const std::string* path : {&r.image_path, &r.firmware_path}) {
    if (r.failed || path->empty()) continue;
    const int fd = rcxsim::open_empty(*path);
    if (fd < 0 || close(fd) != 0) cannot_write(r, *path);
  }
  if (!r.failed && !r.log_path.empty()) {
    r.log_fd = rcxsim::open_empty(r.log_path);
    if (r.log_fd < 0) cannot_write(r, r.log_path);
  }
  return !r.failed;
}

// One line a block, as it is seen.
bool write_blocks(Records& r, const std::vector<rcxsim::BlockSeen>& blocks) {
  std::lock_guard lock(r.mu);
  if (r.failed || r.log_fd < 0) return !r.failed;
  std::string text;
  for (const rcxsim::BlockSeen& b : blocks)
    text += rcxsim::block_line(b);
  if (!rcxsim::write_all(r.log_fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
    cannot_write(r, r.log_path);
  return !r.failed;
}

// One line a run of an unlocked image, as it ends.
bool write_run(Records& r, const rcxsim::RomRun& run) {
  std::lock_guard lock(r.mu);
  if (r.failed || r.log_fd < 0) return !r.failed;
  const std::string text = rcxsim::run_line(run);
  if (!rcxsim::write_all(r.log_fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))
    cannot_write(r, r.log_path);
  return !r.failed;
}

// The image as it stands, replacing what the file held; the firmware once it was unlocked.
bool write_image(Records& r, const rcxsim::Log& log) {
  std::lock_guard lock(r.mu);
  if (!r.failed && !r.image_path.empty() && !rcxsim::write_file(r.image_path, log.image))
    cannot_write(r, r.image_path);
  if (!r.failed && !r.firmware_path.empty() && log.rom.unlocked &&
      !rcxsim::write_file(r.firmware_path, log.rom.firmware))
    cannot_write(r, r.firmware_path);
  return !r.failed;
}

bool close_records(Records& r) {
  std::lock_guard lock(r.mu);
  if (r.log_fd >= 0 && close(r.log_fd) != 0 && !r.failed) cannot_write(r, r.log_path);
  r.log_fd = -1;
  return !r.failed;
}

// rcxsim --replay: the record's side of a run, then one line on how the run kept to it.
int replay_record(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    std::fprintf(stderr, "%s: cannot read %s: %s\n", g_program, path.c_str(), std::strerror(errno));
    return 1;
  }
  const rcxsim::ParsedRecord record = rcxsim::parse_record(text.str());
  if (!record.ok) {
    std::fprintf(stderr, "%s: %s: %s\n", g_program, path.c_str(), record.error.c_str());
    return 1;
  }
  // A client that stops writing for this long has ended its run.
  constexpr int kIdleMs = 5000;
  const rcxsim::ReplayResult r = rcxsim::replay(record, kIdleMs, [](const std::string& slave) {
    std::printf("%s\n", slave.c_str());
    std::fflush(stdout);
  });
  std::fprintf(stderr, "%s: %s\n", g_program, r.message.c_str());
  return r.followed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0][0] != '\0') g_program = argv[0];
  rcxsim::ParsedOptions parsed =
      rcxsim::parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.ok) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_program,
                 parsed.error.c_str(), g_program);
    return 1;
  }
  rcxsim::Options options = parsed.options;
  if (options.help) return answer_on_stdout(g_program, rcxsim::usage_text(g_program));
  if (options.version) return answer_on_stdout(g_program, version_line("rcxsim") + "\n");
  if (!options.replay.empty()) return replay_record(options.replay);

  // A file that cannot be written is better told now than after a download.
  Records records;
  records.image_path = options.image_out;
  records.firmware_path = options.firmware_out;
  records.log_path = options.log_out;
  if (!open_records(records)) return 1;

  // Signals are taken by one thread with sigwait, so they can stop the server cleanly; every
  // thread started from here on inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  rcxsim::Simulator* serving = nullptr;
  options.config.on_blocks = [&](const std::vector<rcxsim::BlockSeen>& blocks) {
    if (!write_blocks(records, blocks)) serving->stop();
  };
  options.config.on_rom_run = [&](const rcxsim::RomRun& run) {
    if (!write_run(records, run)) serving->stop();
  };
  options.config.on_download_complete = [&](const rcxsim::Log& log) {
    if (!write_image(records, log)) serving->stop();
  };

  rcxsim::Simulator simulator(options.config);
  serving = &simulator;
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
  const bool recorded = write_image(records, log) && close_records(records);
  if (!recorded) return 1;
  if (options.once && signalled && log.downloads_completed == 0) {
    std::fprintf(stderr, "%s: stopped before a download completed\n", g_program);
    return 1;
  }
  return 0;
}
