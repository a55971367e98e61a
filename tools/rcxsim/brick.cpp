#include "tools/rcxsim/brick.h"

namespace rcxsim {
namespace {

std::uint8_t reply_opcode(std::uint8_t opcode) {
  return static_cast<std::uint8_t>(~opcode);
}

}  // namespace

std::optional<Bytes> Brick::handle(const Bytes& request, Framing framing, Log& log) {
  in_place_ = InPlace::nothing;
  if (request.empty()) return std::nullopt;
  const std::uint8_t command = command_of(request[0]);
  if (command == kOpBlockA && !count_try(request[0], log)) return std::nullopt;
  log.add_request(request);
  if (faults_.silent_after_blocks >= 0 && begun_ && stored_blocks_ >= faults_.silent_after_blocks)
    silent_ = true;
  if (silent_) return std::nullopt;

  switch (command) {
    case kOpAlive:
      ++log.alive_pings;
      return encode_reply({reply_opcode(request[0])}, framing);
    case kOpBeginDownload:
      return begin_download(request, framing, log);
    case kOpBlockA: {  // both forms: the toggle bit tells a new block from a retransmission
      std::optional<Bytes> reply = block(request, log);
      if (!reply) return std::nullopt;
      return encode_reply(*reply, framing);
    }
    default:
      return std::nullopt;
  }
}

void Brick::start_download(Log& log) {
  // What the last download left is forgotten, so its final opcode cannot make the new first block
  // look like a retransmission.
  begun_ = true;
  next_block_index_ = 0;
  current_index_ = -1;
  current_try_ = 0;
  counted_opcode_.reset();
  stored_blocks_ = 0;
  last_opcode_.reset();
  last_stored_ = false;
  log.image.clear();
  log.download_complete = false;
}

bool Brick::count_try(std::uint8_t opcode, Log& log) {
  if (counted_opcode_ == opcode) {
    ++current_try_;
  } else {
    // A block with no download begun, or after the last one ended, starts a new image.
    if (!begun_ || log.download_complete) start_download(log);
    current_index_ = next_block_index_++;
    current_try_ = 0;
  }
  counted_opcode_ = opcode;
  if (current_index_ == faults_.lost_request_block && current_try_ == faults_.lost_request_try) {
    ++log.lost_requests;
    return false;
  }
  if (current_index_ == faults_.stray_block && current_try_ == faults_.stray_try) {
    ++log.lost_requests;
    in_place_ = InPlace::stray;
    return false;
  }
  if (current_index_ == faults_.conversation_block && current_try_ < faults_.conversation_tries) {
    ++log.lost_requests;
    in_place_ = InPlace::conversation;
    return false;
  }
  if (current_index_ == faults_.spelled_block && current_try_ == faults_.spelled_try) {
    ++log.lost_requests;
    in_place_ = InPlace::spelled;
    return false;
  }
  if (faults_.lose_firmware_block >= 0 && current_index_ >= faults_.lose_firmware_block) {
    // Heard, but by the ROM: the caller hands it on.
    firmware_lost_ = true;
    log.firmware_lost = true;
    return false;
  }
  return true;
}

void Brick::unheard(const Bytes& request, Log& log) {
  if (!request.empty() && command_of(request[0]) == kOpBlockA) {
    // Counted as a try only: the fault that took it is the caller's to count.
    const int lost = log.lost_requests;
    count_try(request[0], log);
    log.lost_requests = lost;
  }
  in_place_ = InPlace::nothing;
}

std::optional<Bytes> Brick::begin_download(const Bytes& request, Framing framing, Log& log) {
  ++log.begin_downloads;
  start_download(log);

  if (faults_.drop_begin_reply) return std::nullopt;
  const std::uint8_t op = reply_opcode(request[0]);
  if (faults_.short_begin_reply) return encode_reply({op, request[1]}, framing);
  if (faults_.wrong_begin_magic) {
    return encode_reply({op, static_cast<std::uint8_t>(request[1] ^ 0x5A),
                         static_cast<std::uint8_t>(request[2] ^ 0x5A)},
                        framing);
  }
  Bytes reply = encode_reply({op, request[1], request[2]}, framing);
  if (faults_.corrupt_begin_reply) {
    // Changing the last byte breaks the checksum in both framings (and its complement in one).
    reply.back() = static_cast<std::uint8_t>(reply.back() ^ 0x01);
  }
  return reply;
}

std::optional<Bytes> Brick::block(const Bytes& request, Log& log) {
  const BlockFields fields = read_block(request);
  BlockSeen seen;
  seen.opcode = fields.opcode;
  seen.number = fields.number;
  seen.length = fields.length;
  seen.checksum_ok = fields.checksum_ok;
  seen.index = current_index_;
  seen.try_number = current_try_;
  const bool repeat = last_opcode_ && *last_opcode_ == seen.opcode;
  // A repeat of a stored block means its reply was lost: answer again, store nothing. A repeat of
  // a refused block is taken afresh, so the host's retry can still fill the hole.
  seen.retransmission = repeat && last_stored_;
  last_opcode_ = seen.opcode;
  if (seen.retransmission) {
    seen.status = last_status_;
  } else {
    // The brick's memory ends somewhere: a block past the largest image is refused.
    const bool fits = log.image.size() + seen.length <= kMaxImage;
    const bool accept = seen.checksum_ok && fits && current_index_ != faults_.checksum_fail_block;
    seen.status = accept ? kStatusAccepted : kStatusChecksumWrong;
    last_status_ = seen.status;
    last_stored_ = accept;
    if (accept) {
      log.image.insert(log.image.end(), request.begin() + 5, request.begin() + 5 + seen.length);
      ++stored_blocks_;
      if (seen.number == 0) {
        log.download_complete = true;
        ++log.downloads_completed;
      }
    }
  }
  seen.replied =
      !(current_index_ == faults_.drop_reply_block && current_try_ < faults_.drop_reply_tries);
  log.add_block(seen);
  if (!seen.replied) return std::nullopt;
  return Bytes{reply_opcode(seen.opcode), seen.status};
}

void Log::add_request(const Bytes& payload) {
  ++requests_seen;
  request_payload_bytes += static_cast<long long>(payload.size());
  requests.push_back(payload);
  if (requests.size() > kRecentRequests) requests.pop_front();
}

void Log::add_block(const BlockSeen& block) {
  ++blocks_seen;
  blocks.push_back(block);
  if (blocks.size() > kRecentBlocks) blocks.pop_front();
}

}  // namespace rcxsim
