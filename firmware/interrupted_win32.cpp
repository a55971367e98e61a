// The interrupted note's signal path on Windows: a console control handler, which Windows calls
// before those registered earlier (the port's); it writes the note and returns FALSE, so that the
// next handler, and in the end the default one that ends the process, runs as before.
#include <windows.h>

#include "firmware/interrupted.h"
#include "firmware/interrupted_platform.h"

namespace {

BOOL WINAPI on_console_event(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      write_interrupted_note();
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

void write_to_stderr(const char* bytes, int n) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  while (n > 0) {
    DWORD done = 0;
    if (!WriteFile(err, bytes, static_cast<DWORD>(n), &done, nullptr) || done == 0) return;
    bytes += done;
    n -= static_cast<int>(done);
  }
}

void install_interrupted_note_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  SetConsoleCtrlHandler(on_console_event, TRUE);
}
