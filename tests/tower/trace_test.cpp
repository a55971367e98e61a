// The debug traces of the link, byte for byte, with rcx_debug set; and silence without it.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/tower/pty_fixture.h"
#include "tower/rcx_comm.h"

namespace {

using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A three-byte header, then each byte followed by its complement: the message byte 0x10 with 0xEF,
// then the checksum in the same way. For a one-byte message the checksum equals the byte, so the
// pair 0x10 0xEF appears twice.
const Bytes ALIVE_FRAME = {0x55, 0xFF, 0x00, 0x10, 0xEF, 0x10, 0xEF};
const Bytes ALIVE_REPLY = {0x55, 0xFF, 0x00, 0xE7, 0x18, 0xE7, 0x18};
const unsigned char ALIVE[] = {0x10};

class TraceTest : public TowerTest {
 protected:
  // The base class clears rcx_debug, so it has to run first; the other way round the traces the
  // tests expect would be missing.
  void SetUp() override {
    TowerTest::SetUp();
    rcx_debug = 1;
  }
};

std::string dump(const char* prefix, const Bytes& bytes) {
  CaptureStdout();
  EXPECT_EQ(hexdump(prefix, bytes.data(), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  return GetCapturedStdout();
}

// A row holds 16 bytes, and one more space follows each full group of four. So four bytes end in
// two spaces, while a lone 0xAB ends in one. A null prefix also drops the space after it, and
// empty input prints no row at all.
TEST_F(TraceTest, HexdumpLayout) {
  Bytes seventeen(17);
  // The values run 0x01, 0x11 up to 0xF1; for i = 16 the sum 257 is cut to 0x01, the lone byte of
  // the second row at offset 0x10.
  for (int i = 0; i < 17; ++i)
    seventeen[i] = static_cast<unsigned char>(i * 16 + 1);
  struct Case {
    const char* prefix;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"W", {0x10, 0xFE, 0x10, 0xFE}, "W 0000: 10 fe 10 fe  \n"},
      {nullptr, {0x10, 0xFE, 0x10, 0xFE}, "0000: 10 fe 10 fe  \n"},
      {"R", {0xAB}, "R 0000: ab \n"},
      {"C", {}, ""},
      {nullptr, {1, 2, 3, 4, 5, 6}, "0000: 01 02 03 04  05 06 \n"},
      {"R", seventeen,
       "R 0000: 01 11 21 31  41 51 61 71  81 91 a1 b1  c1 d1 e1 f1  \n"
       "R 0010: 01 \n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dump(c.prefix, c.bytes), c.expected);
}

TEST_F(TraceTest, OpenPrintsModeAndPlatform) {
  struct Case {
    int usb;
    int fast;
    std::string expected;
  } cases[] = {
      {0, 0, "mode = slow\nRunning under posix\n"},
      {0, 1, "mode = fast\nRunning under posix\n"},
      {1, 0, "mode = slow\nUsing usb (kernel node @)\nRunning under posix\n"},
      {1, 1, "mode = fast\nUsing usb (kernel node @)\nRunning under posix\n"},
  };
  for (const Case& c : cases) {
    Pty pty;
    rcx_usb = c.usb;
    std::string expected = c.expected;
    // The slave's path is known only once the pty exists, so '@' holds its place in the table; the
    // cases without usb have none and stay as they are.
    if (std::size_t at = expected.find('@'); at != std::string::npos) {
      expected.replace(at, 1, pty.slave());
    }
    CaptureStdout();
    TowerHandle h = rcx_open(pty.slave(), c.fast);
    EXPECT_EQ(GetCapturedStdout(), expected);
    rcx_close(h);
  }
}

TEST_F(TraceTest, SendAndRecv) {
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  // Both frames are queued up front: rcx_send takes the first seven bytes as its echo and leaves
  // the next seven for rcx_recv.
  pty.send(ALIVE_FRAME);
  pty.send(ALIVE_REPLY);
  unsigned char reply[1];
  CaptureStdout();
  EXPECT_EQ(rcx_send(h, ALIVE, 1, 1), 1);
  EXPECT_EQ(rcx_recv(h, reply, 1, 500, 1), 1);
  // Nothing is left on the line by now, so this call runs into its 10 ms limit and traces a
  // recvlen of 0.
  EXPECT_EQ(rcx_recv(h, reply, 1, 10, 1), RCX_NO_RESPONSE);
  EXPECT_EQ(GetCapturedStdout(),
            "msglen = 7, echolen = 7\n"
            "C 0000: 55 ff 00 10  ef 10 ef \n"
            "maxlen = 1\n"
            "recvlen = 7\n"
            "R 0000: 55 ff 00 e7  18 e7 18 \n"
            "len = 1\n"
            "R 0000: e7 \n"
            "maxlen = 1\n"
            "recvlen = 0\n");
  // A plain reply prints no "len" line.
  pty.send({0x55, 0xFF, 0x00, 0xE7, 0xE7});
  CaptureStdout();
  EXPECT_EQ(rcx_recv(h, reply, 1, 50, 0), 1);
  EXPECT_EQ(GetCapturedStdout(), "maxlen = 1\nrecvlen = 5\nR 0000: 55 ff 00 e7  e7 \n");
  rcx_close(h);
}

TEST_F(TraceTest, UsbSendIsSilentAndAReadTimeOutIsTold) {
  Pty pty;
  pty.make_slave_raw();
  rcx_usb = 1;
  TowerHandle h = rcx_open(pty.slave(), 0);
  unsigned char buf[4];
  CaptureStdout();
  // No echo is queued, and the send still succeeds: usb mode expects none, where the same silence
  // in serial mode gives RCX_BAD_ECHO.
  EXPECT_EQ(rcx_send(h, ALIVE, 1, 1), 1);
  EXPECT_EQ(nb_read(h, buf, 4, 10), 0);
  EXPECT_EQ(GetCapturedStdout(), "usb mode: nbread .. time out break\n");
  // Clearing the flag silences a handle that is already open; the result of the read stays 0.
  rcx_debug = 0;
  CaptureStdout();
  EXPECT_EQ(nb_read(h, buf, 4, 10), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  rcx_close(h);
}

TEST_F(TraceTest, SendrecvTellsEachFailedAttempt) {
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  // First attempt: echo and a reply with a wrong checksum; second: echo and a good reply.
  Bytes bad = ALIVE_FRAME;
  bad.insert(bad.end(), ALIVE_REPLY.begin(), ALIVE_REPLY.end());
  // The complement of the checksum 0xE7 is 0x18; with 0x19 the reply is refused and sendrecv tries
  // again.
  bad.back() = 0x19;
  Bytes good = ALIVE_FRAME;
  good.insert(good.end(), ALIVE_REPLY.begin(), ALIVE_REPLY.end());
  ScriptedTower tower(pty, ALIVE_FRAME.size(), {bad, good});
  unsigned char reply[1];
  CaptureStdout();
  // Five tries are allowed but the second succeeds, so the header line and the final status appear
  // once, with two send traces between them.
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 500, 5, 1), 1);
  EXPECT_EQ(GetCapturedStdout(),
            "sendrecv 1:\n"
            "msglen = 7, echolen = 7\n"
            "C 0000: 55 ff 00 10  ef 10 ef \n"
            "maxlen = 1\n"
            "recvlen = 7\n"
            "R 0000: 55 ff 00 e7  18 e7 19 \n"
            "recv status = bad response from rcx\n"
            "msglen = 7, echolen = 7\n"
            "C 0000: 55 ff 00 10  ef 10 ef \n"
            "maxlen = 1\n"
            "recvlen = 7\n"
            "R 0000: 55 ff 00 e7  18 e7 18 \n"
            "len = 1\n"
            "R 0000: e7 \n"
            "status = no error\n");
  // The request went out twice.
  Bytes two = ALIVE_FRAME;
  two.resize(2 * ALIVE_FRAME.size());
  std::copy(ALIVE_FRAME.begin(), ALIVE_FRAME.end(), two.begin() + ALIVE_FRAME.size());
  EXPECT_EQ(tower.heard(), two);
  rcx_close(h);
}

TEST_F(TraceTest, SendrecvWithoutAnEcho) {
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  unsigned char reply[1];
  CaptureStdout();
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 50, 2, 1), RCX_BAD_ECHO);
  // With no tries allowed nothing is sent, and the result is 0, traced as no error.
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 50, 0, 1), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "sendrecv 1:\n"
            "msglen = 7, echolen = 0\n"
            "send status = bad ir echo\n"
            "msglen = 7, echolen = 0\n"
            "send status = bad ir echo\n"
            "status = bad ir echo\n"
            "sendrecv 1:\n"
            "status = no error\n");
  rcx_close(h);
}

TEST_F(TraceTest, WakeupOfASilentTower) {
  Pty pty;
  TowerHandle h = rcx_open(pty.slave(), 0);
  CaptureStdout();
  EXPECT_EQ(rcx_wakeup_tower(h, 0), RCX_TOWER_NOT_RESPONDING);
  EXPECT_EQ(GetCapturedStdout(), "writelen = 4\nW 0000: 10 fe 10 fe  \nrecvlen = 0\n");
  // The wake-up byte, then the pattern of the single try.
  EXPECT_EQ(pty.received(), (Bytes{0xFF, 0x10, 0xFE, 0x10, 0xFE}));
  rcx_close(h);
}

TEST_F(TraceTest, NothingIsPrintedWithoutDebug) {
  rcx_debug = 0;
  Pty pty;
  CaptureStdout();
  TowerHandle h = rcx_open(pty.slave(), 0);
  Bytes answer = ALIVE_FRAME;
  answer.insert(answer.end(), ALIVE_REPLY.begin(), ALIVE_REPLY.end());
  ScriptedTower tower(pty, ALIVE_FRAME.size(), {answer});
  unsigned char reply[1];
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 500, 1, 1), 1);
  // Waits for the tower's thread to end. Its one answer is spent, so the next sendrecv gets no
  // echo.
  tower.heard();
  EXPECT_EQ(sendrecv(h, ALIVE, 1, reply, 1, 10, 1, 1), RCX_BAD_ECHO);
  EXPECT_EQ(rcx_wakeup_tower(h, 0), RCX_TOWER_NOT_RESPONDING);
  EXPECT_EQ(GetCapturedStdout(), "");
  rcx_close(h);
}

}  // namespace
