// run_unlocked() on the H8/300 interpreter.
#include "tools/h8300/rom_run.h"

#include "tools/rcxsim/rom_run.h"

namespace rcxsim {

RomRun run_unlocked(const Bytes& image, std::uint16_t entry) {
  const h8300::RomRunResult r = h8300::run_unlocked_image(image, entry, kRunStepBudget);
  RomRun run;
  run.entry = entry;
  run.steps = r.steps;
  run.message = r.message;
  run.brr = r.brr;
  run.smr = r.smr;
  run.complement_flag = r.complement_flag;
  run.download_state = r.download_state;
  run.main_loop_state = r.main_loop_state;
  run.stack_balanced = r.stack_balanced;
  switch (r.end) {
    case h8300::RomRunEnd::kReturned:
      // Back into the ROM with the stack not where the ROM left it: the ROM's own return goes
      // astray, which on a brick is as good as a crash.
      run.end = r.stack_balanced ? RunEnd::returned : RunEnd::crashed;
      break;
    case h8300::RomRunEnd::kHung:
      run.end = RunEnd::hung;
      break;
    case h8300::RomRunEnd::kNotAStub:
      run.end = RunEnd::firmware;
      break;
    case h8300::RomRunEnd::kBadAccess:
      run.end = RunEnd::crashed;
      break;
  }
  if (run.end == RunEnd::returned) run.line = line_after_run(r.brr, r.smr, r.complement_flag);
  return run;
}

}  // namespace rcxsim
