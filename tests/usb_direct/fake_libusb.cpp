/*
 * Serves the transport a table of libusb functions backed by one shared World instead of a device.
 * Claims, driver changes and configuration changes act on its flags, and note() records such calls
 * in order for the test to compare. A submitted transfer waits in the slot for its direction until
 * handle_events finishes it and runs its callback on the calling thread. Nothing here locks, so
 * the test and the transport must not use it from two threads at once.
 */
#include "tests/usb_direct/fake_libusb.h"

#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tower/libusb_api.h"

namespace fake_libusb {
namespace {

World the_world;

void note(const std::string& call) {
  the_world.calls.push_back(call);
  if (the_world.echo) std::fprintf(stderr, "fake libusb: %s\n", call.c_str());
}

// Opaque handles: libusb's own types are never looked into.
char context_tag, device_tag, handle_tag;
// Ends in a null pointer as libusb's lists do; the count of 1 that get_device_list returns leaves
// it out.
libusb_device* device_list[] = {reinterpret_cast<libusb_device*>(&device_tag), nullptr};

libusb_transfer* pending_in = nullptr;
libusb_transfer* pending_out = nullptr;
Clock::time_point out_due;
bool cancel_in = false;

std::string hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

// Empties the slot before the callback runs, because the callback may submit the next transfer
// into it. Clearing it afterwards would lose that transfer.
void finish(libusb_transfer*& slot, libusb_transfer_status status, int length) {
  libusb_transfer* t = slot;
  slot = nullptr;
  t->status = status;
  t->actual_length = length;
  t->callback(t);
}

int init(libusb_context** ctx) {
  *ctx = reinterpret_cast<libusb_context*>(&context_tag);
  return 0;
}
void exit_(libusb_context*) {
  note("exit");
}
ssize_t get_device_list(libusb_context*, libusb_device*** list) {
  *list = device_list;
  return 1;
}
// The list is a static array, so there is nothing to free.
void free_device_list(libusb_device**, int) {}
int get_device_descriptor(libusb_device*, libusb_device_descriptor* d) {
  std::memset(d, 0, sizeof *d);
  d->idVendor = 0x0694;
  d->idProduct = 0x0001;
  return 0;
}
std::uint8_t get_bus_number(libusb_device*) {
  return 2;
}
std::uint8_t get_device_address(libusb_device*) {
  return 7;
}
int open_(libusb_device*, libusb_device_handle** h) {
  *h = reinterpret_cast<libusb_device_handle*>(&handle_tag);
  return 0;
}
void close_(libusb_device_handle*) {
  note("close");
}
int set_auto_detach(libusb_device_handle*, int) {
  return 0;
}
int kernel_driver_active(libusb_device_handle*, int) {
  return the_world.kernel_driver ? 1 : 0;
}
int detach(libusb_device_handle*, int) {
  note("detach");
  the_world.kernel_driver = false;
  return 0;
}
// As libusb's os/linux_usbfs.c hands on the kernel's answer: USBDEVFS_CONNECT is refused with
// EBUSY while usbfs holds the interface.
int attach(libusb_device_handle*, int) {
  note("attach");
  if (the_world.claimed) return LIBUSB_ERROR_BUSY;
  the_world.kernel_driver = true;
  return 0;
}
int get_configuration(libusb_device_handle*, int* c) {
  *c = the_world.configuration;
  return 0;
}
// The kernel's drivers/usb/core/devio.c refuses a configuration with EBUSY while any interface is
// bound: to a kernel driver, or claimed by the program itself.
int set_configuration(libusb_device_handle*, int c) {
  // Noted before the checks, so a refused attempt shows up in the calls as well.
  note("set_configuration " + std::to_string(c));
  if (the_world.kernel_driver || the_world.claimed) return LIBUSB_ERROR_BUSY;
  // A scripted error leaves the configuration as it was.
  if (the_world.set_configuration_result == 0) the_world.configuration = c;
  return the_world.set_configuration_result;
}
// Without libusb's automatic detach, a claim of an interface a driver has is refused (EBUSY).
int claim(libusb_device_handle*, int) {
  note("claim");
  // A scripted result goes first, whether or not a driver is bound.
  if (the_world.claim_result != 0) return the_world.claim_result;
  if (the_world.kernel_driver) return LIBUSB_ERROR_BUSY;
  the_world.claimed = true;
  return 0;
}
int release(libusb_device_handle*, int) {
  note("release");
  the_world.claimed = false;
  return 0;
}
int control(libusb_device_handle*, std::uint8_t type, std::uint8_t request, std::uint16_t value,
            std::uint16_t, unsigned char* data, std::uint16_t length, unsigned) {
  // Type 0xC0, request 0x02 and value 0x0203 give "control C0 02 0203".
  note("control " + hex(type, 2) + " " + hex(request, 2) + " " + hex(value, 4));
  const unsigned char reply[4] = {4, 0, 0, 0};
  std::memcpy(data, reply, length < 4 ? length : 4);
  // Reports the bytes copied: 4, or fewer if the caller asked for fewer.
  return length < 4 ? length : 4;
}
libusb_transfer* alloc_transfer(int) {
  return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
}
void free_transfer(libusb_transfer* t) {
  std::free(t);
}
int submit(libusb_transfer* t) {
  if (t->endpoint & LIBUSB_ENDPOINT_IN) {
    pending_in = t;
  } else {
    // Output is recorded on submission, so `written` also holds the bytes of transfers that later
    // end with an error status.
    the_world.written.insert(the_world.written.end(), t->buffer, t->buffer + t->length);
    pending_out = t;
    out_due = Clock::now() + the_world.out_takes;
  }
  return 0;
}
// Only marks the input transfer; its callback runs with the cancelled status in a later
// handle_events. An output transfer gets NOT_FOUND and stays pending.
int cancel(libusb_transfer* t) {
  if (t != pending_in) return LIBUSB_ERROR_NOT_FOUND;
  cancel_in = true;
  return 0;
}

// Blocks as libusb does: until a transfer completes, or for the whole time given.
int handle_events(libusb_context*, timeval* tv, int* completed) {
  const auto given = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
  // Logged before the early return below, so calls that don't wait are counted too.
  the_world.waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(given));
  if (completed != nullptr && *completed) return 0;
  const Clock::time_point end = Clock::now() + given;
  // At most one transfer completes per call, with output first. If a write takes 30 ms and each
  // call is given 10 ms, the first two calls run out idle and the third finishes it.
  if (pending_out != nullptr && out_due <= end) {
    std::this_thread::sleep_until(out_due);
    const auto status = static_cast<libusb_transfer_status>(the_world.out_status);
    finish(pending_out, status, status == LIBUSB_TRANSFER_COMPLETED ? pending_out->length : 0);
    return 0;
  }
  // Cancellation comes before input, so a packet already due stays queued for the next input
  // transfer.
  if (pending_in != nullptr && cancel_in) {
    cancel_in = false;
    finish(pending_in, LIBUSB_TRANSFER_CANCELLED, 0);
    return 0;
  }
  if (pending_in != nullptr && !the_world.input.empty() && the_world.input.front().due <= end) {
    std::this_thread::sleep_until(the_world.input.front().due);
    // Copied because the erase destroys the packet. It leaves the queue before the callback runs,
    // so a callback that looks at the input no longer finds it. The bytes have to fit the
    // transfer's buffer.
    const std::vector<std::uint8_t> bytes = the_world.input.front().bytes;
    the_world.input.erase(the_world.input.begin());
    std::memcpy(pending_in->buffer, bytes.data(), bytes.size());
    finish(pending_in, LIBUSB_TRANSFER_COMPLETED, static_cast<int>(bytes.size()));
    return 0;
  }
  std::this_thread::sleep_until(end);
  ++the_world.idle_returns;
  return 0;
}
const char* strerror_(int) {
  return "fake libusb error";
}

// Filled by position: the entries must stay in the order of LibusbApi's members.
const LibusbApi FAKE = {
    init,
    exit_,
    get_device_list,
    free_device_list,
    get_device_descriptor,
    get_bus_number,
    get_device_address,
    open_,
    close_,
    set_auto_detach,
    kernel_driver_active,
    detach,
    attach,
    get_configuration,
    set_configuration,
    claim,
    release,
    control,
    alloc_transfer,
    free_transfer,
    submit,
    cancel,
    handle_events,
    strerror_,
    "plug it in",
    "the udev rule",
};

}  // namespace

World& world() {
  return the_world;
}

// out_due can keep its old value, since it is read only while pending_out is set, and submit sets
// both.
void reset() {
  the_world = World{};
  pending_in = pending_out = nullptr;
  cancel_in = false;
}

}  // namespace fake_libusb

// Never fails, so the string is left untouched.
const LibusbApi* libusb_api(std::string*) {
  return &fake_libusb::FAKE;
}
