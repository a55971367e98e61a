// The libusb table on Windows: libusb-1.0.dll is loaded when the direct path first needs it, so
// that the programs start, and reach serial towers and LEGO's driver, without it; a missing DLL is
// one line when a tower is looked for. libusb's Windows backend drives the towers bound to WinUSB.
#include <windows.h>

#include <string>

#include "tower/libusb_api.h"

namespace {

constexpr const char* LIBRARY = "libusb-1.0.dll";
constexpr const wchar_t* LIBRARY_W = L"libusb-1.0.dll";

// "usb" looks for LEGO's driver when libusb finds no tower, so the line names both.
constexpr const char* NO_TOWER_HINT =
    "no tower bound to WinUSB, and no LEGO driver at \\\\.\\legotower1: plug the tower in and "
    "bind WinUSB to it once, as README.txt says";
// What libusb says of a tower that another program has open, or that no driver it can use (WinUSB)
// is bound to.
constexpr const char* ACCESS_HINT =
    "bind WinUSB to it once, as README.txt says, and close any other program that uses it";

// The folder of this program's own file, with its trailing backslash; empty when unknown.
std::wstring own_folder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const std::size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The DLL beside the program first (where the zip puts it), then one installed in the system's
// folder. Never the current folder or PATH: a DLL that lies there must not run as ours.
HMODULE load_library() {
  const std::wstring folder = own_folder();
  if (!folder.empty()) {
    const std::wstring beside = folder + LIBRARY_W;
    if (HMODULE lib = LoadLibraryExW(beside.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH)) {
      return lib;
    }
  }
  return LoadLibraryExW(LIBRARY_W, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// Fills `slot` with the library's function `name`; false, with `missing` naming it, when the DLL
// has no such function (a libusb older than the one the tools are built with).
template <typename Function>
bool take(HMODULE lib, const char* name, Function& slot, std::string& missing) {
  FARPROC address = GetProcAddress(lib, name);
  if (address == nullptr) {
    missing = name;
    return false;
  }
  slot = reinterpret_cast<Function>(reinterpret_cast<void*>(address));
  return true;
}

bool take_all(HMODULE lib, LibusbApi& api, std::string& missing) {
  return take(lib, "libusb_init", api.init, missing) &&
         take(lib, "libusb_exit", api.exit, missing) &&
         take(lib, "libusb_get_device_list", api.get_device_list, missing) &&
         take(lib, "libusb_free_device_list", api.free_device_list, missing) &&
         take(lib, "libusb_get_device_descriptor", api.get_device_descriptor, missing) &&
         take(lib, "libusb_get_bus_number", api.get_bus_number, missing) &&
         take(lib, "libusb_get_device_address", api.get_device_address, missing) &&
         take(lib, "libusb_open", api.open, missing) &&
         take(lib, "libusb_close", api.close, missing) &&
         take(lib, "libusb_set_auto_detach_kernel_driver", api.set_auto_detach_kernel_driver,
              missing) &&
         take(lib, "libusb_kernel_driver_active", api.kernel_driver_active, missing) &&
         take(lib, "libusb_detach_kernel_driver", api.detach_kernel_driver, missing) &&
         take(lib, "libusb_attach_kernel_driver", api.attach_kernel_driver, missing) &&
         take(lib, "libusb_get_configuration", api.get_configuration, missing) &&
         take(lib, "libusb_set_configuration", api.set_configuration, missing) &&
         take(lib, "libusb_claim_interface", api.claim_interface, missing) &&
         take(lib, "libusb_release_interface", api.release_interface, missing) &&
         take(lib, "libusb_control_transfer", api.control_transfer, missing) &&
         take(lib, "libusb_alloc_transfer", api.alloc_transfer, missing) &&
         take(lib, "libusb_free_transfer", api.free_transfer, missing) &&
         take(lib, "libusb_submit_transfer", api.submit_transfer, missing) &&
         take(lib, "libusb_cancel_transfer", api.cancel_transfer, missing) &&
         take(lib, "libusb_handle_events_timeout_completed", api.handle_events_timeout_completed,
              missing) &&
         take(lib, "libusb_strerror", api.strerror, missing);
}

struct Loaded {
  LibusbApi api{};
  bool ok = false;
  std::string why;
};

Loaded load() {
  Loaded loaded;
  HMODULE lib = load_library();
  if (lib == nullptr) {
    loaded.why = libusb_missing_text(LIBRARY);
    return loaded;
  }
  std::string missing;
  if (!take_all(lib, loaded.api, missing)) {
    // Kept loaded: the process ends on this line anyway.
    loaded.why = std::string(LIBRARY) + " has no " + missing +
                 " (a libusb older than 1.0.26?): use the one that comes with the tools";
    return loaded;
  }
  loaded.api.no_tower_hint = NO_TOWER_HINT;
  loaded.api.access_hint = ACCESS_HINT;
  loaded.ok = true;
  return loaded;
}

}  // namespace

const LibusbApi* libusb_api(std::string* why) {
  // Loaded once: the DLL stays for the life of the process.
  static const Loaded loaded = load();
  if (!loaded.ok) {
    if (why != nullptr) *why = loaded.why;
    return nullptr;
  }
  return &loaded.api;
}
