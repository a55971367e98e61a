// The RCX's ROM as a fresh brick runs it: the firmware download, from the alive ping to the unlock.
// Decoded requests in, reply payloads out; pure, like brick.h. The line model in link.h hands the
// requests to it until the unlock, and to the Quarn firmware's Brick after it.
//
// Every opcode has a twin with bit 3 set. The ROM does not act on the same opcode twice in a row: a
// repeat (a client's retry after a lost reply) is answered with the reply the first one got, and
// nothing is done again; an alive ping clears that memory. Requests the ROM refuses without a reply
// (a wrong key, a failed unlock's retry aside) leave the memory as it was.
#ifndef QUARN_TOOLS_RCXSIM_ROM_H
#define QUARN_TOOLS_RCXSIM_ROM_H

#include <chrono>
#include <optional>

#include "tools/rcxsim/frames.h"
#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {

constexpr std::uint16_t kRomBase = 0x8000;         // blocks are stored from here on
constexpr std::size_t kRomChecksumSpan = 0x4C00;   // 0x8000-0xCBFF: summed, and holds the key
constexpr std::size_t kRomFirmwareLimit = 0x6E5E;  // 0x8000-0xEE5D: then the ROM's variables
constexpr int kRomMaxBlockData = 200;              // the largest block the ROM is known to take
constexpr auto kRomPause = std::chrono::milliseconds(30);  // wanted after each reply

// Block statuses of the ROM.
constexpr std::uint8_t kRomBlockStored = 0;
constexpr std::uint8_t kRomBlockChecksumWrong = 3;
constexpr std::uint8_t kRomImageChecksumWrong = 4;
constexpr std::uint8_t kRomNoDownload = 6;

// The string the ROM looks for at unlock, and the text of its unlock reply.
inline constexpr char kRomKeyString[] = "Do you byte, when I knock?";
inline constexpr char kRomUnlockText[] = "Just a bit off the block!";

// The payload length of a request to a brick in ROM mode, as request_length() tells it: the ROM's
// own requests, and the Quarn firmware's for after the unlock.
int rom_request_length(const std::uint8_t* payload, std::size_t n);
// The same once the Quarn firmware runs: its own requests, and get versions.
int unlocked_request_length(const std::uint8_t* payload, std::size_t n);

// The reply frame for a reply payload of the ROM: in complement frames as every other brick's; in
// plain frames 55 FF 00, the payload and its sum, except that the unlock's long reply keeps the
// complement of its opcode after it, which its checksum leaves out.
Bytes rom_reply_frame(const Bytes& reply, Framing framing);

class Rom {
 public:
  explicit Rom(const RomFaults& faults);

  // Handles one decoded request, recording it in `log`. `early`: it began sooner than kRomPause
  // after the ROM's last reply. Returns the reply payload, or nothing when the ROM stays silent.
  std::optional<Bytes> handle(const Bytes& request, bool early, RomLog& log);
  bool unlocked() const { return unlocked_; }
  // After a good unlock the ROM calls the image: this applies how that run ended. Returned: the
  // ROM takes requests again, with its memory of the last opcode and its download forgotten (the
  // image redid its start-up). Hung or crashed: nothing is answered any more. A firmware: it owns
  // the line, as after any unlock.
  void after_run(const RomRun& run, RomLog& log);
  bool silent() const { return hung_; }
  // After the unlock: the Quarn firmware's answer to get versions (clients ask it to see that the
  // new firmware runs), or nothing for a request that is not get versions.
  std::optional<Bytes> firmware_versions(const Bytes& request, RomLog& log) const;

 private:
  // Acts on a request that is not a repeat. `ignored`: refused unheard, as if never sent.
  std::optional<Bytes> act(const Bytes& request, RomLog& log, bool& ignored);
  std::optional<Bytes> block(const Bytes& request, RomLog& log);
  std::optional<Bytes> unlock(std::uint8_t opcode, RomLog& log);
  bool drops_reply(std::uint8_t base) const;

  RomFaults faults_;
  bool firmware_present_;
  bool hung_ = false;
  bool unlocked_ = false;
  // The repeat memory: the opcode last acted on (cleared by an alive ping) and its reply.
  std::optional<std::uint8_t> last_opcode_;
  std::optional<Bytes> last_reply_;
  // For the lost-reply fault: the previous request's opcode and how often it came in a row.
  std::optional<std::uint8_t> previous_opcode_;
  int tries_ = 0;
  // The download: from a start request on.
  bool downloading_ = false;
  bool started_ = false;
  int next_block_index_ = 0;
  int refusals_ = 0;              // tries of faults_.refuse_block refused so far
  int current_block_index_ = -1;  // of the block this request is, -1 when it is none
  int last_block_index_ = -1;     // of the request last acted on
  std::uint16_t expected_number_ = 1;
};

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_ROM_H
