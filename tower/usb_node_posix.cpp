// The USB tower on POSIX through its kernel driver's character device (Linux's legousbtower): no
// line settings, polled reads, and the line time the tower still owes waited out before a reply.
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

TowerHandle node_open(const char* path, int fast) {
  trace_open(fast, true, std::string("kernel node ") + path);
  const int fd = open_device_node(path, true);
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
