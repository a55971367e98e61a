// The direct path's port text and table, known to every build, with libusb or without.
#include <cctype>
#include <cstring>
#include <string>

#include "tower/rcx_comm.h"
#include "tower/usb_direct.h"

namespace {

constexpr const char* DIRECT_PREFIX = "usb:direct:";

}  // namespace

extern const Transport USB_DIRECT = {
    "usb-direct",
    1,
    1,
    usb_direct_open,
    usb_direct_read,
    usb_direct_write,
    usb_direct_purge,
    usb_direct_set_line,
    usb_direct_close,
    // libusb's calls are no async-signal-safe calls: a signal is held until the wait returns.
    nullptr,
    usb_direct_give_back,
};

std::string rcx_usb_direct_port(int number) {
  return DIRECT_PREFIX + std::to_string(number);
}

int usb_direct_tower_number(const char* path) {
  const std::size_t prefix = std::strlen(DIRECT_PREFIX);
  for (std::size_t i = 0; i < prefix; ++i) {
    if (std::tolower(static_cast<unsigned char>(path[i])) != DIRECT_PREFIX[i]) return 0;
  }
  const char* digits = path + prefix;
  if (digits[0] < '1' || digits[0] > '9') return 0;
  int number = 0;
  for (const char* d = digits; *d != '\0'; ++d) {
    if (*d < '0' || *d > '9') return 0;
    // Far beyond any count of towers on one machine, and never an overflow.
    if (number > 9999) return 0;
    number = number * 10 + (*d - '0');
  }
  return number;
}
