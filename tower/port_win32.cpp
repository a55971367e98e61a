// The tower port on Windows: the chooser of the transports (a serial tower through the Win32
// communications calls, the USB tower through LEGO's driver's device or, bound to WinUSB, through
// libusb: the direct path, which usb_direct.h serves on every system alike) and what the Windows
// transports share.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tower/port_common.h"
#include "tower/port_words.h"
#include "tower/transport.h"
#include "tower/usb_direct.h"
#include "tower/win32_io.h"

extern const Transport SERIAL_WIN32;
extern const Transport LEGO_DRIVER_WIN32;

const char* const PORT_PLATFORM = "windows";

namespace {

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

// WinUSB cannot select another configuration than the one Windows chose, the low-power one, and
// in that one the tower sends in short and medium range only: long range is refused before
// anything is looked for, with libusb or without.
TowerHandle winusb_open(const char* path, int fast) {
  if (rcx_usb_range == RCX_RANGE_LONG) {
    std::fprintf(stderr,
                 "Opening %s: long range needs the tower's high-power configuration, which "
                 "WinUSB cannot select (short and medium range work)\n",
                 path);
    std::exit(1);
  }
  return USB_DIRECT.open(path, fast);
}

// The direct path as it is on every system, but for its open.
const Transport WINUSB_DIRECT = {
    "usb-direct",
    1,
    1,
    winusb_open,
    usb_direct_read,
    usb_direct_write,
    usb_direct_purge,
    usb_direct_set_line,
    usb_direct_close,
    nullptr,
    usb_direct_give_back,
};

}  // namespace

// What ReadFile or WriteFile says of a device that went away under an open handle.
bool device_gone(DWORD code) {
  return code == ERROR_DEVICE_NOT_CONNECTED || code == ERROR_GEN_FAILURE ||
         code == ERROR_DEVICE_REMOVED || code == ERROR_BAD_COMMAND;
}

std::string advice_on_ports() {
  std::size_t more = 0;
  const std::vector<std::string> ports = pick_port_names({com_ports()}, 6, &more);
  return windows_not_a_port_advice(ports, more);
}

HANDLE open_device(const char* path, bool usb) {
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
  return h;
}

int rcx_names_usb_tower(const char* path) {
  return names_usb_tower(path);
}

const Transport* choose_transport(const char* path) {
  if (path == nullptr) return rcx_usb == 1 ? &LEGO_DRIVER_WIN32 : &SERIAL_WIN32;
  if (usb_direct_tower_number(path) != 0) return &WINUSB_DIRECT;
  if (rcx_usb == 1 || names_usb_tower(path)) return &LEGO_DRIVER_WIN32;
  return &SERIAL_WIN32;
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
