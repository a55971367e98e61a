// A raw pseudo-terminal pair for tests of the tower port: the test plays the tower on the master
// side while the code under test opens the slave path.
#ifndef QUARN_TESTS_TOWER_PTY_FIXTURE_H
#define QUARN_TESTS_TOWER_PTY_FIXTURE_H

#include <gtest/gtest.h>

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
  // Bytes for the client to read.
  void send(const Bytes& bytes);
  // What the client wrote: reads until `quiet_ms` pass without a byte or `until` bytes are in.
  Bytes received(int quiet_ms = 100, size_t until = SIZE_MAX);

 private:
  int master_ = -1;
  std::string slave_;
};

// Plays the tower on a pty from a thread: for each answer in turn, waits for a request of
// `request_len` bytes from the client and then sends the answer (an echo and a reply, say). The
// link drops what waits on the line before it sends a request, so answers cannot be queued ahead.
class ScriptedTower {
 public:
  ScriptedTower(Pty& pty, size_t request_len, std::vector<Bytes> answers);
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
