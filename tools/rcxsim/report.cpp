#include "tools/rcxsim/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace rcxsim {

std::string block_summary(const Log& log) {
  std::string text;
  char line[128];
  for (const BlockSeen& b : log.blocks) {
    std::snprintf(line, sizeof line, "block opcode=0x%02X number=%u length=%u %s retrans=%d\n",
                  b.opcode, static_cast<unsigned>(b.number), static_cast<unsigned>(b.length),
                  b.checksum_ok ? "ok" : "bad", b.retransmission ? 1 : 0);
    text += line;
  }
  return text;
}

bool can_write_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int saved = n < 0 ? errno : EIO;
      ::close(fd);
      errno = saved;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace rcxsim
