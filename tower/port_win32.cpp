// The tower port on Windows: a serial tower through the Win32 communications calls, the USB tower
// through the LEGO driver's device. Both are plain blocking handles; every wait is a ReadFile under
// the port's own time-outs (serial) or a poll of the driver (USB).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tower/port_common.h"
#include "tower/rcx_comm.h"

namespace {

HANDLE handle_of(TowerHandle port) {
  return reinterpret_cast<HANDLE>(port.os);
}

// The DCB fields that a line mode sets; every other field keeps what GetCommState reported.
struct LineMode {
  DWORD baud_rate;
  BYTE parity;
  DWORD check_parity;  // fParity
};

constexpr LineMode SLOW_MODE = {2400, ODDPARITY, 1};
constexpr LineMode FAST_MODE = {4800, NOPARITY, 0};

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

[[noreturn]] void fail_serial_read() {
  DWORD code = GetLastError();
  print_last_error("ReadFile");
  std::fprintf(stderr, "nb_read - error reading tty: %lu\n", static_cast<unsigned long>(code));
  std::exit(1);
}

// One ReadFile of the USB driver: it returns with what the driver holds, possibly nothing. The
// driver decides how long that takes, so the wait the polled read offers is not used; a failed
// read brings nothing.
int usb_read_piece(TowerHandle port, unsigned char* buf, int wanted, unsigned /*wait_ms*/) {
  DWORD got = 0;
  if (!ReadFile(handle_of(port), buf, static_cast<DWORD>(wanted), &got, nullptr)) return 0;
  return static_cast<int>(got);
}

}  // namespace

TowerHandle rcx_open(const char* path, int fast) {
  trace_open(fast, "windows");
  // No sharing: a second program on the same tower would steal its replies.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail_open(GetLastError(), path);
  TowerHandle port{reinterpret_cast<std::intptr_t>(h)};
  // The USB tower is no serial line: it gets no line settings and no time-outs.
  if (rcx_usb) return port;

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) fail_with_last_error("GetCommState");
  set_line_mode(dcb, fast ? FAST_MODE : SLOW_MODE);
  if (!SetCommState(h, &dcb)) fail_with_last_error("SetCommState");
  return port;
}

void rcx_close(TowerHandle port) {
  CloseHandle(handle_of(port));
}

int nb_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  if (wanted <= 0) return 0;
  if (rcx_usb == 1) return usb_polled_read(port, buf, wanted, timeout_ms, usb_read_piece);
  HANDLE h = handle_of(port);
  int count = 0;
  while (count < wanted) {
    set_read_timeouts(h, timeout_ms);
    DWORD got = 0;
    if (!ReadFile(h, buf + count, static_cast<DWORD>(wanted - count), &got, nullptr)) {
      fail_serial_read();
    }
    if (got == 0) break;
    // A driver never reports more than was asked; the bound keeps the buffer safe regardless.
    count += got < static_cast<DWORD>(wanted - count) ? static_cast<int>(got) : wanted - count;
  }
  return count;
}

int tower_write(TowerHandle port, const unsigned char* bytes, int len) {
  if (len <= 0) return 0;
  DWORD written = 0;
  // A write that fails part way still reports what went out, so the caller sees the short count.
  WriteFile(handle_of(port), bytes, static_cast<DWORD>(len), &written, nullptr);
  return static_cast<int>(written);
}

void tower_purge(TowerHandle port) {
  PurgeComm(handle_of(port), PURGE_RXABORT | PURGE_RXCLEAR);
}

void print_last_error(const char* label) {
  std::fprintf(stderr, "Error %lu: %s\n", static_cast<unsigned long>(GetLastError()), label);
}

const char* rcx_default_port() {
  return "com1";
}

std::string rcx_usb_device_path() {
  if (const char* path = usb_path_from_environment()) return path;
  return "\\\\.\\legotower1";
}
