// The tower port on POSIX: a serial tower through termios, the USB tower through its character
// device. Every wait is a poll() for the time that is left; nothing here sleeps a fixed time.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tower/port_common.h"
#include "tower/rcx_comm.h"

namespace {

using Clock = std::chrono::steady_clock;

int fd_of(TowerHandle port) {
  return static_cast<int>(port.os);
}

struct LineMode {
  speed_t speed;
  tcflag_t parity_cflag;  // PARENB | PARODD, or nothing
  tcflag_t parity_iflag;  // INPCK, or nothing
};

// Slow mode checks odd parity without IGNPAR or PARMRK, so that a byte with a parity error reads
// as 0x00 and the frame keeps its length; the complement and checksum checks then reject it.
constexpr LineMode SLOW_MODE = {B2400, PARENB | PARODD, INPCK};
constexpr LineMode FAST_MODE = {B4800, 0, 0};

void set_line_mode(termios& tio, const LineMode& mode) {
  // Raw input: no break or parity marking, no stripping, no CR/NL translation, and no software
  // flow control, which would swallow 0x11 and 0x13 bytes of a frame.
  tio.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                   IXON | IXOFF | IXANY);
  tio.c_iflag |= mode.parity_iflag;
  // Raw output: bytes go out as they are.
  tio.c_oflag &= ~OPOST;
  // No echo, no line editing, no signal characters, no extended input processing.
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Eight data bits, one stop bit, no hardware flow control; ignore the modem lines (CLOCAL) and
  // receive (CREAD). Parity is set after the rest, as clearing the size bits clears it too.
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD | mode.parity_cflag;
  // A read returns at once with what is there; waiting is done by poll().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, mode.speed);
  cfsetospeed(&tio, mode.speed);
}

// Milliseconds until `deadline`, rounded up so that a wait never ends before it; 0 once passed.
int ms_left(Clock::time_point deadline) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
  return us > 0 ? static_cast<int>((us + 999) / 1000) : 0;
}

// Waits at most `timeout_ms` for `events` on `fd`, retrying interruptions with the time that is
// left. 1 when ready, 0 on time-out, -1 on error (errno set).
int wait_for(int fd, short events, unsigned timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // poll() takes a signed count, and a negative one would wait for ever.
  int wait_ms = timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms);
  for (;;) {
    pollfd pfd = {fd, events, 0};
    int r = poll(&pfd, 1, wait_ms);
    if (r >= 0) return r > 0 ? 1 : 0;
    if (errno != EINTR) return -1;
    wait_ms = ms_left(deadline);
  }
}

[[noreturn]] void fail_serial_read() {
  int code = errno;
  print_last_error("ReadFile");
  std::fprintf(stderr, "nb_read - error reading tty: %lu\n", static_cast<unsigned long>(code));
  std::exit(1);
}

// One read of the serial tower: waits at most `timeout_ms` for bytes and takes what is there.
// 0 only when nothing came within the time-out (or the line reached its end).
int serial_read_piece(int fd, unsigned char* buf, int wanted, unsigned timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  unsigned wait_ms = timeout_ms;
  for (;;) {
    int ready = wait_for(fd, POLLIN, wait_ms);
    if (ready < 0) fail_serial_read();
    if (ready == 0) return 0;
    ssize_t n = read(fd, buf, static_cast<size_t>(wanted));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR && errno != EAGAIN) fail_serial_read();
    // Woken without a byte to take: wait again for what is left of the time-out.
    wait_ms = static_cast<unsigned>(ms_left(deadline));
    if (wait_ms == 0) return 0;
  }
}

// A frame comes over the line a byte at a time, and a port hands its bytes over as they come, so
// waiting in poll() for the rest of a frame would wake the process once a byte. Once two pieces
// have shown the rate at which bytes come in, the missing ones cannot be in before that rate has
// carried them: sleep that long first (never longer than the read's time-out), and a frame is taken
// in a few pieces. A frame that arrives at once is never held up; a frame that stops short ends the
// read at most two time-outs after its last byte (the pause, then the wait that brings nothing).
class FramePacer {
 public:
  explicit FramePacer(unsigned timeout_ms) : cap_(std::chrono::milliseconds(timeout_ms)) {}

  void after_piece(int got, int missing) {
    const Clock::time_point now = Clock::now();
    if (pieces_++ == 0) {
      first_ = now;
      return;
    }
    since_first_ += got;
    // Three quarters of the time the missing bytes need at the rate seen since the first piece:
    // a rate seen too slow (a piece that came late) costs at most that, and the next piece
    // corrects it.
    const Clock::duration pause =
        std::min<Clock::duration>((now - first_) * missing * 3 / (4 * since_first_), cap_);
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
  }

 private:
  Clock::duration cap_;
  Clock::time_point first_;
  int since_first_ = 0;
  int pieces_ = 0;
};

// The USB tower takes a whole frame at once and then sends it over the infra-red line at 2400
// baud, 11 bits a byte, long after write() has returned: a block of 100 bytes takes a second. No
// reply can begin before that, and without an echo to wait for (as on a serial tower) a read would
// spend its time-out while the request is still on its way. So a read of the USB tower also waits
// out the time the line still needs for what was written.
constexpr auto USB_LINE_BYTE_TIME = std::chrono::microseconds(11 * 1000000 / 2400);
Clock::time_point usb_line_free;  // when the tower will have sent everything written so far

// One read of the USB tower. Every failure, EAGAIN and ETIMEDOUT included, brings nothing.
int usb_read_piece(TowerHandle port, unsigned char* buf, int wanted, unsigned wait_ms) {
  int fd = fd_of(port);
  wait_ms += static_cast<unsigned>(ms_left(usb_line_free));
  if (wait_for(fd, POLLIN, wait_ms) <= 0) return 0;
  ssize_t n = read(fd, buf, static_cast<size_t>(wanted));
  return n > 0 ? static_cast<int>(n) : 0;
}

// How long a write may wait for room, as the serial time-outs elsewhere allow: 1 s plus 10 ms a
// byte.
unsigned write_wait_ms(int len) {
  return 1000u + 10u * static_cast<unsigned>(len);
}

}  // namespace

TowerHandle rcx_open(const char* path, int fast) {
  trace_open(fast, "posix");
  if (rcx_usb) {
    // O_NOCTTY changes nothing for the USB device and keeps a terminal given in its place from
    // becoming the controlling terminal.
    int fd = open(path, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) fail_open(static_cast<unsigned long>(errno), path);
    return TowerHandle{fd};
  }
  // No controlling terminal, and no wait for the carrier.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_open(static_cast<unsigned long>(errno), path);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) fail_with_last_error("GetCommState");
  set_line_mode(tio, fast ? FAST_MODE : SLOW_MODE);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) fail_with_last_error("SetCommState");
  return TowerHandle{fd};
}

void rcx_close(TowerHandle port) {
  close(fd_of(port));
}

int nb_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  if (wanted <= 0) return 0;
  if (rcx_usb == 1) return usb_polled_read(port, buf, wanted, timeout_ms, usb_read_piece);
  const int fd = fd_of(port);
  FramePacer pacer(timeout_ms);
  int count = 0;
  while (count < wanted) {
    int got = serial_read_piece(fd, buf + count, wanted - count, timeout_ms);
    if (got == 0) break;
    count += got;
    if (count < wanted) pacer.after_piece(got, wanted - count);
  }
  return count;
}

int tower_write(TowerHandle port, const unsigned char* bytes, int len) {
  int fd = fd_of(port);
  int done = 0;
  while (done < len) {
    ssize_t n = write(fd, bytes + done, static_cast<size_t>(len - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The descriptor does not block: wait for room, but not without end.
      if (wait_for(fd, POLLOUT, write_wait_ms(len - done)) > 0) continue;
    }
    break;
  }
  // Counted from this write alone: the link writes a request only once the previous one has been
  // answered or its reply waited out, so the line is free by then, and an estimate that is off
  // cannot add up over a whole download.
  if (rcx_usb == 1 && done > 0) usb_line_free = Clock::now() + done * USB_LINE_BYTE_TIME;
  return done;
}

void tower_purge(TowerHandle port) {
  int fd = fd_of(port);
  if (rcx_usb != 1) {
    tcflush(fd, TCIFLUSH);
    return;
  }
  // The USB device has no input queue to flush: drain it. The bound keeps a tower that never
  // falls silent from holding the purge.
  unsigned char sink[RCX_BUFFER_SIZE];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = read(fd, sink, sizeof sink);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
}

void print_last_error(const char* label) {
  std::fprintf(stderr, "Error %lu: %s\n", static_cast<unsigned long>(errno), label);
}

const char* rcx_default_port() {
  return "/dev/ttyS0";
}

std::string rcx_usb_device_path() {
  if (const char* path = usb_path_from_environment()) return path;
  for (int i = 0; i <= 15; ++i) {
    std::string candidate = "/dev/usb/legousbtower" + std::to_string(i);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return "/dev/usb/legousbtower0";
}
