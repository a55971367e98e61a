// The port's public operations: the platform's, with the tap told what each did.
#include "tower/port_common.h"
#include "tower/usb_direct.h"

// Operations on the port run the platform's call first and tell the tap afterwards, so it hears
// results; a null table or a null entry in it skips that report.
const RcxTap* rcx_tap = nullptr;

TowerHandle rcx_open(const char* path, int fast) {
  const TowerHandle port = platform_open(path, fast);
  if (rcx_tap != nullptr && rcx_tap->opened != nullptr) {
    // Direct is asked first, so a port that is both direct and USB counts as 2.
    const int way = port_is_direct(port) ? 2 : port_is_usb(port) ? 1 : 0;
    rcx_tap->opened(path, way, fast);
  }
  return port;
}

void rcx_close(TowerHandle port) {
  platform_close(port);
  if (rcx_tap != nullptr && rcx_tap->closed != nullptr) rcx_tap->closed();
}

int nb_read_expect(TowerHandle port, unsigned char* buf, int wanted, int expected,
                   unsigned timeout_ms) {
  const int count = platform_read(port, buf, wanted, expected, timeout_ms);
  // A read that brought nothing is still told, with a count of 0; one that asked for nothing is
  // not.
  if (rcx_tap != nullptr && rcx_tap->read != nullptr && wanted > 0)
    rcx_tap->read(buf, count, wanted, timeout_ms);
  return count;
}

int nb_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  // Counts every wanted byte as expected, so a pacing read may sleep for bytes beyond a shorter
  // frame.
  return nb_read_expect(port, buf, wanted, wanted, timeout_ms);
}

int tower_write(TowerHandle port, const unsigned char* bytes, int len) {
  const int written = platform_write(port, bytes, len);
  if (rcx_tap != nullptr && rcx_tap->wrote != nullptr) rcx_tap->wrote(bytes, len, written);
  return written;
}

void tower_purge(TowerHandle port) {
  platform_purge(port);
  if (rcx_tap != nullptr && rcx_tap->purged != nullptr) rcx_tap->purged();
}

// Only tells the tap: the line's settings are not touched here.
void tap_line(int line) {
  if (rcx_tap != nullptr && rcx_tap->line != nullptr) rcx_tap->line(line);
}
