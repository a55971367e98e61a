// Reading a firmware file: Motorola S-records in, the image that the RCX's ROM will hold out.
// Pure: bytes in, an image or the first thing wrong out. Everything the ROM would refuse only after
// minutes of download (data outside its range, a gap at the start, no key string) is refused here.
#ifndef QUARN_FIRMWARE_SREC_H
#define QUARN_FIRMWARE_SREC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where the ROM stores a firmware, and how far it may reach: from 0xEE5E on lies the ROM's own
// working RAM (its main-loop state first), which a download would overwrite while the ROM is still
// receiving.
constexpr std::uint32_t FIRMWARE_BASE = 0x8000;
constexpr std::uint32_t FIRMWARE_END = 0xEE5E;  // one past the last byte
constexpr std::size_t FIRMWARE_MAX_SIZE = FIRMWARE_END - FIRMWARE_BASE;
// The span that the ROM sums for the image checksum and searches for its key string at unlock:
// 0x8000-0xCBFF.
constexpr std::size_t FIRMWARE_CHECKED_SPAN = 0x4C00;
inline constexpr char FIRMWARE_KEY_STRING[] = "Do you byte, when I knock?";

struct FirmwareImage {
  std::vector<std::uint8_t> bytes;  // from FIRMWARE_BASE on; gaps between records are zeros
  std::uint16_t entry = FIRMWARE_BASE;
};

struct SrecResult {
  bool ok = false;
  FirmwareImage image;  // when ok
  int line = 0;         // when !ok: the line the refusal applies to (from 1), 0 for the whole file
  std::string error;    // when !ok: what is wrong, one line without a newline
};

// Reads S-records from `text[0..n)`. Lines end with LF or CR LF; blank lines are skipped. S0 (its
// text ignored), S1/S2/S3 data (an address of 16, 24 or 32 bits), S5/S6 record counts (checked
// against the data records before them), S9/S8/S7 end records with the entry (0x8000 when none).
// Refused, at the first line that shows it: a line that is not an S-record, an unknown type, a
// bad hex digit, a count that does not match the line or the type, a wrong checksum, data outside
// 0x8000-0xEE5D, data that overlaps earlier data, a second end record or anything after the end
// record, a wrong record count; then for the whole image: no data, an image that does not begin
// at 0x8000, an entry outside the image, and no key string in the first 0x4C00 bytes.
SrecResult parse_srecords(const std::uint8_t* text, std::size_t n);

// The 16-bit sum of the image's first min(size, 0x4C00) bytes: the ROM's image checksum.
std::uint16_t firmware_checksum(const std::vector<std::uint8_t>& image);

#endif  // QUARN_FIRMWARE_SREC_H
