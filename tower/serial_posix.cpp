// The serial tower on POSIX, through termios: the line is taken for this process alone and its
// settings are given back however the process ends (give_back.h). Every wait is a select() for
// the time that is left (poll() does not work on character devices everywhere: macOS).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "tower/give_back.h"
#include "tower/port_common.h"
#include "tower/posix_io.h"

// Mark-or-space parity changes the character format too, where the system has it.
#ifdef CMSPAR
constexpr tcflag_t MARK_SPACE_PARITY = CMSPAR;
#else
constexpr tcflag_t MARK_SPACE_PARITY = 0;
#endif

// Lower case mapping of input, on the systems that have it.
#ifdef IUCLC
constexpr tcflag_t INPUT_TO_LOWER = IUCLC;
#else
constexpr tcflag_t INPUT_TO_LOWER = 0;
#endif

namespace {

using Clock = LinkClock;

// The serial port's state: the descriptor and the settings it had before rcx_open changed them.
struct SerialPort : PortState {
  int fd = -1;
  termios found{};
  bool clear_exclusive = false;  // this run made the port exclusive: it was not before
};

int fd_of(TowerHandle port) {
  return static_cast<int>(port.os);
}

// Async-signal-safe: a mistyped port that is the user's own terminal must not be left raw at
// 2400 baud, whatever ends the run.
void give_back_serial(PortState* state) {
  auto* s = static_cast<SerialPort*>(state);
  tcsetattr(s->fd, TCSANOW, &s->found);
  // Other programs may open the port again once it is ours no more; a port that was exclusive
  // before this run stays so.
  if (s->clear_exclusive) ioctl(s->fd, TIOCNXCL);
}

// Takes the terminal's exclusive mode; true when this call set it (it was not set before). Where
// the system cannot tell, the mode is taken as this run's own.
bool take_exclusive(int fd) {
  int was = 0;
#ifdef TIOCGEXCL
  if (ioctl(fd, TIOCGEXCL, &was) != 0) was = 0;
#endif
  ioctl(fd, TIOCEXCL);
  return was == 0;
}

// ---- Line modes -------------------------------------------------------------------------------

struct LineMode {
  speed_t speed;
  tcflag_t parity_cflag;  // PARENB | PARODD, or nothing
  tcflag_t parity_iflag;  // INPCK, or nothing
};

// Slow mode checks odd parity without IGNPAR or PARMRK, so that a byte with a parity error reads
// as 0x00 and the frame keeps its length; the complement and checksum checks then reject it. The
// ROM's fast line keeps the same parity at twice the speed: there only the checksum rejects such
// a byte.
constexpr LineMode SLOW_MODE = {B2400, PARENB | PARODD, INPCK};
constexpr LineMode FAST_MODE = {B4800, 0, 0};
constexpr LineMode ROM_FAST_MODE = {B4800, PARENB | PARODD, INPCK};

// The mode of RCX_LINE_* `line` (their values index it); null for none.
const LineMode* line_mode(int line) {
  static constexpr const LineMode* MODES[] = {&SLOW_MODE, &FAST_MODE, &ROM_FAST_MODE};
  return line >= 0 && line < 3 ? MODES[line] : nullptr;
}

void set_line_mode(termios& tio, const LineMode& mode) {
  // Raw input: no break or parity marking, no stripping, no CR/NL or case translation, and no
  // software flow control, which would swallow 0x11 and 0x13 bytes of a frame.
  tio.c_iflag &= ~(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR | ICRNL |
                   IXON | IXOFF | IXANY | INPUT_TO_LOWER);
  tio.c_iflag |= mode.parity_iflag;
  // Raw output: bytes go out as they are.
  tio.c_oflag &= ~OPOST;
  // No echo, no line editing, no signal characters, no extended input processing.
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // Eight data bits, one stop bit, no hardware flow control; ignore the modem lines (CLOCAL) and
  // receive (CREAD). Every bit of the character format is cleared first, parity set after it.
  tio.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | MARK_SPACE_PARITY | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD | mode.parity_cflag;
  // A read returns at once with what is there; waiting is done by select().
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, mode.speed);
  cfsetospeed(&tio, mode.speed);
}

[[noreturn]] void fail_serial_read(TowerHandle port) {
  int code = errno;
  if (device_gone(code)) fail_gone(static_cast<unsigned long>(code), port);
  print_last_error("ReadFile");
  std::fprintf(stderr, "nb_read - error reading tty: %lu\n", static_cast<unsigned long>(code));
  std::exit(1);
}

// One read of the serial tower: waits at most `timeout_ms` for bytes and takes what is there.
// 0 only when nothing came within the time-out.
int serial_read_piece(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  const int fd = fd_of(port);
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  unsigned wait_ms = timeout_ms;
  for (;;) {
    int ready = wait_for(fd, false, wait_ms);
    if (ready < 0) fail_serial_read(port);
    if (ready == 0) return 0;
    ssize_t n = read(fd, buf, static_cast<size_t>(wanted));
    if (n > 0) return static_cast<int>(n);
    // Readable, yet the end of the input: the line was hung up (an adapter that vanished).
    if (n == 0) fail_gone(EIO, port);
    if (errno != EINTR && errno != EAGAIN) fail_serial_read(port);
    // Woken without a byte to take: wait again for what is left of the time-out, after a pause
    // that keeps a device which says "ready" and then has nothing from taking the whole CPU.
    if (errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    wait_ms = ms_until(deadline);
    if (wait_ms == 0) return 0;
  }
}

// A frame comes over the line a byte at a time, and a port hands its bytes over as they come, so
// waiting for the rest of a frame would wake the process once a byte. Once two pieces have shown
// the rate at which bytes come in, the missing ones cannot be in before that rate has carried
// them: sleep first, and a frame is taken in a few pieces. The sleep covers three quarters of the
// time all but the last missing byte need: a rate seen too slow (a piece that came late) costs at
// most that, the next piece corrects it, and the wait for the last byte is select()'s, which
// wakes as it arrives rather than a sleep that ends after it. A frame that arrives at once is
// never held up; a frame that stops short ends the read at most two time-outs after its last byte
// (the pause, then the wait that brings nothing). Only the bytes of the frame the caller expects
// count as missing: a read that may take more waits for nothing beyond it.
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
    if (missing <= 1) return;
    const Clock::duration pause =
        std::min<Clock::duration>((now - first_) * (missing - 1) * 3 / (4 * since_first_), cap_);
    if (pause > Clock::duration::zero()) std::this_thread::sleep_for(pause);
  }

 private:
  Clock::duration cap_;
  Clock::time_point first_;
  int since_first_ = 0;
  int pieces_ = 0;
};

TowerHandle serial_open(const char* path, int fast) {
  trace_open(fast, false);
  const int fd = open_device_node(path, false);
  auto* state = new SerialPort;
  state->fd = fd;
  state->path = path;
  TowerHandle port{fd, state};

  // Ours alone for the run: an advisory lock that every careful program on this port takes
  // (root too), and the terminal's exclusive mode, which refuses other opens except root's.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    fail_busy(static_cast<unsigned long>(errno), path, posix_busy_advice(path));
  }
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    // A character device that is no terminal (/dev/null, a sound card): say which names are ports.
    if (errno != ENOTTY) fail_with_last_error("GetCommState");
    print_last_error("GetCommState");
    std::fprintf(stderr, "%s: %s is no serial port. %s\n", std::strerror(ENOTTY), path,
                 advice_on_ports().c_str());
    std::exit(1);
  }
  state->found = tio;
  state->clear_exclusive = take_exclusive(fd);
  give_back_register(state);
  set_line_mode(tio, fast ? FAST_MODE : SLOW_MODE);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) fail_with_last_error("SetCommState");
  return port;
}

void serial_close(TowerHandle port) {
  auto* state = static_cast<SerialPort*>(port.state);
  if (state != nullptr && state->registry_slot >= 0) {
    give_back_serial(state);
    give_back_unregister(state);
  }
  close(fd_of(port));
  delete state;
}

int serial_set_line(TowerHandle port, int line, std::string& why) {
  const LineMode* mode = line_mode(line);
  auto refuse = [&why](std::string text) {
    why = std::move(text);
    return -1;
  };
  const int fd = fd_of(port);
  // The last request must be on the line before its speed changes under it.
  tcdrain(fd);
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return refuse("Error " + std::to_string(errno) + ": GetCommState");
  set_line_mode(tio, *mode);
  if (tcsetattr(fd, TCSANOW, &tio) != 0)
    return refuse("Error " + std::to_string(errno) + ": SetCommState");
  tcflush(fd, TCIFLUSH);
  if (port.state != nullptr) port.state->byte_time = line_byte_time(line);
  return 0;
}

int serial_read(TowerHandle port, unsigned char* buf, int wanted, int expected,
                unsigned timeout_ms) {
  FramePacer pacer(timeout_ms);
  int count = 0;
  while (count < wanted) {
    int got = serial_read_piece(port, buf + count, wanted - count, timeout_ms);
    if (got == 0) break;
    count += got;
    if (count < wanted) pacer.after_piece(got, expected - count);
  }
  return count;
}

int serial_write(TowerHandle port, const unsigned char* bytes, int len) {
  return write_all(port, fd_of(port), bytes, len);
}

void serial_purge(TowerHandle port) {
  tcflush(fd_of(port), TCIFLUSH);
}

}  // namespace

extern const Transport SERIAL_POSIX = {
    "serial",
    0,
    1,
    serial_open,
    serial_read,
    serial_write,
    serial_purge,
    serial_set_line,
    serial_close,
    give_back_serial,
    give_back_serial,
};
