// The USB tower on Windows through LEGO's own driver (\\.\legotowerN): a plain blocking handle
// polled for what the driver holds, no line settings, and the line time the tower still owes
// waited out before a reply.
#include <windows.h>

#include <string>

#include "tower/port_common.h"
#include "tower/win32_io.h"

namespace {

using Clock = LinkClock;

struct LegoDriverPort : PortState {
  HANDLE handle = INVALID_HANDLE_VALUE;
};

HANDLE handle_of(TowerHandle port) {
  return reinterpret_cast<HANDLE>(port.os);
}

// One ReadFile of the USB driver: it returns with what the driver holds, possibly nothing. The
// driver decides how long that takes, so the wait the polled read offers is not used. A failed
// read brings nothing, but a device that went away ends the process, and any other failure
// waits a little, so that the polled read never spins on a read that fails at once.
int driver_read_piece(TowerHandle port, unsigned char* buf, int wanted, unsigned wait_ms) {
  DWORD got = 0;
  if (ReadFile(handle_of(port), buf, static_cast<DWORD>(wanted), &got, nullptr)) {
    if (got > 0) return static_cast<int>(got);
  } else {
    DWORD code = GetLastError();
    if (device_gone(code)) fail_gone(code, port);
  }
  // Nothing now: a driver that answers at once with nothing is asked again only after a pause,
  // as one whose read failed, so that the polled read does not spin.
  Sleep(wait_ms < 10 ? wait_ms : 10);
  return 0;
}

TowerHandle driver_open(const char* path, int fast) {
  trace_open(fast, true, std::string("LEGO driver ") + path);
  HANDLE h = open_device(path, true);
  auto* state = new LegoDriverPort;
  state->path = path;
  state->handle = h;
  // No settings to give back: the handle closes with the process.
  return TowerHandle{reinterpret_cast<std::intptr_t>(h), state};
}

void driver_close(TowerHandle port) {
  CloseHandle(handle_of(port));
  delete static_cast<LegoDriverPort*>(port.state);
}

int driver_read(TowerHandle port, unsigned char* buf, int wanted, int /*expected*/,
                unsigned timeout_ms) {
  return usb_polled_read(port, buf, wanted, timeout_ms, driver_read_piece);
}

int driver_write(TowerHandle port, const unsigned char* bytes, int len) {
  DWORD written = 0;
  // A write that fails part way still reports what went out, so the caller sees the short count.
  if (!WriteFile(handle_of(port), bytes, static_cast<DWORD>(len), &written, nullptr)) {
    DWORD code = GetLastError();
    if (device_gone(code)) fail_gone(code, port);
    SetLastError(code);
  }
  owe_line_time(port.state, Clock::now(), static_cast<int>(written));
  return static_cast<int>(written);
}

void driver_purge(TowerHandle port) {
  PurgeComm(handle_of(port), PURGE_RXABORT | PURGE_RXCLEAR);
}

int driver_set_line(TowerHandle, int, std::string& why) {
  why = RCX_FIXED_SPEED;
  return -1;
}

void driver_give_back(PortState*) {}

}  // namespace

extern const Transport LEGO_DRIVER_WIN32 = {
    "lego-driver",
    1,
    0,
    driver_open,
    driver_read,
    driver_write,
    driver_purge,
    driver_set_line,
    driver_close,
    driver_give_back,
    driver_give_back,
};
