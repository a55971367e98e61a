// The progress display a downloader writes on standard error, as the tests expect it.
#ifndef QUARN_TESTS_SUPPORT_PROGRESS_H
#define QUARN_TESTS_SUPPORT_PROGRESS_H

#include <cstddef>
#include <string>

namespace quarn_test {

// "\r%3d%%        \r" before each block of `block` bytes of an image of `size` bytes, with the
// percentage sent so far, then the same line with 100.
std::string progress_display(std::size_t size, std::size_t block);

}  // namespace quarn_test

#endif  // QUARN_TESTS_SUPPORT_PROGRESS_H
