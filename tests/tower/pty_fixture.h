// A raw pseudo-terminal pair for tests of the tower port: the test plays the tower on the master
// side while the code under test opens the slave path.
#ifndef QUARN_TESTS_TOWER_PTY_FIXTURE_H
#define QUARN_TESTS_TOWER_PTY_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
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

// Resets the link's process-wide flags around every test.
class TowerTest : public ::testing::Test {
 protected:
  void SetUp() override { rcx_debug = rcx_usb = 0; }
  void TearDown() override { rcx_debug = rcx_usb = 0; }
};

#endif  // QUARN_TESTS_TOWER_PTY_FIXTURE_H
