// What the POSIX transports share (the serial line and the USB tower's kernel node): waiting on a
// descriptor, the errors of a device that went away, and the open of a device node with its
// checks. Defined in port_posix.cpp. Internal to the tower folder.
#ifndef QUARN_TOWER_POSIX_IO_H
#define QUARN_TOWER_POSIX_IO_H

#include "tower/transport.h"

// One wait of at most `timeout_ms` for `fd` to be readable (or writable), retrying interruptions
// with the time that is left: 1 when ready, 0 on time-out, -1 on error (errno set). A hang-up or
// an error on the device counts as ready, so that the read or write that follows reports it.
int wait_for(int fd, bool for_write, unsigned timeout_ms);

// The errors of a device that went away under an open descriptor: a USB-serial adapter or a USB
// tower unplugged, a pseudo-terminal whose other side closed.
bool device_gone(int code);

// Opens the device node `path` for reading and writing without blocking, refusing anything but a
// character device before it is opened for writing and again on what was opened. Does not return
// on failure (the open's words for a serial port, or for the USB tower when `usb`).
int open_device_node(const char* path, bool usb);

// Ends the process for an open of `path` that failed with `code`, saying what to do.
[[noreturn]] void fail_to_open(int code, const char* path, bool usb);

// The advice that follows a refusal: which names are ports here.
std::string advice_on_ports();

// Writes all `len` bytes to `fd`, retrying interrupted and short writes and waiting for room (at
// most 1 s + 10 ms a byte at a time). Returns the count written; a device that went away ends the
// process with the lost-tower line.
int write_all(TowerHandle port, int fd, const unsigned char* bytes, int len);

#endif  // QUARN_TOWER_POSIX_IO_H
