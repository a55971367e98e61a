// The note of a run ended by a signal after the delete: written by the signal's own path, once,
// only while it stands, and the signal then ends the process as it would have.
#include "firmware/interrupted.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <string>

namespace {

const char kNote[] =
    "\nquarnfirmdl: interrupted after the old firmware was deleted: the brick now holds no "
    "firmware; running quarnfirmdl again puts one in\n";

TEST(InterruptedNoteDeathTest, WrittenOnlyWhileItStands) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool arm, disarm;
    int sig;
    const char* err;
  } cases[] = {
      {"armed, Ctrl-C", true, false, SIGINT, "quarnfirmdl: interrupted after the old firmware"},
      {"armed, a kill", true, false, SIGTERM, "running quarnfirmdl again puts one in\n$"},
      {"armed, the terminal closed", true, false, SIGHUP, "the brick now holds no firmware"},
      {"never armed: before the delete", false, false, SIGINT, "^$"},
      {"disarmed: after the unlock", true, true, SIGTERM, "^$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(
        {
          install_interrupted_note_handlers();
          if (c.arm) arm_interrupted_note("quarnfirmdl");
          if (c.disarm) disarm_interrupted_note();
          raise(c.sig);
          // Not reached: the signal ends the process as it would without the note.
          std::fputs("survived", stderr);
          std::exit(0);
        },
        testing::KilledBySignal(c.sig), c.err);
  }
}

TEST(InterruptedNote, TheTextIsOneLineOfItsOwn) {
  arm_interrupted_note("quarnfirmdl");
  EXPECT_EQ(std::string(interrupted_note_text()), kNote);
  disarm_interrupted_note();
  // A long program name is cut, never written past the note's room.
  const std::string long_name(2000, 'q');
  arm_interrupted_note(long_name.c_str());
  EXPECT_LT(std::string(interrupted_note_text()).size(), 512u);
  disarm_interrupted_note();
}

}  // namespace
