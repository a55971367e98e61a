// The line model's part for a brick in ROM mode: the ROM's pause, its replies on the line, and the
// hand-over to the Quarn firmware at the unlock.
#include <algorithm>
#include <cstdio>

#include "tools/rcxsim/link.h"
#include "tools/rcxsim/rom_run.h"

namespace rcxsim {
namespace {

constexpr std::uint8_t kRomStartCommand = 0x75;  // begins a firmware download
constexpr std::uint8_t kRomBlockCommand = 0x45;  // and its twin 0x4D

}  // namespace

Link::Taken Link::rom_try(const Bytes& request) {
  const std::uint8_t command = command_of(request[0]);
  if (command == kRomStartCommand) {
    rom_next_block_ = 0;
    rom_block_opcode_.reset();
  }
  if (command != kRomBlockCommand) return Taken::no;
  if (rom_block_opcode_ == request[0]) {
    ++rom_block_try_;
  } else {
    rom_block_index_ = rom_next_block_++;
    rom_block_try_ = 0;
  }
  rom_block_opcode_ = request[0];
  if (rom_block_index_ == config_.rom_faults.tower_pulled_at_block) {
    say("the tower is pulled out", {});
    tower_dead_ = true;
    return Taken::lost;
  }
  const Faults& f = config_.faults;
  if (rom_block_index_ == f.lost_request_block && rom_block_try_ == f.lost_request_try)
    return Taken::lost;
  if (rom_block_index_ == f.stray_block && rom_block_try_ == f.stray_try) return Taken::stray;
  if (rom_block_index_ == f.conversation_block && rom_block_try_ < f.conversation_tries)
    return Taken::conversation;
  if (rom_block_index_ == f.spelled_block && rom_block_try_ == f.spelled_try) return Taken::spelled;
  return Taken::no;
}

Clock::duration Link::rom_lateness(const Bytes& request) const {
  const Faults& f = config_.faults;
  const std::uint8_t command = command_of(request[0]);
  int ms = 0;
  if (command == kOpAlive) ms += f.late_ping_ms;
  if (command == kRomBlockCommand && rom_block_index_ == f.late_reply_block &&
      rom_block_try_ == f.late_reply_try)
    ms += f.late_reply_ms;
  return std::chrono::milliseconds(ms);
}

bool Link::rom_request(const Bytes& request, Clock::time_point at) {
  RomLog& log = log_.rom;
  const long payload = static_cast<long>(request.size()) + 1;  // with the checksum
  const long frame_bytes = line_.complements ? 3 + 2 * payload : 1 + payload;
  if (log.silent) {
    say("the brick hangs: no reply", {});
    return true;
  }
  if (rom_->unlocked()) {
    if (at < firmware_ready_) {
      ++log.unheard_starting;
      say("the firmware is still setting itself up: not heard", {});
      return true;
    }
    std::optional<Bytes> reply = rom_->firmware_versions(request, log);
    if (!reply) return false;
    log.request_frame_bytes += frame_bytes;
    rom_reply(*reply, at, Clock::duration::zero());
    return true;
  }
  // What the line's faults take, the ROM never hears: no pause is owed for it, nothing is done.
  const Taken taken = rom_try(request);
  switch (taken) {
    case Taken::no:
      break;
    case Taken::lost:
      say("request never heard", {});
      break;
    case Taken::stray:
      send_stray(request, framing(), at);
      break;
    case Taken::conversation:
      send_conversation(request, framing(), at);
      break;
    case Taken::spelled:
      send_spelled(request, framing(), at);
      break;
  }
  if (taken != Taken::no) {
    ++log_.lost_requests;
    return true;
  }
  const Faults& f = config_.faults;
  if (f.lose_firmware_block >= 0 && !log_.firmware_lost &&
      command_of(request[0]) == kRomBlockCommand && rom_block_index_ >= f.lose_firmware_block) {
    // The brick reset in the middle of the firmware's download: a fresh ROM, with no download in
    // progress, takes this block.
    say("the brick was reset: its ROM starts afresh", {});
    log_.firmware_lost = true;
    RomFaults fresh;
    fresh.strict_pause = config_.rom_faults.strict_pause;
    rom_.emplace(fresh);
  }
  // `at` is when the frame's last byte arrived; the ROM's pause counts to the start of its first.
  log.request_frame_bytes += frame_bytes;
  if (rom_reply_end_) ++log.paused_gaps;
  const Clock::time_point first = at - frame_bytes * per_byte();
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
    // A reply lost on the way back does not undo the unlock: the ROM calls the image all the same.
    if (rom_->unlocked()) run_unlocked_image(at);
    return true;
  }
  rom_reply(*reply, at, rom_lateness(request));
  // The ROM calls the image once its reply is out.
  if (rom_->unlocked()) run_unlocked_image(rom_reply_end_ ? std::max(at, *rom_reply_end_) : at);
  return true;
}

void Link::run_unlocked_image(Clock::time_point at) {
  RomLog& log = log_.rom;
  RomRun run = run_unlocked(log.firmware, log.entry);
  char line[96];
  std::snprintf(
      line, sizeof line, "the ROM calls the unlocked image at 0x%04X: %s after %llu steps",
      unsigned{run.entry}, run_end_name(run.end), static_cast<unsigned long long>(run.steps));
  say(std::string(line) + " (" + run.message + ")", {});
  rom_->after_run(run, log);
  switch (run.end) {
    case RunEnd::returned:
      say("the ROM talks on: " + line_text(run.line), {});
      set_rom_line(run.line);
      brick_parser_ = RequestParser(framing(), rom_request_length);
      break;
    case RunEnd::firmware:
      // The firmware owns the line from here on and frames its own requests.
      say("a firmware took over: the Quarn firmware runs", {});
      firmware_ready_ = at + std::chrono::milliseconds(config_.rom_faults.firmware_starts_ms);
      set_rom_line(BrickLine{});  // 2400 baud, odd parity, complement frames
      line_from_rom_ = false;
      brick_parser_ = RequestParser(Framing::complement, unlocked_request_length);
      break;
    case RunEnd::hung:
    case RunEnd::crashed:
      say("the brick hangs until it is reset", {});
      log_.wakeup_bytes += brick_parser_.clear();
      break;
  }
  if (log.runs.size() < static_cast<std::size_t>(kMaxRomRunsLogged)) log.runs.push_back(run);
}

void Link::set_rom_line(const BrickLine& line) {
  line_ = line;
  line_from_rom_ = true;
  log_.rom.line = line;
  rom_last_byte_.reset();
  rom_zero_run_ = 0;
  rom_sparse_run_ = 0;
  rom_lost_sync_ = false;
}

void Link::rom_reply(const Bytes& reply, Clock::time_point at, Clock::duration late) {
  if (random_.chance(config_.faults.drop_reply_prob)) {
    say("reply lost", reply);
    return;
  }
  const Bytes frame = rom_reply_frame(reply, framing());
  ++log_.rom.replies;
  log_.rom.reply_frame_bytes += static_cast<long>(frame.size());
  // When it has left the brick, as release_replies() will put it on the line.
  const Clock::duration per_byte = this->per_byte();
  Clock::time_point start = send_reply(frame, at, late, false);
  if (per_byte > Clock::duration::zero()) start = std::max(start, line_free_);
  rom_reply_end_ = start + static_cast<long>(frame.size()) * per_byte;
}

}  // namespace rcxsim
