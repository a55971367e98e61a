/*
 * Loads S-records from a file or pipe into a bounded buffer and returns the parsed image, or
 * prints one line and exits on failure.
 */
#include "firmware/firmware_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "image/file_io.h"

std::string srec_refusal(const char* filename, const SrecResult& r) {
  const std::string where =
      r.line > 0 ? std::string(filename) + ":" + std::to_string(r.line) : std::string(filename);
  return where + ": " + r.error;
}

FirmwareImage load_firmware_file(const char* progname, const char* filename) {
  // Blocking, unlike the image's open: S-records may come through a pipe, which is read to its
  // end like a file.
  const int fd = open(filename, O_RDONLY | O_BINARY);
  if (fd < 0) {
    std::fprintf(stderr, "%s: failed to open file %s\n", progname, filename);
    std::exit(1);
  }
  // The spare byte tells a full file from an oversized one: 1048576 bytes pass, while one more
  // fills the buffer and is refused below.
  std::vector<std::uint8_t> text(MAX_FIRMWARE_FILE + 1);
  std::size_t got = 0;
  while (got < text.size()) {
    const auto n = read(fd, text.data() + got, static_cast<unsigned>(text.size() - got));
    // A signal that came before any data is no failure: read again with `got` unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::fprintf(stderr, "%s: cannot read %s: %s\n", progname, filename, std::strerror(errno));
      std::exit(1);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  if (got > MAX_FIRMWARE_FILE) {
    std::fprintf(stderr, "%s: %s: more than %zu bytes, too large for a firmware's S-records\n",
                 progname, filename, MAX_FIRMWARE_FILE);
    std::exit(1);
  }
  SrecResult r = parse_srecords(text.data(), got);
  if (!r.ok) {
    std::fprintf(stderr, "%s: %s\n", progname, srec_refusal(filename, r).c_str());
    std::exit(1);
  }
  // A member of a local is not moved implicitly: without std::move the image would be copied.
  return std::move(r.image);
}
