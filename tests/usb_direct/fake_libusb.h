// A libusb of the tests' own behind the transport's table (a link-time fake: this file's
// libusb_api() takes the place of the real one), modelling a library that blocks in its event
// handling until a transfer completes or the time it was given runs out. It shows what the
// transport asks of libusb: in which order, how often, and with how much time.
#ifndef QUARN_TESTS_USB_DIRECT_FAKE_LIBUSB_H
#define QUARN_TESTS_USB_DIRECT_FAKE_LIBUSB_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace fake_libusb {

using Clock = std::chrono::steady_clock;

struct Packet {
  Clock::time_point due;  // when the tower hands it over
  std::vector<std::uint8_t> bytes;
};

struct World {
  int configuration = 1;       // the tower's configuration when opened
  bool kernel_driver = false;  // a kernel driver is bound to interface 0
  bool claimed = false;        // the program has claimed interface 0
  int set_configuration_result = 0;
  int claim_result = 0;
  int out_status = 0;                      // libusb_transfer_status of every output transfer
  std::chrono::milliseconds out_takes{0};  // how long the tower takes to accept a write
  std::vector<Packet> input;               // in the order due

  // What happened, in order: "claim", "release", "set_configuration 2", "control 02 0203", ...
  std::vector<std::string> calls;
  std::vector<std::uint8_t> written;
  // The time handed to each call of the event handling, and the calls that returned without a
  // transfer completing (woken for nothing).
  std::vector<std::chrono::microseconds> waits;
  int idle_returns = 0;
  // Also print each call on standard error, for a death test to see what a child did.
  bool echo = false;
};

// The one world the fake serves; a test resets it before opening the tower.
World& world();
void reset();

}  // namespace fake_libusb

#endif  // QUARN_TESTS_USB_DIRECT_FAKE_LIBUSB_H
