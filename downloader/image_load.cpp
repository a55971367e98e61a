/*
 * Turns an open descriptor into a checked image held in memory. read_image measures the file,
 * rewinds, reads it whole and tests the magic number, handing back any failure as a value with its
 * stream. load_image_file is where such a failure gets printed and ends the process, which keeps
 * the reading and checking free of output.
 */
#include "downloader/image_load.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "image/file_io.h"
#include "image/image.h"

namespace {

FatalMessage to_stdout(std::string text) {
  return FatalMessage{false, std::move(text)};
}
FatalMessage to_stderr(std::string text) {
  return FatalMessage{true, std::move(text)};
}

[[noreturn]] void die(const FatalMessage& m) {
  std::fputs(m.text.c_str(), m.to_stderr ? stderr : stdout);
  std::exit(1);
}

}  // namespace

std::optional<FatalMessage> check_image_size(long long size) {
  if (size <= MAX_IMAGE_SIZE) return std::nullopt;
  // The size is printed in full, however large: a plain int would misreport files past 2 GiB.
  return to_stdout("Huge file: " + std::to_string(size) + " bytes\n");
}

std::optional<FatalMessage> check_image_magic(const std::vector<std::uint8_t>& image) {
  if (image_magic_ok(ImageBytes(image.data(), image.size()), ORDER_BE)) return std::nullopt;
  return to_stdout("Magic number is not right. Linker used was for emulation only?\n");
}

LoadResult read_image(int fd, const char* filename, const char* progname) {
  LoadResult r;
  const std::string where = std::string(progname) + ": cannot find the size of " + filename + ": ";
  struct stat st;
  if (fstat(fd, &st) != 0) {
    r.failure = to_stderr(where + std::strerror(errno) + "\n");
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.failure = to_stderr(where + "not a regular file\n");
    return r;
  }
  const long long size = lseek(fd, 0, SEEK_END);
  if (size < 0) {
    r.failure = to_stderr(where + std::strerror(errno) + "\n");
    return r;
  }
  // The assignment is also the test: an engaged optional means failure. Checking before the resize
  // bounds the allocation, so 65535 bytes pass and 65536 give "Huge file: 65536 bytes".
  if ((r.failure = check_image_size(size))) return r;
  // Measuring left the offset at the end; without the rewind the first read would return 0.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    r.failure = to_stderr(std::string(progname) + ": cannot seek in " + filename + ": " +
                          std::strerror(errno) + "\n");
    return r;
  }
  r.image.resize(static_cast<std::size_t>(size));
  std::size_t got = 0;
  while (got < r.image.size()) {
    // A read may deliver less than asked. With 300 bytes and a first read of 200, the next one
    // asks for 100 at offset 200.
    const auto n = read(fd, r.image.data() + got, static_cast<unsigned>(r.image.size() - got));
    // An interrupted read moved no data, so it is repeated with `got` unchanged.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      r.failure = to_stdout("Unexpected EOF in " + std::string(filename) + ". Read only " +
                            std::to_string(got) + " bytes.\n");
      // The buffer already has its full size, so its unread tail would be zeros; clearing it keeps
      // a partial image from the caller.
      r.image.clear();
      return r;
    }
    got += static_cast<std::size_t>(n);
  }
  r.failure = check_image_magic(r.image);
  return r;
}

int open_image_file(const char* progname, const char* filename) {
  const int fd = open(filename, IMAGE_OPEN_FLAGS);
  if (fd < 0) {
    std::fprintf(stderr, "%s: failed to open file %s\n", progname, filename);
    std::exit(1);
  }
  return fd;
}

std::vector<std::uint8_t> load_image_file(int fd, const char* filename, const char* progname) {
  LoadResult r = read_image(fd, filename, progname);
  if (r.failure) die(*r.failure);
  // A member of a local is not moved implicitly on return; without std::move the bytes would be
  // copied.
  return std::move(r.image);
}
