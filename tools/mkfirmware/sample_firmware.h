// A sample firmware for trying the firmware path without the VM's distribution: a deterministic
// image that the RCX's ROM will unlock, and its text as Motorola S-records. Pure functions.
#ifndef QUARN_TOOLS_MKFIRMWARE_SAMPLE_FIRMWARE_H
#define QUARN_TOOLS_MKFIRMWARE_SAMPLE_FIRMWARE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn_firmware {

constexpr std::uint16_t kFirmwareBase = 0x8000;   // where the ROM stores a firmware
constexpr std::size_t kMinFirmwareSize = 64;      // room for the header and the key string
constexpr std::size_t kMaxFirmwareSize = 0x6E5E;  // 0x8000-0xEE5D: then the ROM's variables
constexpr std::size_t kDefaultFirmwareSize = 4096;
constexpr std::size_t kKeyStringOffset = 16;  // inside the first 0x4C00 bytes, as the ROM wants

// `size` bytes (kMinFirmwareSize to kMaxFirmwareSize) of firmware to be loaded at 0x8000: a short
// header, the ROM's key string "Do you byte, when I knock?" with its NUL at kKeyStringOffset, and
// filler that is the same for every run.
std::vector<std::uint8_t> sample_firmware(std::size_t size);

// `image`, loaded at `base`, as S-records: an S0 header carrying `title`, S1 records of up to 32
// data bytes, an S5 record count and an S9 end record with `entry`. Lines end with "\n". The image
// must end by 0xFFFF and `title` be at most 64 bytes.
std::string srecords(const std::vector<std::uint8_t>& image, std::uint16_t base,
                     std::uint16_t entry, const std::string& title);

}  // namespace quarn_firmware

#endif  // QUARN_TOOLS_MKFIRMWARE_SAMPLE_FIRMWARE_H
