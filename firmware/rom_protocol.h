// What quarnfirmdl says to the RCX's ROM and how it reads the answers: the requests, the block
// size, the time-outs worked out from the line, and the meaning of the replies. Pure.
#ifndef QUARN_FIRMWARE_ROM_PROTOCOL_H
#define QUARN_FIRMWARE_ROM_PROTOCOL_H

#include <cstdint>
#include <string>
#include <vector>

// The ROM's opcodes in their first form; bit 3 (0x08) gives each its twin.
constexpr std::uint8_t ROM_VERSIONS = 0x15;
constexpr std::uint8_t ROM_DELETE = 0x65;
constexpr std::uint8_t ROM_START = 0x75;
constexpr std::uint8_t ROM_UNLOCK = 0xA5;

constexpr int ROM_BLOCK_SIZE = 200;  // the largest block the ROM is known to take
constexpr int ROM_PAUSE_MS = 30;     // the ROM wants this from the end of its reply to a request
constexpr int ROM_ATTEMPTS = 5;      // tries of every request but the unlock
constexpr int UNLOCK_ATTEMPTS = 2;   // a lost unlock request is worth one more; a lost reply is not

// Reply payload lengths: the opcode's complement, then what the step gives back.
constexpr int VERSIONS_REPLY_LEN = 9;  // ROM major, minor, firmware major, minor: 2 bytes each
constexpr int DELETE_REPLY_LEN = 1;
constexpr int START_REPLY_LEN = 2;    // and the status: 0 when armed
constexpr int BLOCK_REPLY_LEN = 2;    // and the status: 0 stored
constexpr int UNLOCK_REPLY_LEN = 26;  // and the 25 bytes of "Just a bit off the block!"
// The unlock is done once its reply names it: the text that follows is not checked, so a ROM that
// says it otherwise still counts.
constexpr int UNLOCK_REPLY_MIN = 1;

std::vector<std::uint8_t> versions_request();
std::vector<std::uint8_t> delete_request();
// 75 eL eH sL sH 00: the entry and the image checksum, least significant byte first.
std::vector<std::uint8_t> start_request(std::uint16_t entry, std::uint16_t checksum);
std::vector<std::uint8_t> unlock_request();  // A5 "LEGO" AE

// The alive ping; on the fast line it tells that the ROM talks there.
std::vector<std::uint8_t> alive_request();
constexpr int ALIVE_REPLY_LEN = 1;

// How long the link waits for a reply. `request_len` and `reply_len` are payload lengths;
// `answer_ms` is what the brick may take once the request is in until its reply begins. A serial
// tower hands the reply over as it comes, after the request's echo, so the wait is `answer_ms`.
// The USB tower's write returns before the frame is on the air, and the Linux driver holds the
// reply until 50 ms of silence: the wait adds both frames' line time at 2400 baud (11 bits a byte)
// and the hold. `fast`: the ROM's fast line, plain frames at 4800 baud (a reply a byte longer, for
// the unlock's).
int rom_reply_timeout_ms(int request_len, int reply_len, int answer_ms, bool usb,
                         bool fast = false);
// What the ROM may take to answer: most requests, and the two that sum the image first (the last
// block and the unlock).
constexpr int ROM_ANSWER_MS = 300;
constexpr int ROM_SUMMING_ANSWER_MS = 1000;

// What get versions tells of the brick.
struct BrickVersions {
  unsigned rom_major = 0, rom_minor = 0;
  unsigned firmware_major = 0, firmware_minor = 0;
  bool firmware_present() const { return firmware_major != 0 || firmware_minor != 0; }
};
// From a good versions reply of VERSIONS_REPLY_LEN bytes.
BrickVersions read_versions(const std::uint8_t* reply);
// The ROM that the fast-mode stub is made for: its addresses hold for ROM 3.1 only.
bool rom_takes_fast_stub(const BrickVersions& v);
// "ROM 3.1, no firmware" or "ROM 3.1, firmware 3.9".
std::string versions_text(const BrickVersions& v);

// The status of a block that the ROM found damaged: sent again, since the ROM forgets it.
constexpr std::uint8_t ROM_BLOCK_CHECKSUM_WRONG = 3;

// The meaning of a block's status: "the block's checksum was wrong" for 3, and so on.
std::string block_status_text(std::uint8_t status);

#endif  // QUARN_FIRMWARE_ROM_PROTOCOL_H
