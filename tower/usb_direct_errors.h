// The pure half of the direct USB transport: the tower's vendor requests, the check of their
// replies, and the one line that each failure prints. No I/O, so that tests can call it directly.
#ifndef QUARN_TOWER_USB_DIRECT_ERRORS_H
#define QUARN_TOWER_USB_DIRECT_ERRORS_H

#include <cstdint>
#include <string>
#include <vector>

// One vendor request of the tower's set-up: a control-in transfer with bmRequestType 0xC0 and
// wIndex 0, whose reply of `length` bytes begins with a 16-bit count and an error byte.
struct TowerRequest {
  const char* what;  // for messages: "reset", "set IR mode", ...
  std::uint8_t request;
  std::uint16_t value;
  std::uint16_t length;
};

// The requests that make a tower ready for the RCX's slow line, in order: reset, IR mode,
// 2400 baud out and in, then `range` (RCX_RANGE_*; 0 sets medium, the tower's default).
std::vector<TowerRequest> tower_setup_requests(int range);

// The two requests that set the tower's transmit and receive speed for RCX_LINE_* `line`
// (2400 baud for the slow line, 4800 for the fast ones); none for a line it cannot run.
std::vector<TowerRequest> tower_speed_requests(int line);

// The text of the tower's error byte: "bad parameter", "busy", ...; "error 0xNN" for others.
std::string tower_error_text(int code);

// What is wrong with the reply to a vendor request: "" when it is a good one (at least 3 bytes,
// error byte 0), else "a short reply (N bytes)" or the error byte's "error N: <text>".
std::string tower_reply_problem(const std::uint8_t* reply, int n);

// The steps of opening a tower through libusb, which tell what a library error means there.
enum class UsbStep {
  start,      // libusb_init
  find,       // listing the devices
  open,       // libusb_open
  configure,  // selecting the high-power configuration
  claim,      // claiming interface 0
  setup,      // the vendor requests
  transfer,   // a read or write once the tower is open
};

// The one line, without its newline, for the libusb error `code` at `step` on the tower called
// `name` ("usb bus 1 device 4"). `library_text` is libusb's own text for the code; `access_hint`
// says how this system gives a user the tower. Codes print negated ("Error 3" for
// LIBUSB_ERROR_ACCESS), as the system's codes do elsewhere.
std::string usb_failure_line(int code, UsbStep step, const std::string& name,
                             const char* library_text, const char* access_hint);

// The line for `port` ("usb:direct:2") when fewer than its number of towers are plugged in:
// "Opening usb:direct:1: no USB tower found (<hint>)", or with towers there "Opening
// usb:direct:3: only 2 USB towers found".
std::string usb_not_found_line(const std::string& port, int found, const char* no_tower_hint);

#endif  // QUARN_TOWER_USB_DIRECT_ERRORS_H
