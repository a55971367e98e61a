#include "tools/rcxsim/frames.h"

#include <gtest/gtest.h>

#include <random>

#include "client.h"

namespace rcxsim {
namespace {

using rcxsim_test::block_message;
using rcxsim_test::complement_frame;
using rcxsim_test::plain_request;
using rcxsim_test::sample_data;

// Feeds every byte and gathers the requests found and the bytes given up.
struct Fed {
  std::vector<Bytes> frames;
  int garbage = 0;
};
Fed feed_all(RequestParser& parser, const Bytes& bytes) {
  Fed fed;
  for (std::uint8_t b : bytes) {
    RequestParser::Result r = parser.feed(b);
    fed.frames.insert(fed.frames.end(), r.frames.begin(), r.frames.end());
    fed.garbage += r.garbage;
  }
  return fed;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(EncodeReply, FramesAsTheHostDecodes) {
  // Alive reply: header, EF and its complement, checksum EF and its complement.
  EXPECT_EQ(encode_reply({0xEF}, Framing::complement),
            (Bytes{0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10}));
  // Plain: the same without complements.
  EXPECT_EQ(encode_reply({0xEF}, Framing::plain), (Bytes{0x55, 0xFF, 0x00, 0xEF, 0xEF}));
  // Begin-download reply: the checksum wraps modulo 256 (ED + CA + F6 = 0x2AD).
  EXPECT_EQ(encode_reply({0xED, 0xCA, 0xF6}, Framing::complement),
            (Bytes{0x55, 0xFF, 0x00, 0xED, 0x12, 0xCA, 0x35, 0xF6, 0x09, 0xAD, 0x52}));
}

TEST(RequestLength, ByOpcode) {
  struct Case {
    Bytes start;
    int length;
  } cases[] = {
      {{}, 0},                                // nothing yet
      {{0x10}, 1},                            // alive
      {{0x18}, 1},                            // and its toggle-bit twin
      {{0x12}, 3},                            // begin download
      {{0x1A}, 3},                            // and its twin
      {{0x45, 0x01, 0x00, 0x64}, 0},          // block: the length is not complete yet
      {{0x45, 0x01, 0x00, 0x64, 0x00}, 106},  // block of 100 bytes
      {{0x4D, 0x00, 0x00, 0xF9, 0x00}, 255},  // the longest block a 255-byte request holds
      {{0x4D, 0x00, 0x00, 0xFA, 0x00}, -1},   // one byte longer
      {{0x45, 0x00, 0x00, 0xFF, 0xFF}, -1},   // length the host can never send
      {{0x00}, -1},                           // unknown opcodes
      {{0x08}, -1},
      {{0x55}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_length(c.start.data(), c.start.size()), c.length)
        << testing::PrintToString(c.start);
  }
}

TEST(RequestParser, FindsEachRequestOnItsLastByte) {
  const Bytes block = block_message(0x45, 1, sample_data(100));
  for (const Bytes& request : {Bytes{0x10}, Bytes{0x12, 0xCA, 0xF6}, block}) {
    RequestParser parser(Framing::complement);
    const Bytes frame = complement_frame(request);
    for (std::size_t i = 0; i + 1 < frame.size(); ++i) {
      ASSERT_TRUE(parser.feed(frame[i]).frames.empty()) << "early at byte " << i;
    }
    RequestParser::Result last = parser.feed(frame.back());
    ASSERT_EQ(last.frames.size(), 1u);
    EXPECT_EQ(last.frames[0], request);
    EXPECT_EQ(last.garbage, 0);
    EXPECT_FALSE(parser.in_frame());
  }
}

TEST(RequestParser, PlainFraming) {
  RequestParser parser(Framing::plain);
  Fed fed = feed_all(parser, plain_request({0x10}));  // FF 10 10
  ASSERT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(fed.frames[0], Bytes{0x10});
  // A plain parser does not take the complement framing of the same request.
  fed = feed_all(parser, complement_frame({0x10}));
  EXPECT_TRUE(fed.frames.empty());
  // Nor the other way round.
  RequestParser slow(Framing::complement);
  EXPECT_TRUE(feed_all(slow, plain_request({0x10})).frames.empty());
}

TEST(RequestParser, WakeUpBytesAreGarbageAndDoNotHideTheNextFrame) {
  RequestParser parser(Framing::complement);
  const Bytes wakeup = {0xFF, 0x10, 0xFE, 0x10, 0xFE};
  Fed fed = feed_all(parser, concat({wakeup, complement_frame({0x10})}));
  ASSERT_EQ(fed.frames.size(), 1u);
  EXPECT_EQ(fed.frames[0], Bytes{0x10});
  EXPECT_EQ(fed.garbage, 5);
}

// Frames that must not decode, each followed by a good alive request that must still be found.
TEST(RequestParser, BrokenFramesGiveNothingAndTheParserRecovers) {
  const Bytes good = complement_frame({0x12, 0xCA, 0xF6});
  auto with = [](Bytes b, std::size_t at, std::uint8_t value) {
    b[at] = value;
    return b;
  };
  const Bytes block = complement_frame(block_message(0x45, 1, sample_data(10)));
  struct Case {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"complement of a payload byte wrong", with(good, 4, 0x00)},
      {"checksum wrong", with(with(good, 9, 0x00), 10, 0xFF)},
      {"checksum complement wrong", with(good, 10, 0x00)},
      {"header second byte wrong", with(good, 1, 0xFE)},
      {"unknown opcode", complement_frame({0x77, 0x01})},
      {"block cut short", Bytes(block.begin(), block.begin() + 20)},
      {"block data byte changed", with(block, 13, static_cast<std::uint8_t>(block[13] ^ 0x01))},
      {"block longer than any request", complement_frame({0x45, 0x01, 0x00, 0xFA, 0x00})},
  };
  for (const Case& c : cases) {
    RequestParser parser(Framing::complement);
    Fed fed = feed_all(parser, concat({c.bytes, complement_frame({0x10})}));
    ASSERT_EQ(fed.frames.size(), 1u) << c.what;
    EXPECT_EQ(fed.frames[0], Bytes{0x10}) << c.what;
  }
}

TEST(RequestParser, ClearDropsAPartialFrame) {
  RequestParser parser(Framing::complement);
  const Bytes frame = complement_frame({0x10});
  feed_all(parser, Bytes(frame.begin(), frame.begin() + 4));
  EXPECT_TRUE(parser.in_frame());
  EXPECT_EQ(parser.clear(), 4);
  EXPECT_TRUE(feed_all(parser, Bytes(frame.begin() + 4, frame.end())).frames.empty());
}

// Random bytes between good frames: nothing breaks, only well-formed requests ever come out, and
// every good frame after the noise is found.
TEST(RequestParser, SurvivesRandomGarbage) {
  std::mt19937 random(7);
  for (Framing framing : {Framing::complement, Framing::plain}) {
    RequestParser parser(framing);
    int found = 0;
    int planted = 0;
    for (int round = 0; round < 2000; ++round) {
      Bytes noise(random() % 40);
      for (auto& b : noise)
        b = static_cast<std::uint8_t>(random());
      for (std::uint8_t b : noise) {
        RequestParser::Result r = parser.feed(b);
        for (const Bytes& f : r.frames) {
          // Only a request can come out; with random bytes that is rare but possible.
          ASSERT_GT(request_length(f.data(), f.size()), 0);
        }
      }
      parser.clear();
      const Bytes request =
          block_message(round % 2 ? 0x45 : 0x4D, round, sample_data(round % 100 + 1));
      const Bytes frame =
          framing == Framing::complement ? complement_frame(request) : plain_request(request);
      ++planted;
      Fed fed = feed_all(parser, frame);
      if (fed.frames.size() == 1 && fed.frames[0] == request) ++found;
    }
    EXPECT_EQ(found, planted);
  }
}

}  // namespace
}  // namespace rcxsim
