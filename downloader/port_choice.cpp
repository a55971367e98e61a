/*
 * Settles the port in two stages: choose_port picks a name from its arguments alone, and
 * select_port feeds it the environment and the link's defaults, then prints the notices and sets
 * rcx_usb. The global is written last, from the final verdict.
 */
#include "downloader/port_choice.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tower/rcx_comm.h"

namespace {

bool is_usb(const std::string& text) {
  if (text.size() != 3) return false;
  const char* usb = "usb";
  for (int i = 0; i < 3; ++i) {
    // std::tolower is undefined for negative values other than EOF, hence the cast for a plain
    // char above 127.
    if (std::tolower(static_cast<unsigned char>(text[i])) != usb[i]) return false;
  }
  return true;
}

}  // namespace

PortChoice choose_port(const std::optional<std::string>& tty, const char* rcxtty,
                       const char* default_port, bool debug, std::string (*usb_device_path)()) {
  PortChoice c;
  if (tty) {
    c.path = *tty;
  } else if (rcxtty != nullptr) {
    c.path = rcxtty;
  } else {
    c.path = default_port;
    c.out_notice = std::string("RCXTTY not defined. Using: ") + default_port + "\n";
  }
  // Tested after the choice, so "USB" works the same from --tty and from RCXTTY; the word is then
  // replaced by the device's path.
  if (is_usb(c.path)) {
    c.usb = true;
    if (debug) c.err_notice = "USB IR Tower mode.\n";
    c.path = usb_device_path();
  }
  return c;
}

std::string select_port(const std::optional<std::string>& tty, bool debug) {
  PortChoice c =
      choose_port(tty, std::getenv("RCXTTY"), rcx_default_port(), debug, rcx_usb_device_path);
  // A USB tower's own device node, named as the port, is the USB tower too.
  if (!c.usb && rcx_names_usb_tower(c.path.c_str())) {
    c.usb = true;
    if (debug) c.err_notice = "USB IR Tower mode.\n";
  }
  std::fputs(c.out_notice.c_str(), stdout);
  std::fputs(c.err_notice.c_str(), stderr);
  if (c.usb) rcx_usb = 1;
  return c.path;
}
