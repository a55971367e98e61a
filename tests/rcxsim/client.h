// The host's side for the simulator's tests, with plain POSIX calls and frames built here, apart
// from the simulator's own code: a slip in its framing must not be mirrored by its tests.
#ifndef QUARN_TESTS_RCXSIM_CLIENT_H
#define QUARN_TESTS_RCXSIM_CLIENT_H

#include <termios.h>

#include <cstdint>
#include <string>
#include <vector>

namespace rcxsim_test {

using Bytes = std::vector<std::uint8_t>;

// 55 FF 00, each payload byte and its complement, the checksum and its complement.
Bytes complement_frame(const Bytes& payload);
// FF, the payload, the checksum.
Bytes plain_request(const Bytes& payload);
// 55 FF 00, the payload, the checksum.
Bytes plain_reply(const Bytes& payload);
// The block message: opcode, number and length low byte first, data, sum of the data.
Bytes block_message(std::uint8_t opcode, std::uint16_t number, const Bytes& data);
// `n` bytes of a fixed pattern.
Bytes sample_data(std::size_t n, std::uint8_t salt = 0);

// slow: 2400 baud, odd parity checked; fast: 4800, no parity; none: sets nothing (as for the USB
// tower); slow_no_parity: 2400 without parity; fast_odd: 4800 with odd parity, as for a ROM a stub
// left fast.
enum class Mode { slow, fast, none, slow_no_parity, fast_odd };

// One open of the slave, as the tower link opens it.
class Client {
 public:
  // Opens `path` with O_RDWR | O_NOCTTY | O_NONBLOCK and sets `mode` (none: sets nothing, as for
  // the USB tower). ok() tells whether both worked; error() says what failed.
  Client(const std::string& path, Mode mode);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return fd_ >= 0 && error_.empty(); }
  const std::string& error() const { return error_; }
  // Sets another mode on the open slave; false when that failed.
  bool set_mode(Mode mode);
  void write(const Bytes& bytes);
  // Reads what arrives until `quiet_ms` pass without a byte, or `limit_ms` in all.
  Bytes read_quiet(int quiet_ms, int limit_ms = 5000);
  // Reads until `n` bytes are in or `limit_ms` passed.
  Bytes read_exactly(std::size_t n, int limit_ms = 5000);
  void close();
  // Puts back the line settings the slave had at the open, then closes: as a careful client does,
  // and so that a client opening right after this one never asks for the mode the slave is
  // already in (which glibc refuses on a pty) before the simulator has reset it.
  void close_as_found();

 private:
  int fd_ = -1;
  std::string error_;
  bool have_found_ = false;
  termios found_{};
};

}  // namespace rcxsim_test

#endif  // QUARN_TESTS_RCXSIM_CLIENT_H
