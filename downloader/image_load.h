// Opening and loading the image file. The file is opened before the port is touched; its size and
// magic number are read and tested only once the brick has answered.
#ifndef QUARN_DOWNLOADER_IMAGE_LOAD_H
#define QUARN_DOWNLOADER_IMAGE_LOAD_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The largest image a download can carry.
constexpr long long MAX_IMAGE_SIZE = 65535;

// A message that ends the program, with the stream it belongs on.
struct FatalMessage {
  bool to_stderr = false;
  std::string text;  // newline included
};

// Pure checks of the loaded image, in the order the load makes them.
std::optional<FatalMessage> check_image_size(long long size);
std::optional<FatalMessage> check_image_magic(const std::vector<std::uint8_t>& image);

struct LoadResult {
  std::vector<std::uint8_t> image;      // exactly the file's bytes when no failure
  std::optional<FatalMessage> failure;  // what stopped the load
};

// Finds the size of the open file by seeking, reads all of it and tests it; prints nothing.
// A descriptor that is not a regular file (a pipe, a terminal, /dev/zero) has no size to seek to
// and is refused rather than read as an empty or endless image.
LoadResult read_image(int fd, const char* filename, const char* progname);

// Opens the image file read-only and byte for byte; on failure prints
// "%s: failed to open file %s" on standard error and exits with status 1.
int open_image_file(const char* progname, const char* filename);

// read_image, printing the failure on its stream and exiting with status 1 when there is one.
std::vector<std::uint8_t> load_image_file(int fd, const char* filename, const char* progname);

#endif  // QUARN_DOWNLOADER_IMAGE_LOAD_H
