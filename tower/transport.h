// The tower port's transports behind one table of operations. rcx_comm.h is the link's face; its
// port functions (rcx_open, nb_read, tower_write, ...) are the dispatch in transport.cpp, which
// asks the platform's chooser once, at open, which transport the port text names, keeps that
// table in the port's state and calls through it from then on. Nothing above the table asks which
// kind of port it has.
//
// A transport is one source file that defines one Transport and whatever state it keeps (a struct
// derived from PortState). The platform's chooser (port_posix.cpp, port_win32.cpp, a browser
// build's own) is the only place that names the transports. Internal to the tower folder.
#ifndef QUARN_TOWER_TRANSPORT_H
#define QUARN_TOWER_TRANSPORT_H

#include <chrono>
#include <string>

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

struct Transport;

// What the link keeps about one open port between calls. Each transport extends it with its own
// part; its open makes the state (with `transport` set to its own table) and its close frees it.
struct PortState {
  const Transport* transport = nullptr;
  std::string path;  // as opened, or the way the tower is reached, for messages
  // When the USB tower will have sent everything written to it so far, and the line time of one
  // byte at the speed it sends at now (the line time owed; see Transport::write).
  LinkClock::time_point line_free{};
  LinkClock::duration byte_time = IR_LINE_BYTE_TIME;
  int registry_slot = -1;  // in the give-back registry (give_back.h), or -1
};

// One transport's operations. Every function pointer is set; the dispatch has checked the
// arguments the contract of rcx_comm.h turns away (a read of nothing, a line that is none) and
// calls the tap itself, so a transport sees only real work.
struct Transport {
  // For traces and messages: "serial", "usb-node", "usb-direct", "lego-driver", ...
  const char* kind;
  // The port is a USB tower: no echo, no wake-up (rcx_port_is_usb).
  int usb;
  // rcx_set_line can change the speed (rcx_port_sets_speed).
  int sets_speed;

  // Opens `path` (fast as rcx_open has it), makes the state and registers what it must give back
  // (give_back.h) before it changes anything. Does not return on failure: one line on standard
  // error and exit status 1.
  TowerHandle (*open)(const char* path, int fast);
  // nb_read_expect, wanted > 0: the bytes as they come, waiting out the line time still owed.
  int (*read)(TowerHandle port, unsigned char* buf, int wanted, int expected, unsigned timeout_ms);
  // tower_write, len > 0: all `len` bytes or the count that went; records the line time owed
  // (owe_line_time) where the tower takes a frame faster than its line sends it.
  int (*write)(TowerHandle port, const unsigned char* bytes, int len);
  // tower_purge.
  void (*purge)(TowerHandle port);
  // rcx_set_line for RCX_LINE_SLOW, _FAST or _ROM_FAST: 0, or -1 with `why` set.
  int (*set_line)(TowerHandle port, int line, std::string& why);
  // rcx_close: gives back what the open took, unregisters, closes and frees the state.
  void (*close)(TowerHandle port);

  // What the give-back registry calls for a registered port when the process ends without
  // rcx_close. `give_back_in_signal` uses async-signal-safe calls only; null when the transport
  // has none that can do it (the direct path), so that a fatal signal is held until the port's
  // wait returns (give_back_if_signalled). `give_back` gives back everything, outside any signal
  // handler; it leaves the state allocated and may run more than once.
  void (*give_back_in_signal)(PortState* state);
  void (*give_back)(PortState* state);
};

// The platform's chooser: the transport that port text `path` names (the direct path's
// "usb:direct:N", a USB tower node or rcx_usb, else a serial port). A null `path` asks for the
// transport of a handle made without a state: the USB tower's node when rcx_usb is 1, else serial.
const Transport* choose_transport(const char* path);

// The platform's name in the open trace ("posix", "windows").
extern const char* const PORT_PLATFORM;

// The table `port` dispatches through.
const Transport* transport_of(TowerHandle port);

// Records the line time owed for `bytes` bytes handed to the tower at `from`: no reply can begin
// before the line has sent them.
void owe_line_time(PortState* state, LinkClock::time_point from, int bytes);

// Prints the debug lines that start rcx_open: "mode = slow|fast", "Using usb" when the port is the
// USB tower ("Using usb (<usb_path>)" when `usb_path` is not empty: which way the tower is
// reached), then "Running under <PORT_PLATFORM>". Prints nothing unless rcx_debug is set.
void trace_open(int fast, bool usb, const std::string& usb_path = {});

// Prints "Error <code>: Lost the tower at <path> (unplugged?)" and ends the process with status 1:
// the device went away under an open port.
[[noreturn]] void fail_gone(unsigned long code, TowerHandle port);

#endif  // QUARN_TOWER_TRANSPORT_H
