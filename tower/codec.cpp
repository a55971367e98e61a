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

// How many frames one receive drops at most before it gives up on the attempt: a line that keeps
// bringing frames that answer nothing of ours must not hold the read for ever, nor, once the drops
// stop, leave a frame of theirs to be taken for the answer.
constexpr int MAX_DROPS = 16;

// Where a frame may begin: "55 FF 00", or "FF 00" whose leading 0x55 was lost on its way (a USB
// tower does that). `payload` is where the frame's bytes after the header begin; `partial` marks
// a tail that is only the start of a header so far.
struct Header {
  int start;
  int payload;
  bool partial;
};

// The first header in raw[from..n). An "FF 00" right after a 0x55 belongs to that 0x55's header,
// so it is not read a second time as one that lost its 0x55. None: start == n.
Header find_header(const unsigned char* raw, int from, int n) {
  for (int i = from; i < n; ++i) {
    const bool prev_55 = i > 0 && raw[i - 1] == 0x55;
    if (raw[i] == 0x55) {
      if (i + 1 == n || (raw[i + 1] == 0xFF && i + 2 == n)) return {i, n, true};
      if (raw[i + 1] == 0xFF && raw[i + 2] == 0x00) return {i, i + 3, false};
    } else if (raw[i] == 0xFF && !prev_55) {
      if (i + 1 == n) return {i, n, true};
      if (raw[i + 1] == 0x00) return {i, i + 2, false};
    }
  }
  return {n, n, false};
}

// What the complement pairs from raw[p] on make so far.
struct PairScan {
  bool open = true;  // every pair up to the end of the bytes is a byte and its complement
  int first_end = 0, capacity_end = 0, last_end = 0;  // frame ends (0: none), after the checksum
  int count_at_last = 0;
};

PairScan scan_pairs(const unsigned char* raw, int p, int n, int capacity) {
  PairScan scan;
  unsigned sum = 0;
  int count = 0;
  for (int j = p; j + 1 < n; j += 2) {
    if (raw[j + 1] != complement_of(raw[j])) {
      scan.open = false;
      break;
    }
    if (raw[j] == (sum & 0xFF)) {
      if (scan.first_end == 0) scan.first_end = j + 2;
      if (count == capacity) scan.capacity_end = j + 2;
      scan.last_end = j + 2;
      scan.count_at_last = count;
    }
    sum += raw[j];
    ++count;
  }
  return scan;
}

// Stores the payload of the complement frame raw[p..end) (its checksum pair last).
int take_complement_payload(const unsigned char* raw, int p, int end, unsigned char* buf,
                            int capacity) {
  int stored = 0;
  for (int j = p; j + 2 < end && stored < capacity; j += 2)
    buf[stored++] = raw[j];
  return stored;
}

// One receive: the bytes gathered so far and what has been made of them.
struct Receive {
  unsigned char raw[RCX_BUFFER_SIZE];
  int n = 0;
  int pos = 0;             // bytes before it are done with
  int drops = 0;           // frames that answered something else
  bool unexplained = false;  // bytes that were neither a dropped frame nor the answer

  // Moves the bytes still to look at to the front, keeping the one before them, which tells
  // find_header whether an "FF 00" there lost its 0x55.
  // Returns how far they moved.
  int compact() {
    if (pos <= 1) return 0;
    const int shift = pos - 1;
    std::memmove(raw, raw + shift, static_cast<std::size_t>(n - shift));
    n -= shift;
    pos = 1;
    return shift;
  }
};

// What the scan of the bytes in hand came to.
enum class Scan { answer, more, gave_up };

struct ReplyWanted {
  int complement;
  int first;  // the first payload byte that names the request, or -1: any frame is the answer
  int capacity;
};

// Drops the frame that ends at `end`: it answers something else.
Scan drop(Receive& r, int end) {
  if (rcx_debug) std::printf("frame dropped: not the answer\n");
  r.pos = end;
  return ++r.drops >= MAX_DROPS ? Scan::gave_up : Scan::more;
}

// Complement framing: each frame ends with its checksum pair, so frames are taken one by one.
// `final` is set when no more bytes are coming for now (a wait brought nothing). Sets
// `*pending_start` to where the frame still under way begins (r.n when none is).
Scan scan_complement(Receive& r, const ReplyWanted& want, bool final, unsigned char* buf,
                     int* result, int* pending_start) {
  for (;;) {
    const Header h = find_header(r.raw, r.pos, r.n);
    if (h.start > r.pos) r.unexplained = true;
    r.pos = *pending_start = h.start;
    if (h.start == r.n || h.partial) return Scan::more;
    const PairScan s = scan_pairs(r.raw, h.payload, r.n, want.capacity);
    const bool waiting = s.open && !final;
    const int p = h.payload;
    const bool first_in = p + 1 < r.n && r.raw[p + 1] == complement_of(r.raw[p]);
    if (want.first >= 0 && !first_in && waiting) return Scan::more;
    if (want.first < 0 || (first_in && r.raw[p] == want.first)) {
      // The answer: the frame of the expected length, else (once no more comes) the longest
      // frame these pairs make.
      int end = s.capacity_end;
      if (end == 0 && waiting) return Scan::more;
      if (end == 0) end = s.last_end;
      if (end != 0) {
        *result = take_complement_payload(r.raw, p, end, buf, want.capacity);
        r.pos = end;
        return Scan::answer;
      }
    } else if (s.first_end != 0) {
      if (drop(r, s.first_end) == Scan::gave_up) return Scan::gave_up;
      continue;
    } else if (waiting) {
      return Scan::more;
    }
    // Not a frame after all: look for the next header after this one's first byte.
    r.unexplained = true;
    r.pos = h.start + 1;
  }
}

// The end of the plain frame that begins at `payload`: the next whole header, or the end of the
// bytes. A plain frame has no end of its own; a lost 0x55 is not looked for here, since "FF 00"
// is as likely a pair of payload bytes.
int plain_frame_end(const unsigned char* raw, int payload, int n) {
  for (int i = payload; i + 2 < n; ++i) {
    if (raw[i] == 0x55 && raw[i + 1] == 0xFF && raw[i + 2] == 0x00) return i;
  }
  return n;
}

// Plain framing: a read ends only on silence, so the bytes in hand are all that came for now.
Scan scan_plain(Receive& r, const ReplyWanted& want, unsigned char* buf, int* result) {
  for (;;) {
    const Header h = find_header(r.raw, r.pos, r.n);
    if (h.start > r.pos) r.unexplained = true;
    r.pos = h.start;
    if (h.start == r.n) return Scan::more;
    if (h.partial) {
      r.unexplained = true;
      r.pos = r.n;
      return Scan::more;
    }
    const int end = plain_frame_end(r.raw, h.payload, r.n);
    // The decoder reads a frame with its whole header.
    unsigned char frame[RCX_BUFFER_SIZE + 3] = {0x55, 0xFF, 0x00};
    std::memcpy(frame + 3, r.raw + h.payload, static_cast<std::size_t>(end - h.payload));
    const int len = 3 + end - h.payload;
    unsigned char first = 0;
    const RcxStatus probe = rcx_decode(frame, len, &first, 1, 0);
    if (probe >= 0) {
      if (want.first < 0 || (probe >= 1 && first == want.first)) {
        *result = rcx_decode(frame, len, buf, want.capacity, 0);
        r.pos = end;
        return Scan::answer;
      }
      if (drop(r, end) == Scan::gave_up) return Scan::gave_up;
      continue;
    }
    r.unexplained = true;
    r.pos = h.start + 1;
  }
}

}  // namespace

RcxStatus recv_reply(TowerHandle port, unsigned char* buf, int capacity, int timeout_ms,
                     int complement, int first) {
  if (capacity < 0) capacity = 0;
  // A capacity too large for the reply buffer reads what the buffer holds.
  if (complement && capacity > (RCX_BUFFER_SIZE - 5) / 2) capacity = (RCX_BUFFER_SIZE - 5) / 2;
  const ReplyWanted want{complement, first, capacity};
  const int frame_len = complement ? 2 * capacity + 5 : capacity + 5;
  const unsigned timeout = timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms);
  const LinkClock::time_point deadline = LinkClock::now() + std::chrono::milliseconds(timeout);
  // A frame under way when the time-out ends gets one time-out more to finish, and no longer.
  const LinkClock::time_point hard_end = deadline + std::chrono::milliseconds(timeout);
  Receive r;
  int pending = 0;  // where the frame under way begins, or r.n when none is
  unsigned wait_ms = timeout;
  for (;;) {
    if (r.n == RCX_BUFFER_SIZE) pending -= r.compact();
    const int room = RCX_BUFFER_SIZE - r.n;
    if (room == 0) {
      r.unexplained = true;
      break;
    }
    if (pending > r.n) pending = r.n;
    // A complement read asks for the rest of the frame it expects, so that it ends with it; a
    // frame longer than that comes a pair at a time.
    int expected = pending + frame_len - r.n;
    if (expected < 2) expected = 2;
    const int asked = complement ? (expected < room ? expected : room) : room;
    const int got = nb_read_expect(port, r.raw + r.n, asked, expected, wait_ms);
    if (rcx_debug) {
      std::printf("maxlen = %d\n", capacity);
      std::printf("recvlen = %d\n", got);
      hexdump("R", r.raw + r.n, got);
    }
    r.n += got;
    const bool final = !complement || got < asked || r.n == RCX_BUFFER_SIZE;
    int result = 0;
    const Scan scan = complement ? scan_complement(r, want, final, buf, &result, &pending)
                                 : scan_plain(r, want, buf, &result);
    if (scan == Scan::answer) {
      if (complement && rcx_debug) {
        std::printf("len = %d\n", result);
        hexdump("R", buf, result);
      }
      return result;
    }
    if (scan == Scan::gave_up) return RCX_BAD_RESPONSE;
    if (!complement) pending = r.n;
    const bool under_way = pending < r.n;
    // Bytes that made no frame, with nothing after them under way, were most likely the answer,
    // damaged: the attempt ends at once, so that it can be tried again.
    if (r.unexplained && !under_way) break;
    // A frame that stopped short for a whole time-out is not coming.
    if (under_way && got == 0) {
      r.unexplained = true;
      break;
    }
    // A frame under way goes on as any reply does; the wait for one to begin ends with the
    // time-out of this receive.
    if (under_way) {
      const unsigned left = ms_until(hard_end);
      wait_ms = left < timeout ? left : timeout;
    } else {
      wait_ms = ms_until(deadline);
    }
    if (wait_ms == 0) {
      if (under_way) r.unexplained = true;
      break;
    }
  }
  return r.unexplained ? RCX_BAD_RESPONSE : RCX_NO_RESPONSE;
}

RcxStatus rcx_recv(TowerHandle port, unsigned char* buf, int capacity, int timeout_ms,
                   int complement) {
  return recv_reply(port, buf, capacity, timeout_ms, complement, -1);
}
