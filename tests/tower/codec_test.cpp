// The framing and decoding functions, called directly: fixed frames, the decoder's readings and
// failures, capacity cuts, and a randomised run that the sanitizers watch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tower/rcx_comm.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes frame(const Bytes& payload, int complement) {
  Bytes out(2 * payload.size() + 5);
  int n = rcx_frame(payload.data(), static_cast<int>(payload.size()), complement, out.data(),
                    static_cast<int>(out.size()));
  EXPECT_GE(n, 0);
  out.resize(n < 0 ? 0 : n);
  return out;
}

struct FrameCase {
  const char* name;
  Bytes payload;
  int complement;
  Bytes expected;
};

TEST(RcxFrame, BuildsBothFramings) {
  const FrameCase cases[] = {
      {"alive, complement", {0x10}, 1, {0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF}},
      {"alive, plain", {0x10}, 0, {0xFF, 0x10, 0x10}},
      {"empty, complement", {}, 1, {0x55, 0xFF, 0x00, 0x00, 0xFF}},
      {"empty, plain", {}, 0, {0xFF, 0x00}},
      // 0x12 + 0xCA + 0xF6 = 0x1D2: the checksum keeps the low byte.
      {"begin download, complement",
       {0x12, 0xCA, 0xF6},
       1,
       {0x55, 0xFF, 0x00, 0x12, 0xED, 0xCA, 0x35, 0xF6, 0x09, 0xD2, 0x2D}},
      {"begin download, plain", {0x12, 0xCA, 0xF6}, 0, {0xFF, 0x12, 0xCA, 0xF6, 0xD2}},
  };
  for (const FrameCase& c : cases)
    EXPECT_EQ(frame(c.payload, c.complement), c.expected) << c.name;
}

TEST(RcxFrame, RefusesWhatDoesNotFit) {
  Bytes payload(RCX_MAX_PAYLOAD, 0xAB);
  unsigned char out[RCX_BUFFER_SIZE];
  // The longest request fits exactly in 515 bytes; one byte less is refused.
  EXPECT_EQ(rcx_frame(payload.data(), RCX_MAX_PAYLOAD, 1, out, 515), 515);
  EXPECT_EQ(rcx_frame(payload.data(), RCX_MAX_PAYLOAD, 1, out, 514), -1);
  EXPECT_EQ(rcx_frame(payload.data(), 3, 0, out, 5), 5);
  EXPECT_EQ(rcx_frame(payload.data(), 3, 0, out, 4), -1);
  EXPECT_EQ(rcx_frame(payload.data(), -1, 1, out, sizeof out), -1);
  EXPECT_EQ(rcx_frame(nullptr, 0, 0, out, 1), -1);
}

struct DecodeCase {
  const char* name;
  Bytes raw;
  int complement;
  int capacity;
  RcxStatus expected;
  Bytes stored;  // the first bytes of the reply buffer on success
};

// Decodes into a buffer of exactly `capacity` bytes followed by guard bytes that must stay intact.
RcxStatus decode(const DecodeCase& c, Bytes* stored) {
  constexpr unsigned char GUARD = 0xA5;
  Bytes buf(c.capacity + 8, GUARD);
  std::unique_ptr<unsigned char[]> raw(new unsigned char[c.raw.size() + 1]);
  std::copy(c.raw.begin(), c.raw.end(), raw.get());
  RcxStatus r =
      rcx_decode(raw.get(), static_cast<int>(c.raw.size()), buf.data(), c.capacity, c.complement);
  for (size_t i = c.capacity; i < buf.size(); ++i)
    EXPECT_EQ(buf[i], GUARD) << c.name << " @" << i;
  if (r > 0) stored->assign(buf.begin(), buf.begin() + r);
  return r;
}

void run_decode_cases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    Bytes stored;
    EXPECT_EQ(decode(c, &stored), c.expected) << c.name;
    if (c.expected > 0) {
      EXPECT_EQ(stored, c.stored) << c.name;
    }
  }
}

TEST(RcxDecode, ComplementFraming) {
  run_decode_cases({
      {"alive reply", {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE7, 0x18}, 1, 1, 1, {0xE7}},
      {"empty payload", {0x55, 0xFF, 0x00, 0x00, 0xFF}, 1, 1, 0, {}},
      {"checksum complement wrong",
       {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE7, 0x19},
       1,
       1,
       RCX_BAD_RESPONSE,
       {}},
      {"checksum wrong", {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE6, 0x19}, 1, 1, RCX_BAD_RESPONSE, {}},
      {"payload complement wrong",
       {0x55, 0xFF, 0x00, 0xE7, 0x19, 0xE7, 0x18},
       1,
       1,
       RCX_BAD_RESPONSE,
       {}},
      {"even length", {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE7}, 1, 1, RCX_BAD_RESPONSE, {}},
      {"four bytes", {0x55, 0xFF, 0x00, 0x00}, 1, 1, RCX_BAD_RESPONSE, {}},
      {"three bytes", {0x55, 0xFF, 0x00}, 1, 1, RCX_BAD_RESPONSE, {}},
      {"one byte", {0x55}, 1, 1, RCX_BAD_RESPONSE, {}},
      {"header 0", {0x54, 0xFF, 0x00, 0x00, 0xFF}, 1, 1, RCX_BAD_RESPONSE, {}},
      {"header 1", {0x55, 0xFE, 0x00, 0x00, 0xFF}, 1, 1, RCX_BAD_RESPONSE, {}},
      {"header 2", {0x55, 0xFF, 0x01, 0x00, 0xFF}, 1, 1, RCX_BAD_RESPONSE, {}},
      {"nothing read", {}, 1, 1, RCX_NO_RESPONSE, {}},
      // Begin-download reply E5 CA F6: 0xE5 + 0xCA + 0xF6 = 0x2A5.
      {"three bytes stored",
       {0x55, 0xFF, 0x00, 0xE5, 0x1A, 0xCA, 0x35, 0xF6, 0x09, 0xA5, 0x5A},
       1,
       3,
       3,
       {0xE5, 0xCA, 0xF6}},
      {"cut to capacity 1",
       {0x55, 0xFF, 0x00, 0xE5, 0x1A, 0xCA, 0x35, 0xF6, 0x09, 0xA5, 0x5A},
       1,
       1,
       1,
       {0xE5}},
      // Bytes beyond the capacity still count: a wrong checksum fails even with nothing stored.
      {"capacity 0, good", {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE7, 0x18}, 1, 0, 0, {}},
      {"capacity 0, bad checksum",
       {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE8, 0x17},
       1,
       0,
       RCX_BAD_RESPONSE,
       {}},
  });
}

TEST(RcxDecode, PlainFramingReadings) {
  run_decode_cases({
      {"checksum last", {0x55, 0xFF, 0x00, 0xE7, 0xE7}, 0, 1, 1, {0xE7}},
      {"one trailing byte", {0x55, 0xFF, 0x00, 0xE7, 0xE7, 0x00}, 0, 1, 1, {0xE7}},
      {"complemented opcode", {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE7}, 0, 1, 1, {0xE7}},
      {"complemented opcode, more payload",
       {0x55, 0xFF, 0x00, 0xE5, 0x1A, 0xCA, 0xF6, 0xA5},
       0,
       3,
       3,
       {0xE5, 0xCA, 0xF6}},
      {"opcode complement wrong", {0x55, 0xFF, 0x00, 0xE7, 0x19, 0xE7}, 0, 1, RCX_BAD_RESPONSE, {}},
      {"checksum wrong everywhere",
       {0x55, 0xFF, 0x00, 0xE7, 0xE6, 0xE5},
       0,
       1,
       RCX_BAD_RESPONSE,
       {}},
      {"empty payload", {0x55, 0xFF, 0x00, 0x00}, 0, 1, 0, {}},
      // A lone byte after the header would be its own checksum: never a payload.
      {"lone byte", {0x55, 0xFF, 0x00, 0xE7}, 0, 1, RCX_BAD_RESPONSE, {}},
      {"header only", {0x55, 0xFF, 0x00}, 0, 1, RCX_BAD_RESPONSE, {}},
      {"header wrong", {0x55, 0xFF, 0x01, 0xE7, 0xE7}, 0, 1, RCX_BAD_RESPONSE, {}},
      {"request framing", {0xFF, 0x10, 0x10}, 0, 1, RCX_BAD_RESPONSE, {}},
      {"nothing read", {}, 0, 1, RCX_NO_RESPONSE, {}},
      {"cut to capacity", {0x55, 0xFF, 0x00, 0x01, 0x02, 0x03, 0x04, 0x0A}, 0, 2, 2, {0x01, 0x02}},
      {"cut to capacity 0", {0x55, 0xFF, 0x00, 0x01, 0x02, 0x03}, 0, 0, 0, {}},
  });
}

// The payload of a successful complement decoding framed again gives the bytes read.
void check_complement_roundtrip(const unsigned char* raw, int n, const unsigned char* buf, int r,
                                int capacity) {
  if (r < 0 || r >= capacity) return;
  Bytes again = frame(Bytes(buf, buf + r), 1);
  ASSERT_EQ(Bytes(raw, raw + n), again);
}

TEST(RcxDecode, EveryShortReplyOverAnAlphabetStaysInBounds) {
  // Every reply up to 7 bytes over the bytes that matter to the decoder.
  const unsigned char alphabet[] = {0x00, 0xFF, 0x55, 0xAA, 0xE7, 0x18, 0x01};
  constexpr int K = sizeof alphabet;
  for (int n = 0; n <= 7; ++n) {
    long combos = 1;
    for (int i = 0; i < n; ++i)
      combos *= K;
    std::unique_ptr<unsigned char[]> raw(new unsigned char[n > 0 ? n : 1]);
    std::unique_ptr<unsigned char[]> bufs[3];
    for (int capacity = 0; capacity <= 2; ++capacity)
      bufs[capacity].reset(new unsigned char[capacity > 0 ? capacity : 1]);
    for (long code = 0; code < combos; ++code) {
      long rest = code;
      for (int i = 0; i < n; ++i, rest /= K)
        raw[i] = alphabet[rest % K];
      for (int complement = 0; complement <= 1; ++complement) {
        for (int capacity = 0; capacity <= 2; ++capacity) {
          unsigned char* buf = bufs[capacity].get();
          RcxStatus r = rcx_decode(raw.get(), n, buf, capacity, complement);
          ASSERT_TRUE(r == RCX_NO_RESPONSE || r == RCX_BAD_RESPONSE || (r >= 0 && r <= capacity));
          ASSERT_EQ(r == RCX_NO_RESPONSE, n == 0);
          if (complement) check_complement_roundtrip(raw.get(), n, buf, r, capacity);
        }
      }
    }
  }
}

TEST(RcxDecode, RandomRepliesStayInBounds) {
  // Heap buffers of the exact sizes, so that the address sanitizer sees any access outside them.
  std::mt19937 rng(20261221);
  for (int round = 0; round < 20000; ++round) {
    int n = round % 10 == 0 ? static_cast<int>(rng() % (RCX_BUFFER_SIZE + 1))
                            : static_cast<int>(rng() % 40);
    int capacity = static_cast<int>(rng() % 300);
    int complement = static_cast<int>(rng() & 1);
    std::unique_ptr<unsigned char[]> raw(new unsigned char[n > 0 ? n : 1]);
    for (int i = 0; i < n; ++i)
      raw[i] = static_cast<unsigned char>(rng());
    // Most inputs get a valid header so that the decoder goes past it.
    if (n >= 3 && rng() % 4 != 0) {
      raw[0] = 0x55;
      raw[1] = 0xFF;
      raw[2] = 0x00;
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[capacity > 0 ? capacity : 1]);
    RcxStatus r = rcx_decode(raw.get(), n, buf.get(), capacity, complement);
    ASSERT_TRUE(r == RCX_NO_RESPONSE || r == RCX_BAD_RESPONSE || (r >= 0 && r <= capacity))
        << "n=" << n << " capacity=" << capacity << " r=" << r;
  }
}

TEST(RcxDecode, RandomWellFormedRepliesDecode) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    Bytes payload(rng() % (RCX_MAX_PAYLOAD + 1));
    for (unsigned char& b : payload)
      b = static_cast<unsigned char>(rng());
    int len = static_cast<int>(payload.size());
    // The complement request framing is also the complement reply framing.
    Bytes raw = frame(payload, 1);
    Bytes buf(len + 1);
    ASSERT_EQ(rcx_decode(raw.data(), static_cast<int>(raw.size()), buf.data(), len, 1), len);
    ASSERT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
    // The plain reply framing: the complement header, the payload, the checksum.
    Bytes plain = {0x55, 0xFF, 0x00};
    plain.insert(plain.end(), payload.begin(), payload.end());
    plain.push_back(raw[raw.size() - 2]);
    ASSERT_EQ(rcx_decode(plain.data(), static_cast<int>(plain.size()), buf.data(), len, 0), len);
    ASSERT_TRUE(std::equal(payload.begin(), payload.end(), buf.begin()));
  }
}

// Where the first complete frame of what was read ends: replies that arrive back to back are told
// apart by it.
TEST(RcxFrameLength, FindsTheEndOfTheFirstFrame) {
  const Bytes ping = {0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10};
  const Bytes begin = {0x55, 0xFF, 0x00, 0xED, 0x12, 0xCA, 0x35, 0xF6, 0x09, 0xAD, 0x52};
  Bytes glued = ping;
  glued.insert(glued.end(), begin.begin(), begin.end());
  struct Case {
    const char* name;
    Bytes raw;
    int expected;
  } cases[] = {
      {"a reply alone", ping, 7},
      {"a stale reply, then the one awaited", glued, 7},
      {"three payload bytes", begin, 11},
      {"empty payload", {0x55, 0xFF, 0x00, 0x00, 0xFF}, 5},
      {"not all in yet", Bytes(begin.begin(), begin.begin() + 9), 0},
      {"only the header", {0x55, 0xFF, 0x00}, 0},
      {"a bad complement before the end", {0x55, 0xFF, 0x00, 0xEF, 0x11, 0xEF, 0x10}, 0},
      {"no header", {0x00, 0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10}, 0},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rcx_frame_length(c.raw.data(), static_cast<int>(c.raw.size())), c.expected) << c.name;
  }
  // Every frame the framer makes is found whole, with what follows it left alone.
  std::mt19937 rng(11);
  for (int round = 0; round < 500; ++round) {
    Bytes payload(1 + rng() % 20);
    for (unsigned char& b : payload)
      b = static_cast<unsigned char>(rng());
    // A payload byte equal to the sum before it would end the frame early: such a frame cannot be
    // told from a shorter one, and no reply of the brick's has one.
    unsigned sum = 0;
    bool ambiguous = false;
    for (unsigned char b : payload) {
      ambiguous = ambiguous || b == (sum & 0xFF);
      sum += b;
    }
    if (ambiguous) continue;
    Bytes raw = frame(payload, 1);
    const int len = static_cast<int>(raw.size());
    raw.insert(raw.end(), ping.begin(), ping.end());
    ASSERT_EQ(rcx_frame_length(raw.data(), static_cast<int>(raw.size())), len);
  }
}

}  // namespace

namespace {

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A frame that the scan said was the answer must be one: restored to its whole header it decodes,
// to the payload stored, and names the request.
void check_answer(const Bytes& raw, const RcxReplyScan& scan, int first, const unsigned char* buf,
                  int capacity, int complement) {
  ASSERT_GE(scan.begin, 0);
  ASSERT_LE(scan.end, static_cast<int>(raw.size()));
  Bytes frame_bytes(raw.begin() + scan.begin, raw.begin() + scan.end);
  if (frame_bytes[0] != 0x55) frame_bytes.insert(frame_bytes.begin(), 0x55);
  Bytes decoded(capacity > 0 ? capacity : 1);
  const RcxStatus status = rcx_decode(frame_bytes.data(), static_cast<int>(frame_bytes.size()),
                                      decoded.data(), capacity, complement);
  ASSERT_EQ(status, scan.status);
  ASSERT_TRUE(std::equal(buf, buf + status, decoded.begin()));
  if (first >= 0) {
    ASSERT_GE(status, 1);
    ASSERT_EQ(buf[0], first);
  }
}

}  // namespace

// What a receive has gathered, and what is made of it: the answer is the frame that names the
// request (first payload byte ED for the begin-download request 12), wherever it lies.
TEST(RcxScanReply, FindsTheFrameThatNamesTheRequest) {
  const Bytes reply = {0x55, 0xFF, 0x00, 0xED, 0x12, 0xCA, 0x35, 0xF6, 0x09, 0xAD, 0x52};
  const Bytes stray = {0x55, 0xFF, 0x00, 0x42, 0xBD, 0xCA, 0x35, 0xF6, 0x09, 0x02, 0xFD};
  const Bytes late = {0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10};
  const Bytes lost_55(reply.begin() + 1, reply.end());
  const Bytes noise = {0x3C, 0xA7, 0x00};
  struct Case {
    const char* name;
    Bytes raw;
    int more_may_come;
    RcxStatus status;
    int drops;
    bool skipped;
  } cases[] = {
      {"the reply alone", reply, 0, 3, 0, false},
      {"noise first", join({noise, reply}), 0, 3, 0, true},
      {"its 0x55 lost", lost_55, 0, 3, 0, false},
      {"noise, then its 0x55 lost", join({noise, lost_55}), 0, 3, 0, true},
      {"a 0x55 of noise before it", join({{0x55}, reply}), 0, 3, 0, true},
      {"a late reply first", join({late, reply}), 0, 3, 1, false},
      {"another RCX's message first", join({stray, reply}), 0, 3, 1, false},
      {"another RCX's message alone", stray, 0, RCX_NO_RESPONSE, 1, false},
      {"the reply damaged", join({Bytes(reply.begin(), reply.end() - 1), {0x00}}), 0,
       RCX_NO_RESPONSE, 0, true},
      {"only part of it so far", Bytes(reply.begin(), reply.begin() + 6), 1, RCX_NO_RESPONSE, 0,
       false},
      {"a header split so far", join({noise, {0x55, 0xFF}}), 1, RCX_NO_RESPONSE, 0, true},
      {"a long run of zero bytes first", join({Bytes(200, 0x00), reply}), 0, 3, 0, true},
  };
  // 16 late replies are a drop too many: what follows them is not taken either.
  Bytes many_late;
  for (int i = 0; i < RCX_MAX_DROPS; ++i)
    many_late.insert(many_late.end(), late.begin(), late.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buf[3] = {};
    const RcxReplyScan scan = rcx_scan_reply(c.raw.data(), static_cast<int>(c.raw.size()), 0xED,
                                             buf, 3, 1, c.more_may_come);
    EXPECT_EQ(scan.status, c.status);
    EXPECT_EQ(scan.drops, c.drops);
    EXPECT_EQ(scan.skipped > 0, c.skipped);
    if (c.status >= 0) check_answer(c.raw, scan, 0xED, buf, 3, 1);
    if (c.status == RCX_NO_RESPONSE && c.more_may_come) {
      EXPECT_LT(scan.pending, static_cast<int>(c.raw.size()));  // something is under way
    }
  }
  unsigned char buf[3] = {};
  const Bytes capped = join({many_late, reply});
  const RcxReplyScan scan =
      rcx_scan_reply(capped.data(), static_cast<int>(capped.size()), 0xED, buf, 3, 1, 0);
  EXPECT_EQ(scan.status, RCX_BAD_RESPONSE);
  EXPECT_EQ(scan.drops, RCX_MAX_DROPS);
}

// What only looks like the answer: a reply without its 0x55 counts where a reply can begin, never
// inside a frame whose header was seen; another host's request (with the request waited on known)
// ends the scan, since the reply after it is its brick's.
TEST(RcxScanReply, ALookAlikeIsNotTheAnswer) {
  // The block 45 01 00 02 00 11 22 33 waited on; its reply BA 00 ("stored").
  const Bytes request = {0x45, 0x01, 0x00, 0x02, 0x00, 0x11, 0x22, 0x33};
  const Bytes stored = {0x55, 0xFF, 0x00, 0xBA, 0x45, 0x00, 0xFF, 0xBA, 0x45};
  const Bytes lost_55(stored.begin() + 1, stored.end());
  // Another RCX's frame F7 FF BA 00 BA 9A whose checksum's complement is damaged: its data go as
  // FF 00 BA 45 00 FF BA 45, the reply without its 0x55.
  const Bytes spelled = {0x55, 0xFF, 0x00, 0xF7, 0x08, 0xFF, 0x00, 0xBA, 0x45,
                         0x00, 0xFF, 0xBA, 0x45, 0x9A, 0x65, 0x7C, 0x82};
  const Bytes late = {0x55, 0xFF, 0x00, 0xB2, 0x4D, 0x00, 0xFF, 0xB2, 0x4D};
  // Another host's blocks with our opcode and with its twin (45 07 00 01 00 33 33; 4D ...).
  const Bytes other = {0x55, 0xFF, 0x00, 0x45, 0xBA, 0x07, 0xF8, 0x00, 0xFF, 0x01,
                       0xFE, 0x00, 0xFF, 0x33, 0xCC, 0x33, 0xCC, 0xB3, 0x4C};
  const Bytes other_twin = {0x55, 0xFF, 0x00, 0x4D, 0xB2, 0x07, 0xF8, 0x00, 0xFF, 0x01,
                            0xFE, 0x00, 0xFF, 0x33, 0xCC, 0x33, 0xCC, 0xBB, 0x44};
  Bytes own(2 * request.size() + 5);
  ASSERT_EQ(rcx_frame(request.data(), static_cast<int>(request.size()), 1, own.data(),
                      static_cast<int>(own.size())),
            static_cast<int>(own.size()));
  const int after_spelled = static_cast<int>(spelled.size());
  struct Case {
    const char* name;
    Bytes raw;
    bool with_request;
    int quiet_from;
    RcxStatus status;
  } cases[] = {
      {"the reply without its 0x55 alone", lost_55, true, 0, 2},
      {"a damaged frame spelling it", spelled, true, 0, RCX_NO_RESPONSE},
      {"the same with the request unknown", spelled, false, 0, RCX_NO_RESPONSE},
      {"a damaged frame, then the reply", join({spelled, stored}), true, 0, 2},
      {"a damaged frame, a pause, then the reply without its 0x55", join({spelled, lost_55}), true,
       after_spelled, 2},
      {"a damaged frame, then the reply without its 0x55 and no pause", join({spelled, lost_55}),
       true, 0, RCX_NO_RESPONSE},
      {"a late reply, then the reply without its 0x55", join({late, lost_55}), true, 0,
       RCX_NO_RESPONSE},
      {"another host's request, then its brick's reply", join({other, stored}), true, 0,
       RCX_OTHER_CONVERSATION},
      {"another host's request in the twin opcode", join({other_twin, stored}), true, 0,
       RCX_OTHER_CONVERSATION},
      {"the same with the request unknown", join({other, stored}), false, 0, 2},
      {"our own request handed back, then the reply", join({own, stored}), true, 0, 2},
      {"the reply, then another host's request", join({stored, other}), true, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RcxScanContext context;
    if (c.with_request) {
      context.request = request.data();
      context.request_len = static_cast<int>(request.size());
    }
    context.quiet_from = c.quiet_from;
    unsigned char buf[2] = {};
    const RcxReplyScan scan =
        rcx_scan_reply(c.raw.data(), static_cast<int>(c.raw.size()), 0xBA, buf, 2, 1, 0, &context);
    EXPECT_EQ(scan.status, c.status);
    if (c.status >= 0) check_answer(c.raw, scan, 0xBA, buf, 2, 1);
  }
  // Plain framing too: a damaged frame's data spell 55 FF 00 BA 00 BA without its 0x55.
  const Bytes plain_spelled = {0x55, 0xFF, 0x00, 0xF7, 0xFF, 0x00, 0xBA, 0x00, 0xBA};
  unsigned char buf[2] = {};
  const RcxReplyScan scan = rcx_scan_reply(
      plain_spelled.data(), static_cast<int>(plain_spelled.size()), 0xBA, buf, 2, 0, 0, nullptr);
  EXPECT_LT(scan.status, 0);
}

// Noise around a reply never hides it, and noise alone, however it falls, never makes a frame
// that is taken for the answer unless it is one.
TEST(RcxScanReply, NoiseNeverMakesAWrongAnswer) {
  std::mt19937 rng(20261221);
  for (int round = 0; round < 20000; ++round) {
    const int complement = static_cast<int>(rng() & 1);
    const int capacity = 1 + static_cast<int>(rng() % 9);
    Bytes payload(static_cast<std::size_t>(capacity));
    for (unsigned char& b : payload)
      b = static_cast<unsigned char>(rng());
    payload[0] = 0xBA;
    Bytes noise(rng() % 12);
    // Noise made of the bytes that matter to a header, or of bytes that can begin none.
    const bool header_bytes = rng() & 1;
    for (unsigned char& b : noise) {
      const unsigned char pick[] = {0x55, 0xFF, 0x00, 0xBA, 0x45};
      do {
        b = header_bytes ? pick[rng() % 5] : static_cast<unsigned char>(rng());
      } while (!header_bytes && (b == 0x55 || b == 0xFF));
    }
    Bytes raw = noise;
    const bool with_reply = rng() % 4 != 0;
    if (with_reply) {
      Bytes f = frame(payload, 1);
      if (!complement) {  // the plain reply: the whole header, the payload, the checksum
        Bytes p = {0x55, 0xFF, 0x00};
        p.insert(p.end(), payload.begin(), payload.end());
        p.push_back(f[f.size() - 2]);
        f = p;
      }
      if (rng() % 3 == 0) f.erase(f.begin());  // its 0x55 lost
      raw.insert(raw.end(), f.begin(), f.end());
    }
    Bytes buf(static_cast<std::size_t>(capacity));
    const RcxReplyScan scan = rcx_scan_reply(raw.data(), static_cast<int>(raw.size()), 0xBA,
                                             buf.data(), capacity, complement, 0);
    if (scan.status >= 0) check_answer(raw, scan, 0xBA, buf.data(), capacity, complement);
    ASSERT_FALSE(HasFatalFailure()) << "round " << round;
    // Noise that can begin no header never hides the reply. (Noise that forms a frame of its own
    // may take the reply's first bytes with it: that costs a try, never a wrong answer.)
    if (with_reply && !header_bytes) {
      ASSERT_EQ(scan.status, capacity) << "round " << round;
      ASSERT_EQ(buf, payload) << "round " << round;
    }
  }
}

// A plain reply has no end of its own: while more may come, it is taken only once it holds the
// payload expected, so that a read can end with it instead of waiting for the line to fall
// silent, and a prefix that happens to check out is never taken for it.
TEST(RcxScanReply, APlainReplyIsTakenOnceItIsWhole) {
  const std::string text = "Just a bit off the block!";
  Bytes unlock = {0x55, 0xFF, 0x00, 0x5A, 0xA5};  // the ROM's quirk: the opcode's complement kept
  unsigned sum = 0x5A;
  for (char ch : text) {
    unlock.push_back(static_cast<unsigned char>(ch));
    sum += static_cast<unsigned char>(ch);
  }
  unlock.push_back(static_cast<unsigned char>(sum));  // the complement left out of the sum
  Bytes unlock_payload = {0x5A};
  unlock_payload.insert(unlock_payload.end(), text.begin(), text.end());
  const Bytes block = {0x55, 0xFF, 0x00, 0xBA, 0x00, 0xBA};
  struct Case {
    const char* name;
    Bytes raw;
    int first, capacity, more_may_come;
    RcxStatus status;
    Bytes payload;
  } cases[] = {
      {"a block's reply whole", block, 0xBA, 2, 1, 2, {0xBA, 0x00}},
      {"a block's reply begun",
       Bytes(block.begin(), block.begin() + 4),
       0xBA,
       2,
       1,
       RCX_NO_RESPONSE,
       {}},
      {"the unlock's reply whole", unlock, 0x5A, 26, 1, 26, unlock_payload},
      {"the unlock's reply but its checksum",
       Bytes(unlock.begin(), unlock.end() - 1),
       0x5A,
       26,
       1,
       RCX_NO_RESPONSE,
       {}},
      // 55 FF 00 ED ED reads as a payload of ED with its checksum: a prefix, while more may come,
      {"a prefix that checks out", {0x55, 0xFF, 0x00, 0xED, 0xED}, 0xED, 3, 1, RCX_NO_RESPONSE, {}},
      // and the whole reply once the line fell silent.
      {"the same, the line silent", {0x55, 0xFF, 0x00, 0xED, 0xED}, 0xED, 3, 0, 1, {0xED}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf(static_cast<std::size_t>(c.capacity));
    const RcxReplyScan scan = rcx_scan_reply(c.raw.data(), static_cast<int>(c.raw.size()), c.first,
                                             buf.data(), c.capacity, 0, c.more_may_come);
    EXPECT_EQ(scan.status, c.status);
    if (c.status >= 0) {
      buf.resize(static_cast<std::size_t>(c.status));
      EXPECT_EQ(buf, c.payload);
    } else {
      EXPECT_EQ(scan.pending, 0);  // the frame is under way from its header on
    }
  }
}
