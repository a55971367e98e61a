// Which tower port quarnrun opens: --tty, else RCXTTY, else the platform's default port. The text
// "usb", in any case, means the USB IR tower.
#ifndef QUARN_DOWNLOADER_PORT_CHOICE_H
#define QUARN_DOWNLOADER_PORT_CHOICE_H

#include <optional>
#include <string>

struct PortChoice {
  std::string path;        // what the tower link opens
  bool usb = false;        // the USB IR tower: rcx_usb is to be set
  std::string out_notice;  // for standard output (the default-port notice), or empty
  std::string err_notice;  // for standard error (the USB notice with --debug), or empty
};

// Pure: `rcxtty` is the value of RCXTTY or null when it is unset; `usb_device_path` is asked for
// the device only when the USB tower was chosen. An RCXTTY that is set but empty is kept, so that
// opening it fails with the link's own message.
PortChoice choose_port(const std::optional<std::string>& tty, const char* rcxtty,
                       const char* default_port, bool debug, std::string (*usb_device_path)());

// Reads RCXTTY, prints the notices, sets rcx_usb (also for a path that names a USB tower node,
// such as /dev/usb/legousbtower1), and returns the path to open.
std::string select_port(const std::optional<std::string>& tty, bool debug);

#endif  // QUARN_DOWNLOADER_PORT_CHOICE_H
