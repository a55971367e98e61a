// Wall-clock timer with the resolution of gettimeofday (seconds and microseconds).
#include <chrono>

#include "tower/rcx_comm.h"

double timer_start(TimerRecord* timer) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  timer->sec = usec / 1000000;
  timer->usec = usec % 1000000;
  return 0.0;
}

float timer_elapsed(const TimerRecord* timer) {
  TimerRecord now;
  timer_start(&now);
  // Seconds and microseconds apart, so that the large epoch seconds never meet the fraction
  // in single precision.
  double sec = static_cast<double>(now.sec - timer->sec);
  double frac = (now.usec * 0.001 - timer->usec * 0.001) * 0.001;
  return static_cast<float>(sec + frac);
}
