/*
 * Turns port listings and the facts of a failed open into the words a user reads. One half filters
 * a system's device names, puts them in number order and cuts them to a short list; the other half
 * joins that list, the error code and the system's own text into one line of advice. The callers
 * gather the facts beforehand and pass them in, so the functions open no port themselves. On
 * Windows the path is com_port_names, then pick_port_names, then windows_open_advice, and the
 * names left out travel along as the count `more`.
 */
#include "tower/port_words.h"

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace {

// usb_no_tower_advice spells this file name out in its own text, so a change here must be made
// there too.
constexpr const char* RULE = "70-lego-usb-tower.rules";
// The group named when the device's own group is unknown or of no use.
constexpr const char* RULE_GROUP = "plugdev";

// False when nothing follows `from`, so a bare "COM" is no port; that early return also keeps the
// iterator below from passing the end of the string.
bool is_digits(const std::string& s, std::size_t from) {
  if (from >= s.size()) return false;
  return std::all_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.end(),
                     [](unsigned char c) { return std::isdigit(c) != 0; });
}

// `prefix` must be given in lower case, because the letters of `s` alone are lowered before they
// are compared.
bool begins_with_in_any_case(const std::string& s, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Orders names of one kind by the number after the first `skip` characters; a number too long for
// any integer type is still ordered by its length, then its digits.
void sort_by_number(std::vector<std::string>& names, std::size_t skip) {
  // Leading zeros go first, so that a longer string means a larger number: "007" becomes "7". A
  // number of zeros alone becomes the empty string and sorts before the rest.
  auto number = [skip](const std::string& s) {
    std::size_t first = s.find_first_not_of('0', skip);
    return first == std::string::npos ? std::string() : s.substr(first);
  };
  std::stable_sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    const std::string na = number(a);
    const std::string nb = number(b);
    // COM9 comes before COM10 because "9" is shorter than "10"; comparing the text alone would put
    // "10" first. At equal length the order of the digits is the order of the numbers.
    if (na.size() != nb.size()) return na.size() < nb.size();
    return na < nb;
  });
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& name : names)
    s += (s.empty() ? "" : ", ") + name;
  return s;
}

std::string with_more(const std::vector<std::string>& ports, std::size_t more) {
  std::string s = joined(ports);
  if (more > 0) s += " and " + std::to_string(more) + " more";
  return s;
}

std::string posix_ports_line(const std::vector<std::string>& ports, std::size_t more) {
  const char* form = "--tty=PORT, or --tty=usb for the USB tower";
  if (ports.empty()) {
    return std::string(
               "no ports found (/dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM*, "
               "/dev/usb/legousbtower*): plug the tower in, then name its port with ") +
           form;
  }
  return "the ports here are " + with_more(ports, more) + ": name the tower's with " + form;
}

std::string com_ports_line(const std::vector<std::string>& ports, std::size_t more) {
  if (ports.empty()) {
    return "no COM ports found: plug the tower's serial adapter in (the Device Manager lists it "
           "under Ports (COM & LPT)), or use --tty=usb for the USB tower";
  }
  return "the COM ports here are " + with_more(ports, more) +
         ": name the tower's with --tty=COMn, or --tty=usb for the USB tower";
}

std::string join_group(const std::string& group) {
  return "join the group " + group + " (sudo usermod -aG " + group +
         " $USER, then log out and in again)";
}

// The system's text, then the advice; either may be missing.
std::string text_then(const std::string& system_text, const std::string& advice) {
  if (system_text.empty()) return advice;
  if (advice.empty()) return system_text;
  return system_text + ": " + advice;
}

// The port text was empty (an RCXTTY set to nothing): say so rather than list ports.
constexpr const char* EMPTY_NAME =
    "the port's name is empty: set --tty or RCXTTY to the tower's port";

}  // namespace

// A build that leaves the macro undefined, or defines it as 0, counts as a source install.
InstallKind build_install_kind() {
#if defined(QUARN_INSTALL_PACKAGE) && QUARN_INSTALL_PACKAGE
  return InstallKind::package;
#else
  return InstallKind::source;
#endif
}

// Takes one name from each group in turn until `most` are chosen, so that a long group cannot
// crowd out a short one. With groups of 5, 1 and 3 names and `most` 6, the rounds take 3, 2 and 1
// names, which leaves 3, 1 and 2 per group, and `more` becomes 9 - 6 = 3.
std::vector<std::string> pick_port_names(const std::vector<std::vector<std::string>>& groups,
                                         std::size_t most, std::size_t* more) {
  std::vector<std::size_t> taken(groups.size(), 0);
  std::size_t count = 0;
  // A round that takes nothing means that the groups are used up; without `took` the loop would
  // never end when there are fewer than `most` names.
  for (bool took = true; took && count < most;) {
    took = false;
    for (std::size_t g = 0; g < groups.size() && count < most; ++g) {
      if (taken[g] < groups[g].size()) {
        ++taken[g];
        ++count;
        took = true;
      }
    }
  }
  // The result is in group order, not in the order of picking, and each group gives its first
  // names, so a sorted group stays sorted.
  std::vector<std::string> names;
  std::size_t total = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    names.insert(names.end(), groups[g].begin(),
                 groups[g].begin() + static_cast<std::ptrdiff_t>(taken[g]));
    total += groups[g].size();
  }
  if (more != nullptr) *more = total - names.size();
  return names;
}

std::vector<std::string> numbered_names(const std::vector<std::string>& listing,
                                        const std::string& prefix) {
  std::vector<std::string> names;
  for (const std::string& name : listing) {
    // The prefix must match in case and digits must fill the rest: with "ttyS", "ttyS0" is kept
    // while "ttyS" and "ttyS0x" are dropped.
    if (name.compare(0, prefix.size(), prefix) == 0 && is_digits(name, prefix.size())) {
      names.push_back(name);
    }
  }
  sort_by_number(names, prefix.size());
  return names;
}

std::vector<std::string> com_port_names(const std::vector<std::string>& listing) {
  std::vector<std::string> names;
  for (const std::string& name : listing) {
    if (begins_with_in_any_case(name, "com") && is_digits(name, 3)) {
      names.push_back("COM" + name.substr(3));
    }
  }
  sort_by_number(names, 3);
  // Names that differed in case alone, such as com3 and COM3, are equal by now. unique compares
  // neighbours, so it has to come after the sort.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// A name that is not COM and digits comes back unchanged. rcx_open relies on this: a result that
// differs from the path tells it that the name is a COM port.
std::string windows_device_name(const std::string& name) {
  if (begins_with_in_any_case(name, "com") && is_digits(name, 3)) {
    return "\\\\.\\COM" + name.substr(3);
  }
  return name;
}

std::string usb_rule_advice(InstallKind kind, const std::string& group) {
  if (kind == InstallKind::package) {
    return std::string(
               "the package's udev rule gives the tower to the user at the seat (its "
               "uaccess tag): unplug the tower and plug it in again; a session that is not "
               "a local one (ssh, a cron job) gets nothing from uaccess: ") +
           join_group(group);
  }
  return std::string("install the udev rule ") + RULE +
         ", whose uaccess tag gives the tower to the user at the seat: from the source tree, sudo "
         "cp packaging/udev/" +
         RULE +
         " /etc/udev/rules.d/ (make install also puts it in share/quarn/udev under its prefix), "
         "then sudo udevadm control --reload-rules, and unplug the tower and plug it in again; "
         "or " +
         join_group(group);
}

// The texts are function statics because the caller gets a bare pointer into them; c_str() of a
// local string would dangle on return.
const char* usb_access_advice(InstallKind kind) {
  static const std::string source = usb_rule_advice(InstallKind::source, RULE_GROUP);
  static const std::string package = usb_rule_advice(InstallKind::package, RULE_GROUP);
  return (kind == InstallKind::package ? package : source).c_str();
}

const char* usb_no_tower_advice(InstallKind kind) {
  if (kind == InstallKind::package) return "plug it in; lsusb lists it as 0694:0001";
  return "plug it in; to use it without root, install the udev rule 70-lego-usb-tower.rules "
         "(packaging/udev/ in the source tree)";
}

std::string posix_not_a_port_advice(const std::vector<std::string>& ports, std::size_t more) {
  return "A tower's port is a serial port or the USB tower's device: " +
         posix_ports_line(ports, more);
}

std::string posix_busy_advice(const std::string& path) {
  return "fuser -v " + path +
         " names the program that has it: end it, or wait until it is done, then try again";
}

std::string posix_open_advice(const PosixOpenFacts& f, InstallKind kind) {
  // A group worth telling the user to join: it has a name, it is not root, and membership would
  // open the device.
  const bool usable_group = !f.group.empty() && f.group != "root" && f.group_may_use;
  switch (f.code) {
    case EACCES:
    case EPERM:
      // A USB tower gets the udev rule as its advice even when its group is unusable; RULE_GROUP
      // then stands in for it.
      if (f.way != TowerWay::serial) {
        return text_then(f.system_text, usb_rule_advice(kind, usable_group ? f.group : RULE_GROUP));
      }
      if (usable_group) {
        return text_then(f.system_text,
                         f.path + " belongs to the group " + f.group + ": " + join_group(f.group));
      }
      {
        // Reached when joining a group would not help. `why` stays empty if the group is unknown,
        // and the advice then starts at "ask whoever".
        std::string why;
        if (f.group == "root") why = f.path + " belongs to the group root: ";
        if (!f.group.empty() && f.group != "root") {
          why = "its group " + f.group + " may not read and write " + f.path + ": ";
        }
        return text_then(f.system_text, why + "ask whoever runs this machine for access to " +
                                            f.path + ", or run as root");
      }
    case ENOENT:
    case ENOTDIR:
      // Tested before the kind of port, since the sentences below would have a gap where the path
      // belongs.
      if (f.path.empty()) return text_then(f.system_text, EMPTY_NAME);
      if (f.way == TowerWay::usb_node) {
        return text_then(f.system_text,
                         "no USB tower at " + f.path +
                             " (plugged in? the kernel's legousbtower driver makes the node); " +
                             posix_ports_line(f.ports, f.more_ports));
      }
      return text_then(f.system_text, "there is no port " + f.path + "; " +
                                          posix_ports_line(f.ports, f.more_ports));
    case ENXIO:
    case ENODEV:
    case EIO:
      return text_then(f.system_text, "no device answers at " + f.path +
                                          " (the name is there, the port is not); " +
                                          posix_ports_line(f.ports, f.more_ports));
    case EBUSY:
      return text_then(f.system_text, posix_busy_advice(f.path));
  }
  // Any other code gets the system's text without advice, which may be empty.
  return f.system_text;
}

std::string windows_not_a_port_advice(const std::vector<std::string>& ports, std::size_t more) {
  return "A tower's port is a COM port or the USB tower's device: " + com_ports_line(ports, more);
}

std::string windows_open_advice(unsigned long code, const std::string& path, TowerWay way,
                                const std::string& system_text,
                                const std::vector<std::string>& ports, std::size_t more) {
  std::string text = system_text;
  // The system's messages end in a full stop and a line break, which would stand before the colon
  // that text_then adds: "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() &&
         (text.back() == '.' || std::isspace(static_cast<unsigned char>(text.back())) != 0)) {
    text.pop_back();
  }
  switch (code) {
    case WIN_FILE_NOT_FOUND:
    case WIN_PATH_NOT_FOUND:
      if (path.empty()) return text_then(text, EMPTY_NAME);
      if (way != TowerWay::serial) {
        return text_then(
            text, "LEGO's driver has no tower at " + path +
                      ": plug the tower in; without LEGO's driver, bind WinUSB to "
                      "the tower once (README.txt says how) and use --tty=usb with RCXUSB unset");
      }
      return text_then(text, "there is no port " + path + "; " + com_ports_line(ports, more));
    // rcx_open asks for a port without sharing, so a port that is already open elsewhere is
    // reported with one of these codes.
    case WIN_ACCESS_DENIED:
    case WIN_SHARING_VIOLATION:
    case WIN_BUSY:
      return text_then(text, "another program has " + path +
                                 " open (a terminal, another download): close it, then try again");
  }
  return text;
}
