/*
 * Wraps payloads in a header and a checksum, and finds requests in a byte stream that may be
 * damaged. The parser keeps unfinished bytes in pending_: feed() adds one byte, drops what
 * precedes a header and lets scan() read the candidate again from its start, with length_ telling
 * where the payload ends. read_block() checks no bounds, so it must get a block whose length
 * request_length() has already settled.
 */
#include "tools/rcxsim/frames.h"

#include <utility>

namespace rcxsim {
namespace {

constexpr std::uint8_t kComplementHeader[] = {0x55, 0xFF, 0x00};
constexpr std::uint8_t kPlainHeader = 0xFF;

std::uint8_t complement(std::uint8_t b) {
  return static_cast<std::uint8_t>(~b);
}

}  // namespace

// Both framings use the 55 FF 00 header. Payload EF gives 55 FF 00 EF 10 EF 10 in complement
// framing and 55 FF 00 EF EF in plain.
Bytes encode_reply(const Bytes& payload, Framing framing) {
  Bytes frame(std::begin(kComplementHeader), std::end(kComplementHeader));
  std::uint8_t sum = 0;
  auto put = [&](std::uint8_t b) {
    frame.push_back(b);
    if (framing == Framing::complement) frame.push_back(complement(b));
  };
  for (std::uint8_t b : payload) {
    put(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  put(sum);
  return frame;
}

Bytes encode_request(const Bytes& payload, Framing framing) {
  if (framing == Framing::complement) return encode_reply(payload, framing);
  Bytes frame = {kPlainHeader};
  std::uint8_t sum = 0;
  for (std::uint8_t b : payload) {
    frame.push_back(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
  frame.push_back(sum);
  return frame;
}

int request_length(const std::uint8_t* payload, std::size_t n) {
  if (n == 0) return 0;
  switch (command_of(payload[0])) {
    case kOpAlive:
      return 1;
    case kOpBeginDownload:
      return 3;
    case kOpBlockA: {  // and its twin kOpBlockB
      if (n < 5) return 0;
      const int data = payload[3] | (payload[4] << 8);
      // Refusing an oversized length at once keeps the parser from waiting for thousands of bytes
      // that a damaged length field promised.
      if (data > kMaxBlockData) return -1;
      return 6 + data;
    }
    default:
      return -1;
  }
}

BlockFields read_block(const Bytes& request) {
  BlockFields b;
  b.opcode = request[0];
  b.number = static_cast<std::uint16_t>(request[1] | (request[2] << 8));
  b.length = static_cast<std::uint16_t>(request[3] | (request[4] << 8));
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < b.length; ++i)
    sum = static_cast<std::uint8_t>(sum + request[5 + i]);
  // This sum covers the data alone; the frame's own checksum, over the whole payload, is for
  // scan() to check.
  b.checksum_ok = sum == request[5 + b.length];
  return b;
}

RequestParser::Scan RequestParser::scan(Bytes& payload, std::size_t& frame_length) const {
  const Bytes& p = pending_;
  const std::size_t size = p.size();
  const bool comp = framing_ == Framing::complement;
  // feed() has already matched p[0] to the header.
  std::size_t pos = 1;
  if (comp) {
    for (std::size_t i = 1; i < 3; ++i) {
      if (size <= i) return Scan::incomplete;
      if (p[i] != kComplementHeader[i]) return Scan::bad;
    }
    pos = 3;
  }
  const std::size_t step = comp ? 2 : 1;
  std::uint8_t sum = 0;
  payload.clear();
  for (;;) {
    // Asked before the bounds check, so an unknown opcode is refused without waiting for another
    // byte.
    const int need = length_(payload.data(), payload.size());
    if (need < 0) return Scan::bad;
    if (size <= pos) return Scan::incomplete;
    const std::uint8_t b = p[pos];
    if (comp) {
      if (size <= pos + 1) return Scan::incomplete;
      if (p[pos + 1] != complement(b)) return Scan::bad;
    }
    pos += step;
    // The payload is full, so b is the checksum: in plain FF 10 10 the first 10 is the ping and
    // the second its sum.
    if (need > 0 && payload.size() == static_cast<std::size_t>(need)) {
      if (b != sum) return Scan::bad;
      frame_length = pos;
      return Scan::good;
    }
    payload.push_back(b);
    sum = static_cast<std::uint8_t>(sum + b);
  }
}

RequestParser::Result RequestParser::feed(std::uint8_t byte) {
  Result result;
  pending_.push_back(byte);
  const std::uint8_t header = framing_ == Framing::complement ? kComplementHeader[0] : kPlainHeader;
  // Bytes left after a good or bad frame may hold another, so the search goes on; each such round
  // removes at least one byte, so it ends.
  for (;;) {
    std::size_t skip = 0;
    while (skip < pending_.size() && pending_[skip] != header)
      ++skip;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(skip));
    result.garbage += static_cast<int>(skip);
    if (pending_.empty()) return result;

    Bytes payload;
    std::size_t frame_length = 0;
    switch (scan(payload, frame_length)) {
      case Scan::incomplete:
        return result;
      case Scan::bad:
        // Try again from the next byte: the header may have been a data byte of garbage.
        pending_.erase(pending_.begin());
        ++result.garbage;
        break;
      case Scan::good:
        pending_.erase(pending_.begin(),
                       pending_.begin() + static_cast<std::ptrdiff_t>(frame_length));
        result.frames.push_back(std::move(payload));
        break;
    }
  }
}

int RequestParser::clear() {
  const int held = static_cast<int>(pending_.size());
  pending_.clear();
  return held;
}

}  // namespace rcxsim
