// The simulator on a real pty, with the tests as its client.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include "client.h"
#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {
namespace {

using namespace std::chrono_literals;
using rcxsim_test::block_message;
using rcxsim_test::Bytes;
using rcxsim_test::Client;
using rcxsim_test::complement_frame;
using rcxsim_test::Mode;
using rcxsim_test::plain_reply;
using rcxsim_test::plain_request;
using rcxsim_test::sample_data;

const Bytes kAlive = complement_frame({0x10});
const Bytes kAliveReply = complement_frame({0xEF});
const Bytes kPattern = {0x10, 0xFE, 0x10, 0xFE};

class SimulatorTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sim_.open()) << std::strerror(errno); }
  // Serves `config` on the background thread.
  void serve(const Config& config = {}) {
    sim_.reset(config);
    sim_.start();
  }
  std::unique_ptr<Client> client(Mode mode) {
    auto c = std::make_unique<Client>(sim_.slave_path(), mode);
    EXPECT_TRUE(c->ok()) << c->error();
    return c;
  }
  // One request over a serial tower: the echo first, then the reply of `reply_size` bytes.
  Bytes exchange(Client& c, const Bytes& request, std::size_t reply_size) {
    c.write(request);
    EXPECT_EQ(c.read_exactly(request.size()), request);
    return c.read_exactly(reply_size);
  }
  // The same for a request that must get no reply: whatever comes in 150 ms.
  Bytes unanswered(Client& c, const Bytes& request) {
    c.write(request);
    EXPECT_EQ(c.read_exactly(request.size()), request);
    return c.read_quiet(150);
  }

  Simulator sim_{Config{}};
};

TEST_F(SimulatorTest, SerialDownloadIsStored) {
  serve();
  auto c = client(Mode::slow);
  c->write({0xFF});
  EXPECT_EQ(c->read_exactly(1), Bytes{0xFF});
  c->write(kPattern);
  EXPECT_EQ(c->read_exactly(4), kPattern);
  EXPECT_EQ(exchange(*c, kAlive, 7), kAliveReply);
  EXPECT_EQ(exchange(*c, complement_frame({0x12, 0xCA, 0xF6}), 11),
            complement_frame({0xED, 0xCA, 0xF6}));
  const Bytes image = sample_data(250, 9);
  const std::pair<std::uint16_t, std::size_t> blocks[] = {{1, 0}, {2, 100}, {0, 200}};
  std::uint8_t opcode = 0x45;
  for (auto [number, from] : blocks) {
    const std::size_t n = number == 0 ? 50 : 100;
    const Bytes data(image.begin() + from, image.begin() + from + n);
    EXPECT_EQ(exchange(*c, complement_frame(block_message(opcode, number, data)), 9),
              complement_frame({static_cast<std::uint8_t>(~opcode), 0x00}));
    opcode ^= 0x08;
  }
  ASSERT_TRUE(sim_.wait_download_complete(5000));
  const Log log = sim_.log();
  EXPECT_EQ(log.image, image);
  EXPECT_EQ(log.alive_pings, 1);
  EXPECT_EQ(log.begin_downloads, 1);
  EXPECT_EQ(log.wakeup_bytes, 5);
  const LineSettings line = sim_.line_settings();
  EXPECT_TRUE(line.seen);
  EXPECT_EQ(line.speed, 2400u);
  EXPECT_TRUE(line.parodd);
  EXPECT_TRUE(line.inpck);
  EXPECT_TRUE(line.raw);
  EXPECT_TRUE(line.cs8);
}

TEST_F(SimulatorTest, RetransmittedBlockIsAnsweredAndNotStoredTwice) {
  Config config;
  config.faults.drop_reply_block = 0;
  config.faults.drop_reply_tries = 2;
  serve(config);
  auto c = client(Mode::slow);
  const Bytes block = complement_frame(block_message(0x45, 0, sample_data(60)));
  for (int attempt = 0; attempt < 2; ++attempt) {
    c->write(block);
    EXPECT_EQ(c->read_exactly(block.size()), block);
    EXPECT_EQ(c->read_quiet(200), Bytes{}) << "attempt " << attempt;
  }
  EXPECT_EQ(exchange(*c, block, 9), complement_frame({0xBA, 0x00}));
  const Log log = sim_.log();
  EXPECT_EQ(log.image, sample_data(60));
  ASSERT_EQ(log.blocks.size(), 3u);
  EXPECT_TRUE(log.blocks[2].retransmission);
}

// A late reply waits off the line: the echo of what comes next is not held behind it, the answer
// to it is (one brick answers in order), and the serving thread still sends it at its time.
TEST_F(SimulatorTest, LateReplyWaitsOffTheLine) {
  Config config;
  config.faults.late_reply_block = 0;
  config.faults.late_reply_ms = 1500;
  serve(config);
  auto c = client(Mode::slow);
  const Bytes block = complement_frame(block_message(0x45, 1, sample_data(100)));
  const Bytes reply = complement_frame({0xBA, 0x00});
  EXPECT_EQ(unanswered(*c, block), Bytes{});
  Bytes both = reply;
  both.insert(both.end(), kAliveReply.begin(), kAliveReply.end());
  EXPECT_EQ(exchange(*c, kAlive, both.size()), both);
  EXPECT_EQ(sim_.log().image, sample_data(100));
}

TEST_F(SimulatorTest, UsbTowerHasNoEcho) {
  Config config;
  config.tower = TowerMode::usb;
  serve(config);
  auto c = client(Mode::none);
  c->write(kAlive);
  EXPECT_EQ(c->read_exactly(7), kAliveReply);
  EXPECT_EQ(c->read_quiet(100), Bytes{});
}

// The USB tower's node as the Linux driver serves it, to a client that reads blocking (nqc does):
// a read waits up to 200 ms for the bytes that the driver holds until 50 ms of quiet, and while the
// tower is still sending what was written it waits for that first.
TEST_F(SimulatorTest, UsbReadsBlockAsTheDriversDo) {
  auto open_blocking = [&] {
    const int fd = ::open(sim_.slave_path().c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << std::strerror(errno);
    return fd;
  };
  auto read_tenths = [](int fd) {
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(t.c_cc[VMIN], 0);
    return static_cast<int>(t.c_cc[VTIME]);
  };
  auto blocking_read = [](int fd) {
    std::uint8_t buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    return n > 0 ? Bytes(buf, buf + n) : Bytes{};
  };
  Config config;
  config.tower = TowerMode::usb;
  config.pacing.usb_hold_ms_50 = true;
  serve(config);
  int fd = open_blocking();
  EXPECT_EQ(read_tenths(fd), 2);
  ASSERT_EQ(::write(fd, kAlive.data(), kAlive.size()), static_cast<ssize_t>(kAlive.size()));
  EXPECT_EQ(blocking_read(fd), kAliveReply);  // held 50 ms: a read that did not wait gets nothing
  ::close(fd);

  sim_.stop();
  config.pacing.baud = 2400;
  serve(config);
  fd = open_blocking();
  const Bytes block = complement_frame(block_message(0x45, 1, sample_data(100)));  // about 1 s
  ASSERT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
  for (int i = 0; i < 500 && read_tenths(fd) <= 2; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_GT(read_tenths(fd), 2) << "no longer wait while the tower sends";
  EXPECT_EQ(blocking_read(fd), complement_frame({0xBA, 0x00}));
  ::close(fd);
}

TEST_F(SimulatorTest, FaultsStayOffUnlessAsked) {
  serve();
  auto c = client(Mode::slow);
  for (int i = 0; i < 20; ++i) {
    const std::uint8_t op = i % 2 ? 0x4D : 0x45;
    ASSERT_EQ(exchange(*c, complement_frame(block_message(op, i + 1, sample_data(100, i))), 9),
              complement_frame({static_cast<std::uint8_t>(~op), 0x00}))
        << i;
  }
  EXPECT_EQ(c->read_quiet(50), Bytes{});
  EXPECT_EQ(sim_.log().image.size(), 2000u);
}

// The downloader's fast-mode probe: slow open, no answer, close, reopen at once in fast mode. The
// reset after a close must not spoil the new client's settings, and every slow open must work.
TEST_F(SimulatorTest, CloseAndReopenInFastMode) {
  Config config;
  config.brick = BrickMode::fast;
  serve(config);
  for (int round = 0; round < 25; ++round) {
    {
      auto slow = client(Mode::slow);
      ASSERT_TRUE(slow->ok()) << "round " << round << ": " << slow->error();
      EXPECT_EQ(unanswered(*slow, kAlive), Bytes{}) << round;
    }
    auto fast = client(Mode::fast);
    ASSERT_TRUE(fast->ok()) << "round " << round << ": " << fast->error();
    fast->write(plain_request({0x10}));
    EXPECT_EQ(fast->read_exactly(3), plain_request({0x10})) << round;
    EXPECT_EQ(fast->read_exactly(5), plain_reply({0xEF})) << round;
    fast->close();
    std::this_thread::sleep_for(round % 2 ? 0ms : 20ms);
  }
}

TEST_F(SimulatorTest, SlowModeTwiceInARow) {
  serve();
  for (int round = 0; round < 5; ++round) {
    auto c = client(Mode::slow);
    ASSERT_TRUE(c->ok()) << "round " << round << ": " << c->error();
    EXPECT_EQ(exchange(*c, kAlive, 7), kAliveReply);
    c->close();
    // The simulator must see the close before a client asks for the same mode again.
    std::this_thread::sleep_for(50ms);
  }
}

TEST_F(SimulatorTest, NothingStaleReachesTheNextClient) {
  Config config;
  config.pacing.brick_delay_ms = 100;
  serve(config);
  {
    auto c = client(Mode::slow);
    c->write(kAlive);
    EXPECT_EQ(c->read_exactly(7), kAlive);
  }  // gone before the reply
  std::this_thread::sleep_for(200ms);
  auto next = client(Mode::slow);
  EXPECT_EQ(next->read_quiet(200), Bytes{});
  EXPECT_EQ(exchange(*next, kAlive, 7), kAliveReply);
}

TEST_F(SimulatorTest, BrickHearsOnlyItsLineSpeed) {
  auto rom_fast = [] {
    Config c;
    c.brick = BrickMode::rom;
    c.rom_faults.fast_already = true;
    return c;
  };
  auto fast_brick = [] {
    Config c;
    c.brick = BrickMode::fast;
    return c;
  };
  const Bytes ping = plain_request({0x10});
  struct Case {
    const char* what;
    Config config;
    Mode mode;
    Bytes request;
    Bytes reply;  // empty: none
  } cases[] = {
      {"slow brick, slow host", Config{}, Mode::slow, kAlive, kAliveReply},
      {"slow brick, host at 4800", Config{}, Mode::fast, kAlive, {}},
      {"slow brick, host without parity", Config{}, Mode::slow_no_parity, kAlive, {}},
      {"fast brick, fast host", fast_brick(), Mode::fast, ping, plain_reply({0xEF})},
      {"fast ROM, host at 4800 odd", rom_fast(), Mode::fast_odd, ping, plain_reply({0xEF})},
      {"fast ROM, host at 4800 without parity", rom_fast(), Mode::fast, ping, {}},
      {"fast ROM, host at 2400", rom_fast(), Mode::slow, ping, {}},
  };
  for (const Case& c : cases) {
    sim_.reset(c.config);
    sim_.start();
    auto host = client(c.mode);
    host->write(c.request);
    EXPECT_EQ(host->read_exactly(c.request.size()), c.request) << c.what << ": the echo";
    EXPECT_EQ(host->read_quiet(150), c.reply) << c.what;
    EXPECT_EQ(sim_.log().line_mismatch_bytes > 0, c.reply.empty()) << c.what;
    host->close_as_found();
    sim_.stop();
  }

  Config lenient;
  lenient.check_line_speed = false;
  serve(lenient);
  auto d = client(Mode::fast);
  EXPECT_EQ(exchange(*d, kAlive, 7), kAliveReply);
}

// The brick's reply reaches a host that has meanwhile moved to another rate as garbage, of the
// reply's length; the serial tower's echo is at the host's own rate.
TEST_F(SimulatorTest, AHostAtAnotherRateReadsGarbage) {
  Config config;
  config.pacing.brick_delay_ms = 200;
  serve(config);
  auto c = client(Mode::slow);
  c->write(kAlive);
  EXPECT_EQ(c->read_exactly(7), kAlive);
  ASSERT_TRUE(c->set_mode(Mode::fast));
  const Bytes garbage = c->read_exactly(7);
  EXPECT_EQ(garbage.size(), 7u);
  EXPECT_NE(garbage, kAliveReply);
  ASSERT_TRUE(c->set_mode(Mode::slow));
  EXPECT_EQ(exchange(*c, kAlive, 7), kAliveReply);
}

// The kernel's USB tower node sets no speed: its tower stays at 2400 baud, and a ROM left fast is
// out of its reach.
TEST_F(SimulatorTest, AFastRomIsOutOfTheKernelNodesReach) {
  Config config;
  config.tower = TowerMode::usb;
  config.brick = BrickMode::rom;
  config.rom_faults.fast_already = true;
  serve(config);
  auto c = client(Mode::none);
  c->write(plain_request({0x10}));
  EXPECT_EQ(c->read_quiet(300), Bytes{});
  EXPECT_GT(sim_.log().line_mismatch_bytes, 0);
}

TEST_F(SimulatorTest, GarbageNeverStopsTheBrick) {
  Config config;
  config.tower = TowerMode::usb;
  serve(config);
  auto c = client(Mode::none);
  std::mt19937 random(3);
  Bytes noise(64 * 1024);
  for (auto& b : noise)
    b = static_cast<std::uint8_t>(random());
  c->write(noise);
  c->write({0x00, 0x00, 0x00, 0x00});  // ends whatever partial frame the noise began
  c->write(complement_frame(block_message(0x45, 0, {})));
  c->read_quiet(300, 20000);  // whatever the noise made the brick answer
  c->write(kAlive);
  EXPECT_EQ(c->read_exactly(7), kAliveReply);
  EXPECT_FALSE(sim_.log().requests.empty());
}

TEST_F(SimulatorTest, PacedBytesAreNeverEarly) {
  Config config;
  config.tower = TowerMode::usb;
  config.pacing.baud = 2400;
  config.pacing.usb_hold_ms_50 = true;
  serve(config);
  auto c = client(Mode::none);
  const auto start = std::chrono::steady_clock::now();
  c->write(kAlive);
  EXPECT_EQ(c->read_exactly(7), kAliveReply);
  // 7 request bytes and 7 reply bytes at 2400 baud, then the 50 ms hold: at least 114 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 114ms);
}

TEST_F(SimulatorTest, ResetClearsTheLogAndWaitTimesOut) {
  serve();
  auto c = client(Mode::slow);
  EXPECT_EQ(exchange(*c, kAlive, 7), kAliveReply);
  EXPECT_EQ(sim_.log().alive_pings, 1);
  EXPECT_FALSE(sim_.wait_download_complete(20));
  c->close();
  sim_.reset(Config{});
  const Log log = sim_.log();
  EXPECT_EQ(log.alive_pings, 0);
  EXPECT_TRUE(log.requests.empty());
  EXPECT_FALSE(sim_.line_settings().seen);
}

TEST(Simulator, StopsWhileAClientIsOpenAndWithoutOne) {
  for (bool with_client : {false, true}) {
    Simulator sim{Config{}};
    ASSERT_TRUE(sim.open());
    sim.start();
    std::unique_ptr<Client> c;
    if (with_client) c = std::make_unique<Client>(sim.slave_path(), Mode::slow);
    sim.stop();
    sim.start();  // and again
  }               // the destructor stops it
}

}  // namespace
}  // namespace rcxsim
