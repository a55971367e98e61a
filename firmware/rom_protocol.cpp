#include "firmware/rom_protocol.h"

#include "session/brick_words.h"

namespace {

// get versions and delete firmware carry this key after their opcode.
constexpr std::uint8_t STEP_KEY[] = {0x01, 0x03, 0x05, 0x07, 0x0B};

constexpr int USB_DRIVER_HOLD_MS = 50;
constexpr int BITS_PER_BYTE = 11;  // start, 8 data, parity, stop
constexpr int LINE_BAUD = 2400;
constexpr int FAST_LINE_BAUD = 4800;

std::vector<std::uint8_t> keyed(std::uint8_t opcode) {
  return {opcode, STEP_KEY[0], STEP_KEY[1], STEP_KEY[2], STEP_KEY[3], STEP_KEY[4]};
}

// Milliseconds the complement frame of `payload_len` bytes takes on the line, rounded up.
int frame_ms(int payload_len) {
  const long bits = (2L * payload_len + 5) * BITS_PER_BYTE;
  return static_cast<int>((bits * 1000 + LINE_BAUD - 1) / LINE_BAUD);
}

// The same for a plain frame at 4800 baud: FF, the payload, the checksum for a request; 55 FF 00,
// the payload, a byte more (the unlock's kept complement) and the checksum for a reply.
int fast_frame_ms(int frame_len) {
  const long bits = static_cast<long>(frame_len) * BITS_PER_BYTE;
  return static_cast<int>((bits * 1000 + FAST_LINE_BAUD - 1) / FAST_LINE_BAUD);
}

}  // namespace

std::vector<std::uint8_t> alive_request() {
  return {0x10};
}

std::vector<std::uint8_t> versions_request() {
  return keyed(ROM_VERSIONS);
}

std::vector<std::uint8_t> delete_request() {
  return keyed(ROM_DELETE);
}

std::vector<std::uint8_t> start_request(std::uint16_t entry, std::uint16_t checksum) {
  return {ROM_START,
          static_cast<std::uint8_t>(entry & 0xFF),
          static_cast<std::uint8_t>(entry >> 8),
          static_cast<std::uint8_t>(checksum & 0xFF),
          static_cast<std::uint8_t>(checksum >> 8),
          0x00};
}

std::vector<std::uint8_t> unlock_request() {
  return {ROM_UNLOCK, 'L', 'E', 'G', 'O', 0xAE};
}

int rom_reply_timeout_ms(int request_len, int reply_len, int answer_ms, bool usb, bool fast) {
  if (!usb) return answer_ms;
  if (fast) {
    return fast_frame_ms(request_len + 2) + answer_ms + fast_frame_ms(reply_len + 5) +
           USB_DRIVER_HOLD_MS;
  }
  return frame_ms(request_len) + answer_ms + frame_ms(reply_len) + USB_DRIVER_HOLD_MS;
}

bool rom_takes_fast_stub(const BrickVersions& v) {
  return v.rom_major == 3 && v.rom_minor == 1;
}

BrickVersions read_versions(const std::uint8_t* reply) {
  auto word = [&](int at) { return static_cast<unsigned>(reply[at] << 8 | reply[at + 1]); };
  BrickVersions v;
  v.rom_major = word(1);
  v.rom_minor = word(3);
  v.firmware_major = word(5);
  v.firmware_minor = word(7);
  return v;
}

std::string versions_text(const BrickVersions& v) {
  std::string text = "ROM " + std::to_string(v.rom_major) + "." + std::to_string(v.rom_minor);
  if (!v.firmware_present()) return text + ", no firmware";
  return text + ", firmware " + std::to_string(v.firmware_major) + "." +
         std::to_string(v.firmware_minor);
}

std::string block_status_text(std::uint8_t status) {
  switch (status) {
    case ROM_BLOCK_CHECKSUM_WRONG:
      return "the brick found the block's checksum wrong";
    case 4:
      return "the brick found the image's checksum wrong";
    case ROM_NOTHING_STORED:
      return std::string(BRICK_ANSWERS_AS_ROM) + ": it was reset and lost the download, " +
             MOST_OFTEN_LOW_BATTERIES;
    default:
      return "a status the ROM is not known to give";
  }
}
