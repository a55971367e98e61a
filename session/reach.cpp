#include "session/reach.h"

const char* const USB_BUSY_AFTER_INTERRUPT =
    "if a run was just interrupted, the brick may still be finishing its last frame: wait a few "
    "seconds and try again";

ReachResult reach_brick(const char* path) {
  ReachResult r;
  r.port = rcx_open(path, 0);
  if (!rcx_port_is_usb(r.port)) {
    r.tower_status = rcx_wakeup_tower(r.port, WAKEUP_LIMIT_MS);
    if (r.tower_status < 0) {
      r.outcome = Reach::tower_failed;
      return r;
    }
  }
  if (rcx_is_alive(r.port, 1)) {
    r.outcome = Reach::answered;
    return r;
  }
  // No answer in slow mode: a brick left in fast mode answers only plain frames at 4800 baud.
  rcx_close(r.port);
  r.port = rcx_open(path, 1);
  r.outcome = rcx_is_alive(r.port, 0) ? Reach::fast_mode : Reach::no_response;
  return r;
}
