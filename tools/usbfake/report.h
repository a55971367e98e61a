// What a run leaves for judging: the brick's contents and the counts, as text. Pure.
#ifndef QUARN_TOOLS_USBFAKE_REPORT_H
#define QUARN_TOOLS_USBFAKE_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/usbfake/fake_device.h"

namespace usbfake {

// What the brick holds: the stored program image once a download completed, the firmware once the
// ROM unlocked it; empty otherwise.
std::vector<std::uint8_t> brick_contents(const rcxsim::Log& log, rcxsim::BrickMode brick);

// One "key=value" line for each count.
std::string report_text(const Snapshot& s);

}  // namespace usbfake

#endif  // QUARN_TOOLS_USBFAKE_REPORT_H
