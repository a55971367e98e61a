#include "tools/rcxsim/pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace rcxsim {
namespace {

struct SpeedRow {
  speed_t code;
  unsigned baud;
};
constexpr SpeedRow kSpeeds[] = {
    {B0, 0},         {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
    {B150, 150},     {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
    {B1800, 1800},   {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
    {B38400, 38400}, {B57600, 57600}, {B115200, 115200}, {B230400, 230400},
};

unsigned baud_of(speed_t code) {
  for (const SpeedRow& row : kSpeeds)
    if (row.code == code) return row.baud;
  return 0;
}

termios neutral_from(termios t) {
  // No echo, no canonical input, no signals, no CR/NL translation, no flow control: the slave
  // passes bytes as they are, and a read returns at once with what is there.
  cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, B9600);
  cfsetospeed(&t, B9600);
  return t;
}

bool same_mode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME] &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

// pselect() takes descriptors below FD_SETSIZE only.
bool selectable(int fd) {
  if (fd < FD_SETSIZE) return true;
  errno = EMFILE;
  return false;
}

// ptsname() hands back a static buffer (ptsname_r is not everywhere): one caller at a time.
bool slave_name(int master, std::string& name) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  const char* n = ptsname(master);
  if (n == nullptr) return false;
  name = n;
  return true;
}

}  // namespace

bool open_pty(int& master, std::string& slave_path) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  std::string name;
  if (!selectable(fd) || grantpt(fd) != 0 || unlockpt(fd) != 0 || !slave_name(fd, name) ||
      fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || !set_neutral(fd)) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return false;
  }
  master = fd;
  slave_path = name;
  return true;
}

bool set_neutral(int master) {
  termios now{};
  if (tcgetattr(master, &now) != 0) return false;
  const termios want = neutral_from(now);
  if (same_mode(now, want)) return true;
  return tcsetattr(master, TCSANOW, &want) == 0;
}

LineSettings read_line_settings(int master) {
  LineSettings s;
  termios t{};
  if (tcgetattr(master, &t) != 0) return s;
  s.speed = baud_of(cfgetospeed(&t));
  s.parodd = (t.c_cflag & PARODD) != 0;
  s.inpck = (t.c_iflag & INPCK) != 0;
  s.cs8 = (t.c_cflag & CSIZE) == CS8;
  s.raw = (t.c_lflag & (ICANON | ECHO | ISIG)) == 0 &&
          (t.c_iflag & (IXON | IXOFF | ICRNL | INLCR)) == 0 && (t.c_oflag & OPOST) == 0;
  return s;
}

bool read_master(int master, std::size_t limit, std::vector<std::uint8_t>& into) {
  std::uint8_t buf[4096];
  for (std::size_t taken = 0; taken < limit;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      into.insert(into.end(), buf, buf + n);
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN: all read, the slave open. EIO (Linux) or end of file: no slave descriptor is open.
    return !(n < 0 && errno == EAGAIN);
  }
  return false;
}

bool open_pipe(int& read_end, int& write_end) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  for (int fd : fds) {
    if (!selectable(fd) || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
      const int saved = errno;
      close(fds[0]);
      close(fds[1]);
      errno = saved;
      return false;
    }
  }
  read_end = fds[0];
  write_end = fds[1];
  return true;
}

int wait_ready(int wake, int fd, bool want_write, std::optional<std::chrono::nanoseconds> timeout,
               Ready& ready) {
  fd_set readers, writers;
  FD_ZERO(&readers);
  FD_ZERO(&writers);
  FD_SET(wake, &readers);
  if (fd >= 0) FD_SET(fd, &readers);
  if (fd >= 0 && want_write) FD_SET(fd, &writers);
  timespec wait{};
  if (timeout) {
    const long long ns = timeout->count() < 0 ? 0 : timeout->count();
    wait.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    wait.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  const int n = pselect((fd > wake ? fd : wake) + 1, &readers, &writers, nullptr,
                        timeout ? &wait : nullptr, nullptr);
  ready = {};
  if (n < 0) return -1;
  ready.wake = FD_ISSET(wake, &readers);
  ready.readable = fd >= 0 && FD_ISSET(fd, &readers);
  ready.writable = fd >= 0 && want_write && FD_ISSET(fd, &writers);
  return n;
}

void drop_queued(int master) {
  // Only the direction this side writes: a client that opened meanwhile may already have written
  // its first request, and flushing the other direction would lose it.
  tcflush(master, TCOFLUSH);
}

}  // namespace rcxsim
