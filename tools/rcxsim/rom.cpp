/*
 * Plays the ROM's side of a firmware download as a state machine over decoded requests. handle()
 * filters out what meets silence, answers a repeated opcode from memory and passes the rest to
 * act(), which checks keys and leaves blocks and the unlock to their own methods; a configured
 * reply loss comes last. The stored image and its checksum live in the caller's RomLog, so one log
 * must serve the whole download: start, blocks, a block numbered 0, unlock. After an unlock
 * handle() stays silent until after_run() reports that the image returned.
 */
#include "tools/rcxsim/rom.h"

#include <algorithm>
#include <cstring>

namespace rcxsim {
namespace {

// The ROM's opcodes in their first form.
constexpr std::uint8_t kRomAlive = 0x10;
constexpr std::uint8_t kRomVersions = 0x15;
constexpr std::uint8_t kRomDelete = 0x65;
constexpr std::uint8_t kRomStart = 0x75;
constexpr std::uint8_t kRomBlock = 0x45;
constexpr std::uint8_t kRomUnlock = 0xA5;

// The key that get versions and delete carry after their opcode, and the unlock's.
constexpr std::uint8_t kStepKey[] = {0x01, 0x03, 0x05, 0x07, 0x0B};
constexpr std::uint8_t kUnlockKey[] = {0x4C, 0x45, 0x47, 0x4F, 0xAE};  // "LEGO", 0xAE

// get versions: ROM 3.1; a firmware, when there is one, 3.9.
constexpr std::uint8_t kRomVersion[] = {0x00, 0x03, 0x00, 0x01};
constexpr std::uint8_t kOldFirmwareVersion[] = {0x00, 0x03, 0x00, 0x09};
constexpr std::uint8_t kQuarnFirmwareVersion[] = {0x00, 0x01, 0x00, 0x00};

// Gives nine bytes: the complemented opcode, four for the ROM, four for the firmware. `firmware`
// must point to at least four bytes. Opcode 0x15 is answered with 0xEA.
Bytes versions_reply(std::uint8_t opcode, const std::uint8_t* firmware) {
  Bytes reply = {static_cast<std::uint8_t>(~opcode)};
  reply.insert(reply.end(), std::begin(kRomVersion), std::end(kRomVersion));
  reply.insert(reply.end(), firmware, firmware + 4);
  return reply;
}

std::uint8_t reply_opcode(std::uint8_t opcode) {
  return static_cast<std::uint8_t>(~opcode);
}

// The size is tested first, so memcmp never reads past a short request.
bool key_matches(const Bytes& request, const std::uint8_t* key) {
  return request.size() == 6 && std::memcmp(request.data() + 1, key, 5) == 0;
}

// Expects an opcode already folded by command_of(); a twin such as 0x4D would give none.
RomStep step_of(std::uint8_t base) {
  switch (base) {
    case kRomAlive:
      return RomStep::alive;
    case kRomVersions:
      return RomStep::versions;
    case kRomDelete:
      return RomStep::remove;
    case kRomStart:
      return RomStep::start;
    case kRomBlock:
      return RomStep::block;
    case kRomUnlock:
      return RomStep::unlock;
    default:
      return RomStep::none;
  }
}

// The first min(length, 0x4C00) bytes of what was stored: the rest of 0x8000-0xCBFF reads as 0.
Bytes::const_iterator checked_end(const Bytes& firmware) {
  return firmware.begin() +
         static_cast<std::ptrdiff_t>(std::min(firmware.size(), kRomChecksumSpan));
}

// Bytes beyond the span do not count, and a shorter image needs no padding, since zeros add
// nothing. The largest sum, 0x4C00 × 255, fits in 32 bits before it is cut to 16.
std::uint16_t image_checksum(const Bytes& firmware) {
  unsigned sum = 0;
  for (auto it = firmware.begin(); it != checked_end(firmware); ++it)
    sum += *it;
  return static_cast<std::uint16_t>(sum & 0xFFFF);
}

// The key must lie wholly inside the summed span; one that straddles its end is not found.
bool holds_key_string(const Bytes& firmware) {
  const std::size_t n = std::strlen(kRomKeyString);
  return std::search(firmware.begin(), checked_end(firmware), kRomKeyString, kRomKeyString + n) !=
         checked_end(firmware);
}

// Past the cap only the count grows, so blocks.back() is then no longer the newest block. handle()
// checks for that before marking a reply.
void log_block(const RomBlock& block, RomLog& log) {
  if (log.blocks.size() < static_cast<std::size_t>(kMaxRomBlocksLogged))
    log.blocks.push_back(block);
  ++log.blocks_seen;
}

}  // namespace

Bytes rom_reply_frame(const Bytes& reply, Framing framing) {
  const bool long_unlock_reply = reply.size() == 1 + std::strlen(kRomUnlockText) &&
                                 command_of(reply[0]) == command_of(reply_opcode(kRomUnlock));
  if (framing == Framing::complement || !long_unlock_reply) return encode_reply(reply, framing);
  Bytes frame = encode_reply(reply, Framing::plain);
  // Index 4 is just after the three header bytes and the opcode. For unlock 0xA5 the reply opcode
  // is 0x5A, and 0xA5 goes in behind it; the checksum was computed before, so it does not cover
  // this byte.
  frame.insert(frame.begin() + 4, reply_opcode(reply[0]));
  return frame;
}

// Gives 0 while too few bytes are there to tell, and -1 for a block larger than the ROM takes.
int rom_request_length(const std::uint8_t* payload, std::size_t n) {
  if (n == 0) return 0;
  switch (command_of(payload[0])) {
    case kRomAlive:
      return 1;
    case kRomVersions:
    case kRomDelete:
    case kRomStart:
    case kRomUnlock:
      return 6;
    case kRomBlock: {
      if (n < 5) return 0;
      // The data length is little-endian: C8 00 is 200, making 206 bytes with the opcode, number,
      // length and checksum.
      const int data = payload[3] | (payload[4] << 8);
      if (data > kRomMaxBlockData) return -1;
      return 6 + data;
    }
    default:
      // Not the ROM's: framed as the Quarn firmware frames it, so that such a request is heard
      // (and left unanswered) rather than taken for noise.
      return request_length(payload, n);
  }
}

int unlocked_request_length(const std::uint8_t* payload, std::size_t n) {
  if (n > 0 && command_of(payload[0]) == kRomVersions) return 6;
  return request_length(payload, n);
}

Rom::Rom(const RomFaults& faults)
    : faults_(faults), firmware_present_(faults.old_firmware != OldFirmware::none) {}

std::optional<Bytes> Rom::handle(const Bytes& request, bool early, RomLog& log) {
  ++log.requests;
  if (early) ++log.early_requests;
  if (hung_ || unlocked_ || request.empty()) return std::nullopt;
  // Returns before the repeat memory is touched, so sending the request again later is judged as
  // if this one had not come.
  if (early && faults_.strict_pause) {
    ++log.refused;
    return std::nullopt;
  }
  const std::uint8_t opcode = request[0];
  const std::uint8_t base = command_of(opcode);
  const int blocks_before = log.blocks_seen;

  std::optional<Bytes> reply;
  // The whole opcode is compared, twin bit included: 0x45 after 0x45 is a repeat, 0x4D after 0x45
  // is new work.
  if (base != kRomAlive && last_opcode_ == opcode) {
    ++log.repeats;
    reply = last_reply_;
    // Puts back the index of the block being repeated, so that drops_reply() can lose the replies
    // to its retries too.
    current_block_index_ = last_block_index_;
    if (base == kRomBlock && blocks_before > 0) {
      RomBlock again = log.blocks.back();
      again.repeat = true;
      log_block(again, log);
    }
  } else {
    bool ignored = false;
    current_block_index_ = -1;
    reply = act(request, log, ignored);
    // Refused unheard (a wrong key, a request the firmware does not know): not acted on, so
    // neither remembered nor counted as a try.
    if (ignored) return std::nullopt;
    // A block refused for its checksum is not remembered either: the host's resend, with the same
    // opcode, is taken afresh instead of being answered with the refusal again.
    const bool refused_block =
        base == kRomBlock && reply && reply->size() == 2 && (*reply)[1] == kRomBlockChecksumWrong;
    // The memory keeps the opcode before the refused one. With 0x45 stored and 0x4D refused, it
    // still holds 0x45, so a second 0x4D is acted on.
    if (!refused_block) {
      last_opcode_ = base == kRomAlive ? std::nullopt : std::optional<std::uint8_t>(opcode);
      // May hold no reply: a failed unlock is remembered as silence, and repeating its opcode gets
      // silence without another check.
      last_reply_ = reply;
      last_block_index_ = current_block_index_;
    }
  }
  // Counts the same opcode in a row, whether acted on or repeated. With drop_reply_tries at 1, the
  // first try gives 1 and loses its reply; the second gives 2 and is answered.
  tries_ = previous_opcode_ == opcode ? tries_ + 1 : 1;
  previous_opcode_ = opcode;

  const bool lost = reply && drops_reply(base);
  // Marks the newest entry only if this request added one; an overrun logs none, and a full log
  // only counts.
  if (log.blocks_seen > blocks_before && !log.blocks.empty() &&
      log.blocks_seen <= kMaxRomBlocksLogged)
    log.blocks.back().replied = reply && !lost;
  // The lost reply is already in last_reply_, so a retry gets it without the work being done
  // twice.
  if (lost) return std::nullopt;
  return reply;
}

void Rom::after_run(const RomRun& run, RomLog& log) {
  switch (run.end) {
    case RunEnd::returned:
      // handle() answers again from here. With the memory cleared, a next request with the
      // unlock's opcode is not mistaken for a repeat, and with started_ false a new unlock needs a
      // new download first.
      unlocked_ = false;
      log.unlocked = false;
      last_opcode_.reset();
      last_reply_.reset();
      previous_opcode_.reset();
      tries_ = 0;
      downloading_ = false;
      started_ = false;
      break;
    case RunEnd::hung:
    case RunEnd::crashed:
      hung_ = true;
      log.unlocked = false;
      log.silent = true;
      break;
    // unlocked_ stays as unlock() set it, which keeps handle() silent and firmware_versions()
    // answering.
    case RunEnd::firmware:
      break;
  }
}

std::optional<Bytes> Rom::firmware_versions(const Bytes& request, RomLog& log) const {
  if (!unlocked_ || request.empty() || command_of(request[0]) != kRomVersions) return std::nullopt;
  if (!key_matches(request, kStepKey)) return std::nullopt;
  ++log.version_requests;
  return versions_reply(request[0], kQuarnFirmwareVersion);
}

// Relies on tries_ and current_block_index_ being up to date for this request, so handle() calls
// it after setting both.
bool Rom::drops_reply(std::uint8_t base) const {
  const RomStep step = step_of(base);
  if (step != faults_.drop_reply_step || tries_ > faults_.drop_reply_tries) return false;
  return step != RomStep::block || current_block_index_ == faults_.drop_reply_block;
}

std::optional<Bytes> Rom::act(const Bytes& request, RomLog& log, bool& ignored) {
  const std::uint8_t opcode = request[0];
  const std::uint8_t base = command_of(opcode);
  const std::uint8_t op = reply_opcode(opcode);
  // A firmware that will not delete itself answers only what every firmware answers.
  if (firmware_present_ && faults_.old_firmware == OldFirmware::undeletable && base != kRomAlive &&
      base != kRomVersions) {
    ++log.refused;
    ignored = true;
    return std::nullopt;
  }
  switch (base) {
    case kRomAlive:
      ++log.alive_pings;
      return Bytes{op};
    case kRomVersions: {
      // A break from this switch leads to the shared refusal at the end, which sets `ignored` and
      // so keeps the request out of the repeat memory.
      if (!key_matches(request, kStepKey)) break;
      ++log.version_requests;
      static constexpr std::uint8_t kNone[4] = {};
      return versions_reply(opcode, firmware_present_ ? kOldFirmwareVersion : kNone);
    }
    case kRomDelete:
      if (!key_matches(request, kStepKey)) break;
      ++log.deletes;
      firmware_present_ = false;
      return Bytes{op};
    case kRomStart:
      if (firmware_present_) break;  // the firmware does not take the ROM's download
      ++log.starts;
      // Both values are little-endian: 00 80 gives entry 0x8000. Bytes 1 to 4 are read here, so
      // the request must have the length that rom_request_length() gives for a start.
      log.entry = static_cast<std::uint16_t>(request[1] | (request[2] << 8));
      log.start_checksum = static_cast<std::uint16_t>(request[3] | (request[4] << 8));
      // A new start discards what an earlier download stored; the block index and expected number
      // begin again with it.
      log.firmware.clear();
      downloading_ = true;
      started_ = true;
      next_block_index_ = 0;
      expected_number_ = 1;
      return Bytes{op, 0x00};
    case kRomBlock:
      if (firmware_present_) break;
      return block(request, log);
    case kRomUnlock:
      if (!key_matches(request, kUnlockKey) || firmware_present_) break;
      return unlock(opcode, log);
    default:
      break;
  }
  ++log.refused;
  ignored = true;
  return std::nullopt;
}

std::optional<Bytes> Rom::block(const Bytes& request, RomLog& log) {
  const BlockFields fields = read_block(request);
  RomBlock seen;
  seen.opcode = fields.opcode;
  seen.number = fields.number;
  seen.length = fields.length;
  auto record = [&](std::uint8_t status) {
    seen.status = status;
    log_block(seen, log);
    return Bytes{reply_opcode(seen.opcode), status};
  };

  if (!downloading_) return record(kRomNoDownload);
  current_block_index_ = next_block_index_++;
  // The try is counted only when the index matches. With refuse_block 2 and one try, the third
  // block is refused and its resend, again index 2, is stored.
  const bool refuse =
      current_block_index_ == faults_.refuse_block && refusals_++ < faults_.refuse_block_tries;
  if (!fields.checksum_ok || refuse) {
    // Nothing stored: the host's resend is the same block again.
    --next_block_index_;
    return record(kRomBlockChecksumWrong);
  }
  // The limit is 28254 bytes: 141 blocks of 200 leave room for 54 more, and a longer next block
  // hangs the ROM. That block is neither stored nor logged.
  if (log.firmware.size() + seen.length > kRomFirmwareLimit) {
    // The ROM's own variables are overwritten: it hangs, and answers nothing until power-off.
    hung_ = true;
    log.overrun = true;
    return std::nullopt;
  }
  const bool last = seen.number == 0;
  // A wrong number is counted but the block is still stored. The next expected number follows the
  // one received, so 1, 3, 4, 0 counts once, for the 3.
  if (seen.number != (last ? 0 : expected_number_)) ++log.misnumbered_blocks;
  expected_number_ = static_cast<std::uint16_t>(seen.number + 1);
  log.firmware.insert(log.firmware.end(), request.begin() + 5, request.begin() + 5 + seen.length);
  if (!last) return record(kRomBlockStored);
  // Ends the download even if the image checksum is wrong; later blocks then get status 6 until a
  // new start.
  downloading_ = false;
  return record(image_checksum(log.firmware) == log.start_checksum ? kRomBlockStored
                                                                   : kRomImageChecksumWrong);
}

std::optional<Bytes> Rom::unlock(std::uint8_t opcode, RomLog& log) {
  // The ROM sums 0x8000-0xCBFF again and looks for its key string there; either failing, it beeps
  // low and says nothing.
  if (!started_ || downloading_ || faults_.unlock_fails ||
      image_checksum(log.firmware) != log.start_checksum || !holds_key_string(log.firmware)) {
    ++log.refused;
    return std::nullopt;
  }
  // From here handle() answers nothing until after_run(); the image and its entry stay in the log.
  unlocked_ = true;
  log.unlocked = true;
  ++log.unlocks;
  Bytes reply = {reply_opcode(opcode)};
  reply.insert(reply.end(), kRomUnlockText, kRomUnlockText + std::strlen(kRomUnlockText));
  return reply;
}

}  // namespace rcxsim
