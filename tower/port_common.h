// Helpers shared by the transports of the platform ports (port_posix.cpp, port_win32.cpp), kept
// portable so that neither port repeats them. Not part of the link's interface: only the tower
// folder includes it.
#ifndef QUARN_TOWER_PORT_COMMON_H
#define QUARN_TOWER_PORT_COMMON_H

#include <chrono>
#include <string>
#include <vector>

#include "tower/port_words.h"
#include "tower/rcx_comm.h"
#include "tower/transport.h"

// The kind of port `port` is: its transport's (transport.h).
int port_is_usb(TowerHandle port);

// Nonzero when the last component of `path` (after '/' or '\\') begins, in any case, with
// "legousbtower" or "legotower": the device names of the USB tower's drivers.
int usb_tower_node_name(const char* path);

// The longest that one read of the USB tower waits for its first byte. The Linux driver holds
// received bytes until 50 ms of silence, so a shorter wait could never see a reply to the alive
// ping; the same wait serves every time-out below it.
constexpr unsigned USB_READ_WAIT_MS = 250;

// Prints "Error <code>: Opening <path>" on standard error, then `advice` on a line of its own
// (port_words.h: the system's text and what to do), and ends the process with status 1.
[[noreturn]] void fail_open(unsigned long code, const char* path, const std::string& advice);

// Prints "Opening <path>: <what>, not a tower port" ("a regular file", "a FIFO", ...), then
// `advice` on a line of its own, and ends the process with status 1: such a path is refused before
// a byte is written to it.
[[noreturn]] void fail_not_a_port(const char* path, const char* what, const std::string& advice);

// Prints "Error <code>: Opening <path>: the port is busy (another program is using it)", then
// `advice` on a line of its own, and ends the process with status 1.
[[noreturn]] void fail_busy(unsigned long code, const char* path, const std::string& advice);

// print_last_error(label), then ends the process with status 1.
[[noreturn]] void fail_with_last_error(const char* label);

// The port names that exist under `root` ("" for the system itself): /dev/ttyS*, /dev/ttyUSB*,
// /dev/ttyACM* and /dev/usb/legousbtower*, at most a few of them (pick_port_names), as the user
// names them ("/dev/ttyUSB0", whatever the root). `more` gets how many were left out. Lists the
// directories only: no device is opened. POSIX port only.
std::vector<std::string> port_names_under(const std::string& root, std::size_t* more);

// What posix_open_advice needs to know of `path`, whose open failed with `code` (errno): the
// system's text, the device's group (when it can be looked at) and the ports under `root`. POSIX
// port only.
PosixOpenFacts open_facts(int code, const char* path, bool usb, const std::string& root);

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

// rcx_recv for the reply whose first payload byte is `first` (0..255), or for any reply (-1: that
// is rcx_recv). Bytes before a frame's header are skipped, and so is a frame that does not decode;
// a complete frame that is not the answer is dropped, and reading goes on within the same
// time-out. Once 16 frames were dropped the receive fails with RCX_BAD_RESPONSE. Without the
// answer: RCX_NO_RESPONSE when nothing but dropped frames came, else RCX_BAD_RESPONSE.
RcxStatus recv_reply(TowerHandle port, unsigned char* buf, int capacity, int timeout_ms,
                     int complement, int first);

// The value of RCXUSB when it is set and not empty, else null.
const char* usb_path_from_environment();

#endif  // QUARN_TOWER_PORT_COMMON_H
