// quarnfirmdl's S-record reader on any bytes. An accepted file must give an image the ROM would
// unlock, and that image, written out again as S-records, must read back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/srec.h"
#include "fuzz/fuzz_check.h"

namespace {

// Makes one S1 line. The count takes in the two address bytes, the data and the checksum, hence n
// + 3, and the checksum is the complement of the low byte of the sum over count, address and data.
// One byte 0x01 at 0x8000 sums to 04 + 80 + 00 + 01 = 0x85, so the line is S1048000017A. The count
// has two hex digits, so n must not exceed 252; the caller passes at most 32.
std::string s1_record(std::uint16_t address, const std::uint8_t* data, std::size_t n) {
  unsigned sum = static_cast<unsigned>(n + 3) + (address >> 8) + (address & 0xFF);
  char text[16];
  std::snprintf(text, sizeof text, "S1%02X%04X", static_cast<unsigned>(n + 3), address);
  std::string line = text;
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(text, sizeof text, "%02X", data[i]);
    line += text;
    sum += data[i];
  }
  std::snprintf(text, sizeof text, "%02X\n", ~sum & 0xFF);
  return line + text;
}

void check_image(const FirmwareImage& image) {
  const std::size_t size = image.bytes.size();
  fuzz_check(size > 0 && size <= FIRMWARE_MAX_SIZE, "image size outside 1..0x6E5E");
  fuzz_check(image.entry >= FIRMWARE_BASE && image.entry < FIRMWARE_BASE + size,
             "entry outside the image");
  // The key must end within the span, so one that straddles its end does not count. std::search
  // returns the end it was given when it finds nothing, which is why the result is compared with
  // the end of the span and not of the image.
  const std::size_t span = std::min(size, FIRMWARE_CHECKED_SPAN);
  const std::size_t key_len = std::strlen(FIRMWARE_KEY_STRING);
  fuzz_check(std::search(image.bytes.begin(), image.bytes.begin() + static_cast<long>(span),
                         FIRMWARE_KEY_STRING, FIRMWARE_KEY_STRING + key_len) !=
                 image.bytes.begin() + static_cast<long>(span),
             "no key string in the first 0x4C00 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SrecResult r = parse_srecords(data, size);
  if (!r.ok) {
    fuzz_check(!r.error.empty(), "a refusal without a text");
    fuzz_check(r.error.find('\n') == std::string::npos, "a refusal of more than one line");
    const long lines = std::count(data, data + size, '\n') + 1;
    fuzz_check(r.line >= 0 && r.line <= lines, "a refusal names a line the file does not have");
    return 0;
  }
  check_image(r.image);

  std::string again;
  // 40 bytes become a record of 32 and one of 8.
  for (std::size_t at = 0; at < r.image.bytes.size(); at += 32) {
    const std::size_t n = std::min<std::size_t>(32, r.image.bytes.size() - at);
    again +=
        s1_record(static_cast<std::uint16_t>(FIRMWARE_BASE + at), r.image.bytes.data() + at, n);
  }
  char end[16];
  // The closing record has no data, so its count is 3: two address bytes and the checksum. Entry
  // 0x8000 gives 03 + 80 + 00 = 0x83 and the line S90380007C.
  std::snprintf(end, sizeof end, "S903%04X%02X\n", unsigned{r.image.entry},
                ~(3u + (r.image.entry >> 8) + (r.image.entry & 0xFF)) & 0xFF);
  again += end;
  const SrecResult back =
      parse_srecords(reinterpret_cast<const std::uint8_t*>(again.data()), again.size());
  fuzz_check(back.ok, "the image written out again is refused");
  fuzz_check(back.image.bytes == r.image.bytes && back.image.entry == r.image.entry,
             "the image written out again reads back otherwise");
  return 0;
}
