// The brick's side of the infra-red framing: building replies and picking requests out of a byte
// stream that may hold garbage, partial frames and corrupted bytes. Pure functions of bytes.
#ifndef QUARN_TOOLS_RCXSIM_FRAMES_H
#define QUARN_TOOLS_RCXSIM_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rcxsim {

using Bytes = std::vector<std::uint8_t>;

// complement: slow mode, every byte followed by its complement. plain: fast mode, bytes as they
// are.
enum class Framing { complement, plain };

// Request opcodes the brick knows, and the limits of its frames. As on the RCX, every opcode has a
// twin with bit 3 flipped that names the same command (0x10 and 0x18 are both the alive ping); the
// blocks' two forms tell a new block from a retransmission.
constexpr std::uint8_t kToggleBit = 0x08;
constexpr std::uint8_t kOpAlive = 0x10;
constexpr std::uint8_t kOpBeginDownload = 0x12;
constexpr std::uint8_t kOpBlockA = 0x45;
constexpr std::uint8_t kOpBlockB = 0x4D;
constexpr int kMaxPayload = 255;                // the longest request the host can frame
constexpr int kMaxBlockData = kMaxPayload - 6;  // a block message carries 6 bytes beside its data

// The command an opcode names: the opcode with its toggle bit cleared.
constexpr std::uint8_t command_of(std::uint8_t opcode) {
  return static_cast<std::uint8_t>(opcode & ~kToggleBit);
}

// The reply frame for `payload`: 55 FF 00, then the payload and the checksum (the sum of the
// payload mod 256), each followed by its complement in complement framing.
Bytes encode_reply(const Bytes& payload, Framing framing);

// The request frame for `payload`, as a host sends it: like a reply in complement framing; in
// plain framing FF, the payload and its sum.
Bytes encode_request(const Bytes& payload, Framing framing);

// How long the request that starts with payload[0..n) is, in payload bytes: 0 while more bytes are
// needed to tell, -1 for an opcode the brick does not know or a block longer than kMaxBlockData.
int request_length(const std::uint8_t* payload, std::size_t n);
using RequestLength = int (*)(const std::uint8_t* payload, std::size_t n);

// A block message's fields: opcode, block number and data length (least significant byte first),
// and whether the data's sum matches the byte after it. The ROM and the firmware read it alike;
// `request` is a whole block request as request_length() framed it.
struct BlockFields {
  std::uint8_t opcode = 0;
  std::uint16_t number = 0;
  std::uint16_t length = 0;
  bool checksum_ok = false;
};
BlockFields read_block(const Bytes& request);

// Picks complete, valid requests out of a byte stream, one byte at a time. A frame whose
// complements or checksum are wrong is dropped, and the search for a header starts again at the
// byte after its first header byte, so a good frame behind a broken one is still found.
class RequestParser {
 public:
  explicit RequestParser(Framing framing, RequestLength length = request_length)
      : framing_(framing), length_(length) {}

  struct Result {
    std::vector<Bytes> frames;  // payloads of the requests this byte completed (rarely more than 1)
    int garbage = 0;            // bytes given up as not part of any request by this call
  };
  Result feed(std::uint8_t byte);
  // Forgets any partial frame; the bytes held count as garbage in the result.
  int clear();
  bool in_frame() const { return !pending_.empty(); }

 private:
  enum class Scan { incomplete, bad, good };
  Scan scan(Bytes& payload, std::size_t& frame_length) const;

  Framing framing_;
  RequestLength length_;
  Bytes pending_;  // bytes from a possible header on, at most one frame long
};

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_FRAMES_H
