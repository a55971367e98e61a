// The one --version line every program prints, "<program> (Quarn) <version>", so that scripts and
// bug reports see the same shape from each of them. Header only and free of other headers of the
// project: any program can include it without linking anything.
#ifndef QUARN_COMMON_VERSION_H
#define QUARN_COMMON_VERSION_H

#include <string>

// The build defines QUARN_VERSION for every target from the project's version.
#ifndef QUARN_VERSION
#error "QUARN_VERSION is not defined: the build sets it from the project's version"
#endif

// The line without its newline, e.g. "quarnrun (Quarn) 0.1.0".
inline std::string version_line(const char* program) {
  return std::string(program) + " (Quarn) " + QUARN_VERSION;
}

#endif
