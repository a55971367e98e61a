// The serial tower on Windows, through the communications calls: the port is opened for this
// process alone and its DCB and time-outs are given back however the process ends (give_back.h).
// Every wait is a ReadFile under the port's own time-outs.
#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "tower/give_back.h"
#include "tower/port_common.h"
#include "tower/win32_io.h"

namespace {

// The serial port's state: its handle, the line it was last set to, and the settings it had.
struct SerialPort : PortState {
  HANDLE handle = INVALID_HANDLE_VALUE;
  int line = RCX_LINE_SLOW;  // RCX_LINE_*
  DCB dcb{};
  COMMTIMEOUTS timeouts{};
};

HANDLE handle_of(TowerHandle port) {
  return reinterpret_cast<HANDLE>(port.os);
}

// Windows runs the console handler on a thread of its own while the main thread may be inside a
// read that sets the port's time-outs, so every use of a serial port holds `port_lock`; the
// handler takes it for good and gives every port back, and the process ends with the main thread
// still waiting for it. The lock is a critical section, which the thread that holds it may enter
// again (exit() from inside a read).
CRITICAL_SECTION port_lock;
INIT_ONCE lock_made = INIT_ONCE_STATIC_INIT;

BOOL CALLBACK make_lock(PINIT_ONCE, PVOID, PVOID*) {
  InitializeCriticalSection(&port_lock);
  return TRUE;
}

class PortLock {
 public:
  PortLock() {
    InitOnceExecuteOnce(&lock_made, make_lock, nullptr, nullptr);
    EnterCriticalSection(&port_lock);
  }
  ~PortLock() { LeaveCriticalSection(&port_lock); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
};

void give_back_serial(PortState* state) {
  PortLock lock;
  auto* s = static_cast<SerialPort*>(state);
  SetCommState(s->handle, &s->dcb);
  SetCommTimeouts(s->handle, &s->timeouts);
}

// From the console handler's thread: the lock is never left, so that the main thread touches no
// port again before the process ends.
void give_back_serial_in_event(PortState* state) {
  InitOnceExecuteOnce(&lock_made, make_lock, nullptr, nullptr);
  EnterCriticalSection(&port_lock);
  auto* s = static_cast<SerialPort*>(state);
  SetCommState(s->handle, &s->dcb);
  SetCommTimeouts(s->handle, &s->timeouts);
}

// ---- Line modes -------------------------------------------------------------------------------

// The serial driver's own request that sets the speed alone, and its argument (ntddser.h has them,
// but wants the driver kit's types).
constexpr DWORD SERIAL_SET_BAUD_RATE =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_BUFFERED, FILE_ANY_ACCESS);
struct SerialBaudRate {
  ULONG baud_rate;
};

// The DCB fields that a line mode sets; every other field keeps what GetCommState reported.
struct LineMode {
  DWORD baud_rate;
  BYTE parity;
  DWORD check_parity;  // fParity
};

constexpr LineMode SLOW_MODE = {2400, ODDPARITY, 1};
constexpr LineMode FAST_MODE = {4800, NOPARITY, 0};
// The ROM's line after the fast-mode stub: twice the speed, the same parity.
constexpr LineMode ROM_FAST_MODE = {4800, ODDPARITY, 1};

// The mode of RCX_LINE_* `line` (their values index it); null for none.
const LineMode* line_mode(int line) {
  static constexpr const LineMode* MODES[] = {&SLOW_MODE, &FAST_MODE, &ROM_FAST_MODE};
  return line >= 0 && line < 3 ? MODES[line] : nullptr;
}

void set_line_mode(DCB& dcb, const LineMode& mode) {
  dcb.BaudRate = mode.baud_rate;
  dcb.ByteSize = 8;
  dcb.Parity = mode.parity;
  dcb.fParity = mode.check_parity;
  dcb.StopBits = ONESTOPBIT;
  // No end-of-file character, raw bytes only (Windows supports nothing else).
  dcb.fBinary = 1;
  // A parity or framing error must not stall the line until ClearCommError: the frame checks of
  // the codec reject the damaged reply, and the next exchange starts afresh.
  dcb.fAbortOnError = 0;
  // No flow control of any kind, whatever another program left on the port: CTS or DSR holding
  // back output, DTR or RTS used as a handshake, XON/XOFF (which would swallow the 0x11 and 0x13
  // bytes of a frame), NUL bytes stripped, input dropped while DSR is low. A line that was a
  // handshake is simply held on; one that was on or off stays so.
  dcb.fOutxCtsFlow = 0;
  dcb.fOutxDsrFlow = 0;
  if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE) dcb.fDtrControl = DTR_CONTROL_ENABLE;
  if (dcb.fRtsControl == RTS_CONTROL_HANDSHAKE || dcb.fRtsControl == RTS_CONTROL_TOGGLE) {
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
  }
  dcb.fDsrSensitivity = 0;
  dcb.fOutX = 0;
  dcb.fInX = 0;
  dcb.fNull = 0;
}

// Write time-outs from the open on, so that a port stuck in flow control cannot hang the first
// write (the read time-outs follow with every read).
void set_write_timeouts(HANDLE h) {
  COMMTIMEOUTS timeouts{};
  GetCommTimeouts(h, &timeouts);
  timeouts.WriteTotalTimeoutMultiplier = 10;
  timeouts.WriteTotalTimeoutConstant = 1000;
  SetCommTimeouts(h, &timeouts);
}

// Read time-outs for one ReadFile: an interval of MAXDWORD with no multiplier leaves only the total
// constant, so a read ends when the asked count is in or `timeout_ms` has passed. The write
// time-outs are set here too, as the port keeps them between reads.
void set_read_timeouts(HANDLE h, unsigned timeout_ms) {
  COMMTIMEOUTS timeouts{};
  GetCommTimeouts(h, &timeouts);
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = 0;
  timeouts.ReadTotalTimeoutConstant = timeout_ms;
  timeouts.WriteTotalTimeoutMultiplier = 10;
  timeouts.WriteTotalTimeoutConstant = 1000;
  SetCommTimeouts(h, &timeouts);
}

[[noreturn]] void fail_serial_read(TowerHandle port) {
  DWORD code = GetLastError();
  if (device_gone(code)) fail_gone(code, port);
  print_last_error("ReadFile");
  std::fprintf(stderr, "nb_read - error reading tty: %lu\n", static_cast<unsigned long>(code));
  std::exit(1);
}

TowerHandle serial_open(const char* path, int fast) {
  trace_open(fast, false);
  HANDLE h = open_device(path, false);
  auto* state = new SerialPort;
  state->path = path;
  state->handle = h;
  TowerHandle port{reinterpret_cast<std::intptr_t>(h), state};
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) fail_with_last_error("GetCommState");
  COMMTIMEOUTS timeouts{};
  // A port whose time-outs cannot be read is given back its DCB, and time-outs of none.
  GetCommTimeouts(h, &timeouts);
  state->dcb = dcb;
  state->timeouts = timeouts;
  give_back_register(state);
  PortLock lock;
  set_line_mode(dcb, fast ? FAST_MODE : SLOW_MODE);
  if (!SetCommState(h, &dcb)) fail_with_last_error("SetCommState");
  state->line = fast ? RCX_LINE_FAST : RCX_LINE_SLOW;
  set_write_timeouts(h);
  return port;
}

void serial_close(TowerHandle port) {
  auto* state = static_cast<SerialPort*>(port.state);
  {
    PortLock lock;
    if (state != nullptr && state->registry_slot >= 0) {
      give_back_serial(state);
      give_back_unregister(state);
    }
    CloseHandle(handle_of(port));
  }
  delete state;
}

int serial_set_line(TowerHandle port, int line, std::string& why) {
  const LineMode* mode = line_mode(line);
  auto refuse = [&why](std::string text) {
    why = std::move(text);
    return -1;
  };
  PortLock lock;
  HANDLE h = handle_of(port);
  auto* state = static_cast<SerialPort*>(port.state);
  // The last request must be on the line before its speed changes under it.
  FlushFileBuffers(h);
  const LineMode* now = state != nullptr ? line_mode(state->line) : nullptr;
  if (now != nullptr && now->parity == mode->parity && now->check_parity == mode->check_parity) {
    // Only the speed changes: the driver's own request for it, the one of the steps SetCommState
    // takes that has something to do (a serial layer may refuse a step that changes nothing, as
    // Wine's does on a pseudo-terminal).
    SerialBaudRate rate = {mode->baud_rate};
    DWORD returned = 0;
    if (!DeviceIoControl(h, SERIAL_SET_BAUD_RATE, &rate, sizeof rate, nullptr, 0, &returned,
                         nullptr)) {
      return refuse("Error " + std::to_string(GetLastError()) + ": SetCommState");
    }
  } else {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
      return refuse("Error " + std::to_string(GetLastError()) + ": GetCommState");
    set_line_mode(dcb, *mode);
    if (!SetCommState(h, &dcb))
      return refuse("Error " + std::to_string(GetLastError()) + ": SetCommState");
  }
  PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR);
  if (state != nullptr) {
    state->line = line;
    state->byte_time = line_byte_time(line);
  }
  return 0;
}

// The serial read waits in ReadFile under the port's time-outs, which ends a read as soon as the
// asked bytes are in: there is no pacing to tune, so the expected length is not needed.
int serial_read(TowerHandle port, unsigned char* buf, int wanted, int /*expected*/,
                unsigned timeout_ms) {
  PortLock lock;
  HANDLE h = handle_of(port);
  int count = 0;
  while (count < wanted) {
    set_read_timeouts(h, timeout_ms);
    DWORD got = 0;
    if (!ReadFile(h, buf + count, static_cast<DWORD>(wanted - count), &got, nullptr)) {
      fail_serial_read(port);
    }
    if (got == 0) break;
    // A driver never reports more than was asked; the bound keeps the buffer safe regardless.
    count += got < static_cast<DWORD>(wanted - count) ? static_cast<int>(got) : wanted - count;
  }
  return count;
}

int serial_write(TowerHandle port, const unsigned char* bytes, int len) {
  PortLock lock;
  DWORD written = 0;
  // A write that fails part way still reports what went out, so the caller sees the short count.
  if (!WriteFile(handle_of(port), bytes, static_cast<DWORD>(len), &written, nullptr)) {
    DWORD code = GetLastError();
    if (device_gone(code)) fail_gone(code, port);
    SetLastError(code);
  }
  return static_cast<int>(written);
}

void serial_purge(TowerHandle port) {
  PortLock lock;
  PurgeComm(handle_of(port), PURGE_RXABORT | PURGE_RXCLEAR);
}

}  // namespace

extern const Transport SERIAL_WIN32 = {
    "serial",
    0,
    1,
    serial_open,
    serial_read,
    serial_write,
    serial_purge,
    serial_set_line,
    serial_close,
    give_back_serial_in_event,
    give_back_serial,
};
