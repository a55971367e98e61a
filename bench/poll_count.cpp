// A preload library for the USB benchmark: counts the poll() and ppoll() calls of the process it
// is loaded into, by the time-out each asked for, and writes the counts at exit to the file that
// QUARN_POLL_COUNT_OUT names. Under umockdev every wait on the tower's node returns at once, so
// how often a process waits says nothing; what it asks for does: a transport that waits hands
// libusb the time left (a time-out above zero), one that polls asks for none.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

std::atomic<long> zero_waits{0};     // asked not to wait at all
std::atomic<long> timed_waits{0};    // asked to wait up to a time
std::atomic<long> endless_waits{0};  // asked to wait for ever (libusb's own event thread)

void count(long long timeout_ms) {
  if (timeout_ms == 0) {
    ++zero_waits;
  } else if (timeout_ms < 0) {
    ++endless_waits;
  } else {
    ++timed_waits;
  }
}

struct Writer {
  ~Writer() {
    const char* path = std::getenv("QUARN_POLL_COUNT_OUT");
    if (!path || !*path) return;
    if (FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "zero_waits=%ld\ntimed_waits=%ld\nendless_waits=%ld\n", zero_waits.load(),
                   timed_waits.load(), endless_waits.load());
      std::fclose(f);
    }
  }
} writer;

}  // namespace

extern "C" int poll(pollfd* fds, nfds_t n, int timeout) {
  using Poll = int (*)(pollfd*, nfds_t, int);
  static const auto real = reinterpret_cast<Poll>(dlsym(RTLD_NEXT, "poll"));
  count(timeout);
  return real(fds, n, timeout);
}

extern "C" int ppoll(pollfd* fds, nfds_t n, const timespec* timeout, const sigset_t* mask) {
  using Ppoll = int (*)(pollfd*, nfds_t, const timespec*, const sigset_t*);
  static const auto real = reinterpret_cast<Ppoll>(dlsym(RTLD_NEXT, "ppoll"));
  count(timeout == nullptr ? -1 : timeout->tv_sec * 1000LL + (timeout->tv_nsec > 0 ? 1 : 0));
  return real(fds, n, timeout, mask);
}
