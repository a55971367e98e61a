#include "tools/rcxsim/link.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

namespace rcxsim {
namespace {

constexpr std::uint32_t kWakeupPattern = 0x10FE10FE;  // 10 FE 10 FE, the host's echo test
constexpr std::uint8_t kGarble = 0x5A;                // what a garbled tower does to every byte
constexpr auto kUsbHold = std::chrono::milliseconds(50);
// The ROM in plain frames loses sync after more zero bytes in a row than this: the line has no
// DC balance without complements.
constexpr int kRomMaxZeroRun = 30;
// Likewise after more bytes in a row with fewer than 3 one-bits than this (FIRMWARE.md: the proven
// fast downloader ends its blocks before such a run; the sharper reading, that the receiver loses
// the frame, is taken).
constexpr int kRomMaxSparseRun = 90;

bool few_one_bits(std::uint8_t byte) {
  int bits = 0;
  for (std::uint8_t b = byte; b != 0; b &= static_cast<std::uint8_t>(b - 1))
    ++bits;
  return bits < 3;
}
constexpr std::uint64_t kLineNoiseSeed = 0x6C696E65;  // apart from the faults' dice

// The firmware's faults. With BrickMode::rom the loss of the firmware is the ROM's download's
// (link_rom.cpp), never the Quarn firmware's that an unlock starts.
Faults firmware_faults(const Config& config) {
  Faults f = config.faults;
  if (config.brick == BrickMode::rom) f.lose_firmware_block = -1;
  return f;
}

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

BrickLine initial_line(const Config& config) {
  BrickLine line;
  if (config.brick == BrickMode::fast) {
    line.baud = 4800;
    line.parity = Parity::none;
    line.complements = false;
  } else if (config.brick == BrickMode::rom && config.rom_faults.fast_already) {
    line.baud = 4800;
    line.complements = false;
  }
  return line;
}

bool host_matches(const LineSettings& host, const BrickLine& line) {
  if (line.baud == 0 || host.speed != line.baud) return false;
  // PARODD without PARENB means nothing (and is left behind by many a client), so only its
  // absence tells: a host without it cannot be talking odd parity.
  return line.parity != Parity::odd || host.parodd;
}

Link::Link(const Config& config)
    : config_(config),
      random_(config.faults.seed),
      line_noise_(config.faults.seed ^ kLineNoiseSeed),
      brick_(firmware_faults(config)),
      line_(initial_line(config)),
      brick_parser_(line_.complements ? Framing::complement : Framing::plain,
                    config.brick == BrickMode::rom ? rom_request_length : request_length),
      tower_complement_(Framing::complement),
      tower_plain_(Framing::plain),
      tower_dead_(config.tower == TowerMode::dead) {
  if (config.brick == BrickMode::rom) {
    rom_.emplace(config.rom_faults);
    line_from_rom_ = config.rom_faults.fast_already;
    log_.rom.line = line_;
  }
}

Clock::duration Link::per_byte() const {
  if (config_.pacing.baud <= 0) return Clock::duration::zero();
  if (line_from_rom_ && line_.baud > 0) return byte_time(static_cast<int>(line_.baud));
  return byte_time(config_.pacing.baud);
}

void Link::from_host(const std::uint8_t* bytes, std::size_t n, Clock::time_point arrival,
                     bool line_ok) {
  if (n > 0) say("from host", Bytes(bytes, bytes + n));
  const Clock::duration per_byte = this->per_byte();
  for (std::size_t i = 0; i < n; ++i) {
    // A reply the brick sent before this byte was written goes first; one it sends while the
    // tower is still carrying what was written before waits for that.
    release_replies(arrival);
    Clock::time_point at = arrival;
    if (per_byte > Clock::duration::zero()) {
      // The tower sends each byte as it comes; the line carries one byte at a time.
      at = std::max(arrival, line_free_) + per_byte;
      line_free_ = at;
    }
    host_bytes_sent_ = std::max(host_bytes_sent_, at);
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
  if (rom_ && !line_.complements && !plain_rom_hears(heard, at)) return;
  RequestParser::Result parsed = brick_parser_.feed(heard);
  log_.wakeup_bytes += parsed.garbage;
  const Framing framing = this->framing();
  for (const Bytes& request : parsed.frames) {
    say("request", request);
    if (random_.chance(faults.stray_prob)) {
      unheard(request);
      send_stray(request, framing, at);
      continue;
    }
    // The other two only where they do harm: a block's reply says "stored".
    const bool block_request = !request.empty() && command_of(request[0]) == kOpBlockA;
    if (block_request && random_.chance(faults.conversation_prob)) {
      unheard(request);
      send_conversation(request, framing, at);
      continue;
    }
    const bool ping = !request.empty() && command_of(request[0]) == kOpAlive;
    if (ping && random_.chance(faults.conversation_ping_prob)) {
      unheard(request);
      send_ping_conversation(request, framing, at);
      continue;
    }
    if (block_request && random_.chance(faults.spelled_prob)) {
      unheard(request);
      send_spelled(request, framing, at);
      continue;
    }
    if (rom_ && rom_request(request, at)) continue;
    const long long blocks_before = log_.blocks_seen;
    const int lost_before = log_.lost_requests;
    std::optional<Bytes> reply = brick_.handle(request, framing, log_);
    if (brick_.firmware_lost()) {
      lose_firmware();
      rom_request(request, at);
      continue;
    }
    const bool new_block = log_.blocks_seen > blocks_before;
    if (new_block) {
      const BlockSeen& b = log_.blocks.back();
      char line[160];
      std::snprintf(line, sizeof line, "block %u of %u bytes (try %d), status %u%s%s",
                    unsigned{b.number}, unsigned{b.length}, b.try_number, unsigned{b.status},
                    b.retransmission ? ", a retransmission" : "",
                    log_.download_complete && !b.retransmission && b.number == 0
                        ? ", download complete"
                        : "");
      say(line, {});
    }
    switch (brick_.in_place()) {
      case Brick::InPlace::nothing:
        break;
      case Brick::InPlace::stray:
        send_stray(request, framing, at);
        continue;
      case Brick::InPlace::conversation:
        send_conversation(request, framing, at);
        continue;
      case Brick::InPlace::spelled:
        send_spelled(request, framing, at);
        continue;
    }
    if (log_.lost_requests > lost_before) say("request never heard", {});
    if (!reply) {
      say("no reply", {});
      continue;
    }
    if (random_.chance(faults.drop_reply_prob)) {
      say("reply lost", *reply);
      continue;
    }
    bool busy = false;
    const Clock::duration late = reply_lateness(request, new_block, busy);
    send_reply(*reply, at, late, busy);
  }
}

bool Link::plain_rom_hears(std::uint8_t byte, Clock::time_point at) {
  RomLog& log = log_.rom;
  if (rom_last_byte_ && at - *rom_last_byte_ > kRomPause) {
    // The receiver starts over: a frame it was in the middle of is lost.
    if (brick_parser_.in_frame()) {
      ++log.lost_to_pause;
      say("a pause in the frame: the ROM's receiver starts over", {});
    }
    log_.wakeup_bytes += brick_parser_.clear();
    rom_zero_run_ = 0;
    rom_sparse_run_ = 0;
    rom_lost_sync_ = false;
  }
  rom_last_byte_ = at;
  if (rom_lost_sync_) {
    ++log_.wakeup_bytes;
    return false;
  }
  rom_zero_run_ = byte == 0 ? rom_zero_run_ + 1 : 0;
  if (rom_zero_run_ > kRomMaxZeroRun) {
    ++log.lost_to_zeros;
    say("a long run of zero bytes: the ROM's receiver loses sync until the next pause", {});
    log_.wakeup_bytes += brick_parser_.clear() + 1;
    rom_lost_sync_ = true;
    return false;
  }
  rom_sparse_run_ = few_one_bits(byte) ? rom_sparse_run_ + 1 : 0;
  if (rom_sparse_run_ > kRomMaxSparseRun) {
    ++log.lost_to_sparse;
    say("a long run of bytes with few one-bits: the ROM's receiver loses sync until the next pause",
        {});
    log_.wakeup_bytes += brick_parser_.clear() + 1;
    rom_lost_sync_ = true;
    return false;
  }
  return true;
}

Clock::duration Link::reply_lateness(const Bytes& request, bool new_block, bool& busy) const {
  const Faults& faults = config_.faults;
  int ms = 0;
  if (command_of(request[0]) == kOpAlive) ms += faults.late_ping_ms;
  if (new_block) {
    const BlockSeen& b = log_.blocks.back();
    if (b.index == faults.late_reply_block && b.try_number == faults.late_reply_try)
      ms += faults.late_reply_ms;
    if (b.index == faults.busy_block && b.try_number == 0) {
      ms += faults.busy_ms;
      busy = true;
    }
  }
  return std::chrono::milliseconds(ms);
}

void Link::unheard(const Bytes& request) {
  ++log_.lost_requests;
  if (rom_ && !rom_->unlocked()) {
    rom_try(request);
  } else {
    brick_.unheard(request, log_);
    // Counting the try may have found the brick reset: the next request meets its ROM.
    if (brick_.firmware_lost() && !rom_) lose_firmware();
  }
}

void Link::lose_firmware() {
  // FIRMWARE.md: a brick that loses its firmware (low batteries, a knock) is back in its ROM, which
  // answers a block with status 6 and stores nothing; it knows only its own requests.
  say("the brick was reset: its firmware is gone, its ROM answers from now on", {});
  log_.firmware_lost = true;
  RomFaults fresh;
  fresh.strict_pause = config_.rom_faults.strict_pause;
  rom_.emplace(fresh);
  brick_parser_ = RequestParser(framing(), rom_request_length);
}

void Link::send_conversation(const Bytes& request, Framing framing, Clock::time_point request_end) {
  // Another host sends its own block with the opcode ours has (both downloads alternate the same
  // two), and its brick answers it: that reply names our request as well, and only the request
  // heard before it tells the two conversations apart.
  const std::uint8_t opcode = request[0];
  Bytes other;
  do {
    const std::uint16_t number = static_cast<std::uint16_t>(random_.next());
    const std::uint8_t length = static_cast<std::uint8_t>(4 + random_.next() % 13);
    other = {opcode, static_cast<std::uint8_t>(number & 0xFF),
             static_cast<std::uint8_t>(number >> 8), length, 0x00};
    std::uint8_t sum = 0;
    for (int i = 0; i < length; ++i) {
      other.push_back(static_cast<std::uint8_t>(random_.next()));
      sum = static_cast<std::uint8_t>(sum + other.back());
    }
    other.push_back(sum);
  } while (other == request);
  ++log_.conversations;
  say("request never heard; another host's request and its brick's reply come instead", other);
  send_reply(encode_request(other, framing), request_end, Clock::duration::zero(), false);
  send_reply(encode_reply({static_cast<std::uint8_t>(~opcode), 0x00}, framing), request_end,
             Clock::duration::zero(), false);
}

void Link::send_ping_conversation(const Bytes& request, Framing framing,
                                  Clock::time_point request_end) {
  // Another host pings its brick as we ping ours: its request is ours byte for byte, and its
  // brick's answer names ours as well. Only the request heard before the answer, which our serial
  // tower's echo has already given us once, tells that this one is not ours.
  ++log_.conversations;
  say("ping never heard; another host's ping and its brick's answer come instead", request);
  send_reply(encode_request(request, framing), request_end, Clock::duration::zero(), false);
  send_reply(encode_reply({static_cast<std::uint8_t>(~request[0])}, framing), request_end,
             Clock::duration::zero(), false);
}

void Link::send_spelled(const Bytes& request, Framing framing, Clock::time_point request_end) {
  // A frame of something else (another RCX's message) whose data, as they go on the line, hold the
  // reply "stored" without its 0x55, and that is damaged, so that it decodes as nothing.
  const std::uint8_t answer = static_cast<std::uint8_t>(~request[0]);
  Bytes frame;
  if (framing == Framing::complement) {
    // Data F7 FF ~op 00 ~op go as F7 08 FF 00 ~op op 00 FF ~op op: header, reply opcode, status
    // 0, checksum. A byte that does not close the frame early as its checksum would, then the
    // frame's checksum with its complement damaged.
    Bytes payload = {0xF7, 0xFF, answer, 0x00, answer};
    std::uint8_t sum = 0;
    for (std::uint8_t b : payload)
      sum = static_cast<std::uint8_t>(sum + b);
    payload.push_back(static_cast<std::uint8_t>(sum ^ 0x5A));
    frame = encode_reply(payload, framing);
    frame.back() ^= 0x01;
  } else {
    // Plain data F7 FF 00 ~op 00 ~op, cut off there: no checksum of its own makes it whole, and
    // its end reads as the reply 55 FF 00 ~op 00 ~op without its 0x55.
    frame = {0x55, 0xFF, 0x00, 0xF7, 0xFF, 0x00, answer, 0x00, answer};
  }
  ++log_.spelled_frames;
  say("request never heard; a damaged frame spelling its reply comes instead", frame);
  send_reply(frame, request_end, Clock::duration::zero(), false);
}

void Link::send_stray(const Bytes& request, Framing framing, Clock::time_point request_end) {
  // Either another RCX's message (its "set message" request, 0xF7 and the message), or a frame
  // shaped like a reply with status 0 whose first byte answers some other request.
  const std::uint8_t answer = static_cast<std::uint8_t>(~request[0]);
  Bytes payload;
  if (random_.next() & 1) {
    payload = {0xF7, static_cast<std::uint8_t>(random_.next())};
  } else {
    std::uint8_t first = answer;
    while (first == answer)
      first = static_cast<std::uint8_t>(random_.next());
    payload = {first, 0x00};
  }
  if (payload[0] == answer) payload[0] ^= 0x01;
  ++log_.stray_frames;
  say("request never heard; a stray frame comes instead", {});
  send_reply(encode_reply(payload, framing), request_end, Clock::duration::zero(), false);
}

Clock::time_point Link::send_reply(const Bytes& frame, Clock::time_point request_end,
                                   Clock::duration late, bool busy) {
  say("reply", frame);
  if (late > Clock::duration::zero()) {
    say(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(late).count()) +
            " ms late" + (busy ? ", the brick busy until then" : ""),
        {});
  }
  Reply reply;
  reply.line = line_;
  reply.per_byte = per_byte();
  reply.at = request_end + std::chrono::milliseconds(config_.pacing.brick_delay_ms) + late;
  // A busy brick answers what it heard meanwhile only once it is done.
  reply.at = std::max(reply.at, busy_until_);
  if (busy) busy_until_ = reply.at;
  // One request at a time: nothing the brick answers later goes before a reply still waiting.
  if (!waiting_.empty()) reply.at = std::max(reply.at, waiting_.back().at);
  // The random faults are drawn now, in the order the requests came, so that a seed gives the same
  // faults whenever the serving thread happens to send the reply.
  const Faults& faults = config_.faults;
  for (int i = 0; i < faults.noise_before_reply; ++i)
    reply.frame.push_back(static_cast<std::uint8_t>(random_.next()));
  const bool header_lost = random_.chance(faults.lose_header_prob);
  if (header_lost) say("the tower loses the reply's first byte", {});
  for (std::size_t i = header_lost ? 1 : 0; i < frame.size(); ++i) {
    std::uint8_t b = frame[i];
    if (random_.chance(faults.corrupt_to_host)) b ^= random_.nonzero_byte();
    if (config_.tower == TowerMode::garbled) b ^= kGarble;
    reply.frame.push_back(b);
  }
  log_.reply_bytes += static_cast<long long>(frame.size());
  const Clock::time_point due = reply.at;
  waiting_.push_back(std::move(reply));
  return due;
}

void Link::release_replies(Clock::time_point t) {
  while (!waiting_.empty() && waiting_.front().at <= t) {
    const Reply& reply = waiting_.front();
    const Clock::duration per_byte = reply.per_byte;
    Clock::time_point at = reply.at;
    if (per_byte > Clock::duration::zero()) at = std::max(at, line_free_);
    for (std::uint8_t b : reply.frame) {
      if (per_byte > Clock::duration::zero()) {
        at += per_byte;
        line_free_ = at;
      }
      to_host(b, at, &reply.line);
    }
    waiting_.pop_front();
  }
}

void Link::to_host(std::uint8_t byte, Clock::time_point at, const BrickLine* line) {
  // In order, never overtaking: an echo must not pass a reply that is already on the line.
  if (!out_.empty()) at = std::max(at, out_.back().at);
  Timed t{at, byte, line != nullptr, {}};
  if (line) t.line = *line;
  out_.push_back(t);
}

Clock::time_point Link::next_output_time() const {
  // When the first reply still waiting would have its first and its last byte on the line, were
  // nothing else sent before it.
  Clock::time_point reply_first{}, reply_last{};
  if (!waiting_.empty()) {
    const Reply& r = waiting_.front();
    const Clock::duration per_byte = r.per_byte;
    reply_first = r.at;
    if (per_byte > Clock::duration::zero()) reply_first = std::max(r.at, line_free_) + per_byte;
    reply_last = reply_first + per_byte * static_cast<int>(r.frame.size() - 1);
  }
  if (config_.pacing.usb_hold_ms_50) {
    // The driver's 50 ms of silence, broken by a reply that comes within them.
    if (!out_.empty() && (waiting_.empty() || waiting_.front().at > out_.back().at + kUsbHold))
      return out_.back().at + kUsbHold;
    return reply_last + kUsbHold;
  }
  if (out_.empty()) return reply_first;
  if (waiting_.empty()) return out_.front().at;
  return std::min(out_.front().at, reply_first);
}

Bytes Link::take_output(Clock::time_point now, const HostHears& hears) {
  release_replies(now);
  Bytes due;
  if (out_.empty()) return due;
  // A UART at another rate or parity than the sender's makes garbage of every byte.
  auto as_heard = [&](const Timed& t) {
    if (!t.from_brick || !hears || hears(t.line)) return t.byte;
    return static_cast<std::uint8_t>(line_noise_.next());
  };
  if (config_.pacing.usb_hold_ms_50) {
    // The driver hands bytes over after 50 ms of silence.
    // (A reply the brick sends within those 50 ms was released above and extends them.)
    if (now < out_.back().at + kUsbHold) return due;
    for (const Timed& t : out_)
      due.push_back(as_heard(t));
    out_.clear();
    say("to host", due);
    return due;
  }
  while (!out_.empty() && out_.front().at <= now) {
    due.push_back(as_heard(out_.front()));
    out_.pop_front();
  }
  if (!due.empty()) say("to host", due);
  return due;
}

void Link::client_closed() {
  ++log_.client_closes;
  out_.clear();
  waiting_.clear();
  busy_until_ = {};
  log_.wakeup_bytes += brick_parser_.clear();
  tower_complement_.clear();
  tower_plain_.clear();
  last_four_ = 0;
  line_free_ = {};
  host_bytes_sent_ = {};
  rom_last_byte_.reset();
  rom_zero_run_ = 0;
  rom_sparse_run_ = 0;
  rom_lost_sync_ = false;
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
