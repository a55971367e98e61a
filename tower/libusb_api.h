// The libusb-1.0 functions that the direct USB transport calls, reached through one table so that
// the transport never knows how the library came into the process: linked in on POSIX
// (libusb_api_posix.cpp), loaded at run time on Windows. Internal to the tower folder.
#ifndef QUARN_TOWER_LIBUSB_API_H
#define QUARN_TOWER_LIBUSB_API_H

#include <libusb.h>

#include <string>

struct LibusbApi {
  // The library's own functions, typed from its header (calling convention included).
  decltype(&libusb_init) init;
  decltype(&libusb_exit) exit;
  decltype(&libusb_get_device_list) get_device_list;
  decltype(&libusb_free_device_list) free_device_list;
  decltype(&libusb_get_device_descriptor) get_device_descriptor;
  decltype(&libusb_get_bus_number) get_bus_number;
  decltype(&libusb_get_device_address) get_device_address;
  decltype(&libusb_open) open;
  decltype(&libusb_close) close;
  decltype(&libusb_set_auto_detach_kernel_driver) set_auto_detach_kernel_driver;
  decltype(&libusb_kernel_driver_active) kernel_driver_active;
  decltype(&libusb_detach_kernel_driver) detach_kernel_driver;
  decltype(&libusb_attach_kernel_driver) attach_kernel_driver;
  decltype(&libusb_get_configuration) get_configuration;
  decltype(&libusb_set_configuration) set_configuration;
  decltype(&libusb_claim_interface) claim_interface;
  decltype(&libusb_release_interface) release_interface;
  decltype(&libusb_control_transfer) control_transfer;
  decltype(&libusb_alloc_transfer) alloc_transfer;
  decltype(&libusb_free_transfer) free_transfer;
  decltype(&libusb_submit_transfer) submit_transfer;
  decltype(&libusb_cancel_transfer) cancel_transfer;
  decltype(&libusb_handle_events_timeout_completed) handle_events_timeout_completed;
  decltype(&libusb_strerror) strerror;

  // What this system tells a user who has no tower in sight, or no right to open it: the end of
  // the no-tower and access-denied lines (see usb_direct_errors.h).
  const char* no_tower_hint;
  const char* access_hint;
};

// The table, or null when libusb cannot be had in this process; then `why` (when not null) gets
// the reason as one line without its newline, for "Opening <port>: <why>".
const LibusbApi* libusb_api(std::string* why);

// The reason given when the library is loaded at run time and cannot be: the same text on every
// system that loads it.
inline std::string libusb_missing_text(const std::string& library) {
  return "cannot load " + library +
         ", which the direct USB path needs (it comes with the tools: install them again)";
}

#endif  // QUARN_TOWER_LIBUSB_API_H
