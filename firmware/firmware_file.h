// Reading the firmware file whole, before the port is touched, and checking it.
#ifndef QUARN_FIRMWARE_FIRMWARE_FILE_H
#define QUARN_FIRMWARE_FIRMWARE_FILE_H

#include <cstddef>
#include <string>

#include "firmware/srec.h"

// More S-records than this cannot be a firmware: 0x6E5E bytes take about 70 KB as S-records.
constexpr std::size_t MAX_FIRMWARE_FILE = 1 << 20;

// The refusal line for a parse that failed: "FILE:LINE: what" (or "FILE: what" when it concerns
// the whole file), without the program name and without a newline.
std::string srec_refusal(const char* filename, const SrecResult& r);

// Opens and reads `filename` whole and parses it. On any failure prints one line on standard
// error beginning with the program name ("failed to open file", a read error, a file too large,
// or the refusal) and ends the process with exit status 1.
FirmwareImage load_firmware_file(const char* progname, const char* filename);

#endif  // QUARN_FIRMWARE_FIRMWARE_FILE_H
