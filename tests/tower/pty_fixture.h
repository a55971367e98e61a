// A raw pseudo-terminal pair for tests of the tower port: the test plays the tower on the master
// side while the code under test opens the slave path.
#ifndef QUARN_TESTS_TOWER_PTY_FIXTURE_H
#define QUARN_TESTS_TOWER_PTY_FIXTURE_H

#include <gtest/gtest.h>
#include <termios.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tower/rcx_comm.h"

using Bytes = std::vector<unsigned char>;

class Pty {
 public:
  Pty();
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const char* slave() const { return slave_.c_str(); }
  int master() const { return master_; }

  // Raw mode on the slave (as a USB tower device would be, which rcx_open leaves alone).
  void make_slave_raw();
  // Sets the line as a user leaves a terminal (cooked, echoing, with flow control, at 9600 baud)
  // and returns the settings as the system keeps them.
  termios make_cooked();
  // Expects the line's settings to be `expected`.
  void expect_settings(const termios& expected);
  // Closes the master, as a tower that was unplugged: the slave's reads and writes fail from now.
  void hang_up();
  // Bytes for the client to read.
  void send(const Bytes& bytes);
  // What the client wrote: reads until `quiet_ms` pass without a byte or `until` bytes are in.
  Bytes received(int quiet_ms = 100, size_t until = SIZE_MAX);

 private:
  int master_ = -1;
  std::string slave_;
};

// One step of a scripted tower: a request of `request_len` bytes, and what answers it.
struct TowerStep {
  size_t request_len;
  Bytes answer;      // an echo and a reply, say
  int pause_ms = 0;  // then, after this pause,
  Bytes rest;        // the rest of the answer: a reply split across reads
};

// Plays the tower on a pty from a thread: for each step in turn, waits for the request from the
// client and then sends the answer. The link drops what waits on the line before it sends a
// request, so answers cannot be queued ahead.
class ScriptedTower {
 public:
  ScriptedTower(Pty& pty, std::vector<TowerStep> steps);
  // Every request of the same length.
  ScriptedTower(Pty& pty, size_t request_len, const std::vector<Bytes>& answers);
  ~ScriptedTower() { join(); }
  ScriptedTower(const ScriptedTower&) = delete;
  ScriptedTower& operator=(const ScriptedTower&) = delete;

  // Waits until every answer was sent (or a request did not come within a second) and returns all
  // that the client wrote meanwhile.
  const Bytes& heard();

 private:
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  Bytes heard_;
  std::thread thread_;
};

// Resets the link's process-wide flags around every test.
class TowerTest : public ::testing::Test {
 protected:
  void SetUp() override { rcx_debug = rcx_usb = 0; }
  void TearDown() override { rcx_debug = rcx_usb = 0; }
};

#endif  // QUARN_TESTS_TOWER_PTY_FIXTURE_H
