#include "tools/rcxsim/brick.h"

#include <gtest/gtest.h>

#include "client.h"

namespace rcxsim {
namespace {

using rcxsim_test::block_message;
using rcxsim_test::sample_data;

// The brick under test, driven with payloads; replies come back as payloads (complement framing
// undone by the test's own builder, which must agree with what the brick framed).
class BrickDriver {
 public:
  explicit BrickDriver(const Faults& faults = {}) : brick_(faults) {}

  // The reply payload, or nothing when the brick stayed silent.
  std::optional<Bytes> send(const Bytes& request) {
    std::optional<Bytes> frame = brick_.handle(request, Framing::complement, log);
    if (!frame) return std::nullopt;
    for (std::size_t n = 0; n <= 3; ++n) {
      // The test's own builder must give the same bytes for one of the payload lengths.
      Bytes payload;
      for (std::size_t i = 0; i < n && 3 + 2 * i < frame->size(); ++i)
        payload.push_back((*frame)[3 + 2 * i]);
      if (rcxsim_test::complement_frame(payload) == *frame) return payload;
    }
    return Bytes{0xEE, 0xEE, 0xEE, 0xEE};  // a frame that does not decode
  }
  std::optional<Bytes> begin() { return send({0x12, 0xCA, 0xF6}); }
  // Sends `image` as the host does: blocks of 100 numbered 1, 2, ... and 0, opcodes alternating.
  // Returns the status of each block's reply (-1: none).
  std::vector<int> download(const Bytes& image) {
    std::vector<int> statuses;
    std::size_t sent = 0;
    std::uint16_t number = 0;
    std::uint8_t opcode = 0x45;
    for (;;) {
      const std::size_t left = image.size() - sent;
      const std::size_t n = left > 100 ? 100 : left;
      number = left > 100 ? static_cast<std::uint16_t>(number + 1) : 0;
      std::optional<Bytes> r = send(
          block_message(opcode, number, Bytes(image.begin() + sent, image.begin() + sent + n)));
      statuses.push_back(r && r->size() == 2 ? (*r)[1] : -1);
      opcode ^= 0x08;
      sent += n;
      if (number == 0) return statuses;
    }
  }

  Log log;

 private:
  Brick brick_;
};

TEST(Brick, RepliesAsTheHostExpects) {
  BrickDriver b;
  EXPECT_EQ(b.send({0x10}), Bytes{0xEF});
  EXPECT_EQ(b.begin(), (Bytes{0xED, 0xCA, 0xF6}));
  EXPECT_EQ(b.send(block_message(0x45, 1, sample_data(100))), (Bytes{0xBA, 0x00}));
  EXPECT_EQ(b.send(block_message(0x4D, 0, sample_data(5))), (Bytes{0xB2, 0x00}));
  EXPECT_EQ(b.log.alive_pings, 1);
  EXPECT_EQ(b.log.begin_downloads, 1);
  EXPECT_EQ(b.log.requests.size(), 4u);
  EXPECT_TRUE(b.log.download_complete);
}

// As on the RCX, an opcode with bit 3 flipped is the same command; the reply complements the
// opcode received.
TEST(Brick, ToggleBitTwinsAreTheSameCommand) {
  BrickDriver b;
  EXPECT_EQ(b.send({0x18}), Bytes{0xE7});
  EXPECT_EQ(b.send({0x1A, 0xCA, 0xF6}), (Bytes{0xE5, 0xCA, 0xF6}));
  EXPECT_EQ(b.log.alive_pings, 1);
  EXPECT_EQ(b.log.begin_downloads, 1);
  EXPECT_EQ(b.send({0x08}), std::nullopt);  // no command
}

TEST(Brick, AssemblesTheImageInOrder) {
  for (std::size_t size : {2u, 100u, 101u, 250u, 65535u}) {
    BrickDriver b;
    const Bytes image = sample_data(size, 3);
    b.begin();
    const std::vector<int> statuses = b.download(image);
    EXPECT_EQ(statuses, std::vector<int>(statuses.size(), 0)) << size;
    EXPECT_EQ(b.log.image, image) << size;
    EXPECT_TRUE(b.log.download_complete) << size;
    EXPECT_EQ(b.log.blocks.size(), (size + 99) / 100) << size;
  }
}

TEST(Brick, RetransmittedBlockIsAnsweredAndNotStoredTwice) {
  BrickDriver b;
  b.begin();
  const Bytes first = block_message(0x45, 1, sample_data(100, 1));
  EXPECT_EQ(b.send(first), (Bytes{0xBA, 0x00}));
  EXPECT_EQ(b.send(first), (Bytes{0xBA, 0x00}));  // the host lost the reply and sent it again
  EXPECT_EQ(b.send(block_message(0x4D, 0, sample_data(20, 2))), (Bytes{0xB2, 0x00}));
  EXPECT_EQ(b.send(block_message(0x4D, 0, sample_data(20, 2))), (Bytes{0xB2, 0x00}));

  Bytes expected = sample_data(100, 1);
  const Bytes tail = sample_data(20, 2);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(b.log.image, expected);
  ASSERT_EQ(b.log.blocks.size(), 4u);
  EXPECT_FALSE(b.log.blocks[0].retransmission);
  EXPECT_TRUE(b.log.blocks[1].retransmission);
  EXPECT_FALSE(b.log.blocks[2].retransmission);
  EXPECT_TRUE(b.log.blocks[3].retransmission);
  EXPECT_EQ(b.log.blocks[3].index, 1);  // retransmissions do not count as blocks
}

TEST(Brick, WrongDataChecksumIsStatus3AndNotStored) {
  BrickDriver b;
  b.begin();
  Bytes bad = block_message(0x45, 1, sample_data(100));
  bad.back() ^= 0x01;
  EXPECT_EQ(b.send(bad), (Bytes{0xBA, 0x03}));
  EXPECT_TRUE(b.log.image.empty());
  ASSERT_EQ(b.log.blocks.size(), 1u);
  EXPECT_FALSE(b.log.blocks[0].checksum_ok);
  // The host's retry of a refused block is taken afresh, not as a repeat of a stored one.
  EXPECT_EQ(b.send(block_message(0x45, 1, sample_data(100))), (Bytes{0xBA, 0x00}));
  EXPECT_EQ(b.log.image, sample_data(100));
}

TEST(Brick, NewDownloadStartsAFreshImage) {
  BrickDriver b;
  b.begin();
  b.download(sample_data(150, 1));  // ends with opcode 0x4D
  b.begin();
  b.download(sample_data(50, 2));  // a single block 0 with opcode 0x45
  b.begin();
  b.download(sample_data(50, 3));  // 0x45 again: not a repeat of the last download's block
  EXPECT_EQ(b.log.image, sample_data(50, 3));
  EXPECT_EQ(b.log.downloads_completed, 3);
  EXPECT_FALSE(b.log.blocks.back().retransmission);
}

// Block faults: which replies a 350-byte download (4 blocks) gets. The host's retries are not
// simulated here: each block goes once, so a dropped reply shows as -1.
TEST(Brick, BlockFaultsStrikeWhereAskedAndOnlyThere) {
  struct Case {
    const char* what;
    Faults faults;
    std::vector<int> statuses;
    std::size_t stored;
  };
  auto faults = [](auto set) {
    Faults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"no fault", {}, {0, 0, 0, 0}, 350},
      {"drop block 1",
       faults([](Faults& f) { f.drop_reply_block = 1, f.drop_reply_tries = 1; }),
       {0, -1, 0, 0},
       350},
      {"drop with no tries", faults([](Faults& f) { f.drop_reply_block = 1; }), {0, 0, 0, 0}, 350},
      {"checksum at block 2",
       faults([](Faults& f) { f.checksum_fail_block = 2; }),
       {0, 0, 3, 0},
       250},
      {"silent after 2", faults([](Faults& f) { f.silent_after_blocks = 2; }), {0, 0, -1, -1}, 200},
      {"silent after 0", faults([](Faults& f) { f.silent_after_blocks = 0; }), {-1, -1, -1, -1}, 0},
  };
  for (const Case& c : cases) {
    BrickDriver b(c.faults);
    ASSERT_TRUE(b.begin()) << c.what;
    EXPECT_EQ(b.download(sample_data(350)), c.statuses) << c.what;
    EXPECT_EQ(b.log.image.size(), c.stored) << c.what;
  }
}

TEST(Brick, DroppedReplyHoldsForItsTriesThenTheRepeatIsAnswered) {
  Faults f;
  f.drop_reply_block = 0;
  f.drop_reply_tries = 3;
  BrickDriver b(f);
  b.begin();
  const Bytes block = block_message(0x45, 1, sample_data(100));
  for (int t = 0; t < 3; ++t)
    EXPECT_FALSE(b.send(block)) << "try " << t;
  EXPECT_EQ(b.send(block), (Bytes{0xBA, 0x00}));
  EXPECT_EQ(b.log.image, sample_data(100));  // stored once, on the first try
}

// The host's tries of block 1: the first is never heard, so the brick's state does not move; the
// second is stored as block 1 (not taken as a repeat of block 0), and tries count the lost one.
TEST(Brick, LostRequestIsNeverHeardAndItsRetryIsTheBlock) {
  struct Case {
    int block, try_number;
    std::vector<std::optional<int>> statuses;  // of the five frames below; nullopt: no reply
    int lost;
  } cases[] = {
      {-1, 0, {0, 0, 0, 0, 0}, 0},            // not asked: every frame answered
      {1, 0, {0, std::nullopt, 0, 0, 0}, 1},  // block 1's first try
      {1, 1, {0, 0, std::nullopt, 0, 0}, 1},  // its second
      {3, 0, {0, 0, 0, 0, 0}, 0},             // a block that never comes
      {0, 1, {0, 0, 0, 0, 0}, 0},             // a try that never comes
  };
  for (const Case& c : cases) {
    Faults f;
    f.lost_request_block = c.block;
    f.lost_request_try = c.try_number;
    BrickDriver b(f);
    b.begin();
    const Bytes b0 = block_message(0x45, 1, sample_data(100, 1));
    const Bytes b1 = block_message(0x4D, 2, sample_data(100, 2));
    const Bytes b2 = block_message(0x45, 0, sample_data(10, 3));
    std::vector<std::optional<int>> statuses;
    for (const Bytes* m : {&b0, &b1, &b1, &b1, &b2}) {
      std::optional<Bytes> r = b.send(*m);
      statuses.push_back(r ? std::optional<int>((*r)[1]) : std::nullopt);
    }
    EXPECT_EQ(statuses, c.statuses) << c.block << "," << c.try_number;
    EXPECT_EQ(b.log.lost_requests, c.lost) << c.block << "," << c.try_number;
    Bytes image = sample_data(100, 1);
    for (const Bytes& part : {sample_data(100, 2), sample_data(10, 3)})
      image.insert(image.end(), part.begin(), part.end());
    EXPECT_EQ(b.log.image, image) << c.block << "," << c.try_number;
    // The brick saw every frame but the lost one; block 1's were tries 0, 1, 2 in the host's count.
    ASSERT_EQ(b.log.blocks.size(), 5u - c.lost);
    std::vector<int> tries;
    for (const BlockSeen& seen : b.log.blocks)
      if (seen.index == 1) tries.push_back(seen.try_number);
    std::vector<int> expected = {0, 1, 2};
    if (c.lost) expected.erase(expected.begin() + c.try_number);
    EXPECT_EQ(tries, expected) << c.block << "," << c.try_number;
  }
}

TEST(Brick, LogKeepsARecentWindowAndCountsEverything) {
  BrickDriver b;
  const int pings = static_cast<int>(kRecentRequests) + 10;
  for (int i = 0; i < pings; ++i)
    b.send({static_cast<std::uint8_t>(i % 2 ? 0x18 : 0x10)});
  EXPECT_EQ(b.log.requests.size(), kRecentRequests);
  EXPECT_EQ(b.log.requests_seen, pings);
  EXPECT_EQ(b.log.request_payload_bytes, pings);
  EXPECT_EQ(b.log.requests.back(), Bytes{0x18});  // the latest are kept
  const Bytes block = block_message(0x45, 1, sample_data(100));
  for (std::size_t i = 0; i < kRecentBlocks + 5; ++i)
    b.send(block);
  EXPECT_EQ(b.log.blocks.size(), kRecentBlocks);
  EXPECT_EQ(b.log.blocks_seen, static_cast<long long>(kRecentBlocks + 5));
  EXPECT_EQ(b.log.blocks.back().try_number, static_cast<int>(kRecentBlocks + 4));
  EXPECT_EQ(b.log.image, sample_data(100));
}

TEST(Brick, ImagePastTheLargestIsRefused) {
  BrickDriver b;
  b.begin();
  const Bytes block = block_message(0x45, 1, sample_data(200));
  std::vector<int> statuses;
  for (int i = 0; i < 330; ++i) {
    Bytes m = block;
    m[0] = i % 2 ? 0x4D : 0x45;
    statuses.push_back((*b.send(m))[1]);
  }
  EXPECT_EQ(b.log.image.size(), 65400u);  // 327 blocks of 200 bytes; the next would not fit
  EXPECT_EQ(statuses[326], 0);
  EXPECT_EQ(statuses[327], 3);
}

TEST(Brick, BeginDownloadFaults) {
  struct Case {
    const char* what;
    void (*set)(Faults&);
    std::optional<Bytes> reply;  // {0xEE...}: a frame that does not decode
  } cases[] = {
      {"none", [](Faults&) {}, Bytes{0xED, 0xCA, 0xF6}},
      {"dropped", [](Faults& f) { f.drop_begin_reply = true; }, std::nullopt},
      {"short", [](Faults& f) { f.short_begin_reply = true; }, Bytes{0xED, 0xCA}},
      {"corrupt", [](Faults& f) { f.corrupt_begin_reply = true; }, Bytes{0xEE, 0xEE, 0xEE, 0xEE}},
  };
  for (const Case& c : cases) {
    Faults f;
    c.set(f);
    BrickDriver b(f);
    EXPECT_EQ(b.begin(), c.reply) << c.what;
    EXPECT_EQ(b.send({0x10}), Bytes{0xEF}) << c.what;  // the fault is on that reply alone
  }
  Faults f;
  f.wrong_begin_magic = true;
  BrickDriver b(f);
  std::optional<Bytes> reply = b.begin();
  ASSERT_TRUE(reply && reply->size() == 3);
  EXPECT_NE(Bytes(reply->begin() + 1, reply->end()), (Bytes{0xCA, 0xF6}));
}

TEST(Brick, PlainFramingReplies) {
  Brick brick{Faults{}};
  Log log;
  EXPECT_EQ(brick.handle({0x10}, Framing::plain, log), (Bytes{0x55, 0xFF, 0x00, 0xEF, 0xEF}));
}

}  // namespace
}  // namespace rcxsim
