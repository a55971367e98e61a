#include "session/port_choice.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "tower/rcx_comm.h"

namespace {

// Shared by the two functions below, which as plain functions have no state of their own. It
// outlives a test, so a test that reads it must reset it first.
int node_lookups = 0;
// A system without kernel nodes. The call is counted although it finds nothing, because looking is
// what the table test measures.
std::vector<std::string> no_nodes() {
  ++node_lookups;
  return {};
}
// The digits in the names differ from the places in the list, so "usb:2" giving legousbtower5
// shows that N counts places, from 1, and not the number in the name.
std::vector<std::string> two_nodes() {
  ++node_lookups;
  return {"/dev/usb/legousbtower3", "/dev/usb/legousbtower5"};
}

// Short names that keep the table's range columns narrow; a 0 in those columns means that no range
// was given.
constexpr int S = RCX_RANGE_SHORT;
constexpr int M = RCX_RANGE_MEDIUM;
constexpr int L = RCX_RANGE_LONG;

// One row: the request, the state of the USB system, and the choice or error expected from them.
struct PortCase {
  const char* name;
  const char* tty;     // --tty text, nullptr when absent
  const char* rcxtty;  // RCXTTY, nullptr when unset
  const char* rcxusb;  // RCXUSB, nullptr when unset
  bool nodes;          // the two kernel nodes are there (else none)
  int range;           // --range
  // RCXRANGE, nullptr when unset. Letter case does not matter ("Short" is accepted), an empty text
  // counts as no range, and --range wins over it: M with "long" gives M.
  const char* rcxrange;
  const char* path;  // expected; for a refused request, the error line
  int kind;          // 0 serial, 1 USB kernel node or RCXUSB, 2 direct, -1 refused
  // Not compared for a refused row, where the 0 is only a filler.
  int chosen_range;
};

// clang-format off
const PortCase kCases[] = {
    {"tty_wins_over_env",      "/dev/ttyUSB0", "/dev/ttyUSB9", nullptr, true, 0, nullptr, "/dev/ttyUSB0", 0, 0},
    {"env_when_no_tty",        nullptr, "/dev/ttyUSB9", nullptr, true, 0, nullptr, "/dev/ttyUSB9", 0, 0},
    {"default_when_neither",   nullptr, nullptr, nullptr, true, 0, nullptr, "/dev/ttyDEFAULT", 0, 0},
    {"empty_env_kept",         nullptr, "", nullptr, true, 0, nullptr, "", 0, 0},
    {"usb_prefix_is_serial",   "usb0", nullptr, nullptr, true, 0, nullptr, "usb0", 0, 0},
    {"usb_path_is_serial",     "/dev/usb", nullptr, nullptr, true, 0, nullptr, "/dev/usb", 0, 0},
    // "usb": RCXUSB, else the first kernel node, else the direct path.
    {"usb_first_node",         "usb", nullptr, nullptr, true, 0, nullptr, "/dev/usb/legousbtower3", 1, 0},
    {"usb_any_case_from_env",  nullptr, "UsB", nullptr, true, 0, nullptr, "/dev/usb/legousbtower3", 1, 0},
    {"usb_rcxusb_first",       "usb", nullptr, "/tmp/tower", true, 0, nullptr, "/tmp/tower", 1, 0},
    {"usb_direct_without_node", "usb", nullptr, nullptr, false, 0, nullptr, "usb:direct:1", 2, 0},
    // usb:N counts on the path "usb" takes; RCXUSB names one node and is not counted.
    {"usb_n_node",             "usb:2", nullptr, "/tmp/tower", true, 0, nullptr, "/dev/usb/legousbtower5", 1, 0},
    {"usb_n_past_nodes",       "usb:3", nullptr, nullptr, true, 0, nullptr,
     "usb:3: only 2 USB tower kernel nodes found (usb:direct:N counts the towers libusb sees)", -1, 0},
    {"usb_n_direct",           "usb:12", nullptr, nullptr, false, 0, nullptr, "usb:direct:12", 2, 0},
    {"usb_direct_over_nodes",  "usb:direct", nullptr, "/tmp/tower", true, 0, nullptr, "usb:direct:1", 2, 0},
    {"usb_direct_n_any_case",  "USB:Direct:3", nullptr, nullptr, true, 0, nullptr, "usb:direct:3", 2, 0},
    // Every other text that begins with "usb:" is refused.
    {"usb_colon_alone",        "usb:", nullptr, nullptr, true, 0, nullptr, "invalid tty: usb: (usb, usb:N, usb:direct or usb:direct:N)", -1, 0},
    {"usb_zero",               "usb:0", nullptr, nullptr, false, 0, nullptr, "invalid tty: usb:0 (usb, usb:N, usb:direct or usb:direct:N)", -1, 0},
    {"usb_leading_zero",       "usb:01", nullptr, nullptr, false, 0, nullptr, "invalid tty: usb:01 (usb, usb:N, usb:direct or usb:direct:N)", -1, 0},
    {"usb_sign",               "usb:+1", nullptr, nullptr, false, 0, nullptr, "invalid tty: usb:+1 (usb, usb:N, usb:direct or usb:direct:N)", -1, 0},
    {"usb_word",               "usb:kernel", nullptr, nullptr, false, 0, nullptr, "invalid tty: usb:kernel (usb, usb:N, usb:direct or usb:direct:N)", -1, 0},
    {"usb_direct_colon",       "usb:direct:", nullptr, nullptr, false, 0, nullptr, "invalid tty: usb:direct: (usb, usb:N, usb:direct or usb:direct:N)", -1, 0},
    {"usb_direct_trailing",    "usb:direct:2x", nullptr, nullptr, false, 0, nullptr, "invalid tty: usb:direct:2x (usb, usb:N, usb:direct or usb:direct:N)", -1, 0},
    {"usb_direct_huge",        "usb:direct:99999999999", nullptr, nullptr, false, 0, nullptr, "invalid tty: usb:direct:99999999999 (usb, usb:N, usb:direct or usb:direct:N)", -1, 0},
    // The range: set on the direct path; elsewhere only the tower's own medium passes.
    {"range_direct",           "usb:direct", nullptr, nullptr, true, L, nullptr, "usb:direct:1", 2, L},
    {"range_env_direct",       "usb", nullptr, nullptr, false, 0, "Short", "usb:direct:1", 2, S},
    {"range_option_over_env",  "usb:direct", nullptr, nullptr, false, M, "long", "usb:direct:1", 2, M},
    {"range_env_empty",        "usb:direct", nullptr, nullptr, false, 0, "", "usb:direct:1", 2, 0},
    {"range_env_bad",          "usb:direct", nullptr, nullptr, false, 0, "far", "invalid RCXRANGE: far (short, medium or long)", -1, 0},
    {"range_medium_on_node",   "usb", nullptr, nullptr, true, M, nullptr, "/dev/usb/legousbtower3", 1, M},
    {"range_long_on_node",     "usb", nullptr, nullptr, true, L, nullptr,
     "--range=long needs the USB tower's direct path (--tty=usb:direct): /dev/usb/legousbtower3 cannot set the range", -1, 0},
    {"range_env_on_serial",    "/dev/ttyUSB0", nullptr, nullptr, true, 0, "short",
     "RCXRANGE=short needs the USB tower's direct path (--tty=usb:direct): /dev/ttyUSB0 cannot set the range", -1, 0},
};
// clang-format on

class PortTable : public testing::TestWithParam<PortCase> {};

TEST_P(PortTable, Chooses) {
  const PortCase& c = GetParam();
  // Without this, lookups made by rows that ran earlier in the same process would be added to this
  // row's count.
  node_lookups = 0;
  PortRequest request;
  // A null pointer means that the option is absent, so the field is then left as it was built; the
  // environment values below take their null pointers directly.
  if (c.tty) request.tty = c.tty;
  request.rcxtty = c.rcxtty;
  request.range = c.range;
  request.rcxrange = c.rcxrange;
  UsbSystem usb;
  // RCXUSB and the node list are handed over as data, so a row needs neither a variable set nor a
  // device connected.
  usb.rcxusb = c.rcxusb;
  usb.kernel_nodes = c.nodes ? two_nodes : no_nodes;
  const PortChoice p = choose_port(request, "/dev/ttyDEFAULT", usb);
  // A refused request is judged by its error line alone. The lookup count is not checked either:
  // "usb:3" has to look at the two nodes before it can say there are too few.
  if (c.kind < 0) {
    EXPECT_EQ(p.error, c.path);
    return;
  }
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.path, c.path);
  // Kinds 1 and 2 are both USB, and only 2 is direct: a kernel node or RCXUSB must give usb
  // without direct.
  EXPECT_EQ(p.usb, c.kind != 0);
  EXPECT_EQ(p.direct, c.kind == 2);
  EXPECT_EQ(p.range, c.chosen_range);
  // The kernel nodes are looked for once, and only where "usb" or "usb:N" may take one.
  std::string text = c.tty ? c.tty : c.rcxtty ? c.rcxtty : "";
  // Lower case lets "UsB" and "USB:Direct:3" pass through the same comparisons as the plain forms.
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF.
  for (char& ch : text)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // rfind with position 0 tests for a prefix. "usb" with RCXUSB set expects 0 lookups, but "usb:2"
  // with it set expects 1, as RCXUSB is not counted there. "usb" without nodes also expects 1,
  // though it ends on the direct path: the empty list is what sends it there.
  const bool may_take_node =
      c.kind > 0 && text.rfind("usb:direct", 0) != 0 && !(text == "usb" && c.rcxusb != nullptr);
  EXPECT_EQ(node_lookups, may_take_node ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, PortTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// One request is changed step by step, so the order matters: debug stays on once set, and so does
// the range.
TEST(PortChoice, Notices) {
  UsbSystem usb;
  usb.kernel_nodes = two_nodes;
  PortRequest request;
  // Neither --tty nor RCXTTY is given, so the default is used and announced, even with debug still
  // off.
  PortChoice p = choose_port(request, "/dev/ttyDEFAULT", usb);
  EXPECT_EQ(p.out_notice, "RCXTTY not defined. Using: /dev/ttyDEFAULT\n");
  EXPECT_EQ(p.err_notice, "");
  request.debug = true;
  // A named serial port gives no notice at all, even under debug.
  request.tty = "/dev/ttyUSB0";
  p = choose_port(request, "/dev/ttyDEFAULT", usb);
  EXPECT_EQ(p.out_notice, "");
  EXPECT_EQ(p.err_notice, "");
  // The first text takes a kernel node and the second the direct path; both must give the same
  // notice.
  for (const char* text : {"usb", "usb:direct:2"}) {
    request.tty = text;
    p = choose_port(request, "/dev/ttyDEFAULT", usb);
    EXPECT_EQ(p.err_notice, "USB IR Tower mode.\n") << text;
  }
  // Medium, the tower's own, on a port that cannot set it: said under --debug only.
  request.range = RCX_RANGE_MEDIUM;
  request.tty = "usb";
  p = choose_port(request, "/dev/ttyDEFAULT", usb);
  // Both lines are expected in this order, the mode before the range.
  EXPECT_EQ(p.err_notice,
            "USB IR Tower mode.\nRange: /dev/usb/legousbtower3 cannot set it; the tower's own "
            "stays.\n");
  // The direct path can set the range, so with the same request the second line must be gone.
  request.tty = "usb:direct";
  p = choose_port(request, "/dev/ttyDEFAULT", usb);
  EXPECT_EQ(p.err_notice, "USB IR Tower mode.\n");
}

// The platform default is only named here, never opened.
TEST(PortChoice, PosixDefaultIsFirstSerialPort) {
  EXPECT_STREQ(rcx_default_port(), "/dev/ttyS0");
  // Default-built arguments mean no option, no environment value and no USB setting, which leaves
  // the platform's default as the only source of a path.
  const PortChoice p = choose_port(PortRequest{}, rcx_default_port(), UsbSystem{});
  EXPECT_EQ(p.path, "/dev/ttyS0");
  EXPECT_EQ(p.out_notice, "RCXTTY not defined. Using: /dev/ttyS0\n");
}

}  // namespace
