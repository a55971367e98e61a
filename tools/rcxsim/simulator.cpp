// The simulator's I/O: the pty, the serving thread, and delivery of the line's bytes on time.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/rcxsim/link.h"
#include "tools/rcxsim/pty.h"
#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {
namespace {

// While no client has the slave open the master is readable (a hang-up) on every wait; look for
// the next client this often instead of spinning.
constexpr auto kClosedPollInterval = std::chrono::milliseconds(2);
// serve(once): how long to wait for the client to close after the last reply was delivered.
// Closing the master earlier would throw away bytes the client has not read yet.
constexpr auto kOnceGrace = std::chrono::seconds(2);
// A client that writes without ever reading must not make the simulator grow without end.
constexpr std::size_t kMaxUnwritten = 1 << 20;
// What one turn of the serving loop reads at most.
constexpr std::size_t kReadPiece = 4096;

// What the completion callback is called for: each program download, and the firmware's unlock.
int completions(const Log& log) {
  return log.downloads_completed + (log.rom.unlocked ? 1 : 0);
}

}  // namespace

struct Simulator::State {
  Config config;
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  int master = -1;
  int wake_read = -1;
  int wake_write = -1;
  std::string slave;
  std::unique_ptr<Link> link;
  Bytes unwritten;  // due for the host, not yet taken by the pty
  LineSettings settings;
  bool client_gone = false;  // the slave was closed and not opened again yet
  // USB tower: how long a blocking read of the slave now waits for a first byte, in tenths of a
  // second. The driver's read time-out starts again while a write transfer is going, so a read
  // begun then waits until the tower has sent what was written, and its 200 ms after that.
  int read_tenths = kUsbDriverReadTenths;
  bool stopping = false;
  std::thread thread;

  void new_link() {
    link = std::make_unique<Link>(config);
    if (config.log_traffic) {
      link->trace = [](const std::string& line) {
        std::fprintf(stderr, "rcxsim: %s\n", line.c_str());
      };
    }
  }
  bool hears(const LineSettings& host, const BrickLine& line) const;
  bool line_ok() const;
  bool take_input(std::size_t limit, Bytes& taken);
  void hear(const Bytes& bytes, Clock::time_point now);
  void read_input(Clock::time_point now);
  void write_output(Clock::time_point now);
  void on_hangup(const Bytes& last, Clock::time_point now);
  void follow_write_transfer(Clock::time_point now);
  bool write_transfer_going(Clock::time_point now) const;
  void wake() const;
};

// Whether the host's side of the line, its UART set as `host`, matches the brick's `line`.
bool Simulator::State::hears(const LineSettings& host, const BrickLine& line) const {
  if (!config.check_line_speed) return true;
  switch (config.tower) {
    case TowerMode::serial:
    case TowerMode::garbled:
      return host.speed == kNeutralBaud || host_matches(host, line);
    case TowerMode::usb:
      // The kernel's node has no way to set the tower's speed: it stays at 2400 baud, odd parity,
      // so a ROM that a run moved elsewhere is out of its reach. (A brick in fast mode is let
      // through over it, as the tests of the firmware's fast mode expect.)
      return config.brick != BrickMode::rom || (line.baud == 2400 && line.parity == Parity::odd);
    case TowerMode::dead:
      return true;
  }
  return true;
}

bool Simulator::State::line_ok() const {
  return hears(settings, link->brick_line());
}

// Reads what the client wrote; true when the read found no client left.
bool Simulator::State::take_input(std::size_t limit, Bytes& taken) {
  const bool closed = read_master(master, limit, taken);
  if (!taken.empty()) {
    // The client set its line before writing, so this is the mode the bytes were sent in.
    settings = read_line_settings(master);
    settings.seen = true;
  }
  return closed;
}

void Simulator::State::hear(const Bytes& bytes, Clock::time_point now) {
  if (!bytes.empty()) link->from_host(bytes.data(), bytes.size(), now, line_ok());
}

bool Simulator::State::write_transfer_going(Clock::time_point now) const {
  return config.tower == TowerMode::usb && link->host_bytes_sent() > now;
}

void Simulator::State::follow_write_transfer(Clock::time_point now) {
  if (config.tower != TowerMode::usb || client_gone) return;
  int tenths = kUsbDriverReadTenths;
  if (write_transfer_going(now)) {
    const auto left = link->host_bytes_sent() - now;
    tenths +=
        static_cast<int>((left + std::chrono::milliseconds(99)) / std::chrono::milliseconds(100));
  }
  tenths = std::min(tenths, 255);
  if (tenths != read_tenths && set_read_wait(master, tenths)) read_tenths = tenths;
}

void Simulator::State::read_input(Clock::time_point now) {
  // One piece a turn, so that a client writing without pause cannot keep the turn from sending
  // what is due.
  Bytes bytes;
  if (take_input(kReadPiece, bytes)) {
    on_hangup(bytes, now);
  } else {
    hear(bytes, now);
  }
}

void Simulator::State::write_output(Clock::time_point now) {
  // What the host's UART is set to as the bytes reach it, not as it was when it last wrote.
  HostHears host_hears;
  LineSettings host;
  if (config.check_line_speed && link->has_output()) {
    host = read_line_settings(master);
    host_hears = [&](const BrickLine& line) { return hears(host, line); };
  }
  Bytes due = link->take_output(now, host_hears);
  if (unwritten.size() + due.size() <= kMaxUnwritten)
    unwritten.insert(unwritten.end(), due.begin(), due.end());
  std::size_t done = 0;
  while (done < unwritten.size()) {
    const ssize_t n = ::write(master, unwritten.data() + done, unwritten.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) done = unwritten.size();  // nobody to take them
    break;
  }
  unwritten.erase(unwritten.begin(), unwritten.begin() + static_cast<std::ptrdiff_t>(done));
}

void Simulator::State::on_hangup(const Bytes& last, Clock::time_point now) {
  // Read before the read found the client gone: the old client's own last bytes.
  hear(last, now);
  link->client_closed();
  unwritten.clear();
  // What was on its way to the old client, or written to it and not read, must not reach the next.
  drop_queued(master);
  client_gone = true;
  // A client that opened meanwhile may already have written its first request and set its mode:
  // its bytes go to the new link, and no reset may touch its settings.
  Bytes early;
  if (!take_input(SIZE_MAX, early)) {
    client_gone = false;
    hear(early, now);
    return;
  }
  if (!early.empty()) {  // one that came and went again
    hear(early, now);
    link->client_closed();
  }
  // A client asking for the mode the slave is already in can fail (glibc's tcsetattr reports
  // EINVAL), so a second run in slow mode needs the slave put back.
  set_neutral(master, slave_read_for(config.tower));
  read_tenths = kUsbDriverReadTenths;
}

void Simulator::State::wake() const {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_write, &b, 1);
}

Simulator::Simulator(const Config& config) : state_(std::make_unique<State>()) {
  state_->config = config;
  state_->new_link();
}

Simulator::~Simulator() {
  stop();
  for (int fd : {state_->master, state_->wake_read, state_->wake_write})
    if (fd >= 0) close(fd);
}

bool Simulator::open() {
  std::lock_guard lock(state_->mu);
  if (state_->master >= 0) return true;
  int wake_read = -1, wake_write = -1;
  if (!open_pipe(wake_read, wake_write)) return false;
  if (!open_pty(state_->master, state_->slave, slave_read_for(state_->config.tower))) {
    const int saved = errno;
    close(wake_read);
    close(wake_write);
    errno = saved;
    return false;
  }
  state_->wake_read = wake_read;
  state_->wake_write = wake_write;
  return true;
}

const std::string& Simulator::slave_path() const {
  return state_->slave;
}

void Simulator::start() {
  std::lock_guard lock(state_->mu);
  if (state_->thread.joinable()) return;
  state_->stopping = false;
  state_->thread = std::thread([this] { serve(false); });
}

void Simulator::stop() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    if (state_->wake_write >= 0) state_->wake();
  }
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id())
    state_->thread.join();
}

void Simulator::serve(bool once) {
  State& s = *state_;
  std::unique_lock lock(s.mu);
  if (s.master < 0) return;
  int completions_seen = completions(s.link->log());
  long long blocks_reported = s.link->log().blocks_seen;
  std::size_t runs_reported = s.link->log().rom.runs.size();
  const Link* reported_link = s.link.get();
  std::optional<Clock::time_point> once_until;

  // Hands what happened to the callbacks, outside the lock; true when one was called.
  auto report = [&]() {
    if (s.link.get() != reported_link) {  // reset(): a new log, counted from 0
      reported_link = s.link.get();
      blocks_reported = 0;
      runs_reported = 0;
      completions_seen = 0;
    }
    const Log& log = s.link->log();
    if (log.blocks_seen != blocks_reported && s.config.on_blocks) {
      // A turn reads a bounded amount of input, so the window still holds every block not yet
      // reported.
      const auto fresh = static_cast<std::size_t>(std::min<long long>(
          log.blocks_seen - blocks_reported, static_cast<long long>(log.blocks.size())));
      const std::vector<BlockSeen> blocks(log.blocks.end() - static_cast<std::ptrdiff_t>(fresh),
                                          log.blocks.end());
      blocks_reported = log.blocks_seen;
      auto callback = s.config.on_blocks;
      lock.unlock();
      callback(blocks);
      lock.lock();
      return true;
    }
    blocks_reported = log.blocks_seen;
    if (log.rom.runs.size() > runs_reported && s.config.on_rom_run) {
      const RomRun run = log.rom.runs[runs_reported++];
      auto callback = s.config.on_rom_run;
      lock.unlock();
      callback(run);
      lock.lock();
      return true;
    }
    runs_reported = log.rom.runs.size();
    if (completions(log) != completions_seen) {
      completions_seen = completions(log);
      if (s.config.on_download_complete) {
        const Log copy = log;
        auto callback = s.config.on_download_complete;
        lock.unlock();
        callback(copy);
        lock.lock();
        return true;
      }
    }
    return false;
  };

  while (!s.stopping) {
    Clock::time_point now = Clock::now();
    s.write_output(now);
    s.follow_write_transfer(now);
    if (report()) continue;
    if (once && s.link->log().download_complete && !s.link->has_output() && s.unwritten.empty()) {
      if (!once_until) once_until = now + kOnceGrace;
      if (s.client_gone || now >= *once_until) break;
    }

    std::optional<Clock::time_point> deadline;
    auto sooner = [&](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    if (s.link->has_output()) sooner(s.link->next_output_time());
    if (s.write_transfer_going(now)) sooner(s.link->host_bytes_sent());
    if (once_until) sooner(*once_until);
    if (s.client_gone) sooner(now + kClosedPollInterval);

    std::optional<std::chrono::nanoseconds> wait;
    if (deadline) wait = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - now);
    const int watched = s.client_gone ? -1 : s.master;
    const bool want_write = !s.unwritten.empty();
    Ready ready;
    lock.unlock();
    const int n = wait_ready(s.wake_read, watched, want_write, wait, ready);
    lock.lock();
    if (n < 0 && errno != EINTR) break;

    if (ready.wake) {
      char sink[64];
      while (::read(s.wake_read, sink, sizeof sink) > 0) {
      }
    }
    if (s.stopping) break;
    now = Clock::now();
    if (s.client_gone) {
      Bytes early;
      const bool closed = s.take_input(kReadPiece, early);
      if (closed && early.empty()) continue;
      s.client_gone = false;  // a new client
      if (closed) {
        s.on_hangup(early, now);
      } else {
        s.hear(early, now);
      }
    } else if (ready.readable) {
      s.read_input(now);
    }
    s.changed.notify_all();
  }
  while (report()) {
  }
  s.changed.notify_all();
}

void Simulator::reset(const Config& config) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  s.config = config;
  s.new_link();
  s.unwritten.clear();
  s.settings = {};
  if (s.master >= 0) {
    drop_queued(s.master);
    set_neutral(s.master, slave_read_for(config.tower));
    s.read_tenths = kUsbDriverReadTenths;
  }
  s.changed.notify_all();
}

Log Simulator::log() const {
  std::lock_guard lock(state_->mu);
  return state_->link->log();
}

LineSettings Simulator::line_settings() const {
  std::lock_guard lock(state_->mu);
  return state_->settings;
}

bool Simulator::wait_download_complete(int timeout_ms) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [this] { return state_->link->log().download_complete; });
}

}  // namespace rcxsim
