// The libusb table on POSIX: the library is linked in, so the table is always there.
#include "tower/libusb_api.h"

#include "tower/port_words.h"

namespace {

#if defined(__linux__)
// The same words as a failed open of the kernel node, for the way these tools were installed.
const char* const NO_TOWER_HINT = usb_no_tower_advice(build_install_kind());
const char* const ACCESS_HINT = usb_access_advice(build_install_kind());
#elif defined(__APPLE__)
constexpr const char* NO_TOWER_HINT = "plug it in";
constexpr const char* ACCESS_HINT = "another driver may hold the tower: unplug it and plug it in";
#else
constexpr const char* NO_TOWER_HINT = "plug it in";
constexpr const char* ACCESS_HINT =
    "give your user the tower's USB device node, with a devd rule or a group";
#endif

const LibusbApi LINKED = {
    libusb_init,
    libusb_exit,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_get_bus_number,
    libusb_get_device_address,
    libusb_open,
    libusb_close,
    libusb_set_auto_detach_kernel_driver,
    libusb_kernel_driver_active,
    libusb_detach_kernel_driver,
    libusb_attach_kernel_driver,
    libusb_get_configuration,
    libusb_set_configuration,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_control_transfer,
    libusb_alloc_transfer,
    libusb_free_transfer,
    libusb_submit_transfer,
    libusb_cancel_transfer,
    libusb_handle_events_timeout_completed,
    libusb_strerror,
    NO_TOWER_HINT,
    ACCESS_HINT,
};

}  // namespace

const LibusbApi* libusb_api(std::string* /*why*/) {
  return &LINKED;
}
