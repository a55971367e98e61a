/*
 * Turns a range or a line speed into an ordered table of vendor requests, and turns the failures
 * that can follow into text. Each request's reply is meant to go through tower_reply_problem,
 * which takes its wording from tower_error_text; library errors go through usb_failure_line, where
 * the step decides what a code means. From libusb the code needs only the error constants and
 * calls none of its functions. Nothing is kept between calls, so the results depend on the
 * arguments alone.
 */
#include "tower/usb_direct_errors.h"

#include <libusb.h>

#include <cstdio>

#include "tower/rcx_comm.h"

namespace {

// The tower's vendor requests and the parameters of "set parameter" (low byte of wValue: the
// parameter, high byte: its value).
constexpr std::uint8_t REQUEST_SET_PARAMETER = 0x02;
constexpr std::uint8_t REQUEST_RESET = 0x04;
constexpr std::uint8_t REQUEST_SET_TRANSMIT_SPEED = 0xEF;
constexpr std::uint8_t REQUEST_SET_RECEIVE_SPEED = 0xF1;
constexpr std::uint8_t PARAMETER_MODE = 0x01;
constexpr std::uint8_t PARAMETER_RANGE = 0x02;
constexpr std::uint8_t MODE_IR = 0x02;
constexpr std::uint16_t SPEED_2400 = 0x08;
constexpr std::uint16_t SPEED_4800 = 0x10;
constexpr std::uint16_t REPLY_LENGTH = 4;

// Packs wValue for "set parameter": IR mode is parameter 0x01 with value 0x02, which gives 0x0201.
constexpr std::uint16_t parameter(std::uint8_t which, int value) {
  return static_cast<std::uint16_t>(which | (value << 8));
}

std::string negated(int code) {
  return "Error " + std::to_string(-static_cast<long>(code));
}

}  // namespace

std::vector<TowerRequest> tower_setup_requests(int range) {
  // Only 0 is replaced; any other range goes unchecked into the high byte of the last request.
  const int r = range == 0 ? RCX_RANGE_MEDIUM : range;
  return {
      {"reset", REQUEST_RESET, 0, REPLY_LENGTH},
      {"set IR mode", REQUEST_SET_PARAMETER, parameter(PARAMETER_MODE, MODE_IR), REPLY_LENGTH},
      {"set the transmit speed", REQUEST_SET_TRANSMIT_SPEED, SPEED_2400, REPLY_LENGTH},
      {"set the receive speed", REQUEST_SET_RECEIVE_SPEED, SPEED_2400, REPLY_LENGTH},
      {"set the range", REQUEST_SET_PARAMETER, parameter(PARAMETER_RANGE, r), REPLY_LENGTH},
  };
}

std::vector<TowerRequest> tower_speed_requests(int line) {
  // RCX_LINE_FAST ends here with an empty list, so a caller must take empty as a refusal, not as
  // nothing left to do. Past this test, a line that is not slow can only be RCX_LINE_ROM_FAST.
  if (line != RCX_LINE_SLOW && line != RCX_LINE_ROM_FAST) return {};
  const std::uint16_t speed = line == RCX_LINE_SLOW ? SPEED_2400 : SPEED_4800;
  return {
      {"set the transmit speed", REQUEST_SET_TRANSMIT_SPEED, speed, REPLY_LENGTH},
      {"set the receive speed", REQUEST_SET_RECEIVE_SPEED, speed, REPLY_LENGTH},
  };
}

std::string tower_error_text(int code) {
  switch (code) {
    case 0x00:
      return "ok";
    case 0x01:
      return "bad parameter";
    case 0x02:
      return "busy";
    case 0x03:
      return "no power (long range needs the high-power configuration)";
    case 0x04:
      return "wrong mode";
    case 0xFE:
      return "internal error";
    case 0xFF:
      return "bad request";
  }
  char text[16];
  // The mask keeps the number to two hex digits, so the text takes at most 11 bytes with its
  // terminator and fits the buffer.
  std::snprintf(text, sizeof text, "error 0x%02X", static_cast<unsigned>(code & 0xFF));
  return text;
}

std::string tower_reply_problem(const std::uint8_t* reply, int n) {
  // This test comes first because reply[2] may be read only once three bytes are in. A negative n,
  // as a failed transfer returns, is reported as 0 bytes.
  if (n < 3) return "a short reply (" + std::to_string(n < 0 ? 0 : n) + " bytes)";
  if (reply[2] == 0) return "";
  // The number is decimal and an unlisted code's text is hex: 0x2A gives "error 42: error 0x2A".
  return "error " + std::to_string(reply[2]) + ": " + tower_error_text(reply[2]);
}

// The specific cases return first, and what they leave falls to the switch, which adds the
// library's own text. The order matters where two tests match the same code.
std::string usb_failure_line(int code, UsbStep step, const std::string& name,
                             const char* library_text, const char* access_hint) {
  const std::string error = negated(code);
  // Must stay ahead of the next test, which matches this code at every step and would report a
  // tower lost in use as one that failed to open.
  if (step == UsbStep::transfer && code == LIBUSB_ERROR_NO_DEVICE) {
    return error + ": Lost the tower at " + name + " (unplugged?)";
  }
  if (code == LIBUSB_ERROR_NO_DEVICE) {
    return error + ": Opening " + name + ": the tower went away (unplugged?)";
  }
  if (code == LIBUSB_ERROR_ACCESS && step != UsbStep::transfer) {
    return error + ": Opening " + name + ": access denied (" + access_hint + ")";
  }
  // Busy has this meaning only at these two steps; elsewhere it gets the general line.
  if (code == LIBUSB_ERROR_BUSY && (step == UsbStep::claim || step == UsbStep::configure)) {
    return error + ": Opening " + name + ": the port is busy (another program is using it)";
  }
  if (code == LIBUSB_ERROR_NOT_SUPPORTED && step == UsbStep::configure) {
    return error + ": Opening " + name +
           ": long range needs the tower's high-power configuration, which this system cannot "
           "select";
  }
  if (code == LIBUSB_ERROR_NOT_SUPPORTED && step == UsbStep::open) {
    // What libusb says of a device that no driver it can use is bound to (Windows without
    // WinUSB).
    return error + ": Opening " + name + ": no driver that libusb can use is bound to it (" +
           access_hint + ")";
  }
  // Completes the "Opening" line below the switch; the transfer step returns from inside it
  // because its wording differs.
  const char* doing = "";
  switch (step) {
    case UsbStep::start:
      doing = "libusb could not start";
      break;
    case UsbStep::find:
      doing = "listing the USB devices";
      break;
    case UsbStep::open:
      doing = "opening the device";
      break;
    case UsbStep::configure:
      doing = "selecting the high-power configuration";
      break;
    case UsbStep::claim:
      doing = "claiming its interface";
      break;
    case UsbStep::setup:
      doing = "setting it up";
      break;
    case UsbStep::transfer:
      return error + ": Talking to the tower at " + name + ": " + library_text;
  }
  return error + ": Opening " + name + ": " + doing + ": " + library_text;
}

// Carries no error number, since too few towers is not a library failure. The hint appears only
// when none was found.
std::string usb_not_found_line(const std::string& port, int found, const char* no_tower_hint) {
  if (found == 0) return "Opening " + port + ": no USB tower found (" + no_tower_hint + ")";
  return "Opening " + port + ": only " + std::to_string(found) + " USB tower" +
         (found == 1 ? "" : "s") + " found";
}
