// The tower port on POSIX: the chooser of the transports (serial through termios, the USB tower
// through its kernel node, the direct path through libusb) and what the POSIX transports share.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tower/port_common.h"
#include "tower/port_words.h"
#include "tower/posix_io.h"
#include "tower/transport.h"
#include "tower/usb_direct.h"

extern const Transport SERIAL_POSIX;
extern const Transport USB_NODE_POSIX;

const char* const PORT_PLATFORM = "posix";

namespace {

using Clock = LinkClock;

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

void refuse_non_ports(const struct stat& st, const char* path) {
  if (const char* what = not_a_port(st)) fail_not_a_port(path, what, advice_on_ports());
}

}  // namespace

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

[[noreturn]] void fail_to_open(int code, const char* path, bool usb) {
  const std::string advice =
      posix_open_advice(open_facts(code, path, usb, ""), build_install_kind());
  if (code == EBUSY) fail_busy(static_cast<unsigned long>(code), path, advice);
  fail_open(static_cast<unsigned long>(code), path, advice);
}

std::string advice_on_ports() {
  std::size_t more = 0;
  std::vector<std::string> ports = port_names_under("", &more);
  return posix_not_a_port_advice(ports, more);
}

int open_device_node(const char* path, bool usb) {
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
  return fd;
}

int write_all(TowerHandle port, int fd, const unsigned char* bytes, int len) {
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
  return done;
}

int rcx_names_usb_tower(const char* path) {
  return names_usb_tower(path);
}

const Transport* choose_transport(const char* path) {
  if (path == nullptr) return rcx_usb == 1 ? &USB_NODE_POSIX : &SERIAL_POSIX;
  if (usb_direct_tower_number(path) != 0) return &USB_DIRECT;
  if (rcx_usb == 1 || names_usb_tower(path)) return &USB_NODE_POSIX;
  return &SERIAL_POSIX;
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
