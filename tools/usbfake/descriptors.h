// The tower's USB descriptors as the kernel shows them in sysfs: the device descriptor, then each
// of its four configurations in full. Pure.
#ifndef QUARN_TOOLS_USBFAKE_DESCRIPTORS_H
#define QUARN_TOOLS_USBFAKE_DESCRIPTORS_H

#include <cstdint>
#include <vector>

namespace usbfake {

constexpr std::uint16_t kVendorId = 0x0694;
constexpr std::uint16_t kProductId = 0x0001;
constexpr std::uint8_t kEndpointIn = 0x81;
constexpr std::uint8_t kEndpointOut = 0x02;
constexpr int kConfigurations = 4;

// The sysfs "descriptors" attribute.
std::vector<std::uint8_t> sysfs_descriptors();

}  // namespace usbfake

#endif  // QUARN_TOOLS_USBFAKE_DESCRIPTORS_H
