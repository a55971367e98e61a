// A program that was asked only for its help or its version answers with this: the text on
// standard output, and an exit status that says whether it got out. Help sent into a full disk or
// a closed descriptor must not pass for success. Header only and free of the project's headers.
#ifndef QUARN_COMMON_ANSWER_H
#define QUARN_COMMON_ANSWER_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Writes `text` to standard output and flushes it. Returns 0, or 1 after
// "<program>: cannot write to standard output: <reason>" on standard error when the text did not
// get out whole.
inline int answer_on_stdout(const char* program, const std::string& text) {
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (std::fflush(stdout) == 0 && written && !std::ferror(stdout)) return 0;
  const int error = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", program, std::strerror(error));
  return 1;
}

#endif
