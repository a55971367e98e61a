// Which tower port the downloaders open: --tty, else RCXTTY, else the platform's default port.
// The text "usb", in any case, means the USB IR tower, reached through its kernel node when one
// is there and usable, else directly through libusb; "usb:N" the N-th tower (from 1) the same
// way; "usb:direct" and "usb:direct:N" the direct path alone. The range (--range, else RCXRANGE)
// is set on the direct path only.
#ifndef QUARN_SESSION_PORT_CHOICE_H
#define QUARN_SESSION_PORT_CHOICE_H

#include <optional>
#include <string>
#include <vector>

#include "session/options.h"

// What the user asked for, from the command line and the environment.
struct PortRequest {
  std::optional<std::string> tty;  // --tty, absent when not given
  const char* rcxtty = nullptr;    // RCXTTY, null when unset
  int range = 0;                   // --range (RCX_RANGE_*), 0 when not given
  const char* rcxrange = nullptr;  // RCXRANGE, null when unset
  bool debug = false;
};

// What the choice asks of the system about the USB tower, only once the USB tower was chosen.
struct UsbSystem {
  const char* rcxusb = nullptr;                          // RCXUSB, null when unset or empty
  std::vector<std::string> (*kernel_nodes)() = nullptr;  // the usable kernel nodes, in order
};

struct PortChoice {
  std::string path;        // what the tower link opens
  bool usb = false;        // the USB IR tower: rcx_usb is to be set
  bool direct = false;     // path is the direct path's port text (rcx_usb_direct_port)
  int range = 0;           // for rcx_usb_range: RCX_RANGE_*, 0 for the tower's default
  std::string out_notice;  // for standard output (the default-port notice), or empty
  std::string err_notice;  // for standard error (the USB notice with --debug), or empty
  std::string error;       // when the request is refused: the line after "<program>: ", or empty
};

// Pure. An RCXTTY or RCXRANGE that is set but empty is taken as unset for the range, and kept as
// the port for RCXTTY, so that opening it fails with the link's own message. Refused, with
// `error` set: a text beginning with "usb:" of none of the USB forms; usb:N past the kernel nodes
// there are; an RCXRANGE that names no range; a range other than medium on a port that cannot
// set it (a kernel node, a serial tower).
PortChoice choose_port(const PortRequest& request, const char* default_port, const UsbSystem& usb);

// choose_port for this process: reads RCXTTY, RCXRANGE and RCXUSB, and takes a path that names a
// USB tower node for the USB tower. Prints nothing, sets nothing.
PortChoice port_choice_here(const Options& options);

// Reads RCXTTY, RCXRANGE and RCXUSB, prints the notices, sets rcx_usb (also for a path that names
// a USB tower node, such as /dev/usb/legousbtower1) and rcx_usb_range, and returns the path to
// open. A refused request prints "<progname>: <error>" and exits with status 1.
std::string select_port(const char* progname, const Options& options);

#endif  // QUARN_SESSION_PORT_CHOICE_H
