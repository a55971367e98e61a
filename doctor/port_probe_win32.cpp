/*
 * Checks a tower's port with a single trial open. CreateFileA asks for read and write access with
 * no sharing, so a missing port, a refused one and one in use all fail there, and the system's
 * error code supplies the finding and the hint. A handle that does open is asked for its type and
 * closed at once, which turns away ordinary files. A direct USB choice passes without an open.
 */
#include <windows.h>

#include "doctor/port_probe.h"
#include "tower/port_words.h"

namespace {

std::string system_text(DWORD code) {
  char buf[256] = {};
  // FormatMessageA returns the length written, or 0 when it has no text for the code, which makes
  // the result empty.
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           code, 0, buf, sizeof buf, nullptr);
  std::string text(buf, n);
  // System messages end in a full stop and a line break: "Access is denied.\r\n" becomes "Access
  // is denied", fit for the middle of a one-line finding.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.'))
    text.pop_back();
  return text;
}

}  // namespace

Layer probe_port(const PortChoice& choice) {
  Layer l;
  l.name = "port";
  l.facts.push_back({"path", json_string(choice.path)});
  l.facts.push_back({"way", json_string(choice.direct ? "usb-direct"
                                        : choice.usb  ? "usb-node"
                                                      : "serial")});
  if (choice.direct) {
    l.ok = true;
    l.found = "the USB tower directly through WinUSB (" + choice.path + ")";
    return l;
  }
  const std::string name = windows_device_name(choice.path);
  // Opened as the tower link opens it, with no sharing, only to see whether it may be.
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Read before any other call, which could replace the thread's last error.
    const DWORD code = GetLastError();
    l.facts.push_back({"error", json_number(static_cast<long long>(code))});
    l.found = choice.path + ": " + system_text(code);
    const TowerWay way = choice.usb ? TowerWay::usb_node : TowerWay::serial;
    l.hint = windows_open_advice(code, choice.path, way, system_text(code), {}, 0);
    return l;
  }
  // The type has to be asked while the handle is still open. A file on disk opens just as well as
  // a port but is not FILE_TYPE_CHAR.
  const DWORD type = GetFileType(h);
  CloseHandle(h);
  if (type != FILE_TYPE_CHAR) {
    l.found = choice.path + " is no device, not a tower's port";
    l.hint = "name the tower's port: COM1, COM3, ... or usb";
    return l;
  }
  l.ok = true;
  l.found = choice.path + (choice.usb ? ": LEGO's USB tower driver" : ": a serial port") +
            ", this user may open it, nobody else holds it";
  return l;
}
