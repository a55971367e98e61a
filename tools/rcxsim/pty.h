// The pseudo-terminal the simulator serves on: a thin layer over the POSIX calls, so termios stays
// out of everything else.
#ifndef QUARN_TOOLS_RCXSIM_PTY_H
#define QUARN_TOOLS_RCXSIM_PTY_H

#include <string>

#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {

// The speed of the neutral mode the slave is put in between clients.
constexpr unsigned kNeutralBaud = 9600;

// Opens a pty pair, master non-blocking, and puts the slave in the neutral mode. Fills `master`
// and `slave_path`; false with errno set on failure.
bool open_pty(int& master, std::string& slave_path);

// Neutral mode: 9600 baud, 8 data bits, no parity, raw, VMIN = VTIME = 0. Done through the master,
// which changes the slave's settings. A slave already in it is left alone (a request that changes
// nothing can fail). False with errno set on failure.
bool set_neutral(int master);

// The slave's settings as the client left them, read through the master.
LineSettings read_line_settings(int master);

// True when no descriptor of the slave is open (the master reports a hang-up). Never true before
// the slave was first opened.
bool slave_closed(int master);

// Drops every byte queued on its way to the client.
void drop_queued(int master);

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_PTY_H
