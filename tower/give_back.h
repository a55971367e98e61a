// The one place that gives every open port back, however the process ends: rcx_close, exit() (a
// fatal path included), and every signal or console event that would end it. A transport
// registers its port as soon as it has taken something that must be given back and unregisters it
// when rcx_close has given it back; the registry calls the port's own give-back functions
// (Transport::give_back_in_signal, Transport::give_back). The platform's half
// (give_back_posix.cpp, give_back_win32.cpp) installs the handlers once, at the first
// registration. Internal to the tower folder.
#ifndef QUARN_TOWER_GIVE_BACK_H
#define QUARN_TOWER_GIVE_BACK_H

#include "tower/transport.h"

// Registers `state` (its transport set): from now on every way out gives it back. The registry
// holds a few ports at a time; a port beyond them is given back by rcx_close only.
void give_back_register(PortState* state);

// Takes `state` out of the registry (rcx_close, once it has given the port back itself).
void give_back_unregister(PortState* state);

// Gives every registered port back with Transport::give_back and empties the registry. Outside
// any signal handler.
void give_back_all();

// When a signal that ends the process was held (a port that cannot be given back from inside a
// handler is open): gives every port back, then ends the process as the signal would have.
// Called by the dispatch at every call and by every wait of a transport that holds signals.
void give_back_if_signalled();

// ---- Shared with the platform's half ----------------------------------------------------------

// Inside a handler: gives back what can be given back there (Transport::give_back_in_signal).
// True when every registered port could be; false when one must wait for its own wait to end.
bool give_back_all_in_signal();

// The signal held for give_back_if_signalled, 0 for none; written by the platform's handler.
void give_back_hold_signal(int sig);

// The platform's half: installs the handlers (once), and ends the process as `sig` would have
// ended it once every port is given back.
void give_back_install_handlers();
[[noreturn]] void give_back_end_as_signalled(int sig);

#endif  // QUARN_TOWER_GIVE_BACK_H
