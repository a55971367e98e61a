// The link's timer, on the monotonic clock: a wait measured on the time of day would stretch or
// end early whenever the system clock is set.
#include <chrono>

#include "tower/rcx_comm.h"

double timer_start(TimerRecord* timer) {
  auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(since_start).count();
  timer->sec = usec / 1000000;
  timer->usec = usec % 1000000;
  return 0.0;
}

float timer_elapsed(const TimerRecord* timer) {
  TimerRecord now;
  timer_start(&now);
  // Seconds and microseconds apart, so that large second counts never meet the fraction in single
  // precision.
  double sec = static_cast<double>(now.sec - timer->sec);
  double frac = (now.usec * 0.001 - timer->usec * 0.001) * 0.001;
  return static_cast<float>(sec + frac);
}
