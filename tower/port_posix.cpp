// The tower port on POSIX: a serial tower through termios, the USB tower through its character
// device. Every wait is a select() for the time that is left (poll() does not work on character
// devices everywhere: macOS); nothing here sleeps a fixed time.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "tower/port_common.h"
#include "tower/port_words.h"
#include "tower/rcx_comm.h"
#include "tower/usb_direct.h"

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

// The POSIX part of a port's state: the descriptor and, for a serial port, the settings it had
// before rcx_open changed them.
struct PosixPort : PortState {
  int fd = -1;
  int restore_slot = -1;  // in the list of settings to give back at exit, or -1
};

namespace {

using Clock = LinkClock;

int fd_of(TowerHandle port) {
  return static_cast<int>(port.os);
}

// ---- Settings given back at exit --------------------------------------------------------------

// The settings of every serial port open now, so that they are given back however the process
// ends: by rcx_close, by exit() on a fatal path, or by a signal that would end it (a mistyped
// port that is the user's own terminal must not be left raw at 2400 baud). Read from a signal
// handler, so plain fixed slots; a slot's fields are written before it is marked used, with a
// fence between, so that a handler that sees it used sees them whole.
struct SavedSettings {
  volatile sig_atomic_t used;
  int fd;
  termios settings;
  bool clear_exclusive;  // this run made the port exclusive: it was not before
};
constexpr int SAVED_SLOTS = 8;
SavedSettings saved_settings[SAVED_SLOTS];

void give_back(const SavedSettings& slot) {
  tcsetattr(slot.fd, TCSANOW, &slot.settings);
  // Other programs may open the port again once it is ours no more; a port that was exclusive
  // before this run stays so.
  if (slot.clear_exclusive) ioctl(slot.fd, TIOCNXCL);
}

void give_back_all() {
  for (SavedSettings& slot : saved_settings) {
    if (!slot.used) continue;
    std::atomic_signal_fence(std::memory_order_acquire);
    give_back(slot);
  }
}

void on_fatal_signal(int sig) {
  give_back_all();
  // The handler was reset to the default on entry, so this ends the process as the signal would.
  raise(sig);
}

void install_exit_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(give_back_all);
  // SIGPIPE too: output into a pipe that was closed (quarnfirmdl ... | head -n1) ends the run as
  // any fatal signal does.
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = on_fatal_signal;
    act.sa_flags = SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

int save_settings(int fd, const termios& settings, bool clear_exclusive) {
  install_exit_handlers();
  for (int i = 0; i < SAVED_SLOTS; ++i) {
    if (saved_settings[i].used) continue;
    saved_settings[i].fd = fd;
    saved_settings[i].settings = settings;
    saved_settings[i].clear_exclusive = clear_exclusive;
    std::atomic_signal_fence(std::memory_order_release);
    saved_settings[i].used = 1;
    return i;
  }
  return -1;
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

// ---- Waiting ----------------------------------------------------------------------------------

// One wait of at most `wait_ms` for `fd` to be readable (or writable): 1 when ready, 0 on
// time-out, -1 on error (errno set). A hang-up or an error on the device counts as ready, so that
// the read or write that follows reports it.
int wait_once(int fd, bool for_write, int wait_ms) {
  if (fd >= FD_SETSIZE) {
    // Beyond what select() can take; poll() serves there.
    pollfd pfd = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int r = poll(&pfd, 1, wait_ms);
    return r > 0 ? 1 : r;
  }
  fd_set set;
  FD_ZERO(&set);
  FD_SET(fd, &set);
  timeval tv = {wait_ms / 1000, (wait_ms % 1000) * 1000};
  int r = select(fd + 1, for_write ? nullptr : &set, for_write ? &set : nullptr, nullptr, &tv);
  return r > 0 ? 1 : r;
}

// Waits at most `timeout_ms`, retrying interruptions with the time that is left.
int wait_for(int fd, bool for_write, unsigned timeout_ms) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  unsigned wait_ms = timeout_ms;
  for (;;) {
    int r = wait_once(fd, for_write, wait_ms > INT_MAX ? INT_MAX : static_cast<int>(wait_ms));
    if (r >= 0) return r;
    if (errno != EINTR) return -1;
    wait_ms = ms_until(deadline);
  }
}

// The errors of a device that went away under an open descriptor: a USB-serial adapter or a USB
// tower unplugged, a pseudo-terminal whose other side closed.
bool device_gone(int code) {
  return code == EIO || code == ENXIO || code == ENODEV || code == EPIPE;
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

// The USB tower takes a whole frame at once and then sends it over the infra-red line at 2400
// baud, 11 bits a byte, long after write() has returned: a block of 100 bytes takes a second. No
// reply can begin before that, and without an echo to wait for (as on a serial tower) a read would
// spend its time-out while the request is still on its way. So a read of the USB tower also waits
// out the time the line still needs for what was written (kept in the port's state).
//
// One read of the USB tower. EAGAIN, ETIMEDOUT and the other failures of a present device bring
// nothing; a device that went away ends the process.
int usb_read_piece(TowerHandle port, unsigned char* buf, int wanted, unsigned wait_ms) {
  int fd = fd_of(port);
  if (port.state != nullptr) wait_ms += ms_until(port.state->line_free);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  if (wait_for(fd, false, wait_ms) <= 0) return 0;
  ssize_t n = read(fd, buf, static_cast<size_t>(wanted));
  if (n > 0) return static_cast<int>(n);
  // Readable but nothing to read: the device is gone (a driver with nothing to hand over says
  // EAGAIN instead).
  if (n == 0) fail_gone(EIO, port);
  if (device_gone(errno)) fail_gone(static_cast<unsigned long>(errno), port);
  // A read that fails at once must not turn the polled read into a busy loop: it brought nothing
  // in the whole wait.
  if (errno != EAGAIN && errno != EINTR && errno != ETIMEDOUT) {
    std::this_thread::sleep_for(deadline - Clock::now());
  }
  return 0;
}

// How long a write may wait for room, as the serial time-outs elsewhere allow: 1 s plus 10 ms a
// byte.
unsigned write_wait_ms(int len) {
  return 1000u + 10u * static_cast<unsigned>(len);
}

bool names_usb_tower(const char* path) {
  if (usb_tower_node_name(path)) return true;
  // A link the system made for the tower (a udev rule's name) names it through what it points to.
  char* resolved = realpath(path, nullptr);
  bool usb = resolved != nullptr && usb_tower_node_name(resolved);
  std::free(resolved);
  return usb;
}

// What a path that is no tower port is, for the message that refuses it; null for a character
// device, the only kind a port can be.
const char* not_a_port(const struct stat& st) {
  if (S_ISCHR(st.st_mode)) return nullptr;
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  return "not a character device";
}

// The names in directory `dir`; none when it cannot be read.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* entry = readdir(d))
    names.emplace_back(entry->d_name);
  closedir(d);
  return names;
}

// The name of the group `gid`; "" when the system knows none.
std::string group_name(gid_t gid) {
  std::vector<char> buf(1024);
  for (;;) {
    group grp{};
    group* found = nullptr;
    int r = getgrgid_r(gid, &grp, buf.data(), buf.size(), &found);
    if (r == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return r == 0 && found != nullptr ? std::string(found->gr_name) : std::string();
  }
}

std::string advice_on_ports() {
  std::size_t more = 0;
  std::vector<std::string> ports = port_names_under("", &more);
  return posix_not_a_port_advice(ports, more);
}

// Ends the process for an open of `path` that failed with `code`, saying what to do.
[[noreturn]] void fail_to_open(int code, const char* path, bool usb) {
  const std::string advice =
      posix_open_advice(open_facts(code, path, usb, ""), build_install_kind());
  if (code == EBUSY) fail_busy(static_cast<unsigned long>(code), path, advice);
  fail_open(static_cast<unsigned long>(code), path, advice);
}

void refuse_non_ports(const struct stat& st, const char* path) {
  if (const char* what = not_a_port(st)) fail_not_a_port(path, what, advice_on_ports());
}

}  // namespace

int rcx_names_usb_tower(const char* path) {
  return names_usb_tower(path);
}

TowerHandle rcx_open(const char* path, int fast) {
  if (usb_direct_tower_number(path) != 0) return usb_direct_open(path, fast, "posix");
  const bool usb = rcx_usb == 1 || names_usb_tower(path);
  trace_open(fast, usb, "posix", usb ? std::string("kernel node ") + path : std::string());
  // Anything but a character device named as the port (a slip of RCXUSB or --tty: a file, a
  // disk, a FIFO, a socket) is refused before it is opened for writing, let alone written to.
  struct stat st;
  if (stat(path, &st) == 0) refuse_non_ports(st, path);
  // No controlling terminal, and no wait for the carrier, nor for a FIFO's other end should one
  // take the path's place. O_NOCTTY changes nothing for the USB device and keeps a terminal given
  // in its place from becoming the controlling terminal.
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail_to_open(errno, path, usb);
  // The path may have changed between the look and the open: what was opened decides.
  if (fstat(fd, &st) != 0) fail_to_open(errno, path, usb);
  refuse_non_ports(st, path);

  auto* state = new PosixPort;
  state->fd = fd;
  state->path = path;
  state->usb = usb;
  TowerHandle port{fd, state};
  // The USB tower gets no line settings; its driver lets one program open it at a time.
  if (usb) return port;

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
  state->restore_slot = save_settings(fd, tio, take_exclusive(fd));
  set_line_mode(tio, fast ? FAST_MODE : SLOW_MODE);
  if (tcsetattr(fd, TCSANOW, &tio) != 0) fail_with_last_error("SetCommState");
  return port;
}

void rcx_close(TowerHandle port) {
  if (port_is_direct(port)) return usb_direct_close(port);
  auto* state = static_cast<PosixPort*>(port.state);
  if (state != nullptr && state->restore_slot >= 0) {
    SavedSettings& slot = saved_settings[state->restore_slot];
    give_back(slot);
    slot.used = 0;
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

int nb_read_expect(TowerHandle port, unsigned char* buf, int wanted, int expected,
                   unsigned timeout_ms) {
  if (wanted <= 0) return 0;
  if (port_is_direct(port)) return usb_direct_read(port, buf, wanted, timeout_ms);
  if (port_is_usb(port)) return usb_polled_read(port, buf, wanted, timeout_ms, usb_read_piece);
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

int nb_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  return nb_read_expect(port, buf, wanted, wanted, timeout_ms);
}

int tower_write(TowerHandle port, const unsigned char* bytes, int len) {
  if (port_is_direct(port)) return usb_direct_write(port, bytes, len);
  int fd = fd_of(port);
  int done = 0;
  while (done < len) {
    ssize_t n = write(fd, bytes + done, static_cast<size_t>(len - done));
    if (n > 0) {
      done += static_cast<int>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && device_gone(errno)) fail_gone(static_cast<unsigned long>(errno), port);
    if (n < 0 && errno == EAGAIN) {
      // The descriptor does not block: wait for room, but not without end.
      if (wait_for(fd, true, write_wait_ms(len - done)) > 0) continue;
    }
    break;
  }
  // Counted from this write alone: the link writes a request only once the previous one has been
  // answered or its reply waited out, so the line is free by then, and an estimate that is off
  // cannot add up over a whole download.
  if (port.state != nullptr && port.state->usb && done > 0) {
    port.state->line_free = Clock::now() + done * port.state->byte_time;
  }
  return done;
}

void tower_purge(TowerHandle port) {
  if (port_is_direct(port)) return usb_direct_purge(port);
  int fd = fd_of(port);
  if (!port_is_usb(port)) {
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

PosixOpenFacts open_facts(int code, const char* path, bool usb, const std::string& root) {
  PosixOpenFacts facts;
  facts.code = code;
  facts.path = path;
  facts.way = usb ? TowerWay::usb_node : TowerWay::serial;
  facts.system_text = std::strerror(code);
  struct stat st;
  if (stat(path, &st) == 0) {
    facts.group = group_name(st.st_gid);
    facts.group_may_use = (st.st_mode & S_IRGRP) != 0 && (st.st_mode & S_IWGRP) != 0;
  }
  facts.ports = port_names_under(root, &facts.more_ports);
  return facts;
}

std::vector<std::string> port_names_under(const std::string& root, std::size_t* more) {
  const std::vector<std::string> dev = names_in(root + "/dev");
  const std::vector<std::string> usb = names_in(root + "/dev/usb");
  std::vector<std::vector<std::string>> groups;
  for (const char* prefix : {"ttyS", "ttyUSB", "ttyACM"}) {
    groups.push_back(numbered_names(dev, prefix));
    for (std::string& name : groups.back())
      name = "/dev/" + name;
  }
  groups.push_back(numbered_names(usb, "legousbtower"));
  for (std::string& name : groups.back())
    name = "/dev/usb/" + name;
  return pick_port_names(groups, 6, more);
}

std::vector<std::string> rcx_usb_kernel_nodes() {
  std::vector<std::string> nodes;
  for (int i = 0; i <= 15; ++i) {
    std::string candidate = "/dev/usb/legousbtower" + std::to_string(i);
    if (access(candidate.c_str(), R_OK | W_OK) == 0) nodes.push_back(candidate);
  }
  return nodes;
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
