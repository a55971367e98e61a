// The USB tower on POSIX through its kernel driver's character device (Linux's legousbtower): no
// line settings, polled reads, and the line time the tower still owes waited out before a reply.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
// major() and minor(): glibc keeps them here, the BSDs and macOS in sys/types.h.
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "tower/port_common.h"
#include "tower/posix_io.h"

namespace {

using Clock = LinkClock;

struct UsbNodePort : PortState {
  int fd = -1;
};

int fd_of(TowerHandle port) {
  return static_cast<int>(port.os);
}

// The USB tower takes a whole frame at once and then sends it over the infra-red line at 2400
// baud, 11 bits a byte, long after write() has returned: a block of 100 bytes takes a second. No
// reply can begin before that, and without an echo to wait for (as on a serial tower) a read would
// spend its time-out while the request is still on its way. So a read of the USB tower also waits
// out the time the line still needs for what was written (kept in the port's state).
//
// One read of the USB tower. EAGAIN, ETIMEDOUT and the other failures of a present device bring
// nothing; a device that went away ends the process.
int node_read_piece(TowerHandle port, unsigned char* buf, int wanted, unsigned wait_ms) {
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

// The first line of the file `path`, without its newline; "" when it cannot be read.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A terminal, /dev/null or any other character device named as the USB tower (a slip of RCXUSB)
// would be written frames it does not understand, with no lock on it: it is refused before a byte
// is written.
void refuse_unless_tower_node(int fd, const char* path) {
  struct stat st;
  if (fstat(fd, &st) != 0) fail_to_open(errno, path, true);
  const std::string problem =
      usb_tower_node_problem(major(st.st_rdev), minor(st.st_rdev), sysfs_root());
  if (problem.empty()) return;
  std::fprintf(stderr, "Opening %s: not a USB tower node (%s)\n%s\n", path, problem.c_str(),
               advice_on_ports().c_str());
  std::exit(1);
}

TowerHandle node_open(const char* path, int fast) {
  trace_open(fast, true, std::string("kernel node ") + path);
  const int fd = open_device_node(path, true);
  refuse_unless_tower_node(fd, path);
  auto* state = new UsbNodePort;
  state->fd = fd;
  state->path = path;
  // The driver lets one program open the tower at a time, and there are no settings to give back:
  // the descriptor closes with the process.
  return TowerHandle{fd, state};
}

void node_close(TowerHandle port) {
  close(fd_of(port));
  delete static_cast<UsbNodePort*>(port.state);
}

int node_read(TowerHandle port, unsigned char* buf, int wanted, int /*expected*/,
              unsigned timeout_ms) {
  return usb_polled_read(port, buf, wanted, timeout_ms, node_read_piece);
}

int node_write(TowerHandle port, const unsigned char* bytes, int len) {
  const int done = write_all(port, fd_of(port), bytes, len);
  // The driver hands the frame on at once; the line takes its time from here.
  owe_line_time(port.state, Clock::now(), done);
  return done;
}

void node_purge(TowerHandle port) {
  // The USB device has no input queue to flush: drain it. The bound keeps a tower that never
  // falls silent from holding the purge.
  unsigned char sink[RCX_BUFFER_SIZE];
  for (int i = 0; i < 64; ++i) {
    ssize_t n = read(fd_of(port), sink, sizeof sink);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
}

int node_set_line(TowerHandle, int, std::string& why) {
  why = RCX_FIXED_SPEED;
  return -1;
}

void node_give_back(PortState*) {}

}  // namespace

std::string sysfs_root() {
  const char* root = std::getenv("QUARN_SYSFS_ROOT");
  return root != nullptr ? root : "";
}

std::string usb_tower_node_problem(unsigned major_number, unsigned minor_number,
                                   const std::string& root) {
  const std::string classes = root + "/sys/dev/char";
  if (!is_directory(classes)) return "";
  const std::string entry =
      classes + "/" + std::to_string(major_number) + ":" + std::to_string(minor_number);
  char* resolved = realpath(entry.c_str(), nullptr);
  if (resolved == nullptr) return "no device the system lists";
  const std::string device(resolved);
  std::free(resolved);
  // .../<usb device>/<interface>/usbmisc/<node>: the class is the directory above the node.
  const std::size_t node = device.rfind('/');
  const std::size_t cls =
      node == std::string::npos || node == 0 ? std::string::npos : device.rfind('/', node - 1);
  if (cls == std::string::npos) return "no device the system lists";
  const std::string class_name = device.substr(cls + 1, node - cls - 1);
  if (class_name != "usbmisc") return "a " + class_name + " device";
  const std::size_t interface = device.rfind('/', cls - 1);
  if (interface == std::string::npos || interface == 0) return "a usbmisc device";
  const std::string usb_device = device.substr(0, interface);
  const std::string vendor = first_line(usb_device + "/idVendor");
  const std::string product = first_line(usb_device + "/idProduct");
  if (vendor == "0694" && product == "0001") return "";
  return "a USB device " + (vendor.empty() ? std::string("?") : vendor) + ":" +
         (product.empty() ? std::string("?") : product);
}

extern const Transport USB_NODE_POSIX = {
    "usb-node",
    1,
    0,
    node_open,
    node_read,
    node_write,
    node_purge,
    node_set_line,
    node_close,
    node_give_back,
    node_give_back,
};
