// The RCX packet codec: the two framings as pure functions, and the send and receive that wrap
// them around the tower port.
#include <cstdio>
#include <cstring>

#include "tower/port_common.h"
#include "tower/rcx_comm.h"

namespace {

constexpr int ECHO_TIMEOUT_MS = 100;

unsigned char complement_of(unsigned char b) {
  return static_cast<unsigned char>(~b);
}

// Stores payload bytes while there is room; every byte still counts in the checksum.
struct PayloadSink {
  unsigned char* buf;
  int capacity;
  int stored = 0;
  unsigned sum = 0;

  void take(unsigned char b) {
    sum += b;
    if (stored < capacity) buf[stored++] = b;
  }
  void clear() {
    stored = 0;
    sum = 0;
  }
  bool checksum_is(unsigned char b) const { return (sum & 0xFF) == b; }
};

RcxStatus decode_complement(const unsigned char* raw, int n, PayloadSink& out) {
  if (n <= 4 || n % 2 == 0 || raw[0] != 0x55 || raw[1] != 0xFF || raw[2] != 0x00)
    return RCX_BAD_RESPONSE;
  for (int i = 3; i <= n - 4; i += 2) {
    if (raw[i + 1] != complement_of(raw[i])) return RCX_BAD_RESPONSE;
    out.take(raw[i]);
  }
  if (raw[n - 2] != complement_of(raw[n - 1]) || !out.checksum_is(raw[n - 2]))
    return RCX_BAD_RESPONSE;
  return out.stored;
}

// Payload raw[first..end) followed by its checksum at raw[end].
bool plain_reading(const unsigned char* raw, int first, int end, PayloadSink& out) {
  out.clear();
  for (int i = first; i < end; ++i)
    out.take(raw[i]);
  return out.checksum_is(raw[end]);
}

RcxStatus decode_plain(const unsigned char* raw, int n, PayloadSink& out) {
  if (n <= 3 || raw[0] != 0x55 || raw[1] != 0xFF || raw[2] != 0x00) return RCX_BAD_RESPONSE;
  // The checksum as the last byte.
  if (plain_reading(raw, 3, n - 1, out)) return out.stored;
  // One trailing byte after the checksum; with a single byte after the header that byte is the
  // checksum (the header is never read as one).
  int checksum_at = n - 2 > 3 ? n - 2 : 3;
  if (plain_reading(raw, 3, checksum_at, out)) return out.stored;
  // The opcode followed by its complement, the rest plain. It needs a payload byte and a
  // checksum byte of its own, so 55 FF 00 xx is never read as a payload of xx.
  if (n < 5) return RCX_BAD_RESPONSE;
  out.clear();
  out.take(raw[3]);
  int rest = 4;
  if (n >= 6) {
    if (raw[4] != complement_of(raw[3])) return RCX_BAD_RESPONSE;
    rest = 5;
  }
  for (int i = rest; i < n - 1; ++i)
    out.take(raw[i]);
  if (out.checksum_is(raw[n - 1])) return out.stored;
  return RCX_BAD_RESPONSE;
}

}  // namespace

int rcx_frame(const unsigned char* payload, int len, int complement, unsigned char* out,
              int out_cap) {
  if (len < 0) return -1;
  int frame_len = complement ? 2 * len + 5 : len + 2;
  if (out_cap < frame_len) return -1;
  unsigned sum = 0;
  int pos = 0;
  if (complement) {
    out[pos++] = 0x55;
    out[pos++] = 0xFF;
    out[pos++] = 0x00;
  } else {
    out[pos++] = 0xFF;
  }
  for (int i = 0; i < len; ++i) {
    sum += payload[i];
    out[pos++] = payload[i];
    if (complement) out[pos++] = complement_of(payload[i]);
  }
  out[pos++] = static_cast<unsigned char>(sum);
  if (complement) out[pos++] = complement_of(static_cast<unsigned char>(sum));
  return pos;
}

RcxStatus rcx_decode(const unsigned char* raw, int n, unsigned char* buf, int capacity,
                     int complement) {
  if (n <= 0) return RCX_NO_RESPONSE;
  PayloadSink out{buf, capacity < 0 ? 0 : capacity};
  return complement ? decode_complement(raw, n, out) : decode_plain(raw, n, out);
}

RcxStatus rcx_send(TowerHandle port, const unsigned char* payload, int len, int complement) {
  if (len < 0 || len > RCX_MAX_PAYLOAD) return RCX_BAD_ECHO;
  unsigned char frame[RCX_BUFFER_SIZE];
  int frame_len = rcx_frame(payload, len, complement, frame, RCX_BUFFER_SIZE);
  if (tower_write(port, frame, frame_len) != frame_len) fail_with_last_error("write");
  if (port_is_usb(port)) return len;

  unsigned char echo[RCX_BUFFER_SIZE];
  int echo_len = nb_read(port, echo, frame_len, ECHO_TIMEOUT_MS);
  if (rcx_debug) {
    std::printf("msglen = %d, echolen = %d\n", frame_len, echo_len);
    hexdump("C", echo, echo_len);
  }
  if (echo_len == frame_len) return len;
  tower_purge(port);
  return RCX_BAD_ECHO;
}

int rcx_frame_length(const unsigned char* raw, int n) {
  if (n < 5 || raw[0] != 0x55 || raw[1] != 0xFF || raw[2] != 0x00) return 0;
  unsigned sum = 0;
  for (int i = 3; i + 1 < n; i += 2) {
    if (raw[i + 1] != complement_of(raw[i])) return 0;
    if (raw[i] == (sum & 0xFF)) return i + 2;
    sum += raw[i];
  }
  return 0;
}

namespace {

// How many stale replies one read drops at most: a line that keeps bringing them must not hold
// the read for ever.
constexpr int MAX_STALE_DROPS = 16;

// The length of the stale reply that raw[0..n) begins with, or 0 when it begins with none. A
// complement reply is taken frame by frame, so that a late reply and the one awaited that follows
// it are told apart; a plain reply has no frame end of its own, so only a read that decodes whole
// can be stale.
int stale_reply_length(const unsigned char* raw, int n, int complement,
                       const RequestHistory& history, unsigned char current) {
  if (complement) {
    const int len = rcx_frame_length(raw, n);
    return len >= 7 && history.is_stale(raw[3], current) ? len : 0;
  }
  unsigned char first = 0;
  if (rcx_decode(raw, n, &first, 1, 0) < 1) return 0;
  return history.is_stale(first, current) ? n : 0;
}

}  // namespace

RcxStatus recv_reply(TowerHandle port, unsigned char* buf, int capacity, int timeout_ms,
                     int complement, const RequestHistory* history, unsigned char current) {
  unsigned char raw[RCX_BUFFER_SIZE];
  if (capacity < 0) capacity = 0;
  // A capacity too large for the reply buffer reads what the buffer holds. A plain reply may
  // carry a byte more than the header, payload and checksum.
  int wanted = RCX_BUFFER_SIZE;
  int expected = capacity < RCX_BUFFER_SIZE - 5 ? capacity + 5 : RCX_BUFFER_SIZE;
  if (complement && capacity <= (RCX_BUFFER_SIZE - 5) / 2) wanted = expected = 2 * capacity + 5;
  const unsigned timeout = timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms);
  const LinkClock::time_point deadline = LinkClock::now() + std::chrono::milliseconds(timeout);
  unsigned wait_ms = timeout;
  int n = 0;
  for (int drops = 0;; ++drops) {
    const int got = nb_read_expect(port, raw + n, wanted - n, expected - n, wait_ms);
    if (rcx_debug) {
      std::printf("maxlen = %d\n", capacity);
      std::printf("recvlen = %d\n", got);
      hexdump("R", raw + n, got);
    }
    n += got;
    const int stale =
        history != nullptr ? stale_reply_length(raw, n, complement, *history, current) : 0;
    if (stale == 0 || drops == MAX_STALE_DROPS) break;
    if (rcx_debug) std::printf("stale reply dropped\n");
    std::memmove(raw, raw + stale, static_cast<std::size_t>(n - stale));
    n -= stale;
    // A reply already under way goes on as any reply does; the wait for one to begin ends with the
    // time-out of this read.
    wait_ms = n > 0 ? timeout : ms_until(deadline);
    if (wait_ms == 0) break;
  }
  RcxStatus status = rcx_decode(raw, n, buf, capacity, complement);
  if (status >= 0 && complement && rcx_debug) {
    std::printf("len = %d\n", status);
    hexdump("R", buf, status);
  }
  return status;
}

RcxStatus rcx_recv(TowerHandle port, unsigned char* buf, int capacity, int timeout_ms,
                   int complement) {
  return recv_reply(port, buf, capacity, timeout_ms, complement, nullptr, 0);
}
