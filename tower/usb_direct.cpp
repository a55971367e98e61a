// The direct USB transport over libusb's asynchronous API. One interrupt-in transfer of a packet
// stays pending on the tower's input endpoint from open to close; its completions fill the port's
// queue of received bytes. Every wait hands libusb the time that is left and returns when a
// transfer completes: nothing here polls, spins or sleeps a fixed time. All calls go through the
// LibusbApi table, so that this file has no system call of its own.
#include "tower/usb_direct.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "tower/give_back.h"
#include "tower/libusb_api.h"
#include "tower/usb_direct_errors.h"

namespace {

using Clock = LinkClock;

constexpr std::uint16_t TOWER_VENDOR = 0x0694;
constexpr std::uint16_t TOWER_PRODUCT = 0x0001;
constexpr int TOWER_INTERFACE = 0;
constexpr unsigned char ENDPOINT_IN = 0x81;
constexpr unsigned char ENDPOINT_OUT = 0x02;
constexpr int PACKET_SIZE = 8;
constexpr int HIGH_POWER_CONFIGURATION = 2;
// bmRequestType of every vendor request: vendor, device to host, to the device.
constexpr std::uint8_t VENDOR_IN = 0xC0;
constexpr unsigned CONTROL_TIMEOUT_MS = 1000;
// How long close waits for the cancelled read to come back before it lets it go.
constexpr auto CANCEL_WAIT = std::chrono::seconds(1);
// A tower that keeps failing its input transfers (without "no device") is given up after this
// many in a row, so that a broken device cannot keep the event loop busy.
constexpr int INPUT_FAILURES_ALLOWED = 8;
// Bytes received and not read that are kept; a device that babbles cannot fill the memory.
constexpr std::size_t RECEIVED_KEPT = 4 * RCX_BUFFER_SIZE;

UsbDirectCounts counts;

struct DirectPort : PortState {
  const LibusbApi* api = nullptr;
  libusb_context* ctx = nullptr;
  libusb_device_handle* dev = nullptr;
  libusb_transfer* in = nullptr;
  unsigned char in_packet[PACKET_SIZE] = {};
  bool in_pending = false;
  bool closing = false;
  int in_failures = 0;  // input transfers failed in a row
  int lost = 0;         // the libusb error that stopped input for good, or 0
  int woken = 0;        // set by every completion: the flag the current wait waits on
  std::deque<unsigned char> received;
  bool claimed = false;
  bool detached = false;         // we detached the kernel driver: we attach it again
  int found_configuration = -1;  // to give back at close, when we changed it
  bool given_back = false;
};

DirectPort* direct_of(TowerHandle port) {
  return static_cast<DirectPort*>(port.state);
}

[[noreturn]] void fail_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::exit(1);
}

[[noreturn]] void fail_step(const DirectPort* s, int code, UsbStep step) {
  fail_line(usb_failure_line(code, step, s->path, s->api->strerror(code), s->api->access_hint));
}

void LIBUSB_CALL on_input(libusb_transfer* t) {
  auto* s = static_cast<DirectPort*>(t->user_data);
  s->in_pending = false;
  s->woken = 1;
  switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
      ++counts.packets;
      s->in_failures = 0;
      s->received.insert(s->received.end(), t->buffer, t->buffer + t->actual_length);
      while (s->received.size() > RECEIVED_KEPT)
        s->received.pop_front();
      break;
    case LIBUSB_TRANSFER_CANCELLED:
      return;
    case LIBUSB_TRANSFER_NO_DEVICE:
      s->lost = LIBUSB_ERROR_NO_DEVICE;
      return;
    default:
      if (++s->in_failures >= INPUT_FAILURES_ALLOWED) {
        s->lost = LIBUSB_ERROR_IO;
        return;
      }
      break;
  }
  if (s->closing) return;
  const int r = s->api->submit_transfer(t);
  if (r == 0) {
    s->in_pending = true;
  } else {
    s->lost = r;
  }
}

void LIBUSB_CALL on_output(libusb_transfer* t) {
  *static_cast<int*>(t->user_data) = 1;
}

// Handles libusb's events until `*done` is set or `deadline` passes. Each call is handed the time
// that is left, so the process sleeps in the system until a transfer completes.
void wait_events(DirectPort* s, Clock::time_point deadline, int* done) {
  while (!*done) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    timeval tv;
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(left.count() / 1000000);
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>(left.count() % 1000000);
    ++counts.event_waits;
    const int r = s->api->handle_events_timeout_completed(s->ctx, &tv, done);
    // A signal held for this port ends the process here, the tower given back first; not while
    // the tower is being given back already.
    if (!s->closing) give_back_if_signalled();
    if (!*done && Clock::now() < deadline) ++counts.idle_wakeups;
    if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED && r != LIBUSB_ERROR_TIMEOUT) {
      if (s->lost == 0) s->lost = r;
      return;
    }
  }
}

[[noreturn]] void fail_lost(DirectPort* s) {
  fail_step(s, s->lost, UsbStep::transfer);
}

void trace_step(const char* what) {
  if (rcx_debug) std::printf("usb direct: %s\n", what);
}

// Gives the tower back in the kernel's order: the pending read cancelled and reaped, the interface
// released, the configuration put back while nothing is bound, the kernel driver attached again,
// then closed. The kernel changes no configuration while any interface is bound (usbfs's claim
// too), and never binds a driver again by itself. Runs once; the state stays allocated.
void shut(DirectPort* s) {
  if (s->given_back) return;
  s->given_back = true;
  s->closing = true;
  if (s->in_pending && s->api->cancel_transfer(s->in) == 0) {
    const Clock::time_point deadline = Clock::now() + CANCEL_WAIT;
    while (s->in_pending && Clock::now() < deadline) {
      s->woken = 0;
      wait_events(s, deadline, &s->woken);
      if (s->lost != 0 && s->lost != LIBUSB_ERROR_NO_DEVICE) break;
    }
  }
  // A transfer libusb still holds must outlive the port: it is let go with the process.
  if (!s->in_pending && s->in != nullptr) s->api->free_transfer(s->in);
  s->in = nullptr;
  if (s->claimed) {
    trace_step("release interface 0");
    s->api->release_interface(s->dev, TOWER_INTERFACE);
  }
  if (s->found_configuration > 0) {
    trace_step(("put configuration " + std::to_string(s->found_configuration) + " back").c_str());
    s->api->set_configuration(s->dev, s->found_configuration);
  }
  if (s->detached) {
    trace_step("attach the kernel driver to interface 0 again");
    s->api->attach_kernel_driver(s->dev, TOWER_INTERFACE);
  }
  if (s->dev != nullptr) s->api->close(s->dev);
  if (s->ctx != nullptr) s->api->exit(s->ctx);
}

struct FoundTower {
  int bus;
  int address;
  libusb_device* device;
};

// The towers plugged in, by bus and then address, so that a number names the same tower on every
// run while nothing is plugged in or out.
std::vector<FoundTower> find_towers(DirectPort* s, libusb_device** list, ssize_t n) {
  std::vector<FoundTower> towers;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d;
    if (s->api->get_device_descriptor(list[i], &d) != 0) continue;
    if (d.idVendor != TOWER_VENDOR || d.idProduct != TOWER_PRODUCT) continue;
    towers.push_back(
        {s->api->get_bus_number(list[i]), s->api->get_device_address(list[i]), list[i]});
  }
  std::sort(towers.begin(), towers.end(), [](const FoundTower& a, const FoundTower& b) {
    return a.bus != b.bus ? a.bus < b.bus : a.address < b.address;
  });
  return towers;
}

// A kernel driver bound to the tower's interface (Linux's legousbtower) is detached by us, not by
// libusb's automatic detach: that one attaches the driver again as the interface is released,
// before the configuration can be put back. Systems that cannot tell (macOS, Windows) have none.
void detach_kernel_driver(DirectPort* s) {
  if (s->api->kernel_driver_active(s->dev, TOWER_INTERFACE) != 1) return;
  trace_step("detach the kernel driver from interface 0");
  const int r = s->api->detach_kernel_driver(s->dev, TOWER_INTERFACE);
  if (r != 0) fail_step(s, r, UsbStep::claim);
  s->detached = true;
}

// Long range needs the tower's high-power configuration, selected while nothing is bound to an
// interface (the driver detached, the interface not yet claimed).
void select_high_power(DirectPort* s) {
  int current = 0;
  int r = s->api->get_configuration(s->dev, &current);
  if (r != 0) fail_step(s, r, UsbStep::configure);
  if (current == HIGH_POWER_CONFIGURATION) return;
  trace_step("select configuration 2 (high power)");
  r = s->api->set_configuration(s->dev, HIGH_POWER_CONFIGURATION);
  if (r != 0) fail_step(s, r, UsbStep::configure);
  s->found_configuration = current;
}

// Sends `requests` in order, up to the first that fails: true when all went, else false with the
// libusb error in `code` (0 when the tower itself refused) and the phrase of the refusal in `why`.
bool send_requests(DirectPort* s, const std::vector<TowerRequest>& requests, int& code,
                   std::string& why) {
  for (const TowerRequest& q : requests) {
    unsigned char reply[16] = {};
    const int n = s->api->control_transfer(s->dev, VENDOR_IN, q.request, q.value, 0, reply,
                                           q.length, CONTROL_TIMEOUT_MS);
    code = n < 0 ? n : 0;
    if (n < 0) return false;
    const std::string problem = tower_reply_problem(reply, n);
    if (!problem.empty()) {
      why = std::string("the tower refused to ") + q.what + " (" + problem + ")";
      return false;
    }
  }
  return true;
}

void set_up_tower(DirectPort* s) {
  int code = 0;
  std::string why;
  if (send_requests(s, tower_setup_requests(rcx_usb_range), code, why)) return;
  if (code < 0) fail_step(s, code, UsbStep::setup);
  fail_line("Opening " + s->path + ": " + why);
}

void start_input(DirectPort* s) {
  s->in = s->api->alloc_transfer(0);
  if (s->in == nullptr) fail_step(s, LIBUSB_ERROR_NO_MEM, UsbStep::setup);
  libusb_fill_interrupt_transfer(s->in, s->dev, ENDPOINT_IN, s->in_packet, PACKET_SIZE, on_input, s,
                                 0);
  const int r = s->api->submit_transfer(s->in);
  if (r != 0) fail_step(s, r, UsbStep::setup);
  s->in_pending = true;
}

// Moves up to `wanted` received bytes into `buf`; returns how many.
int take_received(DirectPort* s, unsigned char* buf, int wanted) {
  const int n = std::min<int>(wanted, static_cast<int>(s->received.size()));
  std::copy_n(s->received.begin(), n, buf);
  s->received.erase(s->received.begin(), s->received.begin() + n);
  return n;
}

}  // namespace

TowerHandle usb_direct_open(const char* path, int fast) {
  std::string why;
  const LibusbApi* api = libusb_api(&why);
  if (api == nullptr) fail_line(std::string("Opening ") + path + ": " + why);
  const int number = usb_direct_tower_number(path);

  auto* s = new DirectPort;
  s->api = api;
  s->transport = &USB_DIRECT;
  s->path = path;
  int r = api->init(&s->ctx);
  if (r != 0) fail_step(s, r, UsbStep::start);

  libusb_device** list = nullptr;
  const ssize_t n = api->get_device_list(s->ctx, &list);
  if (n < 0) fail_step(s, static_cast<int>(n), UsbStep::find);
  const std::vector<FoundTower> towers = find_towers(s, list, n);
  if (number < 1 || static_cast<std::size_t>(number) > towers.size()) {
    fail_line(usb_not_found_line(path, static_cast<int>(towers.size()), api->no_tower_hint));
  }
  const FoundTower& tower = towers[static_cast<std::size_t>(number - 1)];
  const std::string where =
      "bus " + std::to_string(tower.bus) + " device " + std::to_string(tower.address);
  s->path = "usb " + where;
  trace_open(fast, true, "libusb, " + where);

  r = api->open(tower.device, &s->dev);
  api->free_device_list(list, 1);
  if (r != 0) fail_step(s, r, UsbStep::open);
  // From here on every way out gives the tower back (give_back.h).
  give_back_register(s);
  detach_kernel_driver(s);
  if (rcx_usb_range == RCX_RANGE_LONG) select_high_power(s);
  trace_step("claim interface 0");
  r = api->claim_interface(s->dev, TOWER_INTERFACE);
  if (r != 0) fail_step(s, r, UsbStep::claim);
  s->claimed = true;
  set_up_tower(s);
  start_input(s);
  return TowerHandle{-1, s};
}

int usb_direct_read(TowerHandle port, unsigned char* buf, int wanted, int /*expected*/,
                    unsigned timeout_ms) {
  DirectPort* s = direct_of(port);
  ++counts.reads;
  int count = 0;
  while (count < wanted) {
    count += take_received(s, buf + count, wanted - count);
    if (count == wanted) break;
    if (s->lost != 0) fail_lost(s);
    // Every piece starts the time-out afresh, and no reply can begin before the line has sent
    // what was written.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(timeout_ms + ms_until(s->line_free));
    while (s->received.empty() && s->lost == 0 && Clock::now() < deadline) {
      s->woken = 0;
      wait_events(s, deadline, &s->woken);
    }
    if (!s->received.empty()) continue;
    if (s->lost != 0) fail_lost(s);
    if (rcx_debug) std::printf("usb mode: nbread .. time out break\n");
    break;
  }
  return count;
}

int usb_direct_write(TowerHandle port, const unsigned char* bytes, int len) {
  DirectPort* s = direct_of(port);
  if (len <= 0) return 0;
  if (s->lost != 0) fail_lost(s);
  // Kept alive until the transfer is over (or for good, when libusb never gives it back).
  auto* data = new std::vector<unsigned char>(bytes, bytes + len);
  libusb_transfer* t = s->api->alloc_transfer(0);
  if (t == nullptr) fail_step(s, LIBUSB_ERROR_NO_MEM, UsbStep::transfer);
  int done = 0;
  // The same bound on a write as on the serial port: 1 s and 10 ms a byte.
  const unsigned limit_ms = 1000u + 10u * static_cast<unsigned>(len);
  libusb_fill_interrupt_transfer(t, s->dev, ENDPOINT_OUT, data->data(), len, on_output, &done,
                                 limit_ms);
  const Clock::time_point submitted = Clock::now();
  int r = s->api->submit_transfer(t);
  if (r != 0) fail_step(s, r, UsbStep::transfer);
  // libusb ends the transfer at its time-out; the margin is only for a library that does not.
  wait_events(s, Clock::now() + std::chrono::milliseconds(limit_ms + 1000), &done);
  if (!done && s->api->cancel_transfer(t) == 0) {
    wait_events(s, Clock::now() + CANCEL_WAIT, &done);
  }
  if (!done) fail_step(s, LIBUSB_ERROR_TIMEOUT, UsbStep::transfer);
  const int status = t->status;
  const int sent = t->actual_length;
  s->api->free_transfer(t);
  delete data;
  if (status == LIBUSB_TRANSFER_NO_DEVICE) fail_step(s, LIBUSB_ERROR_NO_DEVICE, UsbStep::transfer);
  if (sent != len) {
    const int code = status == LIBUSB_TRANSFER_TIMED_OUT ? LIBUSB_ERROR_TIMEOUT : LIBUSB_ERROR_IO;
    fail_step(s, code, UsbStep::transfer);
  }
  // The transfer ends once the tower has the bytes, which may be long before its IR line has sent
  // them (a tower that buffers the frame) or just as it does (a tower that takes bytes at the
  // line's pace): either way the line is busy until the bytes' line time after the transfer
  // began, and no reply can begin before. Reads wait for it. Counted from this write alone, as on
  // the kernel node.
  owe_line_time(s, submitted, sent);
  return sent;
}

int usb_direct_set_line(TowerHandle port, int line, std::string& why) {
  DirectPort* s = direct_of(port);
  const std::vector<TowerRequest> requests = tower_speed_requests(line);
  std::string text;
  int code = 0;
  if (requests.empty()) {
    text = "the USB tower's parity cannot be switched off";
  } else if (send_requests(s, requests, code, text)) {
    s->byte_time = line_byte_time(line);
    usb_direct_purge(port);
    return 0;
  } else if (code < 0) {
    text = usb_failure_line(code, UsbStep::transfer, s->path, s->api->strerror(code),
                            s->api->access_hint);
  }
  why = text;
  return -1;
}

void usb_direct_purge(TowerHandle port) {
  DirectPort* s = direct_of(port);
  // Takes in what libusb has finished already, without waiting, then drops it all.
  timeval zero = {0, 0};
  ++counts.event_waits;
  s->api->handle_events_timeout_completed(s->ctx, &zero, nullptr);
  s->received.clear();
}

void usb_direct_give_back(PortState* state) {
  shut(static_cast<DirectPort*>(state));
}

void usb_direct_close(TowerHandle port) {
  DirectPort* s = direct_of(port);
  shut(s);
  give_back_unregister(s);
  if (rcx_debug) {
    std::printf("usb direct: %lu reads, %lu event waits (%lu woken for nothing), %lu packets in\n",
                counts.reads, counts.event_waits, counts.idle_wakeups, counts.packets);
  }
  delete s;
}

int usb_direct_openable_towers() {
  const LibusbApi* api = libusb_api(nullptr);
  if (api == nullptr) return 0;
  DirectPort probe;
  probe.api = api;
  if (api->init(&probe.ctx) != 0) return 0;
  libusb_device** list = nullptr;
  const ssize_t n = api->get_device_list(probe.ctx, &list);
  int openable = 0;
  if (n >= 0) {
    for (const FoundTower& tower : find_towers(&probe, list, n)) {
      libusb_device_handle* dev = nullptr;
      const int r = api->open(tower.device, &dev);
      if (r == 0) api->close(dev);
      if (r == 0 || r == LIBUSB_ERROR_ACCESS || r == LIBUSB_ERROR_BUSY) ++openable;
    }
    api->free_device_list(list, 1);
  }
  api->exit(probe.ctx);
  return openable;
}

UsbDirectCounts usb_direct_counts() {
  return counts;
}
