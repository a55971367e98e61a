// The signal policy on POSIX. Every signal that ends a process by default and that a user or a
// pipe sends a download (SIGINT, SIGTERM, SIGHUP, SIGQUIT, and SIGPIPE: quarnfirmdl ... | head -n1)
// first gives every port back. A port that can be given back with async-signal-safe calls alone (a
// serial line's settings) is given back inside the handler, and the process ends at once; while a
// port that cannot is open (the direct path, whose give-back calls libusb) the signal is held
// until that port's wait returns, and the dispatch or the wait then gives back and ends the
// process as the signal would have. A handler someone else set (or a signal ignored by the parent,
// as nohup does) stays as it is.
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "tower/give_back.h"

namespace {

constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void on_ending_signal(int sig) {
  const int saved = errno;
  // SA_RESETHAND put the default back on entry: a second signal while this one is held ends the
  // process at once, the way out of a tower that never gives its wait back.
  if (give_back_all_in_signal()) {
    // Blocked until the handler returns, then ends the process with the default action.
    raise(sig);
  } else {
    give_back_hold_signal(sig);
  }
  errno = saved;
}

}  // namespace

void give_back_install_handlers() {
  for (int sig : ENDING_SIGNALS) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction act {};
    act.sa_handler = on_ending_signal;
    act.sa_flags = SA_RESETHAND;
    sigemptyset(&act.sa_mask);
    sigaction(sig, &act, nullptr);
  }
}

void give_back_end_as_signalled(int sig) {
  struct sigaction act {};
  act.sa_handler = SIG_DFL;
  sigemptyset(&act.sa_mask);
  sigaction(sig, &act, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // A signal whose default does not end the process cannot be among those held.
  _exit(128 + sig);
}
