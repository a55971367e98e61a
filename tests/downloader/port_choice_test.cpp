/*
 * Checks how the port is chosen from the --tty text, the RCXTTY value and a default, using a table
 * of cases and a fake USB lookup, so no device is opened. Each case checks the path, the USB flag,
 * the notices for the two output streams and whether the lookup was called.
 */
#include "downloader/port_choice.h"

#include <gtest/gtest.h>

#include <string>

#include "tower/rcx_comm.h"

namespace {

int usb_lookups = 0;
std::string fake_usb_path() {
  ++usb_lookups;
  return "/dev/usb/legousbtower3";
}

struct PortCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  const char* tty;     // --tty text, nullptr when absent
  const char* rcxtty;  // RCXTTY, nullptr when unset
  bool debug;
  const char* path;
  bool usb;
  const char* out_notice;
  const char* err_notice;
};

// An RCXTTY that is set but empty is kept and brings no notice; only an unset one leads to the
// default. "usb" counts in any case but must be the whole text: "usb0" is a serial path.
const PortCase kCases[] = {
    {"tty_wins_over_env", "/dev/ttyUSB0", "/dev/ttyUSB9", false, "/dev/ttyUSB0", false, "", ""},
    {"env_when_no_tty", nullptr, "/dev/ttyUSB9", false, "/dev/ttyUSB9", false, "", ""},
    {"default_when_neither", nullptr, nullptr, false, "/dev/ttyDEFAULT", false,
     "RCXTTY not defined. Using: /dev/ttyDEFAULT\n", ""},
    {"empty_env_kept", nullptr, "", false, "", false, "", ""},
    {"usb_from_tty", "usb", nullptr, false, "/dev/usb/legousbtower3", true, "", ""},
    {"usb_any_case", "UsB", nullptr, false, "/dev/usb/legousbtower3", true, "", ""},
    {"usb_from_env", nullptr, "USB", false, "/dev/usb/legousbtower3", true, "", ""},
    {"usb_debug_notice", "usb", nullptr, true, "/dev/usb/legousbtower3", true, "",
     "USB IR Tower mode.\n"},
    {"serial_debug_no_notice", "/dev/ttyUSB0", nullptr, true, "/dev/ttyUSB0", false, "", ""},
    {"usb_prefix_is_serial", "usb0", nullptr, false, "usb0", false, "", ""},
    {"usb_path_is_serial", "/dev/usb", nullptr, false, "/dev/usb", false, "", ""},
};

class PortTable : public testing::TestWithParam<PortCase> {};

TEST_P(PortTable, Chooses) {
  const PortCase& c = GetParam();
  usb_lookups = 0;
  std::optional<std::string> tty;
  // A null pointer must not reach std::string, so an absent --tty stays nullopt.
  if (c.tty) tty = c.tty;
  const PortChoice p = choose_port(tty, c.rcxtty, "/dev/ttyDEFAULT", c.debug, fake_usb_path);
  EXPECT_EQ(p.path, c.path);
  EXPECT_EQ(p.usb, c.usb);
  EXPECT_EQ(p.out_notice, c.out_notice);
  EXPECT_EQ(p.err_notice, c.err_notice);
  // The USB path is looked up once when USB is chosen and not at all for a serial port.
  EXPECT_EQ(usb_lookups, c.usb ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The platform default is only named here, never opened.
TEST(PortChoice, PosixDefaultIsFirstSerialPort) {
  EXPECT_STREQ(rcx_default_port(), "/dev/ttyS0");
  const PortChoice p = choose_port(std::nullopt, nullptr, rcx_default_port(), false, fake_usb_path);
  EXPECT_EQ(p.path, "/dev/ttyS0");
  EXPECT_EQ(p.out_notice, "RCXTTY not defined. Using: /dev/ttyS0\n");
}

}  // namespace
