// The direct USB transport: the LEGO USB tower driven as a USB device through libusb, behind the
// tower port's operations. It makes no system call of its own, so every platform port uses it as
// it is: the port dispatches to it when the port text is the direct path's ("usb:direct:N", see
// rcx_usb_direct_port) and when a handle is one it opened (port_is_direct). Internal to the tower
// folder. A build without libusb links usb_direct_none.cpp instead, whose open refuses with one
// line.
#ifndef QUARN_TOWER_USB_DIRECT_H
#define QUARN_TOWER_USB_DIRECT_H

#include "tower/port_common.h"
#include "tower/rcx_comm.h"

// N when `path` is the direct path's port text "usb:direct:N" with N from 1 (any case, no sign,
// no leading zero), else 0.
int usb_direct_tower_number(const char* path);

// Nonzero when `port` was opened by usb_direct_open.
inline int port_is_direct(TowerHandle port) {
  return port.state != nullptr && port.state->direct;
}

// Opens the N-th tower of usb_direct_tower_number(path), towers ordered by bus and address:
// claims interface 0 (a kernel driver bound to it is detached and given back at close), with
// rcx_usb_range at long first selects the high-power configuration, then resets the tower and
// sets IR mode, 2400 baud both ways and the range (medium when rcx_usb_range is 0). The link
// runs the slow line whatever `fast` says: the tower's parity is fixed. With rcx_debug set prints
// the trace of rcx_open, its USB line naming the bus and the device, and `platform`.
// Does not return on failure: one line on standard error (no tower, access denied, busy, a
// refused request, no libusb in this build...) and exit status 1.
TowerHandle usb_direct_open(const char* path, int fast, const char* platform);

// nb_read_expect on the direct path: passes up the bytes already received and then those that
// come, as they come, until `wanted` are in or a wait of `timeout_ms` (plus the line time still
// owed for what was written) brings none. Waits on libusb's events only, never polling. A tower
// that went away ends the process with "Error %lu: Lost the tower at %s (unplugged?)".
int usb_direct_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms);

// rcx_set_line on the direct path: the tower's speed requests for `line` (RCX_LINE_SLOW or
// RCX_LINE_ROM_FAST; the tower cannot drop its parity, so RCX_LINE_FAST is refused), then the input
// dropped. Returns 0, or -1 with `why` set to the phrase of what failed.
int usb_direct_set_line(TowerHandle port, int line, std::string* why);

// tower_write on the direct path: one interrupt-out transfer of all `len` bytes; records the line
// time the tower still owes. Returns `len`; a transfer that fails ends the process with one line.
int usb_direct_write(TowerHandle port, const unsigned char* bytes, int len);

// tower_purge on the direct path: drops what was received and not read.
void usb_direct_purge(TowerHandle port);

// rcx_close on the direct path: cancels the pending read, releases the interface (a detached
// kernel driver gets the tower back), restores the configuration it found and closes.
void usb_direct_close(TowerHandle port);

// How many towers the direct path could open now: those that libusb lists and opens (a tower
// that another program holds counts). Where a tower can be bound to a driver libusb cannot use
// (Windows: LEGO's own, or none), libusb lists it but cannot open it, and it does not count.
// 0 when libusb cannot be had. Opens each tower briefly and closes it again.
int usb_direct_openable_towers();

// What the transport has done since the process started: reads (usb_direct_read calls), waits on
// libusb's events (each with the time left), the waits that libusb ended early with nothing done
// for the transport (woken for nothing), and interrupt-in packets completed. A transport that
// polled would show many waits a read; one that waits shows about one a packet, and none woken
// for nothing unless the library itself wakes without cause.
struct UsbDirectCounts {
  unsigned long reads = 0;
  unsigned long event_waits = 0;
  unsigned long idle_wakeups = 0;
  unsigned long packets = 0;
};
UsbDirectCounts usb_direct_counts();

#endif  // QUARN_TOWER_USB_DIRECT_H
