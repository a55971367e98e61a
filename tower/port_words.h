// What a failed port open says beyond its "Error N: Opening PATH" line: the system's own text for
// the code and what to do about it. Pure functions of the code and of what the port learned about
// the device (its group, the port names that exist), so that tests can call them with any facts;
// the ports gather the facts. The advice follows how the tools were installed: a package brings
// the udev rule for the USB tower, a source build leaves it to the user.
#ifndef QUARN_TOWER_PORT_WORDS_H
#define QUARN_TOWER_PORT_WORDS_H

#include <string>
#include <vector>

enum class InstallKind { source, package };

// How these programs were built to be installed (the CMake option QUARN_INSTALL_KIND).
InstallKind build_install_kind();

// Which way the port reaches the tower: a serial line, the USB tower's kernel node (or LEGO's
// driver on Windows), or the USB tower through libusb.
enum class TowerWay { serial, usb_node, usb_direct };

// The port names worth showing, chosen from `groups` (each a kind of name, in the order shown, its
// names in the order the system counts them): at most `most` names, shared out a name a group at
// a time, so that a few USB-serial adapters are not hidden behind the many serial names every
// machine has. `more` gets how many were left out.
std::vector<std::string> pick_port_names(const std::vector<std::vector<std::string>>& groups,
                                         std::size_t most, std::size_t* more);

// The POSIX device names, as they come from a directory listing, that are ports of one kind
// (`prefix` followed by a number, "ttyUSB0"), sorted by that number: "ttyS2" before "ttyS10".
std::vector<std::string> numbered_names(const std::vector<std::string>& listing,
                                        const std::string& prefix);

// The COM ports among the DOS device names `listing` ("COM3", "com12"; not "COM3x"), as "COMn",
// sorted by number, each once.
std::vector<std::string> com_port_names(const std::vector<std::string>& listing);

// The name Windows opens for the port text `name`: "\\.\COMn" for a COM port named in any case
// (COM10 and above can be opened in no other form; COM1 to COM9 work either way); any other text,
// a "\\.\" name among them, as it is.
std::string windows_device_name(const std::string& name);

// What the POSIX port knows about a port that would not open.
struct PosixOpenFacts {
  int code = 0;      // errno
  std::string path;  // as the user named it
  TowerWay way = TowerWay::serial;
  std::string system_text;         // strerror(code)
  std::string group;               // the group that owns the device; "" when unknown
  bool group_may_use = false;      // that group may read and write the device
  std::vector<std::string> ports;  // the port names to show (pick_port_names)
  std::size_t more_ports = 0;      // how many more there are
};

// The line, without its newline, that follows "Error N: Opening PATH" for `facts`: the system's
// text, then what to do where the code is a common one (no permission, no such device, busy).
std::string posix_open_advice(const PosixOpenFacts& facts, InstallKind kind);

// The line that follows the refusal of a path that is no port ("a FIFO, not a tower port"), or of
// a device that is no serial line ("Error 25: GetCommState"): which names are ports.
std::string posix_not_a_port_advice(const std::vector<std::string>& ports, std::size_t more);

// The line that follows "...: the port is busy (another program is using it)".
std::string posix_busy_advice(const std::string& path);

// What to do when the USB tower's device is not the user's: the udev rule and its uaccess tag
// (where it is and how to install it, or, with a package, that it is there and wants a replug and
// a local session), or joining `group`, the device's group or the rule's.
std::string usb_rule_advice(InstallKind kind, const std::string& group);

// The same for libusb's "access denied" on the tower's usbfs node, and what its "no tower found"
// adds, as texts that live as long as the program.
const char* usb_access_advice(InstallKind kind);
const char* usb_no_tower_advice(InstallKind kind);

// Windows' error codes that the advice tells apart.
constexpr unsigned long WIN_FILE_NOT_FOUND = 2;
constexpr unsigned long WIN_PATH_NOT_FOUND = 3;
constexpr unsigned long WIN_ACCESS_DENIED = 5;
constexpr unsigned long WIN_SHARING_VIOLATION = 32;
constexpr unsigned long WIN_BUSY = 170;

// The line that follows "Error N: Opening PATH" on Windows: the system's text (FormatMessage's,
// its trailing full stop and line end dropped), then what to do. `ports` are the COM ports that
// exist (at most a few, `more` left out).
std::string windows_open_advice(unsigned long code, const std::string& path, TowerWay way,
                                const std::string& system_text,
                                const std::vector<std::string>& ports, std::size_t more);

// The line that follows the refusal of a path that is no port, on Windows.
std::string windows_not_a_port_advice(const std::vector<std::string>& ports, std::size_t more);

#endif  // QUARN_TOWER_PORT_WORDS_H
