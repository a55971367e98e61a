// Reaching the brick, for both downloaders: open the port, wake a serial tower, ping the brick,
// and tell a silent brick from one left in fast mode.
#ifndef QUARN_SESSION_REACH_H
#define QUARN_SESSION_REACH_H

#include "tower/rcx_comm.h"

constexpr int WAKEUP_LIMIT_MS = 4000;

// How reaching the brick ended.
enum class Reach {
  answered,      // the brick answered the slow-mode ping: `port` is the slow-mode handle
  tower_failed,  // the serial tower's wake-up failed with `tower_status`
  fast_mode,     // no slow-mode answer, but the brick answered a plain ping at 4800 baud
  no_response,   // no answer in either mode
};
struct ReachResult {
  Reach outcome = Reach::no_response;
  TowerHandle port{-1};
  RcxStatus tower_status = RCX_OK;
};

// Opens `path` in slow mode, wakes a serial tower and pings the brick; when it does not answer,
// reopens the port in fast mode and pings with plain framing, to tell a brick left in fast mode
// from a silent one (that handle is left open). Prints nothing but the link's traces.
ReachResult reach_brick(const char* path);

// Why a brick may not answer over the USB tower right after a run was interrupted, and what to do
// (the tower sends on what it was given; the brick hears the rest of the last frame first).
extern const char* const USB_BUSY_AFTER_INTERRUPT;

#endif  // QUARN_SESSION_REACH_H
