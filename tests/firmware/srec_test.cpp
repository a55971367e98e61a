// The firmware file's reader and the ROM protocol's pure parts: S-record files good and bad, the
// image checksum, the block plan at its edges, the requests and the reading of replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/firmware_file.h"
#include "firmware/rom_protocol.h"
#include "firmware/srec.h"
#include "session/blocks.h"
#include "tools/mkfirmware/sample_firmware.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One S-record of `type` with an address of `addr_len` bytes, its count and checksum made right
// (or the checksum given).
std::string rec(char type, std::uint32_t address, const Bytes& data, int addr_len = 2,
                int checksum = -1) {
  // The bytes are gathered raw first, because the count and the checksum are taken over bytes, not
  // over their hex digits.
  Bytes body;
  // The count covers the address, the data and the checksum byte, but not itself: the 26-byte key
  // string at a two-byte address gives 2 + 26 + 1 = 29.
  body.push_back(static_cast<std::uint8_t>(addr_len + data.size() + 1));
  // The address goes out high byte first, and bits above `addr_len` bytes are dropped. A 0x18000
  // therefore needs `addr_len` 4 and becomes 00 01 80 00.
  for (int i = addr_len - 1; i >= 0; --i)
    body.push_back(static_cast<std::uint8_t>(address >> (8 * i)));
  body.insert(body.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (std::uint8_t b : body)
    sum += b;
  // A right checksum is the complement of the sum's low byte: an S9 record for 0x8000 sums 03 + 80
  // + 00 = 0x83 and ends in 7C. Only a negative argument asks for this, so that 0x00 can be given
  // as a deliberately wrong checksum.
  body.push_back(checksum >= 0 ? static_cast<std::uint8_t>(checksum)
                               : static_cast<std::uint8_t>(~sum));
  std::string line = {'S', type};
  // Two digits and the terminating zero that snprintf writes.
  char hex[3];
  for (std::uint8_t b : body) {
    std::snprintf(hex, sizeof hex, "%02X", b);
    line += hex;
  }
  // Exactly one newline ends the record. The tests that damage a record count back from the end of
  // the string and depend on this: the checksum's digits are at size - 3 and size - 2.
  return line + "\n";
}

// The string's terminating zero is left out, so the bytes match the text alone.
Bytes key() {
  return Bytes(FIRMWARE_KEY_STRING, FIRMWARE_KEY_STRING + std::strlen(FIRMWARE_KEY_STRING));
}

// A key-string record at 0x8000 and the end record: the smallest firmware the ROM unlocks.
const std::string kKeyAt8000 = rec('1', 0x8000, key());
const std::string kEnd = rec('9', 0x8000, {});

// The length is passed along with the pointer, so a zero byte inside the text reaches the parser
// instead of ending it, as the binary file among the refusals needs.
SrecResult parse(const std::string& text) {
  return parse_srecords(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

TEST(Srec, SampleFirmwareFromItsWriter) {
  // The largest size fills the allowed range to its end: 0x8000 + 0x6E5E - 1 = 0xEE5D.
  for (std::size_t size : {64u, 4096u, 0x6E5Eu}) {
    SCOPED_TRACE(size);
    const Bytes image = quarn_firmware::sample_firmware(size);
    const SrecResult r = parse(quarn_firmware::srecords(image, 0x8000, 0x8010, "title"));
    ASSERT_TRUE(r.ok) << r.line << ": " << r.error;
    EXPECT_EQ(r.image.bytes, image);
    EXPECT_EQ(r.image.entry, 0x8010);
  }
}

TEST(Srec, GoodFilesOfEveryShape) {
  const Bytes k = key();
  struct Case {
    const char* name;
    std::string text;
    Bytes image;  // expected bytes from 0x8000
    std::uint16_t entry;
  };
  // The expected image when a record at 0x8030 follows the 26 key bytes: offsets 0x1A to 0x2F are
  // zeros, and 0xAB sits at offset 0x30.
  Bytes gap = k;
  gap.resize(0x30, 0);
  gap.push_back(0xAB);
  Bytes tail_key(0x4C00 - k.size(), 0x11);
  tail_key.insert(tail_key.end(), k.begin(), k.end());  // ends exactly at 0xCBFF
  std::string tail_text;
  // A record's count is a single byte, so the image has to be cut up; 200 data bytes give a count
  // of 203. The last piece is shorter, 0x4C00 = 97 * 200 + 56, hence the `min`.
  for (std::size_t at = 0; at < tail_key.size(); at += 200)
    tail_text +=
        rec('1', static_cast<std::uint32_t>(0x8000 + at),
            Bytes(tail_key.begin() + static_cast<long>(at),
                  tail_key.begin() + static_cast<long>(std::min(at + 200, tail_key.size()))));
  Bytes to_the_bound = k;  // its last byte at 0xEE5D, just below the ROM's working RAM
  to_the_bound.resize(0x6E5D, 0);
  to_the_bound.push_back(0xAB);
  std::string lower = rec('1', 0x8000, k);
  for (std::size_t i = 2; i < lower.size(); ++i)  // the digits; the 'S' stays a capital
    lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
  // Where a count record (S5 or S6) appears, its address field holds the number of data records
  // before it, here 2. Without an end record the expected entry is 0x8000; otherwise it is the end
  // record's address.
  const Case cases[] = {
      {"no_end_record_entry_8000", kKeyAt8000, k, 0x8000},
      {"crlf_blank_lines_and_trailing_blanks",
       "\r\n" + rec('0', 0, {'h', 'i'}).insert(0, "") + "\r\n" +
           kKeyAt8000.substr(0, kKeyAt8000.size() - 1) + " \t\r\n\n" + rec('9', 0x8004, {}),
       k, 0x8004},
      {"lower_case_hex", lower, k, 0x8000},
      {"out_of_order_with_a_gap_of_zeros",
       rec('1', 0x8030, {0xAB}) + kKeyAt8000 + rec('5', 2, {}) + kEnd, gap, 0x8000},
      {"s2_s3_addresses_that_fit_and_s8_s7_ends",
       rec('2', 0x8000, k, 3) + rec('3', 0x8030, {0xAB}, 4) + rec('6', 2, {}, 3) +
           rec('7', 0x8030, {}, 4),
       gap, 0x8030},
      {"s8_end", rec('1', 0x8000, k) + rec('8', 0x8019, {}, 3), k, 0x8019},
      {"key_string_ending_at_0xCBFF", tail_text, tail_key, 0x8000},
      {"last_byte_at_0xEE5D", kKeyAt8000 + rec('1', 0xEE5D, {0xAB}), to_the_bound, 0x8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SrecResult r = parse(c.text);
    // A refused file stops the test here and prints the parser's own line and message, since
    // comparing its image would tell nothing more.
    ASSERT_TRUE(r.ok) << r.line << ": " << r.error;
    EXPECT_EQ(r.image.bytes, c.image);
    EXPECT_EQ(r.image.entry, c.entry);
  }
}

TEST(Srec, EveryRefusalNamesItsLine) {
  const Bytes k = key();
  std::string bad_checksum = rec('1', 0x8000, k, 2, 0x00);
  // The two digits before the newline of the good record, so the expected message follows the key
  // string instead of repeating a number.
  const std::string right_checksum = kKeyAt8000.substr(kKeyAt8000.size() - 3, 2);
  std::string count_short = kKeyAt8000;
  // This removes the checksum's two digits. The count still says 29 while 28 bytes remain, and the
  // mismatch has to be reported as such, not as a wrong checksum.
  count_short.erase(count_short.size() - 3, 2);  // one byte fewer than the count says
  std::string odd = kKeyAt8000;
  // Only the last hex digit goes, which leaves half a byte at the end.
  odd.erase(odd.size() - 2, 1);
  std::string bad_hex = kKeyAt8000;
  // Index 9 is column 10 in the message, which counts from 1. It is the second digit of the first
  // data byte, after the type, count and address.
  bad_hex[9] = 'G';
  // The filler covers the whole searched range, 0x8000-0xCBFF, so the key string behind it begins
  // at the first address that is too late. Its size is a multiple of 128, so the loop below needs
  // no shorter last piece.
  const Bytes big(0x4C00, 0x22);
  std::string late_key;  // the key string only at 0xCC00, past what the ROM searches
  for (std::size_t at = 0; at < big.size(); at += 128)
    late_key +=
        rec('1', static_cast<std::uint32_t>(0x8000 + at),
            Bytes(big.begin() + static_cast<long>(at), big.begin() + static_cast<long>(at + 128)));
  late_key += rec('1', 0xCC00, k);
  const int late_line = static_cast<int>(big.size() / 128) + 1;
  struct Case {
    const char* name;
    std::string text;
    // Counted from 1; 0 stands for a refusal that belongs to no single line, such as a file
    // without data.
    int line;
    std::string error;
  };
  const Case cases[] = {
      {"not_an_srecord", ":10800000\n", 1,
       "not an S-record: a record begins with 'S', this line with ':'"},
      {"binary_file", std::string("\xCA\xF6\x00\x01", 4), 1,
       "not an S-record: a record begins with 'S', this line with byte 0xCA"},
      {"type_s4", kKeyAt8000 + "S4030000FC\n", 2, "S-record type '4' is not one of S0-S3, S5-S9"},
      {"type_missing", "S\n", 1, "the record ends after its 'S'"},
      {"bad_hex", bad_hex, 1, "'G' at column 10 is not a hex digit"},
      {"odd_digits", odd, 1, "the record ends in the middle of a byte (an odd number of digits)"},
      {"count_short", "S0\n", 1, "the record ends before its count"},
      {"count_mismatch", count_short, 1, "the count says 29 bytes follow, the line holds 28"},
      {"count_too_small", "S10200FD\n", 1,
       "a count of 2 is too small for an S1 record (its address and checksum take 3 bytes)"},
      {"checksum", bad_checksum, 1,
       "checksum 0x00 is wrong: the record's bytes give 0x" + right_checksum},
      {"below_0x8000", kKeyAt8000 + rec('1', 0x7FFF, {1, 2}), 2,
       "data at 0x7FFF-0x8000 lies outside 0x8000-0xEE5D, where the ROM takes a firmware"},
      // The ROM's working RAM begins at 0xEE5E: one byte into it is one too many.
      {"reaches_0xEE5E", kKeyAt8000 + rec('1', 0xEE5C, {1, 2, 3}), 2,
       "data at 0xEE5C-0xEE5E lies outside 0x8000-0xEE5D, where the ROM takes a firmware"},
      {"at_0xEE5E", kKeyAt8000 + rec('1', 0xEE5E, {1}), 2,
       "data at 0xEE5E-0xEE5E lies outside 0x8000-0xEE5D, where the ROM takes a firmware"},
      {"s3_address_too_large", kKeyAt8000 + rec('3', 0x00018000, {1}, 4), 2,
       "data at 0x18000-0x18000 lies outside 0x8000-0xEE5D, where the ROM takes a firmware"},
      {"overlap", kKeyAt8000 + rec('1', 0x8030, {1}) + rec('1', 0x8018, {1, 2, 3}), 3,
       "data at 0x8018-0x801A overlaps the data of line 1"},
      {"second_end", kKeyAt8000 + kEnd + kEnd, 3, "a second end record (the first is on line 2)"},
      {"data_after_end", kKeyAt8000 + kEnd + rec('1', 0x8030, {1}), 3,
       "a record after the end record of line 2"},
      {"record_count", kKeyAt8000 + rec('5', 2, {}) + kEnd, 2,
       "the record count says 2 data records, 1 came before it"},
      {"end_with_data", kKeyAt8000 + rec('9', 0x8000, {1}), 2, "an end record carries no data"},
      {"empty_file", "", 0, "no data records (S1, S2 or S3): nothing to download"},
      {"header_only", rec('0', 0, {'x'}) + kEnd, 0,
       "no data records (S1, S2 or S3): nothing to download"},
      {"begins_at_0x9000", rec('1', 0x9000, k) + rec('1', 0x9100, {1}), 1,
       "the image begins at 0x9000, not at 0x8000 where the ROM stores a firmware"},
      {"entry_below_image", kKeyAt8000 + rec('9', 0x7000, {}), 2,
       "the entry 0x7000 lies outside the image (0x8000-0x8019)"},
      {"entry_just_past_image", kKeyAt8000 + rec('9', 0x801A, {}), 2,
       "the entry 0x801A lies outside the image (0x8000-0x8019)"},
      {"no_key_string", rec('1', 0x8000, {1, 2, 3}), 0,
       "the key string \"Do you byte, when I knock?\" is not in the image: the ROM would refuse "
       "the unlock"},
      {"key_string_past_0xCBFF", late_key, late_line,
       "the key string \"Do you byte, when I knock?\" begins at 0xCC00, but the ROM looks for it "
       "only in 0x8000-0xCBFF and would refuse the unlock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SrecResult r = parse(c.text);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, c.line);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Srec, RefusalLineNamesFileAndLine) {
  SrecResult r;
  r.line = 7;
  r.error = "what";
  EXPECT_EQ(srec_refusal("fw.srec", r), "fw.srec:7: what");
  r.line = 0;
  EXPECT_EQ(srec_refusal("fw.srec", r), "fw.srec: what");
}

TEST(FirmwareChecksum, SumsOnlyTheFirst0x4C00Bytes) {
  Bytes image(0x6E5E, 0xFF);
  // The sum keeps its low 16 bits: 0x4C00 * 0xFF = 0x4BB400 gives 0xB400. Summing all 0x6E5E bytes
  // would give 0xEFA2, so the test tells the two apart.
  EXPECT_EQ(firmware_checksum(image), (0x4C00u * 0xFF) & 0xFFFF);
  image[0x4C00] = 0;  // outside the span: no change
  EXPECT_EQ(firmware_checksum(image), (0x4C00u * 0xFF) & 0xFFFF);
  // Single bytes are added, not 16-bit words: 1 + 2 + 255 = 258 = 0x0102. An image shorter than
  // the span is summed as far as it goes.
  EXPECT_EQ(firmware_checksum({0x01, 0x02, 0xFF}), 0x0102);
  EXPECT_EQ(firmware_checksum({}), 0);
}

// ---- The ROM protocol -----------------------------------------------------------------------

TEST(FirmwareBlocks, PlanAtTheEdges) {
  struct Case {
    std::size_t size;
    std::size_t blocks;
    int last_length;
    int percent_before_last;
  };
  // The percentage is what was sent before the last block, rounded down: for 201 bytes, 200 * 100
  // / 201 = 99. The largest image takes 141 full blocks and one of 54 bytes.
  const Case cases[] = {
      {1, 1, 1, 0}, {200, 1, 200, 0}, {201, 2, 1, 99}, {0x4C00, 98, 56, 99}, {0x6E5E, 142, 54, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto plan = plan_blocks(c.size, ROM_BLOCK_SIZE);
    // The checks below index the plan and read its last element, so a wrong size must stop the
    // test here.
    ASSERT_EQ(plan.size(), c.blocks);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      const bool last = i + 1 == plan.size();
      // Blocks count from 1, but the last one carries number 0, and so does the only block of a
      // short image. The opcodes alternate from 0x45 whatever the number is.
      EXPECT_EQ(plan[i].number, last ? 0 : i + 1) << i;
      EXPECT_EQ(plan[i].opcode, i % 2 == 0 ? 0x45 : 0x4D) << i;
      EXPECT_EQ(plan[i].offset, offset) << i;
      EXPECT_EQ(plan[i].length, last ? c.last_length : 200) << i;
      offset += static_cast<std::size_t>(plan[i].length);
    }
    EXPECT_EQ(offset, c.size);
    EXPECT_EQ(plan.back().percent_before, c.percent_before_last);
  }
}

TEST(FirmwareBlocks, MessageOfAFullBlockIsA417ByteFrame) {
  const Bytes data(200, 0x01);
  // Number and length go low byte first: 300 = 0x012C becomes 2C 01, and 200 becomes C8 00. One
  // opcode byte, two of number, two of length, 200 of data and one sum make 206.
  const Bytes msg = build_block_message(0x4D, 300, data.data(), 200);
  ASSERT_EQ(msg.size(), 206u);
  EXPECT_EQ(Bytes(msg.begin(), msg.begin() + 5), (Bytes{0x4D, 0x2C, 0x01, 0xC8, 0x00}));
  EXPECT_EQ(msg.back(), 200);  // the sum of the data bytes
  EXPECT_EQ(2 * msg.size() + 5, 417u);
}

TEST(RomRequests, BytesOfEachStep) {
  EXPECT_EQ(versions_request(), (Bytes{0x15, 0x01, 0x03, 0x05, 0x07, 0x0B}));
  EXPECT_EQ(delete_request(), (Bytes{0x65, 0x01, 0x03, 0x05, 0x07, 0x0B}));
  // Unequal high and low bytes show a swapped order: both values go low byte first, the address
  // before the checksum.
  EXPECT_EQ(start_request(0x8123, 0xBEEF), (Bytes{0x75, 0x23, 0x81, 0xEF, 0xBE, 0x00}));
  EXPECT_EQ(unlock_request(), (Bytes{0xA5, 0x4C, 0x45, 0x47, 0x4F, 0xAE}));
}

TEST(RomRequests, TimeoutsCoverTheLine) {
  // Serial: the echo has carried the request; the wait is the brick's answer time alone.
  EXPECT_EQ(rom_reply_timeout_ms(206, 2, ROM_ANSWER_MS, false), ROM_ANSWER_MS);
  // USB: the 417-byte frame's 1.91 s, the reply's 9 bytes, the driver's 50 ms hold, the answer.
  const int usb = rom_reply_timeout_ms(206, 2, ROM_ANSWER_MS, true);
  // The reply's 2 message bytes become 2 * 2 + 5 = 9 on the line. A wait shorter than this sum
  // could give up on a brick that is still answering in time.
  EXPECT_GE(usb, 1911 + 41 + 50 + ROM_ANSWER_MS);
  // The 5 ms leave room for rounding, while a much longer wait would still fail.
  EXPECT_LE(usb, 1911 + 41 + 50 + ROM_ANSWER_MS + 5);
  EXPECT_LT(rom_reply_timeout_ms(6, 1, ROM_ANSWER_MS, true), usb);
}

TEST(RomReplies, VersionsAndBlockStatus) {
  // After the reply byte, the complement of the request's 0x15, come four 16-bit numbers, high
  // byte first: ROM major and minor, then firmware major and minor. A firmware version of 0.0
  // means that none is loaded.
  const std::uint8_t fresh[] = {0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  const std::uint8_t old[] = {0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x09};
  EXPECT_FALSE(read_versions(fresh).firmware_present());
  EXPECT_EQ(versions_text(read_versions(fresh)), "ROM 3.1, no firmware");
  EXPECT_TRUE(read_versions(old).firmware_present());
  EXPECT_EQ(versions_text(read_versions(old)), "ROM 3.1, firmware 3.9");

  EXPECT_EQ(block_status_text(3), "the brick found the block's checksum wrong");
  EXPECT_EQ(block_status_text(4), "the brick found the image's checksum wrong");
  // An unknown status still gets a text, so a refusal can be reported whatever the brick answers.
  EXPECT_EQ(block_status_text(9), "a status the ROM is not known to give");
}

}  // namespace
