// The direct USB transport: the LEGO USB tower driven as a USB device through libusb, one table
// (USB_DIRECT) that every platform's chooser takes for the direct path's port text ("usb:direct:N",
// see rcx_usb_direct_port). It makes no system call of its own: the library is reached through the
// LibusbApi table. Internal to the tower folder. A build without libusb links usb_direct_none.cpp
// instead, whose open refuses with one line.
#ifndef QUARN_TOWER_USB_DIRECT_H
#define QUARN_TOWER_USB_DIRECT_H

#include <string>

#include "tower/rcx_comm.h"
#include "tower/transport.h"

// N when `path` is the direct path's port text "usb:direct:N" with N from 1 (any case, no sign,
// no leading zero), else 0.
int usb_direct_tower_number(const char* path);

// The direct path's table (usb_direct_common.cpp), over the functions below.
extern const Transport USB_DIRECT;

// Opens the N-th tower of usb_direct_tower_number(path), towers ordered by bus and address, in
// the kernel's order: a kernel driver bound to interface 0 detached (and attached again at the
// end), with rcx_usb_range at long the high-power configuration selected while nothing is bound,
// then interface 0 claimed; then resets the tower and sets IR mode, 2400 baud both ways and the
// range (medium when rcx_usb_range is 0). The link runs the slow line whatever `fast` says: the
// tower's parity is fixed. With rcx_debug set prints the trace of rcx_open, its USB line naming
// the bus and the device, and each of those steps ("usb direct: claim interface 0", ...).
// Does not return on failure: one line on standard error (no tower, access denied, busy, a
// refused request, no libusb in this build...) and exit status 1.
TowerHandle usb_direct_open(const char* path, int fast);

// nb_read_expect on the direct path: passes up the bytes already received and then those that
// come, as they come, until `wanted` are in or a wait of `timeout_ms` (plus the line time still
// owed for what was written) brings none. Waits on libusb's events only, never polling. A tower
// that went away ends the process with "Error %lu: Lost the tower at %s (unplugged?)".
int usb_direct_read(TowerHandle port, unsigned char* buf, int wanted, int expected,
                    unsigned timeout_ms);

// rcx_set_line on the direct path: the tower's speed requests for `line` (RCX_LINE_SLOW or
// RCX_LINE_ROM_FAST; the tower cannot drop its parity, so RCX_LINE_FAST is refused), then the input
// dropped. Returns 0, or -1 with `why` set to the phrase of what failed.
int usb_direct_set_line(TowerHandle port, int line, std::string& why);

// tower_write on the direct path: one interrupt-out transfer of all `len` bytes; records the line
// time the tower still owes. Returns `len`; a transfer that fails ends the process with one line.
int usb_direct_write(TowerHandle port, const unsigned char* bytes, int len);

// tower_purge on the direct path: drops what was received and not read.
void usb_direct_purge(TowerHandle port);

// rcx_close on the direct path: cancels the pending read, releases the interface, puts back the
// configuration it found, attaches the kernel driver it detached, closes and frees the state.
void usb_direct_close(TowerHandle port);

// The same give-back for the registry, leaving the state allocated; runs once.
void usb_direct_give_back(PortState* state);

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
