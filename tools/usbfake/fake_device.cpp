/*
 * Answers a host process's usbfs ioctls from the simulated tower, so that the real libusb runs
 * against it. start() builds the testbed and connects three callbacks; on_ioctl passes each
 * request to State::handle, whose result goes back as a return value or an errno. Submitted
 * transfers end in `done`, control and out transfers at once, in transfers only when a reap finds
 * bytes for them. State::mu guards what the handler's thread and the callers of unplug(),
 * wait_unplug_request() and snapshot() share. An unplug fault cuts the transfers off in the
 * handler, while the sysfs entry goes only with unplug().
 */
#include "tools/usbfake/fake_device.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "tools/usbfake/descriptors.h"

namespace usbfake {
namespace {

constexpr const char* kSysPath = "/sys/devices/pci0000:00/0000:00:1d.0/usb1/1-1";
// Bus 001, device 002: BUSNUM, DEVNUM, busnum, devnum and the minor number in description() have
// to agree with this path.
constexpr const char* kDevNode = "/dev/bus/usb/001/002";
constexpr const char* kDriverName = "legousbtower";
constexpr std::uint8_t kVendorIn = 0xC0;  // vendor request, device to host, to the device
// A control URB's buffer starts with the setup packet; the data stage follows from byte 8.
constexpr std::size_t kSetupSize = 8;

// What usbfs offers: libusb reaps after a disconnect only when told it may.
constexpr std::uint32_t kCapabilities = USBDEVFS_CAP_BULK_CONTINUATION |
                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// The P: and N: lines want paths without their mount point, hence the substr calls: 4 drops "/sys"
// and leaves "/devices/...", 5 drops "/dev/" and leaves "bus/usb/001/002".
std::string description() {
  // The device as udev would record it; its descriptors are set apart, as binary.
  std::string s;
  s += "P: " + std::string(kSysPath).substr(4) + "\n";
  s += "N: " + std::string(kDevNode).substr(5) + "\n";
  s += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  s += "E: DEVNAME=" + std::string(kDevNode) + "\n";
  // PRODUCT is vendor/product/bcdDevice in hex without leading zeros, so 0694, 0001 and 0100
  // become 694/1/100. The same three values stand in the A: lines below and change together with
  // these.
  s += "E: BUSNUM=001\nE: DEVNUM=002\nE: PRODUCT=694/1/100\n";
  s += "A: busnum=1\nA: devnum=2\nA: speed=12\nA: idVendor=0694\nA: idProduct=0001\n";
  // bConfigurationValue starts at 1, as UsbCounts::configuration does; set_configuration() updates
  // both.
  s += "A: bcdDevice=0100\nA: bNumConfigurations=4\nA: bConfigurationValue=1\n";
  // Linux numbers usbfs nodes with major 189 and minor (bus - 1) * 128 + (device - 1), here 0 *
  // 128 + 1 = 1.
  s += "A: manufacturer=LEGO\nA: product=LEGO USB Tower\nA: dev=189:1\n";
  return s;
}

// Null is allowed because a transfer of length 0 has no buffer.
void unref(UMockdevIoctlData* d) {
  if (d) g_object_unref(d);
}

}  // namespace

// A transfer the host submitted: its URB and its buffer, resolved in the host's memory.
struct Urb {
  UMockdevIoctlClient* client = nullptr;
  // Its client_addr is the URB's address in the host, by which discard() finds the transfer.
  UMockdevIoctlData* urb = nullptr;
  // Null when buffer_length is 0, so check the length before using its data.
  UMockdevIoctlData* buffer = nullptr;
  usbdevfs_urb* fields() const { return reinterpret_cast<usbdevfs_urb*>(urb->data); }
};

struct FakeDevice::State {
  State(const rcxsim::Config& brick, const TowerFaults& tf, const DeviceFaults& df)
      : tower(brick, tf), faults(df), driver_bound(df.driver_bound) {}

  // on_ioctl holds this through the whole of handle(), so trace and signal_host are called with it
  // held and must not call back into snapshot() or unplug().
  mutable std::mutex mu;
  std::condition_variable unplug_wanted_cv;
  Tower tower;
  DeviceFaults faults;
  UsbCounts counts;
  // The binding as it is now. faults.driver_bound keeps the starting value, which tells
  // usb_ioctl() whether there is a driver to attach again.
  bool driver_bound;
  // Set by vanish() and never cleared: a device that has gone does not come back.
  bool disconnected = false;
  // Stays true once set, so a wait that begins after the request still sees it.
  bool unplug_wanted = false;
  // Only compared, never dereferenced; client_gone() clears it when that client goes.
  UMockdevIoctlClient* claimed_by = nullptr;
  std::deque<Urb> pending_in;  // interrupt-in transfers waiting for bytes, in order
  std::deque<Urb> done;        // finished, to be reaped in order
  std::function<void(const std::string&)> trace;
  std::function<void(int)> signal_host;
  // Limits the fault to one signal in the device's life, however often its point is reached.
  bool signalled = false;

  UMockdevTestbed* testbed = nullptr;
  // Stays null when the tower is absent, as start() returns before making it.
  UMockdevIoctlBase* handler = nullptr;
  std::string root;

  void say(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Takes over the references in `u`: after this the transfer belongs to `done`, and the caller
  // must not release it. `status` is 0 or a negative errno, which the host sees when it reaps.
  void finish(Urb u, int status, int actual) {
    u.fields()->status = status;
    u.fields()->actual_length = actual;
    done.push_back(u);
  }
  // Called at each possible point, and acts only at the configured one. For `bytes` the count must
  // also have reached the threshold: with signal_after_bytes 100, a count of 60 passes quietly and
  // the next call at 120 sends the signal.
  void signal_if(DeviceFaults::SignalAt at) {
    if (signalled || faults.signal_number == 0 || faults.signal_at != at || !signal_host) return;
    if (at == DeviceFaults::SignalAt::bytes &&
        tower.counts().bytes_from_host < faults.signal_after_bytes)
      return;
    signalled = true;
    say("signal %d to the host", faults.signal_number);
    signal_host(faults.signal_number);
  }
  // The pointers are not cleared, so a transfer still in a queue must leave it in the same step,
  // or it would be released twice.
  void release(Urb& u) {
    unref(u.buffer);
    unref(u.urb);
  }
  // Hands the oldest waiting interrupt-in transfer the bytes that have come back by now.
  void fill_in(Clock::time_point now) {
    while (!pending_in.empty()) {
      Urb& u = pending_in.front();
      const auto max = static_cast<std::size_t>(std::max(0, u.fields()->buffer_length));
      // The transfer's own length is the limit given to the tower; the copy below relies on the
      // packet being no longer. With no packet ready the transfer stays at the front, which keeps
      // the order.
      std::optional<Bytes> packet = tower.read_packet(max, now);
      if (!packet) return;
      std::memcpy(u.buffer->data, packet->data(), packet->size());
      say("in packet of %zu", packet->size());
      // `u` refers into the deque and dangles after pop_front(), so the copy comes first.
      Urb taken = u;
      pending_in.pop_front();
      finish(taken, 0, static_cast<int>(packet->size()));
    }
  }
  // The caller holds mu. The waiting transfers move to `done` rather than being dropped, so the
  // host can still reap each one. A second call, as when unplug() follows a fault, finds nothing
  // left to move.
  void vanish() {
    disconnected = true;
    counts.unplugged = true;
    // In-flight transfers end as on a real disconnect.
    while (!pending_in.empty()) {
      finish(pending_in.front(), -ESHUTDOWN, 0);
      pending_in.pop_front();
    }
  }

  // Each returns the ioctl's result, or -errno.
  long submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
  long reap(UMockdevIoctlData* arg);
  long discard(UMockdevIoctlData* arg);
  long claim(UMockdevIoctlClient* client, unsigned interface);
  long release_interface(UMockdevIoctlClient* client, unsigned interface);
  long set_configuration(unsigned value);
  long usb_ioctl(UMockdevIoctlData* arg);
  long handle(UMockdevIoctlClient* client);
  void client_gone(UMockdevIoctlClient* client);
};

// Costs no formatting when there is no trace; longer lines are cut at 255 characters.
void FakeDevice::State::say(const char* format, ...) {
  if (!trace) return;
  char line[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  trace(std::string("usb: ") + line);
}

// A return of 0 means only that the transfer was accepted; its outcome is the URB's status. Each
// path that returns 0 has put the URB in a queue, and each error path has released what it
// resolved. New branches must keep to that, or references leak.
long FakeDevice::State::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  if (disconnected) return -ENODEV;
  Urb u;
  u.client = client;
  u.urb = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
  if (!u.urb) return -EFAULT;
  usbdevfs_urb* f = u.fields();
  if (f->buffer_length < 0) {
    release(u);
    return -EINVAL;
  }
  if (f->buffer_length > 0) {
    u.buffer = umockdev_ioctl_data_resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                                           static_cast<gsize>(f->buffer_length), nullptr);
    if (!u.buffer) {
      release(u);
      return -EFAULT;
    }
  }
  const auto now = Clock::now();
  const auto length = static_cast<std::size_t>(f->buffer_length);

  // Handled before the claim check, so control requests work without a claimed interface.
  if (f->type == USBDEVFS_URB_TYPE_CONTROL && f->endpoint == 0) {
    // Besides making room for the setup packet, this ensures that u.buffer is not null below.
    if (length < kSetupSize) {
      release(u);
      return -EINVAL;
    }
    ++counts.control_transfers;
    std::uint8_t* setup = u.buffer->data;
    const std::uint8_t type = setup[0], request = setup[1];
    // Setup fields are little-endian: bytes 34 12 give 0x1234. Bytes 4 and 5, the index, are not
    // looked at.
    const auto value = static_cast<std::uint16_t>(setup[2] | setup[3] << 8);
    const auto wlength = static_cast<std::uint16_t>(setup[6] | setup[7] << 8);
    // The subtraction cannot wrap, since length is at least 8 here. A buffer of 16 bytes allows a
    // wlength up to 8. A stall is a finished transfer with status -EPIPE, not a failed ioctl.
    if (type != kVendorIn || wlength > length - kSetupSize) {
      say("control %02x %02x stalls", type, request);
      finish(u, -EPIPE, 0);
      return 0;
    }
    const Bytes r = tower.control(request, value, wlength, now);
    // The reply goes behind the setup packet and must not exceed wlength, the room checked above.
    // The actual length reported counts the reply alone, without the 8 setup bytes.
    std::memcpy(setup + kSetupSize, r.data(), r.size());
    say("control %02x value %04x: %zu bytes, error %02x", request, value, r.size(),
        r.size() > 2 ? r[2] : 0);
    finish(u, 0, static_cast<int>(r.size()));
    return 0;
  }
  if (f->type != USBDEVFS_URB_TYPE_INTERRUPT && f->type != USBDEVFS_URB_TYPE_BULK) {
    release(u);
    return -EINVAL;
  }
  if (claimed_by != client) {
    release(u);
    return -EINVAL;  // as usbfs refuses an endpoint of an unclaimed interface
  }
  if (f->endpoint == kEndpointOut) {
    ++counts.out_transfers;
    // Tested before the tower gets anything, so the whole transfer is lost to it. With a limit of
    // 100 and 96 bytes written, 4 more pass (100 is not beyond 100) but 5 more pull the plug. A
    // negative limit turns the fault off.
    if (faults.unplug_during_bytes >= 0 &&
        tower.counts().bytes_from_host + static_cast<long>(length) > faults.unplug_during_bytes) {
      // Pulled out while the transfer is on the wire: the host controller ends it with a protocol
      // error (EPROTO), which libusb's os/linux_usbfs.c hands on as LIBUSB_TRANSFER_ERROR, not as
      // "no device"; only what is submitted after it meets ENODEV.
      say("unplugged during an out transfer");
      // Finished before vanish(), so the host reaps this transfer ahead of the in transfers that
      // the disconnect ends.
      finish(u, -EPROTO, 0);
      vanish();
      unplug_wanted = true;
      unplug_wanted_cv.notify_all();
      return 0;
    }
    // An empty transfer has no buffer to read from, but still finishes with success.
    if (length > 0) tower.write(u.buffer->data, length, now);
    say("out %zu bytes", length);
    finish(u, 0, static_cast<int>(length));
    signal_if(DeviceFaults::SignalAt::bytes);
    // Unlike the fault above, this one comes after the write: the transfer that reaches the limit
    // succeeds, and only then does the device go.
    if (faults.unplug_after_bytes >= 0 &&
        tower.counts().bytes_from_host >= faults.unplug_after_bytes && !unplug_wanted) {
      say("unplugged");
      vanish();
      unplug_wanted = true;
      unplug_wanted_cv.notify_all();
    }
    return 0;
  }
  if (f->endpoint == kEndpointIn) {
    ++counts.in_transfers;
    // Always waits, even if bytes are ready: reap() is what fills it.
    pending_in.push_back(u);
    return 0;
  }
  release(u);
  return -ENOENT;
}

// Asks the tower for bytes only when nothing finished is waiting, so in transfers advance as the
// host polls. After a disconnect the finished transfers are still handed out one by one, and
// ENODEV comes once they are gone.
long FakeDevice::State::reap(UMockdevIoctlData* arg) {
  if (done.empty()) fill_in(Clock::now());
  if (done.empty()) {
    ++counts.empty_reaps;
    return disconnected ? -ENODEV : -EAGAIN;
  }
  // The argument points at the host's pointer variable, which is to point at the finished URB.
  UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
  // Resolved before the queue is touched, so a bad pointer leaves the transfer there for the next
  // reap.
  if (!slot) return -EFAULT;
  Urb u = done.front();
  done.pop_front();
  ++counts.reaps;
  umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
  unref(slot);
  release(u);
  return 0;
}

// The ioctl's argument is itself the URB's address in the host, not a pointer to a structure to
// read. A cancelled transfer goes to `done` with -ENOENT, and the host still has to reap it.
long FakeDevice::State::discard(UMockdevIoctlData* arg) {
  if (disconnected) return -ENODEV;
  gulong address = 0;
  std::memcpy(&address, arg->data, std::min<std::size_t>(sizeof address, arg->data_len));
  for (auto it = pending_in.begin(); it != pending_in.end(); ++it) {
    if (it->urb->client_addr != address) continue;
    ++counts.discards;
    // Copied first because erase() invalidates the iterator.
    Urb u = *it;
    pending_in.erase(it);
    finish(u, -ENOENT, 0);
    say("in transfer cancelled");
    return 0;
  }
  return -EINVAL;  // finished already, or never submitted
}

long FakeDevice::State::claim(UMockdevIoctlClient* client, unsigned interface) {
  if (disconnected) return -ENODEV;
  ++counts.claims;
  if (interface != 0) return -ENOENT;
  // A client that holds the interface already may claim it again; another client may not.
  if (faults.busy || driver_bound || (claimed_by && claimed_by != client)) {
    ++counts.refused_claims;
    say("claim refused: busy");
    return -EBUSY;
  }
  claimed_by = client;
  // Sent from inside the handler, so the signal goes out before the host's ioctl is answered.
  signal_if(DeviceFaults::SignalAt::claim);
  return 0;
}

long FakeDevice::State::release_interface(UMockdevIoctlClient* client, unsigned interface) {
  if (disconnected) return -ENODEV;
  if (interface != 0 || claimed_by != client) return -EINVAL;
  claimed_by = nullptr;
  signal_if(DeviceFaults::SignalAt::release);
  return 0;
}

long FakeDevice::State::set_configuration(unsigned value) {
  if (disconnected) return -ENODEV;
  // The kernel's drivers/usb/core/devio.c (proc_setconfig) refuses with EBUSY while any interface
  // of the device is claimed: by a driver such as legousbtower, or by usbfs for a program, the
  // caller itself included. It does so whatever the value, the one in use as well.
  if (driver_bound || claimed_by) {
    say("configuration %u refused: an interface is bound", value);
    return -EBUSY;
  }
  // The tower decides which values exist. The count and the sysfs attribute change only after it
  // accepts, so that they agree with it.
  if (!tower.set_configuration(static_cast<int>(value))) return -EINVAL;
  counts.configuration = static_cast<int>(value);
  umockdev_testbed_set_attribute_int(testbed, kSysPath, "bConfigurationValue",
                                     static_cast<int>(value));
  say("configuration %u", value);
  return 0;
}

long FakeDevice::State::usb_ioctl(UMockdevIoctlData* arg) {
  UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
  if (!d) return -EFAULT;
  // Copied out so that the reference can be dropped before the branches below.
  const usbdevfs_ioctl request = *reinterpret_cast<usbdevfs_ioctl*>(d->data);
  unref(d);
  if (request.ifno != 0) return -EINVAL;
  // libusb's os/linux_usbfs.c detaches a kernel driver with USBDEVFS_DISCONNECT (ENODATA: none
  // bound) and attaches it again with USBDEVFS_CONNECT, which the kernel refuses with EBUSY while
  // usbfs holds the interface.
  if (request.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
    if (!driver_bound) return -ENODATA;
    driver_bound = false;
    ++counts.detaches;
    say("driver detached");
    return 0;
  }
  if (request.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
    // With no driver in the set-up there is nothing to attach, and the call returns 0 without a
    // change. With one, a claim by any client gives EBUSY.
    if (!faults.driver_bound || claimed_by) return faults.driver_bound ? -EBUSY : 0;
    driver_bound = true;
    ++counts.attaches;
    say("driver attached");
    return 0;
  }
  return -ENOTTY;
}

// Runs with mu held and returns the ioctl's result or -errno, without completing the request
// itself.
long FakeDevice::State::handle(UMockdevIoctlClient* client) {
  const gulong request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  // For requests whose argument points at one unsigned int; false means it could not be read,
  // which the callers turn into EFAULT.
  auto read_u32 = [&](unsigned& out) {
    UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    if (!d) return false;
    std::memcpy(&out, d->data, sizeof out);
    unref(d);
    return true;
  };
  unsigned value = 0;
  switch (request) {
    case USBDEVFS_SUBMITURB:
      return submit(client, arg);
    // Only the reap that does not block is served; one that waits would hold mu and keep
    // everything else out.
    case USBDEVFS_REAPURBNDELAY:
      return reap(arg);
    case USBDEVFS_DISCARDURB:
      return discard(arg);
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr);
      if (!d) return -EFAULT;
      std::memcpy(d->data, &kCapabilities, sizeof kCapabilities);
      unref(d);
      return 0;
    }
    case USBDEVFS_CLAIMINTERFACE:
      return read_u32(value) ? claim(client, value) : -EFAULT;
    case USBDEVFS_RELEASEINTERFACE:
      return read_u32(value) ? release_interface(client, value) : -EFAULT;
    case USBDEVFS_SETCONFIGURATION:
      return read_u32(value) ? set_configuration(value) : -EFAULT;
    case USBDEVFS_GETDRIVER: {
      if (disconnected) return -ENODEV;
      UMockdevIoctlData* d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
      if (!d) return -EFAULT;
      auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
      // ENODATA is how usbfs says that no driver is bound, which libusb takes as "no" rather than
      // as a failure.
      long r = -ENODATA;
      if (g->interface == 0 && driver_bound) {
        std::snprintf(g->driver, sizeof g->driver, "%s", kDriverName);
        r = 0;
      }
      unref(d);
      return r;
    }
    case USBDEVFS_DISCONNECT_CLAIM: {
      if (disconnected) return -ENODEV;
      UMockdevIoctlData* d =
          umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_disconnect_claim), nullptr);
      if (!d) return -EFAULT;
      const usbdevfs_disconnect_claim dc = *reinterpret_cast<usbdevfs_disconnect_claim*>(d->data);
      unref(d);
      // When another program holds the interface the driver is left bound, as the claim below is
      // going to fail anyway.
      if (driver_bound && !faults.busy) {
        const bool named = std::strncmp(dc.driver, kDriverName, sizeof dc.driver) == 0;
        // IF_DRIVER detaches only the named driver, EXCEPT_DRIVER any but the named one, and
        // neither flag detaches whatever is bound. If the driver is not wanted gone it stays, and
        // claim() then answers EBUSY.
        const bool wanted = (dc.flags & USBDEVFS_DISCONNECT_CLAIM_IF_DRIVER)       ? named
                            : (dc.flags & USBDEVFS_DISCONNECT_CLAIM_EXCEPT_DRIVER) ? !named
                                                                                   : true;
        if (wanted) {
          driver_bound = false;
          ++counts.detaches;
          say("driver detached to claim");
        }
      }
      return claim(client, dc.interface);
    }
    case USBDEVFS_IOCTL:
      if (disconnected) return -ENODEV;
      return usb_ioctl(arg);
    // Both are accepted without effect: queues, claim and configuration stay as they are.
    case USBDEVFS_RESET:
    case USBDEVFS_CLEAR_HALT:
      return disconnected ? -ENODEV : 0;
    default:
      say("ioctl %lx not known", request);
      return -ENOTTY;
  }
}

// Nobody is left to reap this client's transfers, so they are released from both queues. Those of
// other clients stay in order.
void FakeDevice::State::client_gone(UMockdevIoctlClient* client) {
  for (auto* queue : {&pending_in, &done}) {
    for (auto it = queue->begin(); it != queue->end();) {
      if (it->client != client) {
        ++it;
        continue;
      }
      release(*it);
      it = queue->erase(it);
    }
  }
  // The kernel's drivers/usb/core/devio.c (usbdev_release) releases what the program had claimed
  // when its file closes, however the program ended. It binds no driver again, nor does it put a
  // configuration back: a legousbtower detached stays detached until a program asks for it
  // (USBDEVFS_CONNECT) or the tower is plugged in again.
  if (claimed_by == client) claimed_by = nullptr;
  tower.client_closed();
  say("client closed");
}

namespace {

// The lock ends before the request is completed, so the answer to the host is not sent with mu
// held. A result of -EBUSY becomes return value -1 with errno EBUSY. TRUE marks the request as
// handled, also when the answer is an error.
gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* s = static_cast<FakeDevice::State*>(data);
  long r;
  {
    std::lock_guard lock(s->mu);
    r = s->handle(client);
  }
  if (r < 0) {
    umockdev_ioctl_client_complete(client, -1, static_cast<gint>(-r));
  } else {
    umockdev_ioctl_client_complete(client, r, 0);
  }
  return TRUE;
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient*, gpointer data) {
  auto* s = static_cast<FakeDevice::State*>(data);
  std::lock_guard lock(s->mu);
  ++s->counts.opens;
}

void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer data) {
  auto* s = static_cast<FakeDevice::State*>(data);
  std::lock_guard lock(s->mu);
  s->client_gone(client);
}

}  // namespace

FakeDevice::FakeDevice(const rcxsim::Config& brick, const TowerFaults& tower_faults,
                       const DeviceFaults& device_faults)
    : state_(std::make_unique<State>(brick, tower_faults, device_faults)) {}

// The callbacks are disconnected first, by the same pointer start() gave them, since they use the
// State that is about to go. Queued transfers are released next and the testbed last. Works after
// a failed start() too, as each pointer is checked.
FakeDevice::~FakeDevice() {
  State& s = *state_;
  if (s.handler) {
    g_signal_handlers_disconnect_by_data(s.handler, &s);
    g_object_unref(s.handler);
  }
  {
    std::lock_guard lock(s.mu);
    for (auto* queue : {&s.pending_in, &s.done})
      for (Urb& u : *queue)
        s.release(u);
  }
  if (s.testbed) g_object_unref(s.testbed);  // removes its directory
}

// Call once, before any client process starts. On failure, what has been made so far is left to
// the destructor.
bool FakeDevice::start(std::string& error) {
  State& s = *state_;
  // The callbacks are copied here, so setting the public members later has no effect.
  s.signal_host = signal_host;
  if (trace) {
    s.trace = trace;
    s.tower.set_trace([t = trace](const std::string& line) { t("brick: " + line); });
  }
  s.testbed = umockdev_testbed_new();
  if (!s.testbed) {
    error = "umockdev could not make its testbed";
    return false;
  }
  gchar* root = umockdev_testbed_get_root_dir(s.testbed);
  s.root = root;
  g_free(root);
  // The testbed stays, empty: a client started in it finds no tower instead of the machine's real
  // devices.
  if (s.faults.absent) return true;

  GError* e = nullptr;
  if (!umockdev_testbed_add_from_string(s.testbed, description().c_str(), &e)) {
    error = std::string("umockdev refused the device: ") + (e ? e->message : "?");
    g_clear_error(&e);
    return false;
  }
  std::vector<std::uint8_t> descriptors = sysfs_descriptors();
  umockdev_testbed_set_attribute_binary(s.testbed, kSysPath, "descriptors", descriptors.data(),
                                        static_cast<gssize>(descriptors.size()));
  s.handler = umockdev_ioctl_base_new();
  // Connected before the node is attached, so that the first open is already counted and answered.
  g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &s);
  g_signal_connect(s.handler, "client-connected", G_CALLBACK(on_connected), &s);
  g_signal_connect(s.handler, "client-vanished", G_CALLBACK(on_vanished), &s);
  if (!umockdev_testbed_attach_ioctl(s.testbed, kDevNode, s.handler, &e)) {
    error = std::string("umockdev cannot serve the device's ioctls: ") + (e ? e->message : "?");
    g_clear_error(&e);
    return false;
  }
  return true;
}

// The old node must be unlinked first, because mkfifo fails on a path that exists. The path is the
// testbed's root followed by /dev/bus/usb/001/002.
bool FakeDevice::make_node_fifo(std::string& error) {
  const std::string node = state_->root + kDevNode;
  if (unlink(node.c_str()) != 0 || mkfifo(node.c_str(), 0666) != 0) {
    error = "cannot make " + node + " a FIFO: " + std::strerror(errno);
    return false;
  }
  return true;
}

// Needs the root set by start(). An LD_PRELOAD of "a.so" becomes "libumockdev-preload.so.0:a.so".
std::vector<std::string> FakeDevice::child_environment() const {
  std::string preload = "libumockdev-preload.so.0";
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  std::vector<std::string> env = {"UMOCKDEV_DIR=" + state_->root, "LD_PRELOAD=" + preload};
  // A program built with AddressSanitizer wants its runtime first; the preload comes first here.
  std::string asan = "verify_asan_link_order=0";
  // Appended after the caller's own options, because AddressSanitizer lets the later of two
  // settings win.
  if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old)
    asan = std::string(old) + ":" + asan;
  env.push_back("ASAN_OPTIONS=" + asan);
  return env;
}

void FakeDevice::unplug() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    // Ends the transfers under the lock; the sysfs entry is removed after it is let go, so the
    // handler can go on answering meanwhile.
    s.vanish();
  }
  if (s.testbed && !s.faults.absent) umockdev_testbed_remove_device(s.testbed, kSysPath);
}

bool FakeDevice::wait_unplug_request(int ms) {
  std::unique_lock lock(state_->mu);
  // The predicate covers a request made before the wait began, as well as spurious wake-ups; on a
  // timeout the result is false.
  return state_->unplug_wanted_cv.wait_for(lock, std::chrono::milliseconds(ms),
                                           [this] { return state_->unplug_wanted; });
}

// One lock covers all the parts, so the usbfs counts and the tower's figures belong to the same
// moment. driver_bound is filled in here because the handler keeps it in State and not in its
// counts.
Snapshot FakeDevice::snapshot() const {
  std::lock_guard lock(state_->mu);
  UsbCounts usb = state_->counts;
  usb.driver_bound = state_->driver_bound;
  return {usb, state_->tower.counts(), state_->tower.state(), state_->tower.log()};
}

}  // namespace usbfake
