// The tower port on Windows: a serial tower through the Win32 communications calls, the USB tower
// through the LEGO driver's device or, bound to WinUSB, through libusb (the direct path, which
// usb_direct.h serves on every system alike). The first two are plain blocking handles; every
// wait is a ReadFile under the port's own time-outs (serial) or a poll of the driver (USB).
#include <windows.h>
// After windows.h, which it needs.
#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "tower/port_common.h"
#include "tower/port_words.h"
#include "tower/rcx_comm.h"
#include "tower/usb_direct.h"

// The Windows part of a port's state: for a serial port, where its settings wait to be given back.
struct Win32Port : PortState {
  int restore_slot = -1;     // in the list of settings to give back at exit, or -1
  int line = RCX_LINE_SLOW;  // the line the port was last set to (RCX_LINE_*)
};

namespace {

HANDLE handle_of(TowerHandle port) {
  return reinterpret_cast<HANDLE>(port.os);
}

// ---- Settings given back at exit --------------------------------------------------------------

// The settings of every serial port open now (its DCB and time-outs as rcx_open found them), so
// that they are given back however the process ends: by rcx_close, by exit() on a fatal path, or
// by Ctrl-C, Ctrl-Break or a closed console window. Windows runs the console handler on a thread
// of its own while the main thread may be inside a read that sets the port's time-outs, so every
// use of a serial port holds `port_lock`; the handler takes it for good and gives every port
// back, and the process ends with the main thread still waiting for it. The lock is a critical
// section, which the thread that holds it may enter again (exit() from inside a read).
struct SavedSettings {
  bool used;
  HANDLE handle;
  DCB dcb;
  COMMTIMEOUTS timeouts;
};
constexpr int SAVED_SLOTS = 8;
SavedSettings saved_settings[SAVED_SLOTS];
CRITICAL_SECTION port_lock;
bool handlers_installed = false;

class PortLock {
 public:
  explicit PortLock(TowerHandle port) : held_(handlers_installed && !port_is_usb(port)) {
    if (held_) EnterCriticalSection(&port_lock);
  }
  ~PortLock() {
    if (held_) LeaveCriticalSection(&port_lock);
  }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

 private:
  bool held_;
};

void give_back(SavedSettings& slot) {
  SetCommState(slot.handle, &slot.dcb);
  SetCommTimeouts(slot.handle, &slot.timeouts);
  slot.used = false;
}

void give_back_all() {
  EnterCriticalSection(&port_lock);
  for (SavedSettings& slot : saved_settings) {
    if (slot.used) give_back(slot);
  }
  LeaveCriticalSection(&port_lock);
}

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  // Never left: the main thread must not touch a port again before the process ends.
  EnterCriticalSection(&port_lock);
  for (SavedSettings& slot : saved_settings) {
    if (slot.used) give_back(slot);
  }
  // Ended here with the status of an interrupted program, as the system's own handler would end
  // it, so that no other handler can let the run go on or report it as a success.
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

void install_exit_handlers() {
  if (handlers_installed) return;
  InitializeCriticalSection(&port_lock);
  handlers_installed = true;
  std::atexit(give_back_all);
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

int save_settings(HANDLE h, const DCB& dcb, const COMMTIMEOUTS& timeouts) {
  install_exit_handlers();
  EnterCriticalSection(&port_lock);
  int found = -1;
  for (int i = 0; i < SAVED_SLOTS && found < 0; ++i) {
    if (saved_settings[i].used) continue;
    saved_settings[i] = {true, h, dcb, timeouts};
    found = i;
  }
  LeaveCriticalSection(&port_lock);
  return found;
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

// What ReadFile or WriteFile says of a device that went away under an open handle.
bool device_gone(DWORD code) {
  return code == ERROR_DEVICE_NOT_CONNECTED || code == ERROR_GEN_FAILURE ||
         code == ERROR_DEVICE_REMOVED || code == ERROR_BAD_COMMAND;
}

[[noreturn]] void fail_serial_read(TowerHandle port) {
  DWORD code = GetLastError();
  if (device_gone(code)) fail_gone(code, port);
  print_last_error("ReadFile");
  std::fprintf(stderr, "nb_read - error reading tty: %lu\n", static_cast<unsigned long>(code));
  std::exit(1);
}

// One ReadFile of the USB driver: it returns with what the driver holds, possibly nothing. The
// driver decides how long that takes, so the wait the polled read offers is not used. A failed
// read brings nothing, but a device that went away ends the process, and any other failure
// waits a little, so that the polled read never spins on a read that fails at once.
int usb_read_piece(TowerHandle port, unsigned char* buf, int wanted, unsigned wait_ms) {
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

int names_usb_tower(const char* path) {
  return usb_tower_node_name(path);
}

// The system's text for `code`; "" when it has none.
std::string system_text(DWORD code) {
  char* text = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  return s;
}

// The COM ports the system knows, from its list of DOS devices.
std::vector<std::string> com_ports() {
  std::vector<char> buf(1 << 16);
  for (;;) {
    DWORD n = QueryDosDeviceA(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER && buf.size() < (1u << 24)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    std::vector<std::string> names;
    for (DWORD at = 0; at < n && buf[at] != '\0';) {
      names.emplace_back(buf.data() + at);
      at += static_cast<DWORD>(names.back().size()) + 1;
    }
    return com_port_names(names);
  }
}

// Ends the process for an open of `path` that failed with `code`, saying what to do.
[[noreturn]] void fail_to_open(DWORD code, const char* path, bool usb) {
  std::size_t more = 0;
  const std::vector<std::string> ports = pick_port_names({com_ports()}, 6, &more);
  const std::string advice = windows_open_advice(
      code, path, usb ? TowerWay::usb_node : TowerWay::serial, system_text(code), ports, more);
  fail_open(code, path, advice);
}

std::string advice_on_ports() {
  std::size_t more = 0;
  const std::vector<std::string> ports = pick_port_names({com_ports()}, 6, &more);
  return windows_not_a_port_advice(ports, more);
}

}  // namespace

int rcx_names_usb_tower(const char* path) {
  return names_usb_tower(path);
}

TowerHandle rcx_open(const char* path, int fast) {
  if (usb_direct_tower_number(path) != 0) {
    // WinUSB cannot select another configuration than the one Windows chose, the low-power one,
    // and in that one the tower sends in short and medium range only.
    if (rcx_usb_range == RCX_RANGE_LONG) {
      std::fprintf(stderr,
                   "Opening %s: long range needs the tower's high-power configuration, which "
                   "WinUSB cannot select (short and medium range work)\n",
                   path);
      std::exit(1);
    }
    return usb_direct_open(path, fast, "windows");
  }
  const bool usb = rcx_usb == 1 || names_usb_tower(path);
  trace_open(fast, usb, "windows", usb ? std::string("LEGO driver ") + path : std::string());
  // "com12" is opened as "\\.\COM12", the only form of COM10 and above; messages keep the name
  // the user gave.
  const std::string device = windows_device_name(path);
  // A directory named as the port is refused before anything is opened. A COM port's name is
  // never a file's, so it is not looked at: what the system says of a device's attributes
  // differs between its versions.
  const DWORD attributes =
      device != path ? INVALID_FILE_ATTRIBUTES : GetFileAttributesA(device.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    fail_not_a_port(path, "a directory", advice_on_ports());
  }
  // No sharing: a second program on the same tower would steal its replies.
  HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A file that could not be opened (the image itself, which quarnrun holds open) is still
    // named for what it is.
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DEVICE)) {
      fail_not_a_port(path, "a regular file", advice_on_ports());
    }
    fail_to_open(code, path, usb);
  }
  // A file on a disk (a slip of RCXUSB or --tty) is refused before a byte is written to it.
  if (GetFileType(h) == FILE_TYPE_DISK) fail_not_a_port(path, "a regular file", advice_on_ports());
  auto* state = new Win32Port;
  state->path = path;
  state->usb = usb;
  TowerHandle port{reinterpret_cast<std::intptr_t>(h), state};
  // The USB tower is no serial line: it gets no line settings and no time-outs.
  if (usb) return port;

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) fail_with_last_error("GetCommState");
  COMMTIMEOUTS timeouts{};
  // A port whose time-outs cannot be read is given back its DCB, and time-outs of none.
  GetCommTimeouts(h, &timeouts);
  state->restore_slot = save_settings(h, dcb, timeouts);
  PortLock lock(port);
  set_line_mode(dcb, fast ? FAST_MODE : SLOW_MODE);
  if (!SetCommState(h, &dcb)) fail_with_last_error("SetCommState");
  state->line = fast ? RCX_LINE_FAST : RCX_LINE_SLOW;
  set_write_timeouts(h);
  return port;
}

void rcx_close(TowerHandle port) {
  if (port_is_direct(port)) return usb_direct_close(port);
  auto* state = static_cast<Win32Port*>(port.state);
  {
    PortLock lock(port);
    if (state != nullptr && state->restore_slot >= 0)
      give_back(saved_settings[state->restore_slot]);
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
  PortLock lock(port);
  HANDLE h = handle_of(port);
  auto* state = static_cast<Win32Port*>(port.state);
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
int nb_read_expect(TowerHandle port, unsigned char* buf, int wanted, int /*expected*/,
                   unsigned timeout_ms) {
  if (wanted <= 0) return 0;
  if (port_is_direct(port)) return usb_direct_read(port, buf, wanted, timeout_ms);
  if (port_is_usb(port)) return usb_polled_read(port, buf, wanted, timeout_ms, usb_read_piece);
  PortLock lock(port);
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

int nb_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  return nb_read_expect(port, buf, wanted, wanted, timeout_ms);
}

int tower_write(TowerHandle port, const unsigned char* bytes, int len) {
  if (port_is_direct(port)) return usb_direct_write(port, bytes, len);
  if (len <= 0) return 0;
  PortLock lock(port);
  DWORD written = 0;
  // A write that fails part way still reports what went out, so the caller sees the short count.
  if (!WriteFile(handle_of(port), bytes, static_cast<DWORD>(len), &written, nullptr)) {
    DWORD code = GetLastError();
    if (device_gone(code)) fail_gone(code, port);
    SetLastError(code);
  }
  return static_cast<int>(written);
}

void tower_purge(TowerHandle port) {
  if (port_is_direct(port)) return usb_direct_purge(port);
  PortLock lock(port);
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

// "usb" takes a WinUSB-bound tower first: when libusb can open one, there is no node to take.
// Else the devices of LEGO's driver that are there (one another program holds is there too).
// With neither, the direct path says that no tower was found, naming both.
std::vector<std::string> rcx_usb_kernel_nodes() {
  if (usb_direct_openable_towers() > 0) return {};
  std::vector<std::string> nodes;
  for (int i = 1; i <= 16; ++i) {
    const std::string path = "\\\\.\\legotower" + std::to_string(i);
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      nodes.push_back(path);
      continue;
    }
    const DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) nodes.push_back(path);
  }
  return nodes;
}
