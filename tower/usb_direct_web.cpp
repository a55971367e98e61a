// The direct USB transport in the browser: the tower as WebUSB gives it to the page. The same
// vendor requests as through libusb (usb_direct_errors.h), the interrupt-out endpoint 2 for what
// is written and the interrupt-in endpoint 1, 8 bytes a packet, kept pending by web/webusb.js for
// what comes back. Every wait is an asynchronous JavaScript call under Asyncify (see
// port_web.cpp).
#include <emscripten.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tower/port_common.h"
#include "tower/rcx_comm.h"
#include "tower/usb_direct.h"
#include "tower/usb_direct_errors.h"

std::string web_tower_failure();

EM_ASYNC_JS(int, js_usb_open, (int range), { return await Module.quarnTower.open("usb", range); });

// A vendor request (bmRequestType 0xC0, wIndex 0): the count of reply bytes stored in `reply`,
// or -1.
EM_ASYNC_JS(int, js_usb_control, (int request, int value, int length, unsigned char* reply), {
  const got = await Module.quarnTower.control(request, value, length);
  if (typeof got == "number") return got;
  HEAPU8.set(got.subarray(0, length), reply);
  return Math.min(got.length, length);
});

EM_ASYNC_JS(int, js_usb_write, (const unsigned char* bytes, int len),
            { return await Module.quarnTower.write(HEAPU8.slice(bytes, bytes + len)); });

EM_ASYNC_JS(int, js_usb_read, (unsigned char* buf, int wanted, int wait_ms), {
  const got = await Module.quarnTower.read(wanted, wait_ms);
  if (typeof got == "number") return got;
  HEAPU8.set(got, buf);
  return got.length;
});

EM_JS(void, js_usb_purge, (), { Module.quarnTower.purge(); });

EM_ASYNC_JS(void, js_usb_close, (), { await Module.quarnTower.close(); });

namespace {

using Clock = LinkClock;

UsbDirectCounts counts;

[[noreturn]] void fail_line(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::exit(1);
}

[[noreturn]] void fail_lost(TowerHandle port) {
  std::fprintf(stderr, "Error %d: Lost the tower at %s (%s)\n", ENODEV, port.state->path.c_str(),
               web_tower_failure().c_str());
  std::exit(1);
}

// Sends `requests` in order; "" when the tower took them all, else what failed.
std::string send_requests(TowerHandle port, const std::vector<TowerRequest>& requests) {
  for (const TowerRequest& q : requests) {
    unsigned char reply[16] = {};
    const int n = js_usb_control(q.request, q.value, q.length, reply);
    if (n < 0) return std::string("the tower did not ") + q.what + ": " + web_tower_failure();
    const std::string problem = tower_reply_problem(reply, n);
    if (!problem.empty())
      return std::string("the tower refused to ") + q.what + " (" + problem + ")";
  }
  (void)port;
  return {};
}

}  // namespace

TowerHandle usb_direct_open(const char* path, int fast, const char* platform) {
  if (usb_direct_tower_number(path) != 1) {
    fail_line(std::string("Opening ") + path + ": the page reaches one USB tower, usb:direct:1");
  }
  trace_open(fast, true, platform, "WebUSB");
  if (js_usb_open(rcx_usb_range) != 0) {
    fail_line(std::string("Opening ") + path + ": " + web_tower_failure());
  }
  auto* s = new PortState;
  s->usb = 1;
  s->direct = 1;
  s->path = "usb";
  const TowerHandle port{-1, s};
  const std::string why = send_requests(port, tower_setup_requests(rcx_usb_range));
  if (!why.empty()) fail_line(std::string("Opening ") + path + ": " + why);
  return port;
}

int usb_direct_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  ++counts.reads;
  int count = 0;
  while (count < wanted) {
    // Every piece starts the time-out afresh, and no reply can begin before the line has sent
    // what was written.
    const unsigned wait_ms = timeout_ms + ms_until(port.state->line_free);
    ++counts.event_waits;
    const int got = js_usb_read(buf + count, wanted - count, static_cast<int>(wait_ms));
    if (got < 0) fail_lost(port);
    if (got == 0) {
      if (rcx_debug) std::printf("usb mode: nbread .. time out break\n");
      break;
    }
    count += got;
  }
  return count;
}

int usb_direct_write(TowerHandle port, const unsigned char* bytes, int len) {
  if (len <= 0) return 0;
  const Clock::time_point submitted = Clock::now();
  const int sent = js_usb_write(bytes, len);
  if (sent != len) fail_lost(port);
  // The transfer ends once the tower has the bytes; its IR line is busy for their line time after
  // the transfer began, and no reply can begin before. Reads wait for it.
  port.state->line_free = std::max(Clock::now(), submitted + sent * port.state->byte_time);
  return sent;
}

int usb_direct_set_line(TowerHandle port, int line, std::string* why) {
  const std::vector<TowerRequest> requests = tower_speed_requests(line);
  std::string text;
  if (requests.empty()) {
    text = "the USB tower's parity cannot be switched off";
  } else if ((text = send_requests(port, requests)).empty()) {
    port.state->byte_time = line_byte_time(line);
    usb_direct_purge(port);
    return 0;
  }
  if (why != nullptr) *why = text;
  return -1;
}

void usb_direct_purge(TowerHandle) {
  js_usb_purge();
}

void usb_direct_close(TowerHandle port) {
  js_usb_close();
  if (rcx_debug) {
    std::printf("usb direct: %lu reads, %lu event waits (%lu woken for nothing), %lu packets in\n",
                counts.reads, counts.event_waits, counts.idle_wakeups, counts.packets);
  }
  delete port.state;
}

UsbDirectCounts usb_direct_counts() {
  return counts;
}
