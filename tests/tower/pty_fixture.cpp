#include "tests/tower/pty_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

Pty::Pty() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
    ADD_FAILURE() << "cannot open a pseudo-terminal";
    return;
  }
  slave_ = ptsname(master_);
}

Pty::~Pty() {
  if (master_ >= 0) close(master_);
}

void Pty::make_slave_raw() {
  termios tio{};
  ASSERT_EQ(tcgetattr(master_, &tio), 0);
  cfmakeraw(&tio);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ASSERT_EQ(tcsetattr(master_, TCSANOW, &tio), 0);
}

void Pty::send(const Bytes& bytes) {
  ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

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

ScriptedTower::ScriptedTower(Pty& pty, size_t request_len, std::vector<Bytes> answers)
    : thread_([this, &pty, request_len, answers = std::move(answers)] {
        for (const Bytes& answer : answers) {
          const Bytes request = pty.received(1000, request_len);
          heard_.insert(heard_.end(), request.begin(), request.end());
          if (request.size() < request_len) return;
          pty.send(answer);
        }
      }) {}

const Bytes& ScriptedTower::heard() {
  join();
  return heard_;
}
