/*
 * Turns S-record text into one contiguous firmware image, or into the first refusal and the line
 * it belongs to. parse_srecords walks the lines: read_record checks the form of a line and takes
 * it apart, then take applies it to the Assembly, with place storing the data records. The
 * Assembly carries the state from line to line, so order matters: a record count is compared with
 * the data records before it, and an end record closes the input. These steps return an error
 * text, empty on success, and parse_srecords adds the line number. Tests of the image as a whole
 * wait until the last line is read.
 */
#include "firmware/srec.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

int hex_value(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Bytes of the address field for each record type; 0 for a type that does not exist.
int address_bytes(std::uint8_t type) {
  switch (type) {
    case '0':
    case '1':
    case '5':
    case '9':
      return 2;
    case '2':
    case '6':
    case '8':
      return 3;
    case '3':
    case '7':
      return 4;
    // '4' lands here as well, and read_record turns the 0 into a refusal.
    default:
      return 0;
  }
}

// Four digits is a minimum width: 0x12 prints as 0x0012, while 0x123456 keeps its six digits.
std::string hex(std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%04llX", static_cast<unsigned long long>(v));
  return text;
}

// A byte of the file as a message shows it: itself when printable, else its code.
std::string shown(std::uint8_t c) {
  char text[16];
  if (c >= 0x20 && c < 0x7F) {
    std::snprintf(text, sizeof text, "'%c'", c);
  } else {
    std::snprintf(text, sizeof text, "byte 0x%02X", c);
  }
  return text;
}

SrecResult refuse(int line, std::string error) {
  SrecResult r;
  r.line = line;
  r.error = std::move(error);
  return r;
}

// One record, taken apart: its type, address, and the data bytes that follow the address.
struct Record {
  std::uint8_t type = 0;
  std::uint32_t address = 0;
  std::vector<std::uint8_t> data;
};

// Checks the record's syntax, count and checksum; empty text when it is sound.
std::string read_record(const std::uint8_t* s, std::size_t len, Record& rec) {
  // Reading s[0] needs a len of at least 1; parse_srecords skips blank lines before it calls.
  if (s[0] != 'S')
    return "not an S-record: a record begins with 'S', this line with " + shown(s[0]);
  if (len < 2) return "the record ends after its 'S'";
  rec.type = s[1];
  const int addr_len = address_bytes(rec.type);
  if (addr_len == 0) return "S-record type " + shown(rec.type) + " is not one of S0-S3, S5-S9";
  // With the digits checked here, the hex_value calls below cannot bring a -1 into the arithmetic.
  for (std::size_t i = 2; i < len; ++i) {
    if (hex_value(s[i]) < 0)
      return shown(s[i]) + " at column " + std::to_string(i + 1) + " is not a hex digit";
  }
  if (len < 4) return "the record ends before its count";
  if ((len - 4) % 2 != 0)
    return "the record ends in the middle of a byte (an odd number of digits)";
  const int count = hex_value(s[2]) * 16 + hex_value(s[3]);
  // S1058000AABB15 has 14 characters, so (14 - 4) / 2 = 5 bytes are held: two of address, two of
  // data and the checksum, as its count 05 says.
  const std::size_t held = (len - 4) / 2;
  if (held != static_cast<std::size_t>(count)) {
    return "the count says " + std::to_string(count) + " bytes follow, the line holds " +
           std::to_string(held);
  }
  // Past this test `bytes` holds at least the address and the checksum, which bytes.back() and the
  // iterator range for rec.data rely on.
  if (count < addr_len + 1) {
    return "a count of " + std::to_string(count) + " is too small for an S" +
           static_cast<char>(rec.type) + " record (its address and checksum take " +
           std::to_string(addr_len + 1) + " bytes)";
  }
  // The checksum covers the count byte but not itself. For S1058000AABB15 the sum 05+80+00+AA+BB
  // is 0x1EA, and the complement of its low byte is 0x15.
  unsigned sum = static_cast<unsigned>(count);
  std::vector<std::uint8_t> bytes(held);
  for (std::size_t i = 0; i < held; ++i) {
    bytes[i] = static_cast<std::uint8_t>(hex_value(s[4 + 2 * i]) * 16 + hex_value(s[5 + 2 * i]));
    if (i + 1 < held) sum += bytes[i];
  }
  const std::uint8_t want = static_cast<std::uint8_t>(~sum);
  if (bytes.back() != want) {
    char text[96];
    std::snprintf(text, sizeof text, "checksum 0x%02X is wrong: the record's bytes give 0x%02X",
                  bytes.back(), want);
    return text;
  }
  for (int i = 0; i < addr_len; ++i)
    rec.address = (rec.address << 8) | bytes[static_cast<std::size_t>(i)];
  rec.data.assign(bytes.begin() + addr_len, bytes.end() - 1);
  return "";
}

// What the records so far have built.
struct Assembly {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(FIRMWARE_MAX_SIZE, 0);
  // Lines are numbered from 1, so 0 is free to mean that nothing has written the byte.
  std::vector<int> owner = std::vector<int>(FIRMWARE_MAX_SIZE, 0);  // line that wrote each byte
  std::size_t end = 0;           // one past the highest byte written, from FIRMWARE_BASE
  std::uint64_t lowest = ~0ull;  // lowest address written
  int lowest_line = 0;
  int data_records = 0;
  int end_line = 0;  // the end record's line, 0 while none
  std::uint32_t entry = FIRMWARE_BASE;
};

std::string place(const Record& rec, int line, Assembly& a) {
  const std::uint64_t first = rec.address;
  // In 32 bits an S3 record of four bytes at 0xFFFFFFFE would wrap to an end of 2 and pass the
  // upper bound; in 64 bits it ends at 0x100000002.
  const std::uint64_t last = first + rec.data.size();  // one past
  const std::string span = rec.data.empty() ? hex(first) : hex(first) + "-" + hex(last - 1);
  if (first < FIRMWARE_BASE || last > FIRMWARE_END) {
    return "data at " + span + " lies outside 0x8000-0xEE5D, where the ROM takes a firmware";
  }
  // A data record without data still counts towards S5/S6, but it leaves `end` and `lowest` alone.
  ++a.data_records;
  if (rec.data.empty()) return "";
  const std::size_t at = first - FIRMWARE_BASE;
  // The whole range is checked before the first byte is written. Overlap is refused even when both
  // records hold the same bytes.
  for (std::size_t i = 0; i < rec.data.size(); ++i) {
    if (a.owner[at + i] != 0)
      return "data at " + span + " overlaps the data of line " + std::to_string(a.owner[at + i]);
  }
  for (std::size_t i = 0; i < rec.data.size(); ++i) {
    a.bytes[at + i] = rec.data[i];
    a.owner[at + i] = line;
  }
  // Records may come in any address order, so both ends of the image are tracked as a maximum and
  // a minimum.
  a.end = std::max(a.end, at + rec.data.size());
  if (first < a.lowest) {
    a.lowest = first;
    a.lowest_line = line;
  }
  return "";
}

std::string take(const Record& rec, int line, Assembly& a) {
  if (a.end_line != 0) {
    // read_record lets only known types through, so '7' and above are exactly the end records.
    return rec.type >= '7'
               ? "a second end record (the first is on line " + std::to_string(a.end_line) + ")"
               : "a record after the end record of line " + std::to_string(a.end_line);
  }
  switch (rec.type) {
    case '0':
      return "";
    case '1':
    case '2':
    case '3':
      return place(rec, line, a);
    case '5':
    case '6':
      if (!rec.data.empty()) return "a record count carries no data";
      // The count travels in the address field. It is compared with the total so far, so a file
      // may hold several count records, each true at its own place.
      if (rec.address != static_cast<std::uint32_t>(a.data_records)) {
        return "the record count says " + std::to_string(rec.address) + " data records, " +
               std::to_string(a.data_records) + " came before it";
      }
      return "";
    default:  // '7', '8', '9'
      if (!rec.data.empty()) return "an end record carries no data";
      a.end_line = line;
      a.entry = rec.address;
      return "";
  }
}

// Where the key string begins in `bytes[0..n)`, or n when it is not there whole.
std::size_t find_key(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  // strlen leaves out the terminating NUL, so the image need not have a zero byte after the key.
  const std::size_t len = std::strlen(FIRMWARE_KEY_STRING);
  auto end = bytes.begin() + static_cast<std::ptrdiff_t>(n);
  return static_cast<std::size_t>(
      std::search(bytes.begin(), end, FIRMWARE_KEY_STRING, FIRMWARE_KEY_STRING + len) -
      bytes.begin());
}

}  // namespace

SrecResult parse_srecords(const std::uint8_t* text, std::size_t n) {
  Assembly a;
  int line = 0;
  for (std::size_t pos = 0; pos < n;) {
    ++line;
    std::size_t eol = pos;
    while (eol < n && text[eol] != '\n')
      ++eol;
    std::size_t len = eol - pos;
    // CR LF, and blanks that editors leave at the end of a line.
    while (len > 0 && (text[pos + len - 1] == '\r' || text[pos + len - 1] == ' ' ||
                       text[pos + len - 1] == '\t'))
      --len;
    const std::uint8_t* s = text + pos;
    // Without a final newline this steps to n + 1, which the loop's test pos < n still ends.
    pos = eol + 1;
    if (len == 0) continue;
    // A fresh Record for each line: read_record shifts address bytes into rec.address and needs it
    // to start at 0.
    Record rec;
    std::string error = read_record(s, len, rec);
    if (error.empty()) error = take(rec, line, a);
    if (!error.empty()) return refuse(line, error);
  }

  if (a.end == 0) return refuse(0, "no data records (S1, S2 or S3): nothing to download");
  if (a.lowest != FIRMWARE_BASE) {
    return refuse(a.lowest_line, "the image begins at " + hex(a.lowest) +
                                     ", not at 0x8000 where the ROM stores a firmware");
  }
  const std::uint64_t image_end = FIRMWARE_BASE + a.end;
  // Without an end record the entry is still FIRMWARE_BASE, which passes here because the image is
  // not empty; a refusal therefore has an end record's line to name.
  if (a.entry < FIRMWARE_BASE || a.entry >= image_end) {
    return refuse(a.end_line, "the entry " + hex(a.entry) + " lies outside the image (0x8000-" +
                                  hex(image_end - 1) + ")");
  }
  a.bytes.resize(a.end);
  const std::size_t span = std::min(a.end, FIRMWARE_CHECKED_SPAN);
  // The key must lie whole inside the span, so one that straddles its end counts as missing. The
  // second search, over the full image, only decides which message fits.
  if (find_key(a.bytes, span) == span) {
    const std::string key = std::string("the key string \"") + FIRMWARE_KEY_STRING + "\"";
    const std::size_t at = find_key(a.bytes, a.end);
    if (at == a.end) {
      return refuse(0, key + " is not in the image: the ROM would refuse the unlock");
    }
    return refuse(a.owner[at], key + " begins at " + hex(FIRMWARE_BASE + at) +
                                   ", but the ROM looks for it only in 0x8000-0xCBFF and would "
                                   "refuse the unlock");
  }
  SrecResult r;
  r.ok = true;
  r.image.bytes = std::move(a.bytes);
  // Nothing is lost in the narrowing: the entry is below image_end, which is at most 0xEE5E.
  r.image.entry = static_cast<std::uint16_t>(a.entry);
  return r;
}

std::uint16_t firmware_checksum(const std::vector<std::uint8_t>& image) {
  const std::size_t n = std::min(image.size(), FIRMWARE_CHECKED_SPAN);
  unsigned sum = 0;
  for (std::size_t i = 0; i < n; ++i)
    sum += image[i];
  // The sum wraps at 16 bits: 300 bytes of 0xFF add up to 76500, which gives 10964.
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}
