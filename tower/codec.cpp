// The RCX packet codec: the two framings as pure functions, and the send and receive that wrap
// them around the tower port.
#include <cstdio>
#include <cstring>

#include "tower/port_common.h"
#include "tower/rcx_comm.h"
#include "tower/receive.h"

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

// Where a frame may begin: "55 FF 00", or "FF 00" whose leading 0x55 was lost on its way (a USB
// tower does that). `payload` is where the frame's bytes after the header begin; `partial` marks
// a tail that is only the start of a header so far.
struct Header {
  int start;
  int payload;
  bool partial;
  bool whole;  // begins with its 0x55
};

// The first header in raw[from..n). An "FF 00" right after a 0x55 belongs to that 0x55's header,
// so it is not read a second time as one that lost its 0x55. None: start == n.
Header find_header(const unsigned char* raw, int from, int n) {
  for (int i = from; i < n; ++i) {
    const bool prev_55 = i > 0 && raw[i - 1] == 0x55;
    if (raw[i] == 0x55) {
      if (i + 1 == n || (raw[i + 1] == 0xFF && i + 2 == n)) return {i, n, true, true};
      if (raw[i + 1] == 0xFF && raw[i + 2] == 0x00) return {i, i + 3, false, true};
    } else if (raw[i] == 0xFF && !prev_55) {
      if (i + 1 == n) return {i, n, true, false};
      if (raw[i + 1] == 0x00) return {i, i + 2, false, false};
    }
  }
  return {n, n, false, false};
}

// What the complement pairs from raw[p] on make so far.
struct PairScan {
  bool open = true;  // every pair up to the end of the bytes is a byte and its complement
  int first_end = 0, capacity_end = 0, last_end = 0;  // frame ends (0: none), after the checksum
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

// The end of the plain frame that begins at `payload`: the next whole header, or the end of the
// bytes. A lost 0x55 is not looked for here, since "FF 00" is as likely two payload bytes.
int plain_frame_end(const unsigned char* raw, int payload, int n) {
  for (int i = payload; i + 2 < n; ++i) {
    if (raw[i] == 0x55 && raw[i + 1] == 0xFF && raw[i + 2] == 0x00) return i;
  }
  return n;
}

// The opcodes of the requests a host sends, each in its first form (bit 3 gives its twin): the
// alive ping and the program download's begin and blocks; the ROM's get versions, delete, start
// and unlock. Their complements, which begin the replies, are none of them.
constexpr unsigned char REQUEST_OPCODES[] = {0x10, 0x12, 0x45, 0x15, 0x65, 0x75, 0xA5};

}  // namespace

int rcx_is_request_opcode(int opcode) {
  for (unsigned char op : REQUEST_OPCODES) {
    if ((opcode & ~0x08) == op) return 1;
  }
  return 0;
}

namespace {

// One scan of the bytes gathered so far.
struct Scanner {
  const unsigned char* raw;
  int n;
  int first;  // the first payload byte that names the request, or -1: any frame is the answer
  unsigned char* buf;
  int capacity;
  bool more_may_come;
  const unsigned char* request = nullptr;  // the request waited on, as it went on the line
  int request_frame_len = 0;
  int quiet_from = 0;
  int pos = 0;          // bytes before it are done with
  int last_whole = -1;  // where the last whole header (55 FF 00) began
  RcxReplyScan result{RCX_NO_RESPONSE, 0, 0, 0, 0, 0};

  // A header that lost its 0x55 begins a reply only where one can begin: not after a whole header
  // unless the line paused since. Inside a frame, "FF 00" is an ordinary pair (the data byte FF).
  bool may_begin_without_55(int at) const {
    return last_whole < 0 || (last_whole < quiet_from && quiet_from <= at);
  }
  // The frame with its header at `start` is the request waited on, handed back.
  bool is_own_request(const Header& h) const {
    if (request == nullptr) return false;
    const int offset = h.whole ? 0 : 1;  // a lost 0x55 lines up one byte later
    for (int i = 0; i + offset < request_frame_len && h.start + i < n; ++i) {
      if (raw[h.start + i] != request[i + offset]) return false;
    }
    return true;
  }
  // A complete frame that begins with a request's opcode and is not ours: another conversation.
  bool conversation(const Header& h, int end) {
    if (request == nullptr || !rcx_is_request_opcode(raw[h.payload]) || is_own_request(h))
      return false;
    result.status = RCX_OTHER_CONVERSATION;
    result.begin = h.start;
    result.end = pos = end;
    return true;
  }

  void skip_to(int to) {
    result.skipped += to - pos;
    pos = to;
  }
  // The frame that ends at `end` answers something else. False once that was one too many.
  bool drop(int end) {
    pos = end;
    if (++result.drops < RCX_MAX_DROPS) return true;
    result.status = RCX_BAD_RESPONSE;
    return false;
  }
  void answer(int begin, int end, int count) {
    result.status = count;
    result.begin = begin;
    result.end = pos = end;
  }
  RcxReplyScan done() {
    result.pending = pos;
    return result;
  }

  // Complement framing: each frame ends with its checksum pair, so frames are taken one by one.
  RcxReplyScan complement() {
    for (;;) {
      const Header h = find_header(raw, pos, n);
      skip_to(h.start);
      if (h.start == n || h.partial) return done();
      if (!h.whole && !may_begin_without_55(h.start)) {
        skip_to(h.start + 1);
        continue;
      }
      if (h.whole) last_whole = h.start;
      const PairScan s = scan_pairs(raw, h.payload, n, capacity);
      const bool waiting = s.open && more_may_come;
      const int p = h.payload;
      const bool first_in = p + 1 < n && raw[p + 1] == complement_of(raw[p]);
      if (first_in && s.first_end != 0 && conversation(h, s.first_end)) return done();
      if (first >= 0 && !first_in && waiting) return done();
      if (first < 0 || (first_in && raw[p] == first)) {
        // The answer: the frame of the expected length, else (once no more comes) the longest
        // frame these pairs make.
        int end = s.capacity_end;
        if (end == 0 && waiting) return done();
        if (end == 0) end = s.last_end;
        if (end != 0) {
          answer(h.start, end, take_complement_payload(raw, p, end, buf, capacity));
          return done();
        }
      } else if (s.first_end != 0 && h.whole) {
        if (!drop(s.first_end)) return done();
        continue;
      } else if (waiting) {
        return done();
      }
      // Not a frame after all, or one that lost its 0x55 and is not the answer: "FF 00" is also
      // a pair in the middle of a frame, so such a header counts only for the answer, and the
      // bytes it would cover are looked at again. Next header after this one's first byte.
      skip_to(h.start + 1);
    }
  }

  // Plain framing: a frame has no end of its own and ends where the next whole header begins.
  // While more may come, the answer is taken only once it holds the `capacity` payload bytes
  // expected (a shorter reading may be a prefix that happens to check out); otherwise its frame is
  // left pending, and decided once the line falls silent.
  RcxReplyScan plain() {
    for (;;) {
      const Header h = find_header(raw, pos, n);
      skip_to(h.start);
      if (h.start == n) return done();
      if (h.partial) {
        if (more_may_come) return done();
        skip_to(n);
        return done();
      }
      if (!h.whole && !may_begin_without_55(h.start)) {
        skip_to(h.start + 1);
        continue;
      }
      if (h.whole) last_whole = h.start;
      const int end = plain_frame_end(raw, h.payload, n);
      // The decoder reads a frame with its whole header.
      unsigned char frame[RCX_BUFFER_SIZE + 3] = {0x55, 0xFF, 0x00};
      std::memcpy(frame + 3, raw + h.payload, static_cast<std::size_t>(end - h.payload));
      const int len = 3 + end - h.payload;
      unsigned char payload[RCX_BUFFER_SIZE] = {};
      const RcxStatus probe = rcx_decode(frame, len, payload, RCX_BUFFER_SIZE, 0);
      const bool whole_answer = probe == capacity && (first < 0 || payload[0] == first);
      if (more_may_come && end == n && !whole_answer) return done();
      if (probe >= 0) {
        if (first < 0 || (probe >= 1 && payload[0] == first)) {
          answer(h.start, end, rcx_decode(frame, len, buf, capacity, 0));
          return done();
        }
        if (h.whole) {
          if (!drop(end)) return done();
          continue;
        }
      }
      skip_to(h.start + 1);
    }
  }
};

}  // namespace

RcxReplyScan rcx_scan_reply(const unsigned char* raw, int n, int first, unsigned char* buf,
                            int capacity, int complement, int more_may_come,
                            const RcxScanContext* context) {
  // What one receive can gather, and no more, is looked at.
  if (n > RCX_BUFFER_SIZE) n = RCX_BUFFER_SIZE;
  Scanner scanner{raw, n < 0 ? 0 : n, first, buf, capacity < 0 ? 0 : capacity, more_may_come != 0};
  // Another host's request is told apart in complement framing only: a plain request has no
  // header of its own to be found by.
  unsigned char own[RCX_BUFFER_SIZE];
  if (context != nullptr) {
    scanner.quiet_from = context->quiet_from;
    if (complement && context->request != nullptr && context->request_len > 0) {
      const int len = rcx_frame(context->request, context->request_len, 1, own, RCX_BUFFER_SIZE);
      if (len > 0) {
        scanner.request = own;
        scanner.request_frame_len = len;
      }
    }
  }
  return complement ? scanner.complement() : scanner.plain();
}

namespace {

// A read that brought nothing for this long has heard the line pause: a reply may begin after it.
constexpr unsigned LINE_PAUSE_MS = 30;

// Another conversation was heard: no reply of this attempt counts. Reads on, throwing the bytes
// away, until a whole time-out brings nothing (the other brick's reply, which would name our
// request, goes with it and cannot meet the next attempt) or `hard_end` has passed.
void let_conversation_pass(TowerHandle port, unsigned timeout, LinkClock::time_point hard_end) {
  unsigned char raw[RCX_BUFFER_SIZE];
  for (;;) {
    const unsigned left = ms_until(hard_end);
    if (left == 0) return;
    const int got = nb_read(port, raw, RCX_BUFFER_SIZE, left < timeout ? left : timeout);
    if (rcx_debug) {
      std::printf("recvlen = %d\n", got);
      hexdump("R", raw, got);
    }
    if (got == 0) return;
  }
}

}  // namespace

RcxStatus recv_reply(TowerHandle port, unsigned char* buf, int capacity, int timeout_ms,
                     int complement, int first) {
  return recv_request_reply(port, nullptr, 0, buf, capacity, timeout_ms, complement, first);
}

namespace {

// Whether raw[0..n) holds FF 00, the part of a reply's header that the USB tower never loses.
bool holds_header_core(const unsigned char* raw, int n) {
  for (int i = 0; i + 1 < n; ++i) {
    if (raw[i] == 0xFF && raw[i + 1] == 0x00) return true;
  }
  return false;
}

}  // namespace

RcxStatus recv_request_reply(TowerHandle port, const unsigned char* req, int len,
                             unsigned char* buf, int capacity, int timeout_ms, int complement,
                             int first) {
  RcxScanContext context;
  context.request = req;
  context.request_len = req != nullptr ? len : 0;
  if (capacity < 0) capacity = 0;
  // A capacity too large for the reply buffer reads what the buffer holds.
  if (complement && capacity > (RCX_BUFFER_SIZE - 5) / 2) capacity = (RCX_BUFFER_SIZE - 5) / 2;
  // A plain reply is 55 FF 00, the payload and its checksum; one that keeps its opcode's complement
  // (the ROM's unlock reply in fast mode) is a byte longer, and comes as a byte more to read.
  const int frame_len = complement ? 2 * capacity + 5 : capacity + 4;
  const bool usb = port_is_usb(port) != 0;
  const unsigned timeout = timeout_ms < 0 ? 0u : static_cast<unsigned>(timeout_ms);
  const LinkClock::time_point deadline = LinkClock::now() + std::chrono::milliseconds(timeout);
  // A frame under way when the time-out ends gets one time-out more to finish, and no longer.
  // A read that itself ran past the deadline (the USB tower's read waits longer than a short
  // time-out) counts that time-out from when it brought the frame's start instead: the rest of a
  // frame that the driver handed over behind a dropped one is due at once.
  LinkClock::time_point hard_end = deadline + std::chrono::milliseconds(timeout);
  unsigned char raw[RCX_BUFFER_SIZE];
  int n = 0;
  int pending = 0;  // where the frame under way begins, or n when none is
  int drops_told = 0;
  bool unexplained = false;
  unsigned wait_ms = timeout;
  // A line that never falls silent fills the buffer at last: that ends the receive too.
  while (n < RCX_BUFFER_SIZE) {
    const int room = RCX_BUFFER_SIZE - n;
    // A complement read asks for the rest of the frame it expects, so that it ends with it (asking
    // for more would wait out the time-out for bytes that are not coming); a frame longer than
    // that comes a pair at a time. The USB tower sometimes loses a reply's 0x55: until the
    // frame's first byte is in, a read there asks for the shorter frame, and a last byte still
    // missing comes in a read of its own.
    const bool maybe_short = usb && !(pending < n && raw[pending] == 0x55);
    int expected = pending + frame_len - (maybe_short ? 1 : 0) - n;
    if (expected <= 0) expected = complement ? 2 : 1;
    const int asked = expected < room ? expected : room;
    const int got = nb_read_expect(port, raw + n, asked, expected, wait_ms);
    if (rcx_debug) {
      std::printf("maxlen = %d\n", capacity);
      std::printf("recvlen = %d\n", got);
      hexdump("R", raw + n, got);
    }
    n += got;
    // A read that brought all it asked for may have more behind it.
    const bool more_may_come = got == asked && n < RCX_BUFFER_SIZE;
    // One that ended short waited a whole wait for the next byte in vain.
    if (got < asked && wait_ms >= LINE_PAUSE_MS) context.quiet_from = n;
    const RcxReplyScan scan =
        rcx_scan_reply(raw, n, first, buf, capacity, complement, more_may_come, &context);
    for (; rcx_debug && drops_told < scan.drops; ++drops_told)
      std::printf("frame dropped: not the answer\n");
    if (scan.status == RCX_OTHER_CONVERSATION) {
      if (rcx_debug) std::printf("another conversation heard: a request that is not ours\n");
      let_conversation_pass(port, timeout, hard_end);
      return RCX_OTHER_CONVERSATION;
    }
    if (scan.status >= 0) {
      if (complement && rcx_debug) {
        std::printf("len = %d\n", scan.status);
        hexdump("R", buf, scan.status);
      }
      return scan.status;
    }
    if (scan.status == RCX_BAD_RESPONSE) return RCX_BAD_RESPONSE;
    pending = scan.pending;
    const bool under_way = pending < n;
    unexplained = scan.skipped > 0 || under_way;
    // Bytes that made no frame, with nothing after them under way, were most likely the answer,
    // damaged: the attempt ends at once, so that it can be tried again. Not so bytes without even
    // a header's FF 00 that filled all the read asked for: noise as long as the frame expected,
    // which the answer may still follow. A frame that stopped short for a whole time-out ends the
    // attempt too.
    const bool only_noise = more_may_come && !holds_header_core(raw, n);
    if ((scan.skipped > 0 && !under_way && !only_noise) || (under_way && got == 0)) break;
    // A frame under way goes on as any reply does, and so does the read behind noise that filled
    // a read (the USB tower hands both over at once, after its own wait); the wait for one to
    // begin ends with the time-out of this receive.
    if (under_way || only_noise) {
      const LinkClock::time_point now = LinkClock::now();
      if (now > deadline && now + std::chrono::milliseconds(timeout) > hard_end)
        hard_end = now + std::chrono::milliseconds(timeout);
      const unsigned left = ms_until(hard_end);
      wait_ms = left < timeout ? left : timeout;
    } else {
      wait_ms = ms_until(deadline);
    }
    if (wait_ms == 0) break;
  }
  return unexplained ? RCX_BAD_RESPONSE : RCX_NO_RESPONSE;
}

RcxStatus rcx_recv(TowerHandle port, unsigned char* buf, int capacity, int timeout_ms,
                   int complement) {
  return recv_reply(port, buf, capacity, timeout_ms, complement, -1);
}
