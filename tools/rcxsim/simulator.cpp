// The simulator's I/O: the pty, the serving thread, and delivery of the line's bytes on time.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "tools/rcxsim/link.h"
#include "tools/rcxsim/pty.h"
#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {
namespace {

// While no client has the slave open the master reports a hang-up on every poll; look for the
// next client this often instead of spinning.
constexpr auto kClosedPollInterval = std::chrono::milliseconds(2);
// serve(once): how long to wait for the client to close after the last reply was delivered.
// Closing the master earlier would throw away bytes the client has not read yet.
constexpr auto kOnceGrace = std::chrono::seconds(2);
// A client that writes without ever reading must not make the simulator grow without end.
constexpr std::size_t kMaxUnwritten = 1 << 20;

timespec to_timespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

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
  bool line_ok() const;
  Bytes take_input();
  void hear(const Bytes& bytes, Clock::time_point now);
  void read_input(Clock::time_point now);
  void write_output(Clock::time_point now);
  void on_hangup(Clock::time_point now);
  void wake() const;
};

bool Simulator::State::line_ok() const {
  if (!config.check_line_speed) return true;
  if (config.tower != TowerMode::serial && config.tower != TowerMode::garbled) return true;
  if (settings.speed == kNeutralBaud) return true;
  return settings.speed == (config.brick == BrickMode::fast ? 4800u : 2400u);
}

Bytes Simulator::State::take_input() {
  Bytes taken;
  std::uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      // The client set its line before writing, so this is the mode the bytes were sent in.
      settings = read_line_settings(master);
      settings.seen = true;
      taken.insert(taken.end(), buf, buf + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return taken;  // EAGAIN: all read; EIO: the slave is closed
  }
}

void Simulator::State::hear(const Bytes& bytes, Clock::time_point now) {
  if (!bytes.empty()) link->from_host(bytes.data(), bytes.size(), now, line_ok());
}

void Simulator::State::read_input(Clock::time_point now) {
  hear(take_input(), now);
}

void Simulator::State::write_output(Clock::time_point now) {
  Bytes due = link->take_output(now);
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

void Simulator::State::on_hangup(Clock::time_point now) {
  // Whose bytes these are is decided only after they are read: a client that opened meanwhile may
  // already have written its first request, and that must reach the new link, not be dropped with
  // the old client's leftovers.
  const Bytes pending = take_input();
  const bool still_closed = slave_closed(master);
  if (still_closed) hear(pending, now);  // what the old client wrote before it went is heard
  link->client_closed();
  unwritten.clear();
  if (!still_closed) {
    // Opened again before this thread looked: no flush or reset may touch what the new client
    // has written or set.
    hear(pending, now);
    return;
  }
  // What was on its way to the old client, or written to it and not read, must not reach the next.
  drop_queued(master);
  client_gone = true;
  // A client asking for the mode the slave is already in can fail (glibc's tcsetattr reports
  // EINVAL), so a second run in slow mode needs the slave put back. Only while it is still
  // closed: a client that opened meanwhile may have set its own mode already.
  if (slave_closed(master)) set_neutral(master);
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
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  if (!open_pty(state_->master, state_->slave)) {
    const int saved = errno;
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    errno = saved;
    return false;
  }
  state_->wake_read = pipe_fds[0];
  state_->wake_write = pipe_fds[1];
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
  std::optional<Clock::time_point> once_until;

  while (!s.stopping) {
    Clock::time_point now = Clock::now();
    s.write_output(now);

    if (completions(s.link->log()) != completions_seen) {
      completions_seen = completions(s.link->log());
      if (s.config.on_download_complete) {
        const Log copy = s.link->log();
        auto callback = s.config.on_download_complete;
        lock.unlock();
        callback(copy);
        lock.lock();
        continue;
      }
    }
    if (once && s.link->log().download_complete && !s.link->has_output() && s.unwritten.empty()) {
      if (!once_until) once_until = now + kOnceGrace;
      if (s.client_gone || now >= *once_until) break;
    }

    std::optional<Clock::time_point> deadline;
    auto sooner = [&](Clock::time_point t) {
      if (!deadline || t < *deadline) deadline = t;
    };
    if (s.link->has_output()) sooner(s.link->next_output_time());
    if (once_until) sooner(*once_until);
    if (s.client_gone) sooner(now + kClosedPollInterval);

    pollfd fds[2] = {{s.wake_read, POLLIN, 0}, {s.master, POLLIN, 0}};
    if (!s.unwritten.empty()) fds[1].events |= POLLOUT;
    const nfds_t count = s.client_gone ? 1 : 2;
    timespec wait{};
    if (deadline) wait = to_timespec(*deadline - now);
    lock.unlock();
    const int ready = ppoll(fds, count, deadline ? &wait : nullptr, nullptr);
    lock.lock();
    if (ready < 0 && errno != EINTR) break;

    if (fds[0].revents & POLLIN) {
      char sink[64];
      while (::read(s.wake_read, sink, sizeof sink) > 0) {
      }
    }
    if (s.stopping) break;
    if (s.client_gone) {
      if (slave_closed(s.master)) continue;
      s.client_gone = false;
    }
    now = Clock::now();
    const short events = count == 2 ? fds[1].revents : 0;
    if (events & POLLHUP) {
      s.on_hangup(now);
    } else if (events & POLLIN || count == 1) {
      s.read_input(now);
    }
    s.changed.notify_all();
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
    set_neutral(s.master);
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
