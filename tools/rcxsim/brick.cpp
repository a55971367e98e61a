#include "tools/rcxsim/brick.h"

namespace rcxsim {
namespace {

std::uint8_t reply_opcode(std::uint8_t opcode) {
  return static_cast<std::uint8_t>(~opcode);
}

}  // namespace

std::optional<Bytes> Brick::handle(const Bytes& request, Framing framing, Log& log) {
  log.requests.push_back(request);
  if (faults_.silent_after_blocks >= 0 && begun_ && stored_blocks_ >= faults_.silent_after_blocks)
    silent_ = true;
  if (silent_ || request.empty()) return std::nullopt;

  switch (request[0]) {
    case kOpAlive:
      ++log.alive_pings;
      return encode_reply({reply_opcode(request[0])}, framing);
    case kOpBeginDownload:
      return begin_download(request, framing, log);
    case kOpBlockA:
    case kOpBlockB: {
      std::optional<Bytes> reply = block(request, log);
      if (!reply) return std::nullopt;
      return encode_reply(*reply, framing);
    }
    default:
      return std::nullopt;
  }
}

std::optional<Bytes> Brick::begin_download(const Bytes& request, Framing framing, Log& log) {
  ++log.begin_downloads;
  // A new download: what the last one left is forgotten, so its final opcode cannot make the new
  // first block look like a retransmission.
  begun_ = true;
  next_block_index_ = 0;
  current_index_ = -1;
  current_tries_ = 0;
  stored_blocks_ = 0;
  last_opcode_.reset();
  last_stored_ = false;
  log.image.clear();
  log.download_complete = false;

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
  BlockSeen seen;
  seen.opcode = request[0];
  seen.number = static_cast<std::uint16_t>(request[1] | (request[2] << 8));
  seen.length = static_cast<std::uint16_t>(request[3] | (request[4] << 8));
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < seen.length; ++i)
    sum = static_cast<std::uint8_t>(sum + request[5 + i]);
  seen.checksum_ok = sum == request[5 + seen.length];
  const bool repeat = last_opcode_ && *last_opcode_ == seen.opcode;
  // A repeat of a stored block means its reply was lost: answer again, store nothing. A repeat of
  // a refused block is taken afresh, so the host's retry can still fill the hole.
  seen.retransmission = repeat && last_stored_;

  if (repeat) {
    ++current_tries_;
  } else {
    if (!begun_ || log.download_complete) {
      // A block with no download begun, or after the last one ended, starts a new image.
      begun_ = true;
      next_block_index_ = 0;
      stored_blocks_ = 0;
      log.image.clear();
      log.download_complete = false;
    }
    current_index_ = next_block_index_++;
    current_tries_ = 1;
  }
  last_opcode_ = seen.opcode;
  if (seen.retransmission) {
    seen.status = last_status_;
  } else {
    const bool accept = seen.checksum_ok && current_index_ != faults_.checksum_fail_block;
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
  seen.index = current_index_;
  seen.replied =
      !(current_index_ == faults_.drop_reply_block && current_tries_ <= faults_.drop_reply_tries);
  log.blocks.push_back(seen);
  if (!seen.replied) return std::nullopt;
  return Bytes{reply_opcode(seen.opcode), seen.status};
}

}  // namespace rcxsim
