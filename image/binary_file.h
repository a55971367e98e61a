// The few file calls the programs use to read an image, in binary mode on every platform. This is
// the one place that knows Windows wants O_BINARY to keep bytes from line-end translation.
#ifndef QUARN_IMAGE_BINARY_FILE_H
#define QUARN_IMAGE_BINARY_FILE_H

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#ifndef O_BINARY
#define O_BINARY 0
#endif

// Opens `path` read-only without line-end translation; -1 on failure, errno set.
inline int open_binary_read(const char* path) {
  return ::open(path, O_RDONLY | O_BINARY);
}

#endif  // QUARN_IMAGE_BINARY_FILE_H
