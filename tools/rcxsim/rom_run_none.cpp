// run_unlocked() where the build has no H8/300 interpreter: every image is taken for a real
// firmware, which takes over.
#include "tools/rcxsim/rom_run.h"

namespace rcxsim {

RomRun run_unlocked(const Bytes&, std::uint16_t entry) {
  RomRun run;
  run.entry = entry;
  run.end = RunEnd::firmware;
  run.message = "no interpreter in this build: taken for a firmware";
  return run;
}

}  // namespace rcxsim
