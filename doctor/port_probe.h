// The port layer: whether the port the choice names is there, is a tower's port, may be opened by
// this user and is held by nobody else, found out without taking it and without writing to it.
// One file per platform (port_probe_posix.cpp, port_probe_win32.cpp).
#ifndef QUARN_DOCTOR_PORT_PROBE_H
#define QUARN_DOCTOR_PORT_PROBE_H

#include "doctor/report.h"
#include "session/port_choice.h"

// The port layer's finding for `choice` (its error already turned away). The direct USB path has
// no node to look at here: its layer is the open itself.
Layer probe_port(const PortChoice& choice);

#endif  // QUARN_DOCTOR_PORT_PROBE_H
