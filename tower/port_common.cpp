#include "tower/port_common.h"

#include <cstdio>
#include <cstdlib>

void trace_open(int fast, const char* platform) {
  if (!rcx_debug) return;
  std::printf("mode = %s\n", fast ? "fast" : "slow");
  if (rcx_usb == 1) std::printf("Using usb\n");
  std::printf("Running under %s\n", platform);
}

void fail_open(unsigned long code, const char* path) {
  std::fprintf(stderr, "Error %lu: Opening %s\n", code, path);
  std::exit(1);
}

void fail_with_last_error(const char* label) {
  print_last_error(label);
  std::exit(1);
}

int usb_polled_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms,
                    UsbReadPiece read_piece) {
  int count = 0;
  while (count < wanted) {
    TimerRecord poll_start;
    timer_start(&poll_start);
    unsigned wait_ms = USB_READ_WAIT_MS;
    for (;;) {
      int got = read_piece(port, buf + count, wanted - count, wait_ms);
      double elapsed_ms = timer_elapsed(&poll_start) * 1000.0;
      if (got > 0) {
        count += got < wanted - count ? got : wanted - count;
        break;
      }
      if (elapsed_ms > timeout_ms) {
        if (rcx_debug) std::printf("usb mode: nbread .. time out break\n");
        return count;
      }
      double left_ms = timeout_ms - elapsed_ms;
      wait_ms = left_ms < 1.0 ? 1u : static_cast<unsigned>(left_ms);
      if (wait_ms > USB_READ_WAIT_MS) wait_ms = USB_READ_WAIT_MS;
    }
  }
  return count;
}

const char* usb_path_from_environment() {
  const char* path = std::getenv("RCXUSB");
  return path != nullptr && path[0] != '\0' ? path : nullptr;
}
