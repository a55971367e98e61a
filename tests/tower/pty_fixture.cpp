/*
 * Puts a pseudo-terminal in the tower's place: the test holds the master, and the code under test
 * opens the slave by its path. ScriptedTower runs its steps on a thread of its own, taking
 * requests with received() and answering with send(). The thread keeps a reference to the Pty,
 * which therefore has to outlive it. heard_ has no lock: heard() joins the thread before handing
 * the bytes out.
 */
#include "tests/tower/pty_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>

#include "tests/support/usb_tower_sysfs.h"

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return;
  }
  slave_ = ptsname(master_);
  // The code under test may take the slave for the USB tower's kernel node (rcx_usb): it finds it
  // listed as one.
  quarn_test::list_as_usb_tower(slave_);
  // A program the test starts must not hold the master open: closing it is how a test unplugs.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
}

Pty::~Pty() {
  if (master_ >= 0) close(master_);
}

void Pty::make_slave_raw() {
  termios tio{};
  ASSERT_EQ(tcgetattr(master_, &tio), 0);
  cfmakeraw(&tio);
  // With VMIN and VTIME both 0, a read on the slave returns at once, with 0 bytes if nothing
  // waits.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &tio), 0);
}

termios Pty::make_cooked() {
  termios tio{};
  EXPECT_EQ(tcgetattr(master_, &tio), 0);
  tio.c_iflag |= ICRNL | IXON;
  tio.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
  tio.c_oflag |= OPOST;
  cfsetispeed(&tio, B9600);
  cfsetospeed(&tio, B9600);
  EXPECT_EQ(tcsetattr(master_, TCSANOW, &tio), 0);
  // Reads the settings back, since tcsetattr reports success even if only some of the changes were
  // made.
  EXPECT_EQ(tcgetattr(master_, &tio), 0);
  return tio;
}

void Pty::expect_settings(const termios& expected) {
  termios now{};
  ASSERT_EQ(tcgetattr(master_, &now), 0);
  EXPECT_EQ(now.c_iflag, expected.c_iflag);
  EXPECT_EQ(now.c_oflag, expected.c_oflag);
  EXPECT_EQ(now.c_cflag, expected.c_cflag);
  EXPECT_EQ(now.c_lflag, expected.c_lflag);
  EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&expected));
  EXPECT_EQ(Bytes(now.c_cc, now.c_cc + NCCS), Bytes(expected.c_cc, expected.c_cc + NCCS));
}

void Pty::hang_up() {
  if (master_ >= 0) close(master_);
  // Keeps the destructor from closing the number again, which may by then belong to another
  // descriptor.
  master_ = -1;
}

void Pty::send(const Bytes& bytes) {
  ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

// The quiet time starts anew after each read, so the whole call may last longer than quiet_ms.
// `until` ends the loop but doesn't cap the result: with until = 5 and 9 bytes waiting, one read
// returns all 9.
Bytes Pty::received(int quiet_ms, size_t until) {
  Bytes out;
  unsigned char buf[4096];
  while (out.size() < until) {
    pollfd pfd = {master_, POLLIN, 0};
    if (poll(&pfd, 1, quiet_ms) <= 0) break;
    ssize_t n = read(master_, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

ScriptedTower::ScriptedTower(Pty& pty, std::vector<TowerStep> steps)
    : thread_([this, &pty, steps = std::move(steps)] {
        for (const TowerStep& step : steps) {
          const Bytes request = pty.received(1000, step.request_len);
          heard_.insert(heard_.end(), request.begin(), request.end());
          // A short request ends the script, but its bytes are already in heard_ for the test to
          // look at.
          if (request.size() < step.request_len) return;
          pty.send(step.answer);
          // Without a rest the pause is skipped too.
          if (step.rest.empty()) continue;
          std::this_thread::sleep_for(std::chrono::milliseconds(step.pause_ms));
          pty.send(step.rest);
        }
      }) {}

namespace {

std::vector<TowerStep> steps_of(size_t request_len, const std::vector<Bytes>& answers) {
  std::vector<TowerStep> steps;
  for (const Bytes& answer : answers)
    steps.push_back({request_len, answer, 0, {}});
  return steps;
}

}  // namespace

ScriptedTower::ScriptedTower(Pty& pty, size_t request_len, const std::vector<Bytes>& answers)
    : ScriptedTower(pty, steps_of(request_len, answers)) {}

const Bytes& ScriptedTower::heard() {
  join();
  return heard_;
}
