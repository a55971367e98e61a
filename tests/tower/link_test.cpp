// The request exchange and the link checks against the simulated tower and brick.
#include <atomic>
#include <chrono>
#include <climits>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/usb_tower_sysfs.h"
#include "tests/tower/pty_fixture.h"
#include "tools/rcxsim/rcxsim.h"
#include "tower/rcx_comm.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

const unsigned char ALIVE[] = {0x10};

class LinkTest : public TowerTest {
 protected:
  // Starts a simulator with `config` and opens its slave in the given mode.
  TowerHandle start(const rcxsim::Config& config, int fast = 0) {
    sim_ = std::make_unique<rcxsim::Simulator>(config);
    EXPECT_TRUE(sim_->open());
    sim_->start();
    quarn_test::list_as_usb_tower(sim_->slave_path());
    return rcx_open(sim_->slave_path().c_str(), fast);
  }
  void TearDown() override {
    sim_.reset();
    TowerTest::TearDown();
  }
  rcxsim::Simulator& sim() { return *sim_; }

 private:
  std::unique_ptr<rcxsim::Simulator> sim_;
};

int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    ++n;
  return n;
}

TEST_F(LinkTest, SendrecvStopsAtTheFirstReply) {
  TowerHandle h = start({});
  unsigned char reply[1];
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 200, 5, 1), 1);
  EXPECT_EQ(sim().log().alive_pings, 1);
  rcx_close(h);
}

TEST_F(LinkTest, SendrecvTriesEveryAttemptWhenNoReplyComes) {
  rcxsim::Config config;
  config.faults.drop_reply_prob = 1.0;
  TowerHandle h = start(config);
  rcx_debug = 1;
  unsigned char reply[1];
  CaptureStdout();
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 50, 5, 1), RCX_NO_RESPONSE);
  std::string trace = GetCapturedStdout();
  EXPECT_EQ(sim().log().alive_pings, 5);
  EXPECT_EQ(count_lines(trace, "sendrecv 1:\n"), 1);
  EXPECT_EQ(count_lines(trace, "\nrecv status = no response from rcx...\n"), 5);
  EXPECT_EQ(trace.substr(trace.size() - 34), "\nstatus = no response from rcx...\n");
  rcx_close(h);
}

TEST_F(LinkTest, EchoFaults) {
  // Short echoes with a brick that says nothing, so no reply byte can fill the echo up.
  rcxsim::Config short_echo;
  short_echo.brick = rcxsim::BrickMode::off;
  short_echo.faults.short_echo = true;
  TowerHandle h = start(short_echo);
  unsigned char reply[1];
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 50, 3, 1), RCX_BAD_ECHO);
  rcx_close(h);

  rcxsim::Config corrupt_echo;
  corrupt_echo.faults.corrupt_echo = true;
  h = start(corrupt_echo);
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 200, 1, 1), 1);
  rcx_close(h);
}

TEST_F(LinkTest, WakeupTellsTheTowerApart) {
  struct Case {
    rcxsim::TowerMode tower;
    RcxStatus expected;
  } cases[] = {
      {rcxsim::TowerMode::serial, RCX_OK},
      {rcxsim::TowerMode::dead, RCX_TOWER_NOT_RESPONDING},
      {rcxsim::TowerMode::garbled, RCX_BAD_LINK},
  };
  for (const Case& c : cases) {
    rcxsim::Config config;
    config.tower = c.tower;
    TowerHandle h = start(config);
    EXPECT_EQ(rcx_wakeup_tower(h, 300), c.expected) << rcx_strerror(c.expected);
    rcx_close(h);
  }
}

TEST_F(LinkTest, WakeupTriesAgainUntilThePatternComesBackAlone) {
  // A tower that stays silent through the wake-up byte and the first pattern, then echoes.
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  std::thread tower([&] {
    Bytes seen = pty.received(1000, 5);
    if (seen.size() != 5) return;
    Bytes pattern = pty.received(1000, 4);
    pty.send(pattern);
  });
  EXPECT_EQ(rcx_wakeup_tower(h, 4000), RCX_OK);
  tower.join();
  rcx_close(h);
}

TEST_F(LinkTest, ThePatternWithMoreBehindItIsNotAnEchoAlone) {
  // A tower that echoes every pattern with one byte more, in the same piece.
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  std::atomic<bool> stop{false};
  std::thread tower([&] {
    while (!stop) {
      Bytes got = pty.received(10, 4);
      if (got.size() < 4) continue;
      got.resize(4);
      got.push_back(0x00);
      pty.send(got);
    }
  });
  EXPECT_EQ(rcx_wakeup_tower(h, 300), RCX_BAD_LINK);
  stop = true;
  tower.join();
  rcx_close(h);
}

TEST_F(LinkTest, WakeupOfASilentTowerTriesUntilTheLimit) {
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  EXPECT_EQ(rcx_wakeup_tower(h, 300), RCX_TOWER_NOT_RESPONDING);
  // Tries of about 50 ms each within 300 ms: surely more than one.
  Bytes sent = pty.received();
  EXPECT_GT(sent.size(), 1u + 4u);
  EXPECT_EQ((sent.size() - 1) % 4, 0u);
  rcx_close(h);
}

TEST_F(LinkTest, AliveInEachBrickModeAndLineMode) {
  struct Case {
    const char* name;
    rcxsim::TowerMode tower;
    rcxsim::BrickMode brick;
    int fast;
    int expected;
  } cases[] = {
      {"slow brick, slow line", rcxsim::TowerMode::serial, rcxsim::BrickMode::slow, 0, 1},
      {"fast brick, slow line", rcxsim::TowerMode::serial, rcxsim::BrickMode::fast, 0, 0},
      {"fast brick, fast line", rcxsim::TowerMode::serial, rcxsim::BrickMode::fast, 1, 1},
      {"brick off", rcxsim::TowerMode::serial, rcxsim::BrickMode::off, 0, 0},
      {"usb tower", rcxsim::TowerMode::usb, rcxsim::BrickMode::slow, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rcxsim::Config config;
    config.tower = c.tower;
    config.brick = c.brick;
    rcx_usb = c.tower == rcxsim::TowerMode::usb;
    TowerHandle h = start(config, c.fast);
    EXPECT_EQ(rcx_is_alive(h, c.fast ? 0 : 1), c.expected);
    rcx_close(h);
  }
}

TEST_F(LinkTest, UsbTowerThatHoldsRepliesStillAnswersTheAlivePing) {
  // The Linux driver passes bytes on only after 50 ms of silence: longer than the ping's time-out.
  rcxsim::Config config;
  config.tower = rcxsim::TowerMode::usb;
  config.pacing.usb_hold_ms_50 = true;
  rcx_usb = 1;
  TowerHandle h = start(config);
  EXPECT_EQ(rcx_is_alive(h, 1), 1);
  EXPECT_EQ(sim().log().alive_pings, 1);
  rcx_close(h);
}

// Noise before a reply as long as the USB tower's first read asks for (the reply less its 0x55)
// fills that read: the reply is still behind it, and the receive must wait for it rather than take
// the noise for the damaged answer.
TEST_F(LinkTest, NoiseAsLongAsTheFirstReadIsNotTheAnswer) {
  for (int noise : {4, 5, 6, 7, 8, 9, 10, 11, 12, 13}) {
    SCOPED_TRACE(noise);
    rcxsim::Config config;
    config.tower = rcxsim::TowerMode::usb;
    config.pacing.usb_hold_ms_50 = true;
    config.faults.noise_before_reply = noise;
    rcx_usb = 1;
    TowerHandle h = start(config);
    unsigned char reply[1];
    EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 200, 1, 1), 1);
    EXPECT_EQ(reply[0], 0xEF);
    // The alive ping's 50 ms end before the tower's first read does.
    EXPECT_EQ(rcx_is_alive(h, 1), 1);
    rcx_close(h);
    TearDown();
  }
}

TEST_F(LinkTest, LineSettingsAsTheBrickSeesThem) {
  for (int fast : {0, 1}) {
    rcxsim::Config config;
    config.brick = fast ? rcxsim::BrickMode::fast : rcxsim::BrickMode::slow;
    TowerHandle h = start(config, fast);
    EXPECT_EQ(rcx_is_alive(h, fast ? 0 : 1), 1);
    rcxsim::LineSettings line = sim().line_settings();
    EXPECT_TRUE(line.seen);
    EXPECT_EQ(line.speed, fast ? 4800u : 2400u);
    EXPECT_EQ(line.parodd, !fast);
    EXPECT_EQ(line.inpck, !fast);
    EXPECT_TRUE(line.raw);
    EXPECT_TRUE(line.cs8);
    rcx_close(h);
  }
}

TEST_F(LinkTest, AliveNeedsTheReplyThatNamesIt) {
  // A reply that decodes to nothing, or to a byte other than EF (~10), answers no ping.
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  const Bytes echo = {0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF};
  Bytes empty = echo;
  empty.insert(empty.end(), {0x55, 0xFF, 0x00, 0x00, 0xFF});
  Bytes other = echo;
  other.insert(other.end(), {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE7, 0x18});
  Bytes named = echo;
  named.insert(named.end(), {0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10});
  {
    ScriptedTower tower(pty, echo.size(), {empty, empty, empty, empty, empty});
    EXPECT_EQ(rcx_is_alive(h, 1), 0);
  }
  {
    ScriptedTower tower(pty, echo.size(), {other, other, other, other, other});
    EXPECT_EQ(rcx_is_alive(h, 1), 0);
  }
  {
    ScriptedTower tower(pty, echo.size(), {named});
    EXPECT_EQ(rcx_is_alive(h, 1), 1);
  }
  rcx_close(h);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes times(int n, const Bytes& part) {
  Bytes out;
  for (int i = 0; i < n; ++i)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The brick answers a request with the complement of its opcode first. Whatever else comes where
// the answer should be (a late reply to an earlier request, another RCX's message, the request
// handed back, noise) must never be taken for it.
TEST_F(LinkTest, AFrameIsTheAnswerOnlyWhenItNamesTheRequest) {
  const Bytes ping_echo = {0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF};
  const Bytes ping_reply = {0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10};  // EF: ~10
  const unsigned char BEGIN[] = {0x12, 0xCA, 0xF6};
  const Bytes begin_echo(11, 0x00);  // only its length counts
  // ED CA F6: ~12, then the magic; checksum AD.
  const Bytes begin_reply = {0x55, 0xFF, 0x00, 0xED, 0x12, 0xCA, 0x35, 0xF6, 0x09, 0xAD, 0x52};
  // The same with its leading 0x55 lost on the way.
  const Bytes lost_55(begin_reply.begin() + 1, begin_reply.end());
  Bytes bad_checksum = begin_reply;
  bad_checksum.back() = 0x53;
  // 42 CA F6: a frame that names no request of ours (another RCX's message); checksum 02.
  const Bytes stray = {0x55, 0xFF, 0x00, 0x42, 0xBD, 0xCA, 0x35, 0xF6, 0x09, 0x02, 0xFD};
  // The begin request itself, as a line that hands the request back would.
  const Bytes own = {0x55, 0xFF, 0x00, 0x12, 0xED, 0xCA, 0x35, 0xF6, 0x09, 0xD2, 0x2D};
  const Bytes empty = {0x55, 0xFF, 0x00, 0x00, 0xFF};
  const Bytes noise = {0x3C, 0xA7};
  const Bytes header_start(begin_reply.begin(), begin_reply.begin() + 2);
  const Bytes header_rest(begin_reply.begin() + 2, begin_reply.end());
  struct Case {
    const char* name;
    Bytes after_ping;   // sent with the ping's echo and reply
    Bytes after_begin;  // sent after the begin request's echo
    int pause_ms;       // then, after this pause,
    Bytes rest;         // these
    RcxStatus expected;
  } cases[] = {
      {"the reply alone", {}, begin_reply, 0, {}, 3},
      {"a late ping reply, then the reply, in one piece",
       {},
       cat({ping_reply, begin_reply}),
       0,
       {},
       3},
      {"two late ping replies", {}, cat({ping_reply, ping_reply, begin_reply}), 0, {}, 3},
      {"only a late ping reply", {}, ping_reply, 0, {}, RCX_NO_RESPONSE},
      {"another RCX's message in place of the reply", {}, stray, 0, {}, RCX_NO_RESPONSE},
      {"another RCX's message, then the reply", {}, stray, 30, begin_reply, 3},
      {"the request handed back", {}, own, 0, {}, RCX_NO_RESPONSE},
      {"an empty frame", {}, empty, 0, {}, RCX_NO_RESPONSE},
      {"a reply waiting before the request was sent", begin_reply, {}, 0, {}, RCX_NO_RESPONSE},
      {"noise before the reply", {}, cat({noise, begin_reply}), 0, {}, 3},
      {"noise, then a header split across reads",
       {},
       cat({noise, header_start}),
       30,
       header_rest,
       3},
      {"the reply's 0x55 lost", {}, lost_55, 0, {}, 3},
      {"noise, and the reply's 0x55 lost", {}, cat({noise, lost_55}), 0, {}, 3},
      {"noise alone", {}, noise, 0, {}, RCX_BAD_RESPONSE},
      {"the reply with a wrong checksum", {}, bad_checksum, 0, {}, RCX_BAD_RESPONSE},
      {"15 stray frames, then the reply", {}, cat({times(15, stray), begin_reply}), 0, {}, 3},
      // Dropping stops at 16 frames, and what follows is not taken either: the attempt fails.
      {"17 late ping replies, then the reply",
       {},
       cat({times(17, ping_reply), begin_reply}),
       0,
       {},
       RCX_BAD_RESPONSE},
      {"17 late ping replies", {}, times(17, ping_reply), 0, {}, RCX_BAD_RESPONSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    TowerHandle h = rcx_open(pty.slave(), 0);
    ScriptedTower tower(
        pty, {{ping_echo.size(), cat({ping_echo, ping_reply, c.after_ping}), 0, {}},
              {begin_echo.size(), cat({begin_echo, c.after_begin}), c.pause_ms, c.rest}});
    unsigned char reply[3] = {};
    ASSERT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 200, 1, 1), 1);
    // Let the bytes sent after the ping's reach the port before the next request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sendrecv(h, BEGIN, 3, reply, 3, 200, 1, 1), c.expected);
    if (c.expected == 3) {
      EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{0xED, 0xCA, 0xF6}));
    }
    tower.heard();
    rcx_close(h);
  }
}

// The brick left in fast mode answers in plain frames, which end only where the next begins.
TEST_F(LinkTest, APlainFrameIsTheAnswerOnlyWhenItNamesTheRequest) {
  const Bytes echo = {0xFF, 0x10, 0x10};
  const Bytes reply = {0x55, 0xFF, 0x00, 0xEF, 0xEF};
  const Bytes stray = {0x55, 0xFF, 0x00, 0x42, 0x42};
  struct Case {
    const char* name;
    Bytes answer;
    RcxStatus expected;
  } cases[] = {
      {"the reply alone", reply, 1},
      {"another RCX's message, then the reply", cat({stray, reply}), 1},
      {"another RCX's message alone", stray, RCX_NO_RESPONSE},
      {"noise, then the reply", cat({{0x3C, 0xA7}, reply}), 1},
      {"the reply's 0x55 lost", Bytes(reply.begin() + 1, reply.end()), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    TowerHandle h = rcx_open(pty.slave(), 1);
    ScriptedTower tower(pty, echo.size(), {cat({echo, c.answer})});
    unsigned char buf[1] = {};
    EXPECT_EQ(sendrecv(h, ALIVE, 1, buf, 1, 100, 1, 0), c.expected);
    if (c.expected == 1) {
      EXPECT_EQ(buf[0], 0xEF);
    }
    tower.heard();
    rcx_close(h);
  }
}

// A block's request, then a run of late replies that name the block before it (4D's reply B2):
// none of them may stand for the block's answer, however long the run.
TEST_F(LinkTest, SeventeenLateRepliesFailTheAttemptAndTheRetryGetsTheAnswer) {
  const unsigned char block[] = {0x45, 0x00, 0x00, 0x01, 0x00, 0xAA, 0xAA};
  const Bytes echo(2 * sizeof block + 5, 0x00);
  const Bytes late = {0x55, 0xFF, 0x00, 0xB2, 0x4D, 0x00, 0xFF, 0xB2, 0x4D};
  const Bytes stored = {0x55, 0xFF, 0x00, 0xBA, 0x45, 0x00, 0xFF, 0xBA, 0x45};
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  ScriptedTower tower(pty, echo.size(), {cat({echo, times(17, late)}), cat({echo, stored})});
  unsigned char reply[2] = {};
  EXPECT_EQ(sendrecv_expect(h, block, sizeof block, reply, 2, 2, 200, 2, 1), 2);
  EXPECT_EQ(Bytes(reply, reply + 2), (Bytes{0xBA, 0x00}));
  EXPECT_EQ(tower.heard().size(), 2 * echo.size());  // sent twice
  rcx_close(h);
}

// Another host's block request (its own number and data, our opcode), then its brick's reply,
// which names our block as well: nothing of that attempt counts, and the retry repeats the block
// as it was. Through every attempt it fails with its own status.
TEST_F(LinkTest, AnotherConversationFailsTheAttemptAndTheRetryRepeatsTheBlock) {
  const unsigned char block[] = {0x45, 0x00, 0x00, 0x01, 0x00, 0xAA, 0xAA};
  const Bytes echo(2 * sizeof block + 5, 0x00);
  // 45 07 00 01 00 33 33: the other host's block 7 with the one data byte 33; checksum B3.
  const Bytes other = {0x55, 0xFF, 0x00, 0x45, 0xBA, 0x07, 0xF8, 0x00, 0xFF, 0x01,
                       0xFE, 0x00, 0xFF, 0x33, 0xCC, 0x33, 0xCC, 0xB3, 0x4C};
  const Bytes stored = {0x55, 0xFF, 0x00, 0xBA, 0x45, 0x00, 0xFF, 0xBA, 0x45};
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  unsigned char reply[2] = {};
  {
    ScriptedTower tower(pty, echo.size(), {cat({echo, other, stored}), cat({echo, stored})});
    EXPECT_EQ(sendrecv_expect(h, block, sizeof block, reply, 2, 2, 200, 5, 1), 2);
    const Bytes heard = tower.heard();
    ASSERT_EQ(heard.size(), 2 * echo.size());  // sent twice, the same frame both times
    EXPECT_EQ(Bytes(heard.begin(), heard.begin() + 19), Bytes(heard.begin() + 19, heard.end()));
  }
  {
    ScriptedTower tower(pty, echo.size(), {cat({echo, other, stored}), cat({echo, other, stored})});
    EXPECT_EQ(sendrecv_expect(h, block, sizeof block, reply, 2, 2, 200, 2, 1),
              RCX_OTHER_CONVERSATION);
  }
  rcx_close(h);
}

TEST_F(LinkTest, ABlockReplyWithoutItsStatusByteIsTriedAgain) {
  // Block 0 with the one data byte AA: opcode, number, length, data, checksum.
  const unsigned char block[] = {0x45, 0x00, 0x00, 0x01, 0x00, 0xAA, 0xAA};
  const Bytes echo(2 * sizeof block + 5, 0x00);
  Bytes short_answer = echo;
  short_answer.insert(short_answer.end(), {0x55, 0xFF, 0x00, 0xBA, 0x45, 0xBA, 0x45});
  Bytes full_answer = echo;
  full_answer.insert(full_answer.end(), {0x55, 0xFF, 0x00, 0xBA, 0x45, 0x00, 0xFF, 0xBA, 0x45});

  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  unsigned char reply[2] = {};
  {
    ScriptedTower tower(pty, echo.size(), {short_answer, full_answer});
    EXPECT_EQ(sendrecv_expect(h, block, sizeof block, reply, 2, 2, 200, 5, 1), 2);
    EXPECT_EQ(tower.heard().size(), 2 * echo.size());  // sent twice
  }
  {
    ScriptedTower tower(pty, echo.size(), {short_answer, short_answer});
    EXPECT_EQ(sendrecv_expect(h, block, sizeof block, reply, 2, 2, 200, 2, 1), RCX_BAD_RESPONSE);
  }
  // Without a minimum a short reply is a success, as for any other request.
  {
    ScriptedTower tower(pty, echo.size(), {short_answer});
    EXPECT_EQ(sendrecv(h, block, sizeof block, reply, 2, 200, 5, 1), 1);
  }
  rcx_close(h);
}

TEST(RcxStrerror, EveryCodeAndTheRest) {
  struct Case {
    RcxStatus status;
    const char* text;
  } cases[] = {
      {RCX_OK, "no error"},
      {RCX_TOWER_NOT_RESPONDING, "tower not responding"},
      {RCX_BAD_LINK, "bad ir link"},
      {RCX_BAD_ECHO, "bad ir echo"},
      {RCX_NO_RESPONSE, "no response from rcx..."},
      {RCX_BAD_RESPONSE, "bad response from rcx"},
      {1, "unknown error"},
      {3, "unknown error"},
      {RCX_OTHER_CONVERSATION, "another conversation heard"},
      {-7, "unknown error"},
      {INT_MIN, "unknown error"},
      {INT_MAX, "unknown error"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(rcx_strerror(c.status), c.text) << c.status;
}

}  // namespace
