/*
 * Builds the tower's descriptor bytes by appending them field by field to one vector, so the order
 * of the calls is the layout.
 */
#include "tools/usbfake/descriptors.h"

namespace usbfake {
namespace {

constexpr std::uint8_t kMaxPacket = 8;
constexpr std::uint8_t kInterrupt = 3;
constexpr std::uint8_t kVendorClass = 0xFF;

// Descriptor words go low byte first: 0x0694 becomes 94 06.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void endpoint(std::vector<std::uint8_t>& out, std::uint8_t address, std::uint8_t interval_ms) {
  out.insert(out.end(), {7, 5, address, kInterrupt});
  put16(out, kMaxPacket);
  out.push_back(interval_ms);
}

}  // namespace

std::vector<std::uint8_t> sysfs_descriptors() {
  std::vector<std::uint8_t> out = {18, 1};
  put16(out, 0x0110);                            // USB 1.1
  out.insert(out.end(), {0, 0, 0, kMaxPacket});  // class per interface
  put16(out, kVendorId);
  put16(out, kProductId);
  put16(out, 0x0100);
  out.insert(out.end(), {1, 2, 0, kConfigurations});  // manufacturer, product, no serial

  for (int c = 1; c <= kConfigurations; ++c) {
    // The four configurations pair two power levels with two polling intervals: 1 is 100 mA and 10
    // ms, 2 is 500 mA and 10 ms, 3 is 100 mA and 8 ms, 4 is 500 mA and 8 ms.
    const bool high_power = c == 2 || c == 4;
    const std::uint8_t interval = c <= 2 ? 10 : 8;
    out.insert(out.end(), {9, 2});
    // Total length of the set, 32 bytes: configuration, interface and two endpoints. It must
    // change with what is appended below.
    put16(out, 9 + 9 + 7 + 7);
    out.insert(out.end(), {1, static_cast<std::uint8_t>(c), 0, 0x80,
                           static_cast<std::uint8_t>(high_power ? 250 : 50)});  // 2 mA units
    out.insert(out.end(), {9, 4, 0, 0, 2, kVendorClass, kVendorClass, kVendorClass, 0});
    endpoint(out, kEndpointIn, interval);
    endpoint(out, kEndpointOut, interval);
  }
  return out;
}

}  // namespace usbfake
