// What the browser's two transports share: the page's tower port in JavaScript (web/tower.js),
// one promise for each operation, awaited as a blocking call through Asyncify. Each returns 0 or
// a count when it worked, -1 when it did not; the failure's words are then web_tower_failure()'s.
// Internal to the tower folder, and to the WebAssembly build.
#ifndef QUARN_TOWER_WEB_TOWER_H
#define QUARN_TOWER_WEB_TOWER_H

#include <string>

// Opens the "usb" or "serial" tower the page was given; `arg` is the range for the USB tower and
// the line (RCX_LINE_*) for the serial one.
int web_tower_open(bool usb, int arg);
// A vendor request of the USB tower (bmRequestType 0xC0, wIndex 0): the count of reply bytes
// stored in `reply` (at most `length`), or -1.
int web_tower_control(int request, int value, int length, unsigned char* reply);
// Opens the serial port again on RCX_LINE_* `line`, once what was written has gone out.
int web_tower_set_line(int line);
int web_tower_write(const unsigned char* bytes, int len);
// Waits up to `wait_ms` for the first bytes, then stores what is there, up to `wanted`.
int web_tower_read(unsigned char* buf, int wanted, int wait_ms);
void web_tower_purge();
// Closes the tower and gives it back; `wait` false only starts that (from an exit path, which
// cannot wait).
void web_tower_close(bool wait);
std::string web_tower_failure();

#endif  // QUARN_TOWER_WEB_TOWER_H
