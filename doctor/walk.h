// The layers past the port, walked over the open tower link: the tower, the brick, what answers
// for it, and the link's quality. Only requests that change nothing on the brick are sent: alive
// pings, get versions and get battery level, and the tower's own requests (the direct path's open).
#ifndef QUARN_DOCTOR_WALK_H
#define QUARN_DOCTOR_WALK_H

#include "doctor/report.h"
#include "tower/rcx_comm.h"

// The opcodes quarn-doctor may send, in both forms: the test of the doctor holds it to these.
constexpr unsigned char DOCTOR_ALIVE = 0x10;
constexpr unsigned char DOCTOR_VERSIONS = 0x15;
constexpr unsigned char DOCTOR_BATTERY = 0x30;

// The pings of the link check when --pings does not say.
constexpr int DEFAULT_PINGS = 20;

// Walks the tower, brick, firmware and link layers in that order over `port` (opened in slow
// mode), adding each to `r` and stopping after the first that fails (the rest go to r.skipped).
// `layer` is kept naming the layer under way, for a fatal path of the link that ends the process.
void walk_link(TowerHandle port, int pings, Report& r, const char** layer);

#endif  // QUARN_DOCTOR_WALK_H
