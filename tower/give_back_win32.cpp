// The signal policy on Windows: the console's Ctrl-C, Ctrl-Break and close events. Windows runs
// the handler on a thread of its own while the main thread goes on, so the handler gives back
// what its transports can give back from there (a serial port's settings, under the port's lock,
// which the handler then keeps for good) and ends the process with the status of an interrupted
// program, as the system's own handler would, so that no other handler can let the run go on or
// report it as a success. A port that must be given back by the main thread (the direct path)
// has the event held for it: the main thread gives back at its next wait or call and ends the
// process; the handler waits a little for that (the close event allows a few seconds), then ends
// the process itself.
#include <windows.h>

#include "tower/give_back.h"

namespace {

volatile LONG ending = 0;

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  if (InterlockedExchange(&ending, 1) == 0 && !give_back_all_in_signal()) {
    give_back_hold_signal(static_cast<int>(event) + 1);
    for (int i = 0; i < 300; ++i)
      Sleep(10);
  }
  ExitProcess(STATUS_CONTROL_C_EXIT);
}

}  // namespace

void give_back_install_handlers() {
  SetConsoleCtrlHandler(on_console_event, TRUE);
}

void give_back_end_as_signalled(int /*sig*/) {
  ExitProcess(STATUS_CONTROL_C_EXIT);
}
