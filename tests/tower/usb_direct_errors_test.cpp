/*
 * Pins the texts and requests of the direct USB path: failure lines, the not-found line, the
 * reading of the tower's replies, the setup requests and the port names. No device is opened: the
 * functions get plain values, with libusb's text and the hints passed in, so the expected lines
 * can be written out in full. The failures run as a table, one test for each row, while the other
 * tests go through their own cases.
 */
#include "tower/usb_direct_errors.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <string>

#include "tower/rcx_comm.h"
#include "tower/usb_direct.h"

namespace {

// Its words show up only where the code under test adds the hint: denied access on open or claim,
// and no usable driver.
const char* const ACCESS_HINT = "the udev rule";

// The name becomes the end of the test's name, so it must be unique and made of letters, digits
// and underscores, as GoogleTest requires.
struct FailureCase {
  const char* name;
  int code;
  UsbStep step;
  const char* line;
};

// clang-format off
const FailureCase kFailures[] = {
    {"access_on_open",      LIBUSB_ERROR_ACCESS, UsbStep::open,
     "Error 3: Opening usb bus 1 device 4: access denied (the udev rule)"},
    {"access_on_claim",     LIBUSB_ERROR_ACCESS, UsbStep::claim,
     "Error 3: Opening usb bus 1 device 4: access denied (the udev rule)"},
    {"busy_on_claim",       LIBUSB_ERROR_BUSY, UsbStep::claim,
     "Error 6: Opening usb bus 1 device 4: the port is busy (another program is using it)"},
    {"busy_on_configure",   LIBUSB_ERROR_BUSY, UsbStep::configure,
     "Error 6: Opening usb bus 1 device 4: the port is busy (another program is using it)"},
    {"busy_elsewhere",      LIBUSB_ERROR_BUSY, UsbStep::setup,
     "Error 6: Opening usb bus 1 device 4: setting it up: libusb's text"},
    {"gone_in_transfer",    LIBUSB_ERROR_NO_DEVICE, UsbStep::transfer,
     "Error 4: Lost the tower at usb bus 1 device 4 (unplugged?)"},
    {"gone_while_opening",  LIBUSB_ERROR_NO_DEVICE, UsbStep::claim,
     "Error 4: Opening usb bus 1 device 4: the tower went away (unplugged?)"},
    {"no_high_power",       LIBUSB_ERROR_NOT_SUPPORTED, UsbStep::configure,
     "Error 12: Opening usb bus 1 device 4: long range needs the tower's high-power configuration, "
     "which this system cannot select"},
    {"no_usable_driver",    LIBUSB_ERROR_NOT_SUPPORTED, UsbStep::open,
     "Error 12: Opening usb bus 1 device 4: no driver that libusb can use is bound to it (the udev rule)"},
    {"start",               LIBUSB_ERROR_NO_MEM, UsbStep::start,
     "Error 11: Opening usb bus 1 device 4: libusb could not start: libusb's text"},
    {"transfer_timeout",    LIBUSB_ERROR_TIMEOUT, UsbStep::transfer,
     "Error 7: Talking to the tower at usb bus 1 device 4: libusb's text"},
    {"access_in_transfer",  LIBUSB_ERROR_ACCESS, UsbStep::transfer,
     "Error 3: Talking to the tower at usb bus 1 device 4: libusb's text"},
};
// clang-format on

class UsbFailureTable : public testing::TestWithParam<FailureCase> {};

// The number after "Error" is the libusb code without its sign: LIBUSB_ERROR_BUSY is -6 and gives
// "Error 6". The same code reads differently by step: busy on claim speaks of another program,
// busy on setup falls back to libusb's own text.
TEST_P(UsbFailureTable, OneLine) {
  const FailureCase& c = GetParam();
  EXPECT_EQ(usb_failure_line(c.code, c.step, "usb bus 1 device 4", "libusb's text", ACCESS_HINT),
            c.line);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbFailureTable, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// The number in the port counts towers from 1, so usb:direct:2 fails with one tower present. Only
// a count of zero brings the hint, and one tower takes the singular.
TEST(UsbDirectErrors, NotFound) {
  EXPECT_EQ(usb_not_found_line("usb:direct:1", 0, "plug it in"),
            "Opening usb:direct:1: no USB tower found (plug it in)");
  EXPECT_EQ(usb_not_found_line("usb:direct:2", 1, "plug it in"),
            "Opening usb:direct:2: only 1 USB tower found");
  EXPECT_EQ(usb_not_found_line("usb:direct:5", 3, "plug it in"),
            "Opening usb:direct:5: only 3 USB towers found");
}

TEST(UsbDirectErrors, RepliesOfTheTower) {
  const std::uint8_t ok[] = {4, 0, 0, 0};
  const std::uint8_t no_power[] = {4, 0, 3, 0};
  const std::uint8_t bad_request[] = {4, 0, 0xFF, 0};
  const std::uint8_t odd[] = {4, 0, 0x42, 0};
  EXPECT_EQ(tower_reply_problem(ok, 4), "");
  EXPECT_EQ(tower_reply_problem(ok, 3), "");  // the count and the error byte are what counts
  // The error code is the third byte, so three bytes are enough and two are not.
  EXPECT_EQ(tower_reply_problem(ok, 2), "a short reply (2 bytes)");
  EXPECT_EQ(tower_reply_problem(ok, 0), "a short reply (0 bytes)");
  EXPECT_EQ(tower_reply_problem(no_power, 4),
            "error 3: no power (long range needs the high-power configuration)");
  EXPECT_EQ(tower_reply_problem(bad_request, 4), "error 255: bad request");
  EXPECT_EQ(tower_reply_problem(odd, 4), "error 66: error 0x42");
}

TEST(UsbDirectErrors, SetupRequests) {
  struct Expected {
    std::uint8_t request;
    std::uint16_t value;
  };
  const Expected in_order[] = {
      {0x04, 0x0000},  // reset
      {0x02, 0x0201},  // mode (parameter 1) = IR (2)
      {0xEF, 0x0008},  // transmit speed 2400
      {0xF1, 0x0008},  // receive speed 2400
      {0x02, 0x0002},  // range (parameter 2), value below
  };
  for (int range : {0, RCX_RANGE_SHORT, RCX_RANGE_MEDIUM, RCX_RANGE_LONG}) {
    const std::vector<TowerRequest> requests = tower_setup_requests(range);
    // Stops the test on a wrong count, since requests[4] is read below.
    ASSERT_EQ(requests.size(), 5u);
    for (std::size_t i = 0; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].request, in_order[i].request) << i;
      EXPECT_EQ(requests[i].length, 4) << i;
      if (i < 4) {
        EXPECT_EQ(requests[i].value, in_order[i].value) << i;
      }
    }
    // Range 0 stands for medium. The parameter number 2 sits in the low byte and the range in the
    // high one: a range of 3 would give 0x0302.
    const int value = range == 0 ? RCX_RANGE_MEDIUM : range;
    EXPECT_EQ(requests[4].value, 0x0002 | value << 8) << range;
  }
}

TEST(UsbDirectErrors, PortText) {
  EXPECT_EQ(rcx_usb_direct_port(3), "usb:direct:3");
  // Zero means that the text names no direct port. The prefix matches in upper or lower case; a
  // leading zero, a sign, trailing characters or a number too large make the whole text invalid.
  struct {
    const char* text;
    int number;
  } cases[] = {
      {"usb:direct:1", 1},
      {"USB:Direct:12", 12},
      {"usb:direct:9999", 9999},
      {"usb:direct:", 0},
      {"usb:direct:0", 0},
      {"usb:direct:01", 0},
      {"usb:direct", 0},
      {"usb:direct:1x", 0},
      {"usb:direct:-1", 0},
      {"usb", 0},
      {"", 0},
      {"usb:direct:99999999999", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(usb_direct_tower_number(c.text), c.number) << c.text;
}

}  // namespace
