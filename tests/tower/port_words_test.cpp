// The words a failed port open adds to its "Error N" line, from the code and the device's facts;
// the port names that exist, listed from a directory tree of the test's own; the name Windows
// opens for a COM port.
#include "tower/port_words.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tower/port_common.h"

namespace fs = std::filesystem;

namespace {

// Every fragment in `in` is in `line`, none of `out` is, and the line is one line.
void expect_fragments(const std::string& line, const std::vector<std::string>& in,
                      const std::vector<std::string>& out) {
  // The advice is appended to a single "Error N" line, so a line end inside it would split the
  // message.
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  for (const std::string& f : in)
    EXPECT_NE(line.find(f), std::string::npos) << f << "\n" << line;
  for (const std::string& f : out)
    EXPECT_EQ(line.find(f), std::string::npos) << f << "\n" << line;
}

// facts() falls back on this list when a row gives no ports of its own. The exact lines further
// down spell out both names in this order, so a change here has to be made there too.
const std::vector<std::string> kPorts = {"/dev/ttyS0", "/dev/ttyUSB0"};

// Builds the facts by hand, so a row needs no real device and can pair any code with any way and
// group. A non-zero `more` means ports that were found but are not in `ports`.
PosixOpenFacts facts(int code, const std::string& path, TowerWay way, const std::string& group,
                     bool group_may_use, std::vector<std::string> ports = kPorts,
                     std::size_t more = 0) {
  PosixOpenFacts f;
  f.code = code;
  f.path = path;
  f.way = way;
  // The expected lines call strerror too, so the rows hold whatever wording the C library uses.
  f.system_text = std::strerror(code);
  f.group = group;
  f.group_may_use = group_may_use;
  f.ports = std::move(ports);
  f.more_ports = more;
  return f;
}

// A new group membership counts only from the next login, so the hint to log out belongs with the
// command.
const std::string kUsermodDialout = "sudo usermod -aG dialout $USER, then log out and in again";
// A source install must be told to copy the rule; the package rows forbid "cp " altogether.
const std::string kCopyRule = "sudo cp packaging/udev/70-lego-usb-tower.rules /etc/udev/rules.d/";
// Udev applies its rules when a device appears, so a tower that is already plugged in needs this
// step before a new rule reaches it.
const std::string kReplug = "unplug the tower and plug it in again";

// Checks fragments, not whole lines, so the wording between them may change. The forbidden words
// count as much as the wanted ones: "usermod" must stay out where the serial port's group has no
// access, is root or is unknown. For the kernel node the group root is replaced by plugdev, while
// a group such as lego is named as it is.
TEST(PosixOpenAdvice, PermissionDenied) {
  // Used in EACCES rows only, as EPERM has a text of its own.
  const std::string denied = std::strerror(EACCES);
  const struct {
    const char* name;
    PosixOpenFacts facts;
    InstallKind kind;
    std::vector<std::string> in, out;
  } cases[] = {
      {"serial port of the group dialout",
       facts(EACCES, "/dev/ttyUSB0", TowerWay::serial, "dialout", true),
       InstallKind::source,
       {denied + ": /dev/ttyUSB0 belongs to the group dialout: join the group dialout",
        kUsermodDialout},
       {"udev"}},
      // The serial advice does not hang on the install kind.
      {"serial, packaged",
       facts(EPERM, "/dev/ttyS1", TowerWay::serial, "uucp", true),
       InstallKind::package,
       {"/dev/ttyS1 belongs to the group uucp", "sudo usermod -aG uucp $USER"},
       {"udev"}},
      {"serial whose group may not use it",
       facts(EACCES, "/dev/ttyS0", TowerWay::serial, "tty", false),
       InstallKind::source,
       {"its group tty may not read and write /dev/ttyS0", "ask whoever runs this machine"},
       {"usermod"}},
      // Joining root is no advice to give.
      {"serial of the group root",
       facts(EACCES, "/dev/ttyS0", TowerWay::serial, "root", true),
       InstallKind::source,
       {"/dev/ttyS0 belongs to the group root: ask whoever runs this machine"},
       {"usermod"}},
      {"serial, group unknown",
       facts(EACCES, "/dev/ttyS0", TowerWay::serial, "", false),
       InstallKind::source,
       {denied + ": ask whoever runs this machine for access to /dev/ttyS0, or run as root"},
       {"usermod"}},
      // A source install has no rule yet: where it is and how to install it.
      {"kernel node, source",
       facts(EACCES, "/dev/usb/legousbtower0", TowerWay::usb_node, "root", true),
       InstallKind::source,
       {denied + ": install the udev rule 70-lego-usb-tower.rules, whose uaccess tag", kCopyRule,
        "udevadm control --reload-rules", kReplug, "sudo usermod -aG plugdev $USER"},
       {"package"}},
      // A package user has the rule: replug, or a session that uaccess does not cover.
      {"kernel node, package",
       facts(EACCES, "/dev/usb/legousbtower0", TowerWay::usb_node, "plugdev", true),
       InstallKind::package,
       {denied + ": the package's udev rule gives the tower to the user at the seat", kReplug,
        "not a local one", "sudo usermod -aG plugdev $USER"},
       {"cp ", "install the udev rule"}},
      // The group is the device's own, when its users may use it.
      {"kernel node of another group",
       facts(EACCES, "/dev/usb/legousbtower1", TowerWay::usb_node, "lego", true),
       InstallKind::package,
       {"sudo usermod -aG lego $USER"},
       {"plugdev"}},
  };
  for (const auto& c : cases) {
    // A failed check is reported from inside expect_fragments, which serves all the rows, so this
    // trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    expect_fragments(posix_open_advice(c.facts, c.kind), c.in, c.out);
  }
}

// Compares whole lines, because the order matters here: system text, what is missing, the ports
// that exist, then what to do. ENOENT and EIO list the ports; an empty name and EBUSY do not,
// since another port's name would not help there. With one port given and `more` at 31, the list
// reads "/dev/ttyS0 and 31 more".
TEST(PosixOpenAdvice, NoSuchDeviceNamesThePortsThatExist) {
  const std::string none = std::strerror(ENOENT);
  const struct {
    const char* name;
    PosixOpenFacts facts;
    std::string line;
  } cases[] = {
      {"serial", facts(ENOENT, "/dev/ttyUSB3", TowerWay::serial, "", false),
       none + ": there is no port /dev/ttyUSB3; the ports here are /dev/ttyS0, /dev/ttyUSB0: "
              "name the tower's with --tty=PORT, or --tty=usb for the USB tower"},
      {"more than shown",
       facts(ENOENT, "/dev/ttyS9", TowerWay::serial, "", false, {"/dev/ttyS0"}, 31),
       none + ": there is no port /dev/ttyS9; the ports here are /dev/ttyS0 and 31 more: name the "
              "tower's with --tty=PORT, or --tty=usb for the USB tower"},
      {"none at all", facts(ENOENT, "/dev/ttyS0", TowerWay::serial, "", false, {}),
       none + ": there is no port /dev/ttyS0; no ports found (/dev/ttyS*, /dev/ttyUSB*, "
              "/dev/ttyACM*, /dev/usb/legousbtower*): plug the tower in, then name its port with "
              "--tty=PORT, or --tty=usb for the USB tower"},
      {"kernel node", facts(ENOENT, "/dev/usb/legousbtower0", TowerWay::usb_node, "", false),
       none + ": no USB tower at /dev/usb/legousbtower0 (plugged in? the kernel's legousbtower "
              "driver makes the node); the ports here are /dev/ttyS0, /dev/ttyUSB0: name the "
              "tower's with --tty=PORT, or --tty=usb for the USB tower"},
      {"empty name (RCXTTY set to nothing)", facts(ENOENT, "", TowerWay::serial, "", false),
       none + ": the port's name is empty: set --tty or RCXTTY to the tower's port"},
      {"name without a port", facts(EIO, "/dev/ttyS3", TowerWay::serial, "dialout", true),
       std::string(std::strerror(EIO)) +
           ": no device answers at /dev/ttyS3 (the name is there, the port is not); the ports "
           "here are /dev/ttyS0, /dev/ttyUSB0: name the tower's with --tty=PORT, or --tty=usb for "
           "the USB tower"},
      {"busy", facts(EBUSY, "/dev/ttyUSB0", TowerWay::serial, "dialout", true),
       std::string(std::strerror(EBUSY)) +
           ": fuser -v /dev/ttyUSB0 names the program that has it: end it, or wait until it is "
           "done, then try again"},
      // Any other code: the system's own text, no advice made up for it.
      {"other", facts(ELOOP, "/dev/loop", TowerWay::serial, "", false), std::strerror(ELOOP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(posix_open_advice(c.facts, InstallKind::source), c.line);
  }
}

// libusb's access-denied and no-tower lines give the same rule and group as the kernel node.
TEST(UsbAdvice, FollowsTheInstallKind) {
  expect_fragments(usb_access_advice(InstallKind::source), {kCopyRule, kReplug, "plugdev"}, {});
  expect_fragments(usb_access_advice(InstallKind::package), {kReplug, "plugdev"}, {"cp "});
  // The std::string makes this a comparison of text. The access advice has to be the rule advice
  // for plugdev word for word, so the two cannot drift apart.
  EXPECT_EQ(std::string(usb_access_advice(InstallKind::source)),
            usb_rule_advice(InstallKind::source, "plugdev"));
  expect_fragments(usb_no_tower_advice(InstallKind::source),
                   {"plug it in", "70-lego-usb-tower.rules"}, {});
  // The package brings the rule with it, so a missing tower must not send its user off to install
  // one.
  expect_fragments(usb_no_tower_advice(InstallKind::package), {"plug it in"}, {"udev rule"});
}

// Code, system text and port list all come in as arguments, so the Windows wording is tested on a
// POSIX machine. File-not-found and path-not-found both mean a missing port, and access-denied and
// sharing-violation both mean a port in use. Code 123 gets no advice, which leaves the system text
// without its full stop and line end.
TEST(WindowsOpenAdvice, Table) {
  const std::vector<std::string> ports = {"COM1", "COM12"};
  const struct {
    const char* name;
    unsigned long code;
    const char* path;
    TowerWay way;
    std::vector<std::string> ports;
    std::string line;
  } cases[] = {
      {"no such port", WIN_FILE_NOT_FOUND, "com13", TowerWay::serial, ports,
       "The system cannot find the file specified: there is no port com13; the COM ports here "
       "are COM1, COM12: name the tower's with --tty=COMn, or --tty=usb for the USB tower"},
      {"no COM port at all",
       WIN_PATH_NOT_FOUND,
       "com3",
       TowerWay::serial,
       {},
       "The system cannot find the file specified: there is no port com3; no COM ports found: "
       "plug the tower's serial adapter in (the Device Manager lists it under Ports (COM & LPT)), "
       "or use --tty=usb for the USB tower"},
      {"no LEGO driver", WIN_FILE_NOT_FOUND, "\\\\.\\legotower1", TowerWay::usb_node, ports,
       "The system cannot find the file specified: LEGO's driver has no tower at "
       "\\\\.\\legotower1: plug the tower in; without LEGO's driver, bind WinUSB to the tower once "
       "(README.txt says how) and use --tty=usb with RCXUSB unset"},
      {"in use", WIN_ACCESS_DENIED, "com1", TowerWay::serial, ports,
       "The system cannot find the file specified: another program has com1 open (a terminal, "
       "another download): close it, then try again"},
      {"sharing violation", WIN_SHARING_VIOLATION, "COM4", TowerWay::serial, ports,
       "The system cannot find the file specified: another program has COM4 open (a terminal, "
       "another download): close it, then try again"},
      {"other", 123, "com1", TowerWay::serial, ports, "The system cannot find the file specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One system text for every code, as FormatMessage ends it (full stop, line end), so that
    // only the advice differs from row to row.
    EXPECT_EQ(windows_open_advice(c.code, c.path, c.way,
                                  "The system cannot find the file specified.\r\n", c.ports, 0),
              c.line);
  }
  // The line begins with the advice itself: no system text comes before it, and no colon is left
  // over in front.
  EXPECT_EQ(windows_open_advice(5, "com1", TowerWay::serial, "", ports, 0),
            "another program has com1 open (a terminal, another download): close it, then try "
            "again");
}

TEST(WindowsDeviceName, ComPortsOfAnyNumberTakeTheDeviceForm) {
  const struct {
    const char* given;
    const char* opened;
  } cases[] = {
      {"com12", "\\\\.\\COM12"},
      {"COM12", "\\\\.\\COM12"},
      {"cOm3", "\\\\.\\COM3"},
      {"com255", "\\\\.\\COM255"},
      {"com1000", "\\\\.\\COM1000"},
      {"\\\\.\\COM12", "\\\\.\\COM12"},
      {"\\\\.\\com12", "\\\\.\\com12"},  // already the device form: as it is
      {"com", "com"},
      {"com1x", "com1x"},
      {"com 1", "com 1"},
      {"xcom1", "xcom1"},
      {"com-1", "com-1"},
      {"", ""},
      {"\\\\.\\legotower1", "\\\\.\\legotower1"},
      {"C:\\com1", "C:\\com1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(windows_device_name(c.given), c.opened) << c.given;
}

// At most six names are shown, shared evenly between the kinds, and a kind that runs out leaves
// its places to the others. With 32 serial names and one each of three more kinds, those three
// take a place each and serial gets the other three: 35 names less 6 leaves 29. The result follows
// the order of the groups, not the order of picking.
TEST(PortNames, PickedFairlyFromEachKindInOrder) {
  std::vector<std::string> serial;
  for (int i = 0; i < 32; ++i)
    serial.push_back("S" + std::to_string(i));
  const struct {
    const char* name;
    std::vector<std::vector<std::string>> groups;
    std::vector<std::string> picked;
    std::size_t more;
  } cases[] = {
      {"none", {{}, {}, {}}, {}, 0},
      {"fewer than the most", {{"S0"}, {"U0", "U1"}, {}}, {"S0", "U0", "U1"}, 0},
      // 32 serial names do not hide the USB adapters behind them.
      {"many serial names",
       {serial, {"U0"}, {"A0"}, {"T0"}},
       {"S0", "S1", "S2", "U0", "A0", "T0"},
       29},
      {"one kind only", {serial, {}, {}}, {"S0", "S1", "S2", "S3", "S4", "S5"}, 26},
      {"two kinds",
       {serial, {"U0", "U1", "U2", "U3", "U4"}},
       {"S0", "S1", "S2", "U0", "U1", "U2"},
       31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No row expects 99, so a count that is never written shows up as a failure, even where the
    // right answer is 0.
    std::size_t more = 99;
    // This call also fills `more`, so it has to come before the check of the count.
    EXPECT_EQ(pick_port_names(c.groups, 6, &more), c.picked);
    EXPECT_EQ(more, c.more);
  }
}

// The order is by value, not by letter, which would put ttyS10 ahead of ttyS2. Names without a
// number, with letters after it, or with the prefix in another case are dropped.
TEST(PortNames, NumberedAndComNamesAreSortedByNumber) {
  const std::vector<std::string> listing = {"ttyS10", "ttyS2", "ttyS", "ttyS1a", "ttyUSB0",
                                            "ttyS0",  "tty0",  ".",    "ttys1",  "ttyS002"};
  // ttyS2 and ttyS002 have the same value, yet both stay, since they are different files.
  EXPECT_EQ(numbered_names(listing, "ttyS"),
            (std::vector<std::string>{"ttyS0", "ttyS2", "ttyS002", "ttyS10"}));
  EXPECT_EQ(numbered_names(listing, "ttyUSB"), (std::vector<std::string>{"ttyUSB0"}));
  // Windows names ignore case, so com2 and COM2 are one port and come out once, in capitals.
  EXPECT_EQ(com_port_names({"COM10", "LPT1", "com2", "COM2", "COM", "COM3x", "AUX", "COM1", "NUL",
                            "Global", "CONIN$"}),
            (std::vector<std::string>{"COM1", "COM2", "COM10"}));
}

// Gives each test a fresh directory as its root, so the results do not depend on the ports of the
// machine that runs them.
class PortNamesUnder : public testing::Test {
 protected:
  void SetUp() override {
    // Must be a writable array: mkdtemp puts the real name over the six X's in place.
    char tmpl[] = "/tmp/port_words_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // `name` starts with a slash and is joined as a string on purpose: the path operator / would
  // take it as absolute and drop root_, and the file would land in the real /dev.
  void make(const std::string& name) {
    // An ofstream does not create directories, so the parents have to be there first.
    fs::create_directories(fs::path(root_ + name).parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete when make()
    // returns.
    std::ofstream(root_ + name).put('x');
  }
  std::string root_;
};

// Plain files stand in for the device nodes: the listing only reads names, it opens nothing.
TEST_F(PortNamesUnder, ListsEachKindInOrderFromTheGivenRoot) {
  std::size_t more = 99;
  // The root has no dev directory yet; that counts as no ports, not as an error.
  EXPECT_EQ(port_names_under(root_, &more), std::vector<std::string>{});
  EXPECT_EQ(more, 0u);
  for (int i = 0; i < 32; ++i)
    make("/dev/ttyS" + std::to_string(i));
  // ttyUSB1 is made before ttyUSB0 to show that the order comes from sorting. tty0, ttyprintk,
  // hiddev0 and a legousbtower9 outside /dev/usb belong to no kind, so they must be neither listed
  // nor counted.
  for (const char* name :
       {"/dev/ttyUSB1", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/tty0", "/dev/ttyprintk",
        "/dev/usb/legousbtower0", "/dev/usb/hiddev0", "/dev/legousbtower9"}) {
    make(name);
  }
  // The names come back without the root. Two places each go to ttyS and ttyUSB, one each to
  // ttyACM and the tower node.
  EXPECT_EQ(port_names_under(root_, &more),
            (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyUSB0", "/dev/ttyUSB1",
                                      "/dev/ttyACM0", "/dev/usb/legousbtower0"}));
  // 32 + 2 + 1 + 1 makes 36 names, less the 6 shown.
  EXPECT_EQ(more, 30u);
}

// The facts come from the device itself: its group, and whether that group may use it.
TEST_F(PortNamesUnder, OpenFactsTakeTheGroupFromTheDevice) {
  make("/dev/ttyUSB0");
  const std::string node = root_ + "/dev/ttyUSB0";
  const group* g = getgrgid(getegid());
  ASSERT_NE(g, nullptr);
  // Copied at once, because getgrgid returns static storage that a later group lookup may
  // overwrite.
  const std::string own_group = g->gr_name;
  // The umask shaped the mode when the file was made; chmod sets it exactly, so the group surely
  // has read and write.
  ASSERT_EQ(chmod(node.c_str(), 0660), 0);
  // The third argument picks the way: false gives serial, true gives usb_node further down.
  PosixOpenFacts f = open_facts(EACCES, node.c_str(), false, root_);
  EXPECT_EQ(f.system_text, std::strerror(EACCES));
  EXPECT_EQ(f.group, own_group);
  EXPECT_TRUE(f.group_may_use);
  EXPECT_EQ(f.way, TowerWay::serial);
  EXPECT_EQ(f.ports, std::vector<std::string>{"/dev/ttyUSB0"});
  // With 0640 the group can read but not write, and a port needs both.
  ASSERT_EQ(chmod(node.c_str(), 0640), 0);
  EXPECT_FALSE(open_facts(EACCES, node.c_str(), false, root_).group_may_use);
  // A group of another name, where the test may give the node one (as root).
  if (const group* other = getgrnam("dialout")) {
    // An owner of -1 leaves the owner as it is. Without the right to change the group, chown fails
    // and these checks are skipped without a failure.
    if (chown(node.c_str(), static_cast<uid_t>(-1), other->gr_gid) == 0) {
      // The mode is still 0640 from the check above, so the group gets its write bit back.
      ASSERT_EQ(chmod(node.c_str(), 0660), 0);
      f = open_facts(EACCES, node.c_str(), true, root_);
      EXPECT_EQ(f.group, "dialout");
      EXPECT_EQ(f.way, TowerWay::usb_node);
    }
  }
  // Nothing exists at this path, so there is no group to name and none that may use it.
  f = open_facts(ENOENT, (root_ + "/dev/ttyUSB9").c_str(), false, root_);
  EXPECT_EQ(f.group, "");
  EXPECT_FALSE(f.group_may_use);
}

}  // namespace
