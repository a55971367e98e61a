// The request exchange and the link checks against the simulated tower and brick.
#include <climits>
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
