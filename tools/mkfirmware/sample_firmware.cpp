#include "tools/mkfirmware/sample_firmware.h"

#include <cstring>

namespace quarn_firmware {
namespace {

constexpr char kKeyString[] = "Do you byte, when I knock?";
constexpr char kHeader[] = "QUARN SAMPLE FW";  // 15 bytes and a NUL: the first 16
constexpr std::size_t kBytesPerRecord = 32;

// One record: type, count (address, data and checksum bytes), address, data, and the ones'
// complement of the low byte of the sum of count, address and data.
std::string record(char type, std::uint16_t address, const std::uint8_t* data, std::size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string line = {'S', type};
  unsigned sum = 0;
  auto put = [&](std::uint8_t b) {
    line += kHex[b >> 4];
    line += kHex[b & 0x0F];
    sum += b;
  };
  put(static_cast<std::uint8_t>(2 + n + 1));
  put(static_cast<std::uint8_t>(address >> 8));
  put(static_cast<std::uint8_t>(address & 0xFF));
  for (std::size_t i = 0; i < n; ++i)
    put(data[i]);
  put(static_cast<std::uint8_t>(~sum & 0xFF));
  line += '\n';
  return line;
}

}  // namespace

std::vector<std::uint8_t> sample_firmware(std::size_t size) {
  std::vector<std::uint8_t> image(size);
  // Filler from a fixed linear congruential sequence: every byte value turns up, none depends on
  // the run.
  std::uint32_t state = 0x2400;
  for (std::uint8_t& b : image) {
    state = state * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(state >> 16);
  }
  std::memcpy(image.data(), kHeader, sizeof kHeader);
  std::memcpy(image.data() + kKeyStringOffset, kKeyString, sizeof kKeyString);
  return image;
}

std::string srecords(const std::vector<std::uint8_t>& image, std::uint16_t base,
                     std::uint16_t entry, const std::string& title) {
  std::string text =
      record('0', 0, reinterpret_cast<const std::uint8_t*>(title.data()), title.size());
  unsigned count = 0;
  for (std::size_t at = 0; at < image.size(); at += kBytesPerRecord) {
    const std::size_t n = image.size() - at < kBytesPerRecord ? image.size() - at : kBytesPerRecord;
    text += record('1', static_cast<std::uint16_t>(base + at), image.data() + at, n);
    ++count;
  }
  text += record('5', static_cast<std::uint16_t>(count), nullptr, 0);
  text += record('9', entry, nullptr, 0);
  return text;
}

}  // namespace quarn_firmware
