// The reply decoder in both framings with any capacity, the end of the first frame, the reply scan,
// and the request framer.
//
// Input: byte 0 picks the framing (bit 0), the reply the scan looks for (bit 1) and whether more
// may come (bit 2), and byte 1..2 the capacity (-8 .. 4095, so negative and
// over-large capacities are covered); the rest is what the tower delivered. The reply buffer is a
// heap block of exactly the capacity, so a write past it is caught by AddressSanitizer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "tower/rcx_comm.h"

namespace {

unsigned char sum_of(const unsigned char* bytes, int n) {
  unsigned sum = 0;
  for (int i = 0; i < n; ++i)
    sum += bytes[i];
  return static_cast<unsigned char>(sum);
}

// What a successful decoding stored must come from the raw bytes, in one of the layouts the
// decoder knows.
void check_decoded(const unsigned char* raw, int n, const unsigned char* buf, int stored,
                   int complement) {
  if (complement) {
    fuzz_check(n > 4 && n % 2 == 1 && raw[0] == 0x55 && raw[1] == 0xFF && raw[2] == 0x00,
               "complement success needs an odd frame with the header");
    const int payload = (n - 5) / 2;
    fuzz_check(stored <= payload, "stored more than the frame carries");
    for (int i = 0; i < stored; ++i)
      fuzz_check(buf[i] == raw[3 + 2 * i], "stored byte is not the frame's payload byte");
    for (int i = 3; i < n; i += 2)
      fuzz_check(static_cast<unsigned char>(~raw[i]) == raw[i + 1], "complement pair not checked");
    return;
  }
  fuzz_check(n > 3 && raw[0] == 0x55 && raw[1] == 0xFF && raw[2] == 0x00,
             "plain success needs the header");
  bool straight = true;  // payload right behind the header (the first two readings)
  bool skipped = true;   // opcode, its complement, then the rest (the third reading)
  for (int i = 0; i < stored; ++i) {
    if (3 + i >= n || buf[i] != raw[3 + i]) straight = false;
    const int at = i == 0 ? 3 : 4 + i;
    if (at >= n || buf[i] != raw[at]) skipped = false;
  }
  fuzz_check(straight || skipped, "plain payload does not come from any reading");
}

// Framing a payload and decoding the frame gives the payload back, in both framings.
void check_round_trip(const unsigned char* payload, int len) {
  std::vector<unsigned char> frame(static_cast<std::size_t>(2 * len + 5));
  const int frame_len = rcx_frame(payload, len, 1, frame.data(), static_cast<int>(frame.size()));
  fuzz_check(frame_len == 2 * len + 5, "complement frame length");
  auto back = std::make_unique<unsigned char[]>(static_cast<std::size_t>(len));
  fuzz_check(rcx_decode(frame.data(), frame_len, back.get(), len, 1) == len,
             "complement frame does not decode to its payload length");
  for (int i = 0; i < len; ++i)
    fuzz_check(back[i] == payload[i], "complement round trip changed a byte");

  // A plain reply: header, payload, checksum.
  std::vector<unsigned char> reply = {0x55, 0xFF, 0x00};
  reply.insert(reply.end(), payload, payload + len);
  reply.push_back(sum_of(payload, len));
  fuzz_check(rcx_decode(reply.data(), static_cast<int>(reply.size()), back.get(), len, 0) == len,
             "plain reply does not decode to its payload length");
  for (int i = 0; i < len; ++i)
    fuzz_check(back[i] == payload[i], "plain round trip changed a byte");

  // A buffer one byte short is refused without being written.
  const int plain_len = len + 2;
  auto small = std::make_unique<unsigned char[]>(static_cast<std::size_t>(plain_len - 1));
  fuzz_check(rcx_frame(payload, len, 0, small.get(), plain_len - 1) == -1,
             "plain frame accepted a buffer too small");
}

// The reply scan takes for the answer only a frame that decodes, to the payload it stored, and
// that names the request; its other counts stay within what was read.
void check_scan(const unsigned char* raw, int n, int capacity, int complement, int first,
                int more_may_come) {
  const std::size_t cap_bytes = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
  auto buf = std::make_unique<unsigned char[]>(cap_bytes);
  // Half the inputs scan with a request known (the block 45 ... of the first bytes) and a pause
  // somewhere in the bytes.
  const unsigned char request[] = {0x45, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00};
  RcxScanContext context;
  context.request = request;
  context.request_len = sizeof request;
  context.quiet_from = n > 0 ? raw[0] % (n + 1) : 0;
  const bool with_context = n > 1 && (raw[1] & 1);
  const RcxReplyScan scan = rcx_scan_reply(raw, n, first, buf.get(), capacity, complement,
                                           more_may_come, with_context ? &context : nullptr);
  fuzz_check(scan.pending >= 0 && scan.pending <= n, "pending outside what was read");
  fuzz_check(scan.skipped >= 0 && scan.skipped <= n, "skipped outside what was read");
  fuzz_check(scan.drops >= 0 && scan.drops <= RCX_MAX_DROPS, "drops beyond the cap");
  fuzz_check(scan.status >= 0 || scan.status == RCX_NO_RESPONSE ||
                 (scan.status == RCX_BAD_RESPONSE && scan.drops == RCX_MAX_DROPS) ||
                 (scan.status == RCX_OTHER_CONVERSATION && with_context && complement),
             "scan status");
  if (scan.status == RCX_OTHER_CONVERSATION) {
    fuzz_check(0 <= scan.begin && scan.begin < scan.end && scan.end <= n,
               "conversation outside the read");
    fuzz_check(rcx_is_request_opcode(raw[scan.begin + (raw[scan.begin] == 0x55 ? 3 : 2)]) != 0,
               "a conversation without a request");
    return;
  }
  if (scan.status < 0) return;
  fuzz_check(scan.status <= static_cast<int>(cap_bytes), "scan stored beyond the capacity");
  fuzz_check(0 <= scan.begin && scan.begin < scan.end && scan.end <= n, "answer outside the read");
  std::vector<unsigned char> frame(raw + scan.begin, raw + scan.end);
  if (frame[0] != 0x55) frame.insert(frame.begin(), 0x55);
  auto again = std::make_unique<unsigned char[]>(cap_bytes);
  fuzz_check(rcx_decode(frame.data(), static_cast<int>(frame.size()), again.get(), capacity,
                        complement) == scan.status,
             "the answer's frame does not decode to what the scan stored");
  for (int i = 0; i < scan.status; ++i)
    fuzz_check(again[i] == buf[i], "the scan stored other bytes than its frame's");
  unsigned char named = 0;
  if (first >= 0) {
    fuzz_check(
        rcx_decode(frame.data(), static_cast<int>(frame.size()), &named, 1, complement) >= 1 &&
            named == first,
        "the answer does not name it");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const int complement = data[0] & 1;
  const int capacity = static_cast<int>((data[1] << 8 | data[2]) % 4104) - 8;
  const unsigned char* raw = data + 3;
  const int n = static_cast<int>(size - 3);

  const std::size_t cap_bytes = capacity > 0 ? static_cast<std::size_t>(capacity) : 0;
  auto buf = std::make_unique<unsigned char[]>(cap_bytes);
  const RcxStatus r = rcx_decode(raw, n, buf.get(), capacity, complement);
  if (n == 0) {
    fuzz_check(r == RCX_NO_RESPONSE, "nothing read must be RCX_NO_RESPONSE");
  } else {
    fuzz_check(r == RCX_BAD_RESPONSE || (r >= 0 && r <= static_cast<int>(cap_bytes)),
               "result outside BAD_RESPONSE and 0..capacity");
    if (r >= 0) check_decoded(raw, n, buf.get(), r, complement);
  }
  // A complement frame that decoded in full is exactly the frame of what it stored.
  if (complement && r >= 0 && 2 * r + 5 == n) {
    std::vector<unsigned char> again(static_cast<std::size_t>(n));
    fuzz_check(rcx_frame(buf.get(), r, 1, again.data(), n) == n, "reframe length");
    for (int i = 0; i < n; ++i)
      fuzz_check(again[i] == raw[i], "reframed reply differs from the bytes read");
  }

  // The first frame of what was read is one that decodes, and the shortest that does.
  const int first = rcx_frame_length(raw, n);
  fuzz_check(first == 0 || (first >= 5 && first <= n && first % 2 == 1), "frame length range");
  if (first > 0) {
    std::vector<unsigned char> payload(static_cast<std::size_t>(first));
    fuzz_check(rcx_decode(raw, first, payload.data(), first, 1) == (first - 5) / 2,
               "the first frame does not decode whole");
    for (int shorter = 5; shorter < first; shorter += 2)
      fuzz_check(rcx_decode(raw, shorter, payload.data(), first, 1) < 0,
                 "a shorter frame decodes too");
  }

  // The scan: the request named by byte 0's upper bits (0xBA, or any frame), both ways of waiting.
  check_scan(raw, n, capacity, complement, (data[0] & 2) ? -1 : 0xBA, (data[0] >> 2) & 1);

  check_round_trip(raw, n > RCX_MAX_PAYLOAD ? RCX_MAX_PAYLOAD : n);
  return 0;
}
