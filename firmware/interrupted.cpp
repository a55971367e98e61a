// The note itself, apart from the platform's signal path (interrupted_posix.cpp,
// interrupted_win32.cpp).
#include "firmware/interrupted.h"

#include <atomic>
#include <csignal>
#include <cstdio>

#include "firmware/interrupted_platform.h"

namespace {

// Written whole before it is armed, with a fence between, so that a handler that sees it armed
// sees all of it.
char note[512];
int note_length = 0;
volatile std::sig_atomic_t armed = 0;

}  // namespace

void arm_interrupted_note(const char* progname) {
  armed = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int n = std::snprintf(note, sizeof note,
                              "\n%s: interrupted after the old firmware was deleted: the brick now "
                              "holds no firmware; running %s again puts one in\n",
                              progname, progname);
  note_length = n < 0                                ? 0
                : n >= static_cast<int>(sizeof note) ? static_cast<int>(sizeof note) - 1
                                                     : n;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  armed = 1;
}

void disarm_interrupted_note() {
  armed = 0;
}

void write_interrupted_note() {
  if (!armed) return;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  write_to_stderr(note, note_length);
}

const char* interrupted_note_text() {
  return note;
}
