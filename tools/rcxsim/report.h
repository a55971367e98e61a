// What rcxsim writes out: the assembled image and one line for each block seen.
#ifndef QUARN_TOOLS_RCXSIM_REPORT_H
#define QUARN_TOOLS_RCXSIM_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {

// The line for one block as the brick received it, newline included:
// "block opcode=0x45 number=1 length=100 ok retrans=0" ("bad" for a wrong data checksum).
std::string block_line(const BlockSeen& block);

// The line for one run of an unlocked image, newline included: "run entry=0x8000 end=returned
// steps=41 brr=103 smr=0x30 complement=0 download=2 main=13 line=4800,odd,plain" (line= only when
// it returned; end is returned, hung, firmware or crashed; line 0 baud: no host's rate).
std::string run_line(const RomRun& run);

// Opens `path` for writing, created or emptied: a record from an earlier run must not pass for
// this one's. The descriptor, or -1 with errno set.
int open_empty(const std::string& path);

// Writes all of `bytes` to `fd`. False with errno set on failure.
bool write_all(int fd, const std::uint8_t* bytes, std::size_t n);

// Writes `bytes` to `path`, replacing it. False with errno set on failure.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_REPORT_H
