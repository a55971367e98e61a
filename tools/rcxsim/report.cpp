/*
 * Formats simulator records as single text lines and writes bytes to files through raw
 * descriptors. The two line builders only return strings, so the caller picks where they go.
 * write_file() chains open_empty(), write_all() and close, and keeps errno meaningful on each
 * failing path.
 */
#include "tools/rcxsim/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "tools/rcxsim/rom_run.h"

namespace rcxsim {

std::string block_line(const BlockSeen& b) {
  char line[128];
  std::snprintf(line, sizeof line, "block opcode=0x%02X number=%u length=%u %s retrans=%d\n",
                b.opcode, static_cast<unsigned>(b.number), static_cast<unsigned>(b.length),
                b.checksum_ok ? "ok" : "bad", b.retransmission ? 1 : 0);
  return line;
}

std::string run_line(const RomRun& r) {
  char line[192];
  std::snprintf(line, sizeof line,
                "run entry=0x%04X end=%s steps=%llu brr=%u smr=0x%02X complement=%u download=%u "
                "main=%u",
                unsigned{r.entry}, run_end_name(r.end), static_cast<unsigned long long>(r.steps),
                unsigned{r.brr}, unsigned{r.smr}, unsigned{r.complement_flag},
                unsigned{r.download_state}, unsigned{r.main_loop_state});
  std::string text = line;
  if (r.end == RunEnd::returned) {
    // Only a returned run has its line set, so this part is left out for the other ends instead of
    // printing defaults.
    text += " line=" + std::to_string(r.line.baud) + "," +
            (r.line.parity == Parity::odd    ? "odd"
             : r.line.parity == Parity::even ? "even"
                                             : "none") +
            "," + (r.line.complements ? "complement" : "plain");
  }
  return text + "\n";
}

int open_empty(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, bytes + done, n - done);
    // A signal before any byte went out is no failure; done is unchanged, so the same range is
    // tried again.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // write() sets no errno when it returns 0, and callers are promised one.
      if (w == 0) errno = EIO;
      return false;
    }
    // A write may be partial: of 100 bytes, 60 taken leaves the next call 40 from offset 60.
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = open_empty(path);
  if (fd < 0) return false;
  if (!write_all(fd, bytes.data(), bytes.size())) {
    // close() may overwrite errno, and the caller needs the reason the write failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  // Some write errors surface only at close, so its result decides success too.
  return ::close(fd) == 0;
}

}  // namespace rcxsim
