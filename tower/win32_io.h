// What the Windows transports share (the serial port and LEGO's USB tower driver): the open of a
// device with its checks, and the errors of a device that went away. Defined in port_win32.cpp.
// Internal to the tower folder.
#ifndef QUARN_TOWER_WIN32_IO_H
#define QUARN_TOWER_WIN32_IO_H

#include <windows.h>

#include <string>

#include "tower/transport.h"

// What ReadFile or WriteFile says of a device that went away under an open handle.
bool device_gone(DWORD code);

// Opens the device `path` for this process alone ("com12" as "\\.\COM12"), refusing a directory
// or a file on a disk before a byte is written. Does not return on failure (the open's words for a
// serial port, or for LEGO's driver when `usb`).
HANDLE open_device(const char* path, bool usb);

// The advice that follows a refusal: which names are ports here.
std::string advice_on_ports();

#endif  // QUARN_TOWER_WIN32_IO_H
