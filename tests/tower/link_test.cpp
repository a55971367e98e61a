// The request exchange and the link checks against the simulated tower and brick.
#include <chrono>
#include <climits>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>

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

TEST_F(LinkTest, AliveNeedsAPayloadByte) {
  // A reply that decodes to nothing ends the attempts as a success of 0 bytes: not alive.
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  const Bytes echo = {0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF};
  Bytes empty = echo;
  empty.insert(empty.end(), {0x55, 0xFF, 0x00, 0x00, 0xFF});
  // Any payload byte will do, whatever its value.
  Bytes zero = echo;
  zero.insert(zero.end(), {0x55, 0xFF, 0x00, 0x00, 0xFF, 0x00, 0xFF});
  ScriptedTower tower(pty, echo.size(), {empty, zero});
  EXPECT_EQ(rcx_is_alive(h, 1), 0);
  EXPECT_EQ(rcx_is_alive(h, 1), 1);
  rcx_close(h);
}

// A reply is matched to its request by its first byte, the complement of the request's opcode:
// one that names an earlier request of another opcode is a late answer and is dropped.
TEST_F(LinkTest, StaleRepliesAndWaitingInputAreNotTakenForTheAnswer) {
  const Bytes ping_echo = {0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF};
  const Bytes ping_reply = {0x55, 0xFF, 0x00, 0xEF, 0x10, 0xEF, 0x10};  // EF: ~10
  const unsigned char BEGIN[] = {0x12, 0xCA, 0xF6};
  const Bytes begin_echo(11, 0x00);  // only its length counts
  // ED CA F6: ~12, then the magic; checksum AD.
  const Bytes begin_reply = {0x55, 0xFF, 0x00, 0xED, 0x12, 0xCA, 0x35, 0xF6, 0x09, 0xAD, 0x52};
  // 42 CA F6: a first byte that names no request sent; checksum 02.
  const Bytes other_reply = {0x55, 0xFF, 0x00, 0x42, 0xBD, 0xCA, 0x35, 0xF6, 0x09, 0x02, 0xFD};
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
      out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* name;
    Bytes after_ping;   // sent with the ping's echo and reply
    Bytes after_begin;  // sent after the begin request's echo
    RcxStatus expected;
    unsigned char first;  // the first reply byte stored on success
  } cases[] = {
      {"the reply alone", {}, begin_reply, 3, 0xED},
      {"a late ping reply, then the reply, in one piece",
       {},
       cat({ping_reply, begin_reply}),
       3,
       0xED},
      {"two late ping replies", {}, cat({ping_reply, ping_reply, begin_reply}), 3, 0xED},
      {"only a late ping reply", {}, ping_reply, RCX_NO_RESPONSE, 0},
      {"a first byte that names no earlier request", {}, other_reply, 3, 0x42},
      {"a reply waiting before the request was sent", begin_reply, {}, RCX_NO_RESPONSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    TowerHandle h = rcx_open(pty.slave(), 0);
    ScriptedTower tower(pty, {{ping_echo.size(), cat({ping_echo, ping_reply, c.after_ping})},
                              {begin_echo.size(), cat({begin_echo, c.after_begin})}});
    unsigned char reply[3] = {};
    ASSERT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 200, 1, 1), 1);
    // Let the bytes sent after the ping's reach the port before the next request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(sendrecv(h, BEGIN, 3, reply, 3, 200, 1, 1), c.expected);
    if (c.expected == 3) {
      EXPECT_EQ(Bytes(reply, reply + 3), (Bytes{c.first, 0xCA, 0xF6}));
    }
    tower.heard();
    rcx_close(h);
  }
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
      {-6, "unknown error"},
      {INT_MIN, "unknown error"},
      {INT_MAX, "unknown error"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(rcx_strerror(c.status), c.text) << c.status;
}

}  // namespace
