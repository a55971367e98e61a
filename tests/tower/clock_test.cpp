// The link's waits against a system clock that is set back while they run. This test program
// interposes the C library's time-of-day calls: once armed, every reading of the time of day is two
// minutes behind, as after an administrator or a time daemon stepped the clock back. A wait that
// measured on the time of day would last two minutes more; the monotonic clock does not move.
#include <dlfcn.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/tower/pty_fixture.h"
#include "tower/rcx_comm.h"

namespace {

constexpr long kStepBackSeconds = 120;

// The moment (on the monotonic clock, in nanoseconds) from which the time of day reads two minutes
// behind; 0: not armed.
std::atomic<long long> step_back_from{0};

using ClockGettime = int (*)(clockid_t, struct timespec*);

int real_clock_gettime(clockid_t id, struct timespec* ts) {
  static ClockGettime real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  return real(id, ts);
}

long long monotonic_ns() {
  struct timespec ts;
  real_clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

bool stepped_back() {
  const long long from = step_back_from.load();
  return from != 0 && monotonic_ns() >= from;
}

// The clocks that read the time of day: the coarse one is the kernel's quick read of it.
constexpr clockid_t kTimeOfDayClocks[] = {
    CLOCK_REALTIME,
#ifdef CLOCK_REALTIME_COARSE
    CLOCK_REALTIME_COARSE,
#endif
};

bool reads_time_of_day(clockid_t id) {
  for (clockid_t c : kTimeOfDayClocks)
    if (c == id) return true;
  return false;
}

}  // namespace

extern "C" int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  const int r = real_clock_gettime(id, ts);
  if (r == 0 && reads_time_of_day(id) && stepped_back()) ts->tv_sec -= kStepBackSeconds;
  return r;
}

extern "C" int gettimeofday(struct timeval* tv, void* /*tz*/) noexcept {
  struct timespec ts;
  const int r = clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  return r;
}

extern "C" time_t time(time_t* out) noexcept {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class ClockStep : public TowerTest {
 protected:
  // The clock steps back `after` from now.
  void step_back_in(milliseconds after) {
    step_back_from = monotonic_ns() + after.count() * 1000000LL;
  }
  void TearDown() override {
    step_back_from = 0;
    TowerTest::TearDown();
  }
};

TEST_F(ClockStep, TheInterposedClockSteps) {
  // Without this the other tests could pass for a clock that never stepped.
  const auto before = std::chrono::system_clock::now();
  step_back_in(milliseconds(0));
  const auto after = std::chrono::system_clock::now();
  EXPECT_LT(after, before - seconds(kStepBackSeconds - 10));
  timeval tv{};
  gettimeofday(&tv, nullptr);
  EXPECT_LT(tv.tv_sec, std::chrono::system_clock::to_time_t(before) - (kStepBackSeconds - 10));
}

// A wait that is stretched lasts two minutes more; one of the monotonic clock ends within its
// time-out. The bound of 60 s only tells the two apart, far from both.
constexpr auto kFarBeyondTheWait = seconds(60);

TEST_F(ClockStep, ReadsAndTheWakeUpLimitDoNotStretch) {
  for (int usb : {0, 1}) {
    SCOPED_TRACE(usb ? "usb tower" : "serial tower");
    Pty pty;
    rcx_usb = usb;
    if (usb) pty.make_slave_raw();
    TowerHandle h = rcx_open(pty.slave(), 0);
    unsigned char buf[8];

    auto start = steady_clock::now();
    step_back_in(milliseconds(20));
    EXPECT_EQ(nb_read(h, buf, sizeof buf, 300), 0);
    EXPECT_LT(steady_clock::now() - start, kFarBeyondTheWait);
    step_back_from = 0;

    if (!usb) {
      // After the wake-up byte's 20 ms, once the limit has begun.
      start = steady_clock::now();
      step_back_in(milliseconds(100));
      EXPECT_EQ(rcx_wakeup_tower(h, 300), RCX_TOWER_NOT_RESPONDING);
      EXPECT_LT(steady_clock::now() - start, kFarBeyondTheWait);
      step_back_from = 0;
    }
    rcx_close(h);
  }
}

TEST_F(ClockStep, TheTimerNeverRunsBackwards) {
  TimerRecord t;
  timer_start(&t);
  step_back_in(milliseconds(0));
  std::this_thread::sleep_for(milliseconds(20));
  const float elapsed = timer_elapsed(&t);
  EXPECT_GE(elapsed, 0.019f);
  EXPECT_LT(elapsed, 60.0f);
}

}  // namespace
