// What rcxsim writes out after a download: the assembled image and a summary of the blocks.
#ifndef QUARN_TOOLS_RCXSIM_REPORT_H
#define QUARN_TOOLS_RCXSIM_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {

// One line per block of `log`, in the order received:
// "block opcode=0x45 number=1 length=100 ok retrans=0" ("bad" for a wrong data checksum).
std::string block_summary(const Log& log);

// Whether `path` can be opened for writing; creates it empty when it does not exist, and leaves an
// existing file as it is. False with errno set when it cannot.
bool can_write_file(const std::string& path);

// Writes `bytes` to `path`, replacing it. False with errno set on failure.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_REPORT_H
