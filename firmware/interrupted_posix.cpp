// The interrupted note's signal path on POSIX: a handler for each fatal signal that writes the
// note, puts back the action that was there before, and raises the signal again. The signal is
// blocked while the handler runs, so the raised one is taken as soon as the handler returns, by the
// old action: the port's handler (which gives the port back and ends the process as the signal
// asks) or the default.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "firmware/interrupted.h"
#include "firmware/interrupted_platform.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
struct sigaction previous[sizeof kSignals / sizeof kSignals[0]];

void on_fatal_signal(int sig) {
  const int saved_errno = errno;
  write_interrupted_note();
  for (unsigned i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    if (kSignals[i] == sig) sigaction(sig, &previous[i], nullptr);
  }
  raise(sig);
  errno = saved_errno;
}

}  // namespace

void write_to_stderr(const char* bytes, int n) {
  while (n > 0) {
    const ssize_t done = write(2, bytes, static_cast<size_t>(n));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return;
    bytes += done;
    n -= static_cast<int>(done);
  }
}

void install_interrupted_note_handlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (unsigned i = 0; i < sizeof kSignals / sizeof kSignals[0]; ++i) {
    struct sigaction old {};
    if (sigaction(kSignals[i], nullptr, &old) != 0) continue;
    // A signal the caller of this program set to be ignored stays ignored.
    if (old.sa_handler == SIG_IGN) continue;
    previous[i] = old;
    struct sigaction act {};
    act.sa_handler = on_fatal_signal;
    // One note however many signals come at once.
    sigemptyset(&act.sa_mask);
    for (int sig : kSignals)
      sigaddset(&act.sa_mask, sig);
    sigaction(kSignals[i], &act, nullptr);
  }
}
