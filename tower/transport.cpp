// The port functions of rcx_comm.h: each checks what the contract turns away, calls the port's
// transport through its table, tells the tap and, where a fatal signal was held for a port that
// cannot be given back inside a handler, gives every port back and ends the process as the signal
// would have.
#include "tower/transport.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "tower/give_back.h"
#include "tower/port_common.h"
#include "tower/tap.h"

namespace {

TowerTap tap;
bool tapped = false;

LinkClock::time_point now() {
  return LinkClock::now();
}

// Runs the held signal's ending before and after a call: at the call, so that nothing more is
// done on a port the user asked to stop, and after it, for a signal that came during it.
class SignalPoint {
 public:
  SignalPoint() { give_back_if_signalled(); }
  ~SignalPoint() { give_back_if_signalled(); }
  SignalPoint(const SignalPoint&) = delete;
  SignalPoint& operator=(const SignalPoint&) = delete;
};

}  // namespace

void rcx_set_tap(const TowerTap* t) {
  tapped = t != nullptr;
  tap = tapped ? *t : TowerTap{};
}

const Transport* transport_of(TowerHandle port) {
  if (port.state != nullptr && port.state->transport != nullptr) return port.state->transport;
  return choose_transport(nullptr);
}

int port_is_usb(TowerHandle port) {
  return transport_of(port)->usb;
}

int rcx_port_is_usb(TowerHandle port) {
  return transport_of(port)->usb;
}

int rcx_port_sets_speed(TowerHandle port) {
  return transport_of(port)->sets_speed;
}

unsigned ms_until(LinkClock::time_point deadline) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now()).count();
  return us > 0 ? static_cast<unsigned>((us + 999) / 1000) : 0u;
}

void owe_line_time(PortState* state, LinkClock::time_point from, int bytes) {
  // Counted from this write alone: the link writes a request only once the previous one has been
  // answered or its reply waited out, so the line is free by then, and an estimate that is off
  // cannot add up over a whole download.
  if (state == nullptr || bytes <= 0) return;
  const LinkClock::time_point free = from + bytes * state->byte_time;
  const LinkClock::time_point at = now();
  state->line_free = free > at ? free : at;
}

void trace_open(int fast, bool usb, const std::string& usb_path) {
  if (!rcx_debug) return;
  std::printf("mode = %s\n", fast ? "fast" : "slow");
  if (usb && usb_path.empty()) std::printf("Using usb\n");
  if (usb && !usb_path.empty()) std::printf("Using usb (%s)\n", usb_path.c_str());
  std::printf("Running under %s\n", PORT_PLATFORM);
}

void fail_gone(unsigned long code, TowerHandle port) {
  const char* path = port.state != nullptr ? port.state->path.c_str() : "the port";
  std::fprintf(stderr, "Error %lu: Lost the tower at %s (unplugged?)\n", code, path);
  std::exit(1);
}

TowerHandle rcx_open(const char* path, int fast) {
  SignalPoint signals;
  const Transport* transport = choose_transport(path);
  TowerHandle port = transport->open(path, fast);
  if (port.state != nullptr) port.state->transport = transport;
  if (tapped && tap.opened != nullptr)
    tap.opened(tap.context, path, transport->kind, transport->usb, fast, now());
  return port;
}

void rcx_close(TowerHandle port) {
  SignalPoint signals;
  if (tapped && tap.closed != nullptr) tap.closed(tap.context, now());
  transport_of(port)->close(port);
}

int nb_read_expect(TowerHandle port, unsigned char* buf, int wanted, int expected,
                   unsigned timeout_ms) {
  if (wanted <= 0) return 0;
  SignalPoint signals;
  const LinkClock::time_point start = tapped ? now() : LinkClock::time_point{};
  const int n = transport_of(port)->read(port, buf, wanted, expected, timeout_ms);
  if (tapped && tap.read != nullptr)
    tap.read(tap.context, buf, n, wanted, expected, timeout_ms, start, now());
  return n;
}

int nb_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  return nb_read_expect(port, buf, wanted, wanted, timeout_ms);
}

int tower_write(TowerHandle port, const unsigned char* bytes, int len) {
  if (len <= 0) return 0;
  SignalPoint signals;
  const int n = transport_of(port)->write(port, bytes, len);
  if (tapped && tap.wrote != nullptr) tap.wrote(tap.context, bytes, len, n, now());
  return n;
}

void tower_purge(TowerHandle port) {
  SignalPoint signals;
  transport_of(port)->purge(port);
  if (tapped && tap.purged != nullptr) tap.purged(tap.context, now());
}

int rcx_set_line(TowerHandle port, int line, std::string* why) {
  SignalPoint signals;
  std::string reason;
  int r = -1;
  if (line != RCX_LINE_SLOW && line != RCX_LINE_FAST && line != RCX_LINE_ROM_FAST)
    reason = "no such line";
  else
    r = transport_of(port)->set_line(port, line, reason);
  if (tapped && tap.line != nullptr) tap.line(tap.context, line, r, reason, now());
  if (r != 0 && why != nullptr) *why = std::move(reason);
  return r == 0 ? 0 : -1;
}
