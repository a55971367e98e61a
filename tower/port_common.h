// Helpers shared by the platform ports (port_posix.cpp, port_win32.cpp), kept portable so that
// neither port repeats them. Not part of the link's interface: only the tower folder includes it.
#ifndef QUARN_TOWER_PORT_COMMON_H
#define QUARN_TOWER_PORT_COMMON_H

#include "tower/rcx_comm.h"

// The longest that one read of the USB tower waits for its first byte. The Linux driver holds
// received bytes until 50 ms of silence, so a shorter wait could never see a reply to the alive
// ping; the same wait serves every time-out below it.
constexpr unsigned USB_READ_WAIT_MS = 250;

// Prints the debug lines that start rcx_open: "mode = slow|fast", "Using usb" when rcx_usb is 1,
// then "Running under <platform>". Prints nothing unless rcx_debug is set.
void trace_open(int fast, const char* platform);

// Prints "Error <code>: Opening <path>" on standard error and ends the process with status 1.
[[noreturn]] void fail_open(unsigned long code, const char* path);

// print_last_error(label), then ends the process with status 1.
[[noreturn]] void fail_with_last_error(const char* label);

// Reads one piece from the USB tower: waits at most `wait_ms` for bytes, then stores up to `wanted`
// of them. Returns the count stored; 0 when nothing came or the read failed.
using UsbReadPiece = int (*)(TowerHandle port, unsigned char* buf, int wanted, unsigned wait_ms);

// The polled read of the USB tower, on top of the port's `read_piece`. Every piece that brings
// bytes starts the time-out afresh. The first read after each start may wait the whole
// USB_READ_WAIT_MS; the reads after it wait no longer than the time-out has left (but at least
// 1 ms), so that a wait on nothing lasts about max(timeout_ms, USB_READ_WAIT_MS). Returns the count
// stored, 0..wanted; prints "usb mode: nbread .. time out break" on a time-out when rcx_debug is
// set.
int usb_polled_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms,
                    UsbReadPiece read_piece);

// The value of RCXUSB when it is set and not empty, else null.
const char* usb_path_from_environment();

#endif  // QUARN_TOWER_PORT_COMMON_H
