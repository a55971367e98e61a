// The direct USB transport of a build without libusb: its open refuses with one line, so a
// handle of it never exists and the other operations are never reached.
#include <cstdio>
#include <cstdlib>

#include "tower/usb_direct.h"

TowerHandle usb_direct_open(const char* path, int /*fast*/) {
  std::fprintf(stderr,
               "Opening %s: this build has no direct USB path (it was built without libusb-1.0)\n",
               path);
  std::exit(1);
}

int usb_direct_read(TowerHandle, unsigned char*, int, int, unsigned) {
  return 0;
}

int usb_direct_write(TowerHandle, const unsigned char*, int) {
  return 0;
}

int usb_direct_set_line(TowerHandle, int, std::string&) {
  return -1;
}

void usb_direct_purge(TowerHandle) {}

void usb_direct_close(TowerHandle) {}

void usb_direct_give_back(PortState*) {}

int usb_direct_openable_towers() {
  return 0;
}

UsbDirectCounts usb_direct_counts() {
  return {};
}
