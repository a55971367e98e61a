#include "tools/rcxsim/link.h"

#include <algorithm>
#include <cstdio>

namespace rcxsim {
namespace {

constexpr std::uint32_t kWakeupPattern = 0x10FE10FE;  // 10 FE 10 FE, the host's echo test
constexpr std::uint8_t kGarble = 0x5A;                // what a garbled tower does to every byte
constexpr auto kUsbHold = std::chrono::milliseconds(50);

}  // namespace

std::uint64_t Random::next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

bool Random::chance(double probability) {
  // No draw for a fault that is off, so turning one fault on leaves the others' dice alone.
  if (!(probability > 0.0)) return false;
  if (probability >= 1.0) return true;
  return static_cast<double>(next() >> 11) * 0x1.0p-53 < probability;
}

std::uint8_t Random::nonzero_byte() {
  return static_cast<std::uint8_t>(1 + next() % 255);
}

Clock::duration byte_time(int baud) {
  if (baud <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(11'000'000'000LL / baud));
}

Link::Link(const Config& config)
    : config_(config),
      random_(config.faults.seed),
      brick_(config.faults),
      brick_parser_(config.brick == BrickMode::fast ? Framing::plain : Framing::complement,
                    config.brick == BrickMode::rom ? rom_request_length : request_length),
      tower_complement_(Framing::complement),
      tower_plain_(Framing::plain),
      tower_dead_(config.tower == TowerMode::dead) {
  if (config.brick == BrickMode::rom) rom_.emplace(config.rom_faults);
}

void Link::from_host(const std::uint8_t* bytes, std::size_t n, Clock::time_point arrival,
                     bool line_ok) {
  if (n > 0) say("from host", Bytes(bytes, bytes + n));
  const Clock::duration per_byte = byte_time(config_.pacing.baud);
  for (std::size_t i = 0; i < n; ++i) {
    Clock::time_point at = arrival;
    if (per_byte > Clock::duration::zero()) {
      // The tower sends each byte as it comes; the line carries one byte at a time.
      at = std::max(arrival, line_free_) + per_byte;
      line_free_ = at;
    }
    receive_byte(bytes[i], at, line_ok);
  }
}

void Link::receive_byte(std::uint8_t byte, Clock::time_point at, bool line_ok) {
  if (tower_dead_) return;
  const Faults& faults = config_.faults;
  const bool echoes = config_.tower == TowerMode::serial || config_.tower == TowerMode::garbled;

  // Both framings, so the probe of a brick in fast mode counts as a request too.
  const bool ends_complement = !tower_complement_.feed(byte).frames.empty();
  const bool ends_plain = !tower_plain_.feed(byte).frames.empty();
  const bool request_end = ends_complement || ends_plain;
  last_four_ = (last_four_ << 8) | byte;

  if (echoes) {
    std::uint8_t echo = byte;
    if (config_.tower == TowerMode::garbled) echo ^= kGarble;
    if (request_end && faults.corrupt_echo) echo ^= 0xFF;
    if (!(request_end && faults.short_echo)) to_host(echo, at);
    if (last_four_ == kWakeupPattern && faults.tower_dies_after_wakeup) {
      say("tower dies", {});
      tower_dead_ = true;
      return;
    }
  }

  if (config_.brick == BrickMode::off) return;
  if (!line_ok) {
    log_.wakeup_bytes += brick_parser_.clear() + 1;
    ++log_.line_mismatch_bytes;
    return;
  }
  std::uint8_t heard = byte;
  if (random_.chance(faults.corrupt_to_brick)) heard ^= random_.nonzero_byte();
  RequestParser::Result parsed = brick_parser_.feed(heard);
  log_.wakeup_bytes += parsed.garbage;
  const Framing framing = config_.brick == BrickMode::fast ? Framing::plain : Framing::complement;
  for (const Bytes& request : parsed.frames) {
    say("request", request);
    if (rom_ && rom_request(request, at)) continue;
    const std::size_t blocks_before = log_.blocks.size();
    std::optional<Bytes> reply = brick_.handle(request, framing, log_);
    if (log_.blocks.size() > blocks_before) {
      const BlockSeen& b = log_.blocks.back();
      char line[128];
      std::snprintf(
          line, sizeof line, "block %u of %u bytes, status %u%s%s", unsigned{b.number},
          unsigned{b.length}, unsigned{b.status}, b.retransmission ? ", a retransmission" : "",
          log_.download_complete && !b.retransmission && b.number == 0 ? ", download complete"
                                                                       : "");
      say(line, {});
    }
    if (!reply) {
      say("no reply", {});
      continue;
    }
    if (random_.chance(faults.drop_reply_prob)) {
      say("reply lost", *reply);
      continue;
    }
    send_reply(*reply, at);
  }
}

void Link::send_reply(const Bytes& frame, Clock::time_point request_end) {
  say("reply", frame);
  const Clock::duration per_byte = byte_time(config_.pacing.baud);
  Clock::time_point at = request_end + std::chrono::milliseconds(config_.pacing.brick_delay_ms);
  if (per_byte > Clock::duration::zero()) at = std::max(at, line_free_);
  for (std::uint8_t b : frame) {
    if (random_.chance(config_.faults.corrupt_to_host)) b ^= random_.nonzero_byte();
    if (config_.tower == TowerMode::garbled) b ^= kGarble;
    if (per_byte > Clock::duration::zero()) {
      at += per_byte;
      line_free_ = at;
    }
    to_host(b, at);
  }
}

void Link::to_host(std::uint8_t byte, Clock::time_point at) {
  // In order, never overtaking: an echo must not pass a reply that is still on the line.
  if (!out_.empty()) at = std::max(at, out_.back().at);
  out_.push_back({at, byte});
}

Clock::time_point Link::next_output_time() const {
  if (config_.pacing.usb_hold_ms_50) return out_.back().at + kUsbHold;
  return out_.front().at;
}

Bytes Link::take_output(Clock::time_point now) {
  Bytes due;
  if (out_.empty()) return due;
  if (config_.pacing.usb_hold_ms_50) {
    if (now < out_.back().at + kUsbHold) return due;
    for (const Timed& t : out_)
      due.push_back(t.byte);
    out_.clear();
    say("to host", due);
    return due;
  }
  while (!out_.empty() && out_.front().at <= now) {
    due.push_back(out_.front().byte);
    out_.pop_front();
  }
  if (!due.empty()) say("to host", due);
  return due;
}

void Link::client_closed() {
  ++log_.client_closes;
  out_.clear();
  log_.wakeup_bytes += brick_parser_.clear();
  tower_complement_.clear();
  tower_plain_.clear();
  last_four_ = 0;
  line_free_ = {};
}

void Link::say(const std::string& what, const Bytes& bytes) {
  if (!trace) return;
  std::string line = what;
  if (!bytes.empty()) line += ":";
  char hex[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(hex, sizeof hex, " %02x", b);
    line += hex;
  }
  trace(line);
}

}  // namespace rcxsim
