/*
 * Judges a stub image by the traces its run left and returns one line of text per complaint, so an
 * empty vector means that it passed. check_fast_stub runs the image and hands the result to
 * check_fast_stub_run, which searches the image bytes for the key and takes everything else from
 * the RomRunResult. The helpers share one vector and append to it in call order, which fixes the
 * order of the complaints. No check stops the ones after it, so a run that ended early can yield
 * several lines from one cause.
 */
#include "tools/h8300/stub_check.h"

#include <algorithm>
#include <string_view>

#include "tools/h8300/cpu.h"

namespace h8300 {
namespace {

constexpr std::string_view kKey = "Do you byte, when I knock?";
constexpr size_t kKeySpan = 0x4C00;  // the ROM looks for the key in 0x8000..0xCBFF

std::string address_text(unsigned value) {
  return "0x" + hex4(value);
}

std::string call_text(uint16_t routine, uint16_t r6, uint16_t stack_word, bool with_stack) {
  std::string text = address_text(routine) + " with r6 = " + address_text(r6);
  if (with_stack) text += " and " + address_text(stack_word) + " on the stack";
  return text;
}

// Compares by position, so the right two calls in the wrong order give two complaints. The loop
// runs to the longer of the two lists, which catches missing calls as well as extra ones.
void check_calls(const RomRunResult& run, std::vector<std::string>* wrong) {
  struct Want {
    uint16_t routine, r6, stack_word;
    bool with_stack;
  };
  static constexpr Want kWant[] = {
      {kRomTimerStartup, 0xEE74, 0xEE64, true},
      {kRomHandlerStartup, kRomVarsFirst, 0, false},
  };
  size_t n = std::max(run.rom_calls.size(), std::size(kWant));
  for (size_t i = 0; i < n; ++i) {
    std::string which = "ROM call " + std::to_string(i + 1) + ": ";
    if (i >= run.rom_calls.size()) {
      const Want& w = kWant[i];
      wrong->push_back(which + "missing, wanted " +
                       call_text(w.routine, w.r6, w.stack_word, w.with_stack));
      continue;
    }
    const RomCall& got = run.rom_calls[i];
    if (i >= std::size(kWant)) {
      wrong->push_back(which + "one too many, " + call_text(got.routine, got.r6, 0, false));
      continue;
    }
    const Want& w = kWant[i];
    if (got.routine != w.routine || got.r6 != w.r6 ||
        (w.with_stack && got.stack_word != w.stack_word)) {
      wrong->push_back(which + call_text(got.routine, got.r6, got.stack_word, w.with_stack) +
                       ", wanted " + call_text(w.routine, w.r6, w.stack_word, w.with_stack));
    }
  }
}

// The timer start-up is handed the record that holds the power-off timer: it must find it set.
void check_power_off_timer(const RomRunResult& run, std::vector<std::string>* wrong) {
  for (const RomCall& call : run.rom_calls) {
    if (call.routine != kRomTimerStartup) continue;
    if (call.power_off_timer != kStubPowerOffMinutes) {
      wrong->push_back("the power-off timer at 0xee80 is " + std::to_string(call.power_off_timer) +
                       " at the timer start-up, not " + std::to_string(kStubPowerOffMinutes));
    }
    // Only the first timer start-up is judged. If there was none, nothing is said here, as
    // check_calls already reports the missing call.
    return;
  }
}

// The stray writes as runs of addresses, each with the instruction that began it: a loop that
// clears a page is one line, not hundreds. A few runs say enough.
void check_stray_writes(const RomRunResult& run, std::vector<std::string>* wrong) {
  std::vector<StrayWrite> writes = run.stray_writes;
  // Stable, so writes to the same address stay in the order made and the pc shown for a run is
  // that of the first write to its lowest address.
  std::stable_sort(writes.begin(), writes.end(),
                   [](const StrayWrite& a, const StrayWrite& b) { return a.address < b.address; });
  constexpr size_t kRunsShown = 4;
  size_t runs = 0;
  for (size_t i = 0; i < writes.size();) {
    size_t j = i;
    // Equal addresses join the run too: 0x9000, 0x9000, 0x9001, 0x9003 gives 0x9000-0x9001 and
    // then 0x9003. The sum is an int, so 0xFFFF + 1 does not wrap to 0.
    while (j + 1 < writes.size() && writes[j + 1].address <= writes[j].address + 1)
      ++j;
    // Counts the runs beyond the limit as well, for the closing line: six runs give four lines and
    // "and 2 more stretches written".
    if (runs++ < kRunsShown) {
      std::string where = address_text(writes[i].address);
      if (writes[j].address != writes[i].address) where += "-" + address_text(writes[j].address);
      wrong->push_back("writes " + where + " (the instruction at " + address_text(writes[i].pc) +
                       "), which a stub may not touch: only 0xee5e, 0xee80-0xee81, 0xef06, "
                       "0xef51, BRR and its own stack");
    }
    i = j + 1;
  }
  if (runs > kRunsShown) {
    wrong->push_back("and " + std::to_string(runs - kRunsShown) + " more stretches written");
  }
}

void check_value(const char* what, unsigned got, unsigned want, std::vector<std::string>* wrong) {
  if (got != want) {
    wrong->push_back(std::string(what) + " is " + std::to_string(got) + ", not " +
                     std::to_string(want));
  }
}

}  // namespace

std::vector<std::string> check_fast_stub_run(const std::vector<uint8_t>& image,
                                             const RomRunResult& run) {
  std::vector<std::string> wrong;
  // Clamped to the image size, so a short image is not read past its end. The key must lie wholly
  // inside the span.
  auto span_end = image.begin() + static_cast<std::ptrdiff_t>(std::min(image.size(), kKeySpan));
  if (std::search(image.begin(), span_end, kKey.begin(), kKey.end()) == span_end) {
    wrong.push_back("no key string \"" + std::string(kKey) + "\" in the first 0x4C00 bytes");
  }
  if (run.end != RomRunEnd::kReturned || !run.stack_balanced) {
    wrong.push_back("does not return into the ROM with the stack balanced: " + run.message);
  }
  check_calls(run, &wrong);
  // These are the values at the end of the run. Both start-up traps put back BRR 207 and
  // complement flag 1, so a stub that sets either before its last ROM call fails here.
  check_value("BRR", run.brr, kFastBrr, &wrong);
  check_value("SMR", run.smr, kRomSmr, &wrong);
  check_value("the complement flag at 0xef51", run.complement_flag, 0, &wrong);
  check_value("the download state at 0xef06", run.download_state, kWaitingForMessage, &wrong);
  check_value("the main-loop state at 0xee5e", run.main_loop_state, kRunningState, &wrong);
  check_power_off_timer(run, &wrong);
  check_stray_writes(run, &wrong);
  return wrong;
}

std::vector<std::string> check_fast_stub(const std::vector<uint8_t>& image, uint16_t entry,
                                         uint64_t step_budget) {
  return check_fast_stub_run(image, run_unlocked_image(image, entry, step_budget));
}

}  // namespace h8300
