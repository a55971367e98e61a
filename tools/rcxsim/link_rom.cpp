// The line model's part for a brick in ROM mode: the ROM's pause, its replies on the line, and the
// hand-over to the Quarn firmware at the unlock.
#include <algorithm>
#include <cstdio>

#include "tools/rcxsim/link.h"

namespace rcxsim {

bool Link::rom_request(const Bytes& request, Clock::time_point at) {
  RomLog& log = log_.rom;
  const long frame_bytes = 3 + 2 * (static_cast<long>(request.size()) + 1);
  if (rom_->unlocked()) {
    std::optional<Bytes> reply = rom_->firmware_versions(request, log);
    if (!reply) return false;
    log.request_frame_bytes += frame_bytes;
    rom_reply(*reply, at);
    return true;
  }
  // `at` is when the frame's last byte arrived; the ROM's pause counts to the start of its first.
  log.request_frame_bytes += frame_bytes;
  if (rom_reply_end_) ++log.paused_gaps;
  const Clock::time_point first = at - frame_bytes * byte_time(config_.pacing.baud);
  const bool early = rom_reply_end_ && first < *rom_reply_end_ + kRomPause;
  if (early) say("request sooner than the ROM's pause after its reply", {});

  const int blocks_before = log.blocks_seen;
  std::optional<Bytes> reply = rom_->handle(request, early, log);
  if (log.blocks_seen > blocks_before && !log.blocks.empty()) {
    const RomBlock& b = log.blocks.back();
    char line[128];
    std::snprintf(line, sizeof line, "firmware block %u of %u bytes, status %u%s",
                  unsigned{b.number}, unsigned{b.length}, unsigned{b.status},
                  b.repeat ? ", a repeat" : "");
    say(line, {});
  }
  if (log.overrun) say("the ROM's variables overwritten: the ROM hangs", {});
  if (!reply) {
    say("no reply", {});
    return true;
  }
  rom_reply(*reply, at);
  if (rom_->unlocked()) {
    // The firmware owns the line from here on and frames its own requests.
    say("firmware unlocked: the Quarn firmware runs", {});
    brick_parser_ = RequestParser(Framing::complement, unlocked_request_length);
  }
  return true;
}

void Link::rom_reply(const Bytes& reply, Clock::time_point at) {
  if (random_.chance(config_.faults.drop_reply_prob)) {
    say("reply lost", reply);
    return;
  }
  const Bytes frame = encode_reply(reply, Framing::complement);
  ++log_.rom.replies;
  log_.rom.reply_frame_bytes += static_cast<long>(frame.size());
  // When it has left the brick, as release_replies() will put it on the line.
  const Clock::duration per_byte = byte_time(config_.pacing.baud);
  Clock::time_point start =
      std::max(at + std::chrono::milliseconds(config_.pacing.brick_delay_ms), busy_until_);
  if (per_byte > Clock::duration::zero()) start = std::max(start, line_free_);
  rom_reply_end_ = start + static_cast<long>(frame.size()) * per_byte;
  send_reply(frame, at, Clock::duration::zero(), false);
}

}  // namespace rcxsim
