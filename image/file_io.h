// The handful of file calls the programs make on an image file: open, fstat, lseek, read.
// The Windows toolchains keep them in the same headers but need O_BINARY so that the bytes of the
// image are not translated as text; elsewhere the flag does not exist and means nothing. Flags a
// platform lacks are 0 here, and nowhere else.
#ifndef QUARN_IMAGE_FILE_IO_H
#define QUARN_IMAGE_FILE_IO_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

// Read-only and byte for byte. O_NONBLOCK keeps the open of a FIFO with no writer from waiting
// forever; it changes nothing for the regular files that the load accepts.
constexpr int IMAGE_OPEN_FLAGS = O_RDONLY | O_BINARY | O_NONBLOCK;

#endif  // QUARN_IMAGE_FILE_IO_H
