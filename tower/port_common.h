// Helpers shared by the platform ports (port_posix.cpp, port_win32.cpp), kept portable so that
// neither port repeats them. Not part of the link's interface: only the tower folder includes it.
#ifndef QUARN_TOWER_PORT_COMMON_H
#define QUARN_TOWER_PORT_COMMON_H

#include <chrono>
#include <string>
#include <vector>

#include "tower/port_words.h"
#include "tower/rcx_comm.h"

using LinkClock = std::chrono::steady_clock;

// Milliseconds until `deadline`, rounded up so that a wait never ends before it; 0 once passed.
unsigned ms_until(LinkClock::time_point deadline);

// The infra-red line time of one byte at the RCX's 2400 baud, 11 bits (start, 8 data, odd parity,
// stop): what a USB tower, which takes a whole frame at once, still owes the line after a write.
constexpr auto IR_LINE_BYTE_TIME = std::chrono::microseconds(11 * 1000000 / 2400);
// The same at 4800 baud, the ROM's fast line.
constexpr auto IR_FAST_LINE_BYTE_TIME = std::chrono::microseconds(11 * 1000000 / 4800);

// The line time of a byte on the line RCX_LINE_* `line`.
inline LinkClock::duration line_byte_time(int line) {
  return line == RCX_LINE_SLOW ? LinkClock::duration(IR_LINE_BYTE_TIME)
                               : LinkClock::duration(IR_FAST_LINE_BYTE_TIME);
}

// What the link keeps about one open port between calls. The platform port extends it with its
// own part (the settings to give back); rcx_open makes it and rcx_close frees it.
struct PortState {
  int usb = 0;       // the USB tower: no line settings, polled reads, no echo
  int direct = 0;    // the USB tower through libusb (usb_direct.h), not through a kernel node
  std::string path;  // as opened, for messages
  // When the USB tower will have sent everything written to it so far (see the POSIX port), and
  // the line time of one byte at the speed it sends at now.
  LinkClock::time_point line_free{};
  LinkClock::duration byte_time = IR_LINE_BYTE_TIME;
};

// The kind of port `port` is: its state's, else what rcx_usb says.
int port_is_usb(TowerHandle port);

// The platform's half of rcx_set_line, for a serial port only (rcx_set_line has already turned
// away the USB tower and a line that is none): sets RCX_LINE_* `line` once what was written has
// gone out, and keeps its byte time. 0 when done; else -1 with `why` set to the failed call,
// "Error N: GetCommState" or "Error N: SetCommState".
int serial_set_line(TowerHandle port, int line, std::string& why);

// Nonzero when the last component of `path` (after '/' or '\\') begins, in any case, with
// "legousbtower" or "legotower": the device names of the USB tower's drivers.
int usb_tower_node_name(const char* path);

// The longest that one read of the USB tower waits for its first byte. The Linux driver holds
// received bytes until 50 ms of silence, so a shorter wait could never see a reply to the alive
// ping; the same wait serves every time-out below it.
constexpr unsigned USB_READ_WAIT_MS = 250;

// Prints the debug lines that start rcx_open: "mode = slow|fast", "Using usb" when the port is the
// USB tower ("Using usb (<usb_path>)" when `usb_path` is not empty: which way the tower is
// reached), then "Running under <platform>". Prints nothing unless rcx_debug is set.
void trace_open(int fast, bool usb, const char* platform, const std::string& usb_path = {});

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

// Prints "Error <code>: Lost the tower at <path> (unplugged?)" and ends the process with status 1:
// the device went away under an open port.
[[noreturn]] void fail_gone(unsigned long code, TowerHandle port);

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
