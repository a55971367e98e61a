// The link's process-wide flags and the hex dump that every debug trace uses.
#include <cstdio>

#include "tower/rcx_comm.h"

int rcx_debug = 0;
int rcx_usb = 0;
int rcx_usb_range = 0;

int hexdump(const char* prefix, const unsigned char* bytes, int len) {
  for (int line = 0; line < len; line += 16) {
    if (prefix != nullptr) std::printf("%s ", prefix);
    std::printf("%04x: ", line);
    for (int i = line; i < len && i < line + 16; ++i) {
      std::printf("%02x ", bytes[i]);
      if ((i - line) % 4 == 3) std::printf(" ");
    }
    std::printf("\n");
  }
  return len;
}
