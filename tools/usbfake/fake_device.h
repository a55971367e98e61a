// The fake tower on a umockdev testbed: its sysfs description, its usbfs node, and a handler that
// answers the usbfs ioctls libusb makes on that node. A process started with the testbed's
// environment (see child_environment()) and umockdev's preload library finds the tower through the
// real libusb. The handler runs on umockdev's own thread; everything here is safe to call from
// another.
#ifndef QUARN_TOOLS_USBFAKE_FAKE_DEVICE_H
#define QUARN_TOOLS_USBFAKE_FAKE_DEVICE_H

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/usbfake/tower.h"

namespace usbfake {

// What can be wrong with the device as the USB stack sees it.
struct DeviceFaults {
  bool absent = false;           // no tower plugged in
  bool busy = false;             // another program holds interface 0: claiming it fails
  bool driver_bound = false;     // the kernel's driver (legousbtower) has the interface
  long unplug_after_bytes = -1;  // the tower vanishes once the host wrote this many bytes
  // The tower vanishes during the out transfer that would take the host beyond this many bytes.
  long unplug_during_bytes = -1;
  // A signal sent to the host program (through FakeDevice::signal_host) at one point of its run:
  // as it claims the interface (set-up), once it wrote `signal_after_bytes` bytes (mid-block), or
  // as it releases the interface (close). 0: none.
  int signal_number = 0;
  enum class SignalAt { claim, bytes, release } signal_at = SignalAt::claim;
  long signal_after_bytes = 0;
};

// Counts of what the host did at the usbfs level.
struct UsbCounts {
  int opens = 0;
  int control_transfers = 0;
  int out_transfers = 0;
  int in_transfers = 0;  // submitted
  long reaps = 0;        // that handed back a finished transfer
  long empty_reaps = 0;  // that found none (EAGAIN)
  int discards = 0;      // cancelled transfers
  int claims = 0;
  int refused_claims = 0;
  int detaches = 0;
  int attaches = 0;
  int configuration = 1;
  bool unplugged = false;
  bool driver_bound = false;  // legousbtower has the interface (at the time of the snapshot)
};

struct Snapshot {
  UsbCounts usb;
  TowerCounts tower;
  TowerState state;
  rcxsim::Log log;
};

class FakeDevice {
 public:
  FakeDevice(const rcxsim::Config& brick, const TowerFaults& tower_faults,
             const DeviceFaults& device_faults);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  // Sets up the testbed and plugs the tower in (unless it is absent). False with `error` set when
  // umockdev cannot run here.
  bool start(std::string& error);
  // Makes the device node a FIFO instead of umockdev's regular file (after start()). epoll refuses
  // a regular file with EPERM (the kernel's fs/eventpoll.c: a file without poll), and a client
  // that waits for its transfers with epoll, as Chromium does, cannot use the tower then; a FIFO
  // that nothing writes to is always writable and never readable, which such a client takes as
  // "reap now", and umockdev still serves the node's ioctls. False with `error` set on failure.
  bool make_node_fifo(std::string& error);
  // The environment a client process needs besides this process's own: UMOCKDEV_DIR and the
  // preload library (ahead of any LD_PRELOAD there is).
  std::vector<std::string> child_environment() const;

  // Takes the tower away now: every transfer from now on fails with "no device".
  void unplug();
  // Waits up to `ms` for the handler to ask for the unplug fault; true when it has. The unplug
  // itself must come from the testbed's own thread, so the caller then calls unplug().
  bool wait_unplug_request(int ms);

  Snapshot snapshot() const;
  // Sends a signal to the host program (DeviceFaults::signal_number); set before start().
  std::function<void(int)> signal_host;
  // Traffic lines of the brick and of the usbfs handler go here when set (before start()).
  std::function<void(const std::string&)> trace;

  struct State;  // the handler's, shared with umockdev's thread

 private:
  std::unique_ptr<State> state_;
};

}  // namespace usbfake

#endif  // QUARN_TOOLS_USBFAKE_FAKE_DEVICE_H
