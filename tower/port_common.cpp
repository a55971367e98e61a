/*
 * Ends the process with a message when a port cannot be used, recognises USB tower paths by name,
 * and times the USB tower's reads. The failures leave through exit(), so exit handlers still run.
 * The read loop makes no system read itself: the caller's read_piece waits, and the loop keeps the
 * clock.
 */
#include "tower/port_common.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

void fail_open(unsigned long code, const char* path, const std::string& advice) {
  std::fprintf(stderr, "Error %lu: Opening %s\n%s\n", code, path, advice.c_str());
  std::exit(1);
}

void fail_not_a_port(const char* path, const char* what, const std::string& advice) {
  std::fprintf(stderr, "Opening %s: %s, not a tower port\n%s\n", path, what, advice.c_str());
  std::exit(1);
}

void fail_busy(unsigned long code, const char* path, const std::string& advice) {
  std::fprintf(stderr,
               "Error %lu: Opening %s: the port is busy (another program is using it)\n%s\n", code,
               path, advice.c_str());
  std::exit(1);
}

namespace {

// Only `text` is folded, so `prefix` must be lower case; a shorter `text` fails at its terminating
// null, before anything beyond it is read.
bool begins_with_in_any_case(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (std::tolower(static_cast<unsigned char>(*text)) != *prefix) return false;
  }
  return true;
}

}  // namespace

int usb_tower_node_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return begins_with_in_any_case(name, "legousbtower") ||
         begins_with_in_any_case(name, "legotower");
}

void fail_with_last_error(const char* label) {
  print_last_error(label);
  std::exit(1);
}

int usb_polled_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms,
                    UsbReadPiece read_piece) {
  int count = 0;
  while (count < wanted) {
    const LinkClock::time_point poll_start = LinkClock::now();
    unsigned wait_ms = USB_READ_WAIT_MS;
    for (;;) {
      int got = read_piece(port, buf + count, wanted - count, wait_ms);
      double elapsed_ms =
          std::chrono::duration<double, std::milli>(LinkClock::now() - poll_start).count();
      if (got > 0) {
        count += got < wanted - count ? got : wanted - count;
        break;
      }
      // Checked only after a read, so even a time-out of 0 gets one read, and bytes that arrive
      // late still count.
      if (elapsed_ms > timeout_ms) {
        if (rcx_debug) std::printf("usb mode: nbread .. time out break\n");
        return count;
      }
      double left_ms = timeout_ms - elapsed_ms;
      wait_ms = left_ms < 1.0 ? 1u : static_cast<unsigned>(left_ms);
      // With a time-out of 600 ms and silence, the waits are about 250, 250 and 100 ms.
      if (wait_ms > USB_READ_WAIT_MS) wait_ms = USB_READ_WAIT_MS;
    }
  }
  return count;
}

const char* usb_path_from_environment() {
  const char* path = std::getenv("RCXUSB");
  // The result points into the environment, so it must not be freed.
  return path != nullptr && path[0] != '\0' ? path : nullptr;
}
