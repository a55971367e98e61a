/*
 * Builds the protocol frames and drives the tty end of the line for the simulator's tests. A
 * payload, often from block_message, goes through one of the three framers, then to Client::write,
 * and the answer is gathered by one of the two timed reads. The descriptor is non-blocking, so
 * waiting is done in poll, and a timeout or error yields the bytes so far instead of failing.
 * After close, fd_ is -1, and writes and reads do nothing.
 */
#include "client.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace rcxsim_test {
namespace {

std::uint8_t sum_of(const Bytes& bytes) {
  unsigned s = 0;
  for (std::uint8_t b : bytes)
    s += b;
  return static_cast<std::uint8_t>(s & 0xFF);
}

long long now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Bytes complement_frame(const Bytes& payload) {
  Bytes f = {0x55, 0xFF, 0x00};
  for (std::uint8_t b : payload) {
    f.push_back(b);
    f.push_back(static_cast<std::uint8_t>(0xFF - b));
  }
  // The checksum covers the payload alone, not the header or complements: {0x10} becomes 55 FF 00
  // 10 EF 10 EF.
  const std::uint8_t s = sum_of(payload);
  f.push_back(s);
  f.push_back(static_cast<std::uint8_t>(0xFF - s));
  return f;
}

Bytes plain_request(const Bytes& payload) {
  Bytes f = {0xFF};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(sum_of(payload));
  return f;
}

Bytes plain_reply(const Bytes& payload) {
  Bytes f = {0x55, 0xFF, 0x00};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(sum_of(payload));
  return f;
}

Bytes block_message(std::uint8_t opcode, std::uint16_t number, const Bytes& data) {
  Bytes m = {opcode, static_cast<std::uint8_t>(number % 256),
             static_cast<std::uint8_t>(number / 256), static_cast<std::uint8_t>(data.size() % 256),
             static_cast<std::uint8_t>(data.size() / 256)};
  m.insert(m.end(), data.begin(), data.end());
  // This sum covers the data only; a framer later adds its own sum over the whole message, this
  // byte included.
  m.push_back(sum_of(data));
  return m;
}

Bytes sample_data(std::size_t n, std::uint8_t salt) {
  Bytes d(n);
  // The value wraps at 256, so the pattern repeats every 256 bytes and neighbouring blocks of 100
  // or 200 differ.
  for (std::size_t i = 0; i < n; ++i)
    d[i] = static_cast<std::uint8_t>(i * 7 + salt);
  return d;
}

Client::Client(const std::string& path, Mode mode) {
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd_ < 0) {
    error_ = "open: " + std::string(std::strerror(errno));
    return;
  }
  if (mode == Mode::none) return;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) {
    error_ = "tcgetattr: " + std::string(std::strerror(errno));
    return;
  }
  // Saved before set_mode changes anything, since close_as_found restores from it.
  found_ = t;
  have_found_ = true;
  if (!set_mode(mode)) error_ = "tcsetattr: " + std::string(std::strerror(errno));
}

bool Client::set_mode(Mode mode) {
  termios t{};
  if (fd_ < 0 || tcgetattr(fd_, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  // cfmakeraw leaves INPCK alone, so a switch from an odd-parity mode must clear it here.
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  const bool slow = mode == Mode::slow || mode == Mode::slow_no_parity;
  cfsetispeed(&t, slow ? B2400 : B4800);
  cfsetospeed(&t, slow ? B2400 : B4800);
  if (mode == Mode::slow || mode == Mode::fast_odd) {
    t.c_cflag |= PARENB | PARODD;
    t.c_iflag |= INPCK;
  }
  return tcsetattr(fd_, TCSANOW, &t) == 0;
}

Client::~Client() {
  close();
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::close_as_found() {
  // TCSADRAIN lets written bytes go out under the current settings before the old ones return.
  if (fd_ >= 0 && have_found_) tcsetattr(fd_, TCSADRAIN, &found_);
  close();
}

void Client::write(const Bytes& bytes) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 100);
    } else if (!(n < 0 && errno == EINTR)) {
      // Other errors drop the rest silently; the caller notices only by what it reads back.
      return;
    }
  }
}

Bytes Client::read_quiet(int quiet_ms, int limit_ms) {
  Bytes got;
  const long long end = now_ms() + limit_ms;
  while (fd_ >= 0) {
    const long long left = end - now_ms();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    // The wait is cut to the time left: with quiet_ms 300 and 100 ms remaining, it polls for 100.
    if (poll(&p, 1, static_cast<int>(left < quiet_ms ? left : quiet_ms)) <= 0) break;
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

Bytes Client::read_exactly(std::size_t want, int limit_ms) {
  Bytes got;
  const long long end = now_ms() + limit_ms;
  while (fd_ >= 0 && got.size() < want) {
    const long long left = end - now_ms();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    std::uint8_t buf[4096];
    // Never asks for more than is missing, so bytes past `want`, such as a reply following an
    // echo, stay for the next read.
    const ssize_t n =
        ::read(fd_, buf, want - got.size() < sizeof buf ? want - got.size() : sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  return got;
}

}  // namespace rcxsim_test
