/*
 * Holds the hints for a failing link as ready texts, built by a function only where the port's
 * path goes in; they end without a newline, so the caller has to add it.
 */
#include "session/advice.h"

std::string tower_silent_advice(const std::string& path) {
  return "nothing came back from the tower on " + path +
         "; check its cable, that this is its port, and its battery";
}

// A const at namespace scope is local to its file in C++; the extern declarations in advice.h make
// these visible elsewhere.
const char* const GARBLED_ECHO_ADVICE =
    "the tower's echo comes back garbled; bright light or another infra-red source may be near it: "
    "shade the tower or move it, and check the port";

const char* const BAD_ECHO_ADVICE =
    "the tower's echo of the request came back short or wrong; bright light or another infra-red "
    "source may be near it, or the tower's battery is weak: shade the tower, check its battery, "
    "and try again";

const char* const SILENT_BRICK_ADVICE =
    "turn the brick on, put it close to the tower and facing it, out of bright light";

const char* const CHANGE_BATTERIES = "if it still says nothing, change its batteries";

const char* const DOWNLOAD_MODE_ADVICE =
    "the Quarn firmware must be running and waiting for a program (switch the brick off and on; a "
    "fresh brick takes the firmware from quarnfirmdl)";
