// The USB tower through WebUSB: the same vendor requests as the direct path sends through libusb
// (usb_direct_errors.h), interrupt-out endpoint 2 for what is written, and an 8-byte interrupt-in
// transfer on endpoint 1 that the page keeps pending (web/webusb.js) for what comes back.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tower/give_back.h"
#include "tower/transport.h"
#include "tower/usb_direct.h"
#include "tower/usb_direct_errors.h"
#include "tower/web_tower.h"

extern const Transport WEBUSB;

namespace {

using Clock = LinkClock;

struct WebUsbPort : PortState {
  bool open = false;
};

[[noreturn]] void fail_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::exit(1);
}

[[noreturn]] void fail_lost(TowerHandle port) {
  std::fprintf(stderr, "Lost the tower at %s (unplugged?): %s\n", port.state->path.c_str(),
               web_tower_failure().c_str());
  std::exit(1);
}

// Sends `requests` in order; "" when the tower took them all, else what failed.
std::string send_requests(const std::vector<TowerRequest>& requests) {
  for (const TowerRequest& q : requests) {
    unsigned char reply[16] = {};
    const int n = web_tower_control(q.request, q.value, q.length, reply);
    if (n < 0) return std::string("the tower did not ") + q.what + ": " + web_tower_failure();
    const std::string problem = tower_reply_problem(reply, n);
    if (!problem.empty())
      return std::string("the tower refused to ") + q.what + " (" + problem + ")";
  }
  return {};
}

TowerHandle webusb_open(const char* path, int fast) {
  // A page is granted one tower; "usb" is the first, as on the direct path.
  if (usb_direct_tower_number(path) != 1) {
    fail_line(std::string("Opening ") + path +
              ": in the browser the USB tower is the port \"usb\"");
  }
  auto* s = new WebUsbPort;
  s->transport = &WEBUSB;
  s->path = "usb";
  trace_open(fast, true, "WebUSB");
  give_back_register(s);
  if (web_tower_open(true, rcx_usb_range) != 0) {
    fail_line(std::string("Opening ") + path + ": " + web_tower_failure());
  }
  s->open = true;
  // The link runs the slow line whatever `fast` says: the tower's parity is fixed.
  const std::string why = send_requests(tower_setup_requests(rcx_usb_range));
  if (!why.empty()) fail_line(std::string("Opening ") + path + ": " + why);
  return TowerHandle{-1, s};
}

int webusb_read(TowerHandle port, unsigned char* buf, int wanted, int /*expected*/,
                unsigned timeout_ms) {
  int count = 0;
  while (count < wanted) {
    // Every piece starts the time-out afresh, and no reply can begin before the line has sent
    // what was written.
    const unsigned wait_ms = timeout_ms + ms_until(port.state->line_free);
    const int got = web_tower_read(buf + count, wanted - count, static_cast<int>(wait_ms));
    if (got < 0) fail_lost(port);
    if (got == 0) {
      if (rcx_debug) std::printf("usb mode: nbread .. time out break\n");
      break;
    }
    count += got;
  }
  return count;
}

int webusb_write(TowerHandle port, const unsigned char* bytes, int len) {
  const Clock::time_point submitted = Clock::now();
  const int sent = web_tower_write(bytes, len);
  if (sent != len) fail_lost(port);
  // The transfer ends once the tower has the bytes; its line is busy for their line time after
  // the transfer began.
  owe_line_time(port.state, submitted, sent);
  return sent;
}

void webusb_purge(TowerHandle) {
  web_tower_purge();
}

int webusb_set_line(TowerHandle port, int line, std::string& why) {
  const std::vector<TowerRequest> requests = tower_speed_requests(line);
  if (requests.empty()) {
    why = "the USB tower's parity cannot be switched off";
    return -1;
  }
  why = send_requests(requests);
  if (!why.empty()) return -1;
  port.state->byte_time = line_byte_time(line);
  web_tower_purge();
  return 0;
}

// The page closes the tower after every run as well, however the program ended; this is the
// program's own give-back, for an exit that cannot wait for it.
void webusb_give_back(PortState* state) {
  auto* s = static_cast<WebUsbPort*>(state);
  if (s->open) web_tower_close(false);
  s->open = false;
}

void webusb_close(TowerHandle port) {
  auto* s = static_cast<WebUsbPort*>(port.state);
  if (s->open) web_tower_close(true);
  s->open = false;
  give_back_unregister(s);
  delete s;
}

}  // namespace

extern const Transport WEBUSB = {
    "webusb",
    1,
    1,
    webusb_open,
    webusb_read,
    webusb_write,
    webusb_purge,
    webusb_set_line,
    webusb_close,
    nullptr,
    webusb_give_back,
};
