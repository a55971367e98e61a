// The tower port in the browser (the WebAssembly build): the page's JavaScript owns the tower, a
// serial one through Web Serial here, the USB one through WebUSB (usb_direct_web.cpp). Every
// operation that waits is an asynchronous JavaScript call that the link sees as a blocking one:
// Asyncify unwinds the WebAssembly stack while the promise is pending and rewinds it after, so the
// link's code is the native build's, unchanged. The JavaScript side is the table in web/tower.js,
// which hands each call to the transport the page chose.
#include <emscripten.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "tower/port_common.h"
#include "tower/rcx_comm.h"
#include "tower/usb_direct.h"

// ---- The JavaScript side ----------------------------------------------------------------------
// Each returns 0 or a count when it worked, -1 when it did not; the failure's words are then
// js_tower_failure()'s.

EM_ASYNC_JS(int, js_tower_open, (int usb, int line),
            { return await Module.quarnTower.open(usb ? "usb" : "serial", line); });

EM_ASYNC_JS(int, js_tower_set_line, (int line), { return await Module.quarnTower.setLine(line); });

EM_ASYNC_JS(int, js_tower_write, (const unsigned char* bytes, int len),
            { return await Module.quarnTower.write(HEAPU8.slice(bytes, bytes + len)); });

// Waits up to `wait_ms` for the first bytes, then stores what is there, up to `wanted`.
EM_ASYNC_JS(int, js_tower_read, (unsigned char* buf, int wanted, int wait_ms), {
  const got = await Module.quarnTower.read(wanted, wait_ms);
  if (typeof got == "number") return got;
  HEAPU8.set(got, buf);
  return got.length;
});

EM_JS(void, js_tower_purge, (), { Module.quarnTower.purge(); });

EM_ASYNC_JS(void, js_tower_close, (), { await Module.quarnTower.close(); });

EM_JS(char*, js_tower_failure, (), {
  const text = Module.quarnTower.failure();
  const size = lengthBytesUTF8(text) + 1;
  const p = _malloc(size);
  stringToUTF8(text, p, size);
  return p;
});

std::string web_tower_failure() {
  char* text = js_tower_failure();
  std::string s = text;
  std::free(text);
  return s;
}

// The link sleeps between steps (the tower's wake-up, the ROM's quiet time before a request). A
// sleep that blocked the page would also hold the tower's transfers, which complete on the page's
// event loop: in the browser it yields to that loop instead.
extern "C" int nanosleep(const timespec* request, timespec* remaining) {
  if (request == nullptr || request->tv_nsec < 0 || request->tv_nsec >= 1000000000) {
    errno = EINVAL;
    return -1;
  }
  const double ms = request->tv_sec * 1000.0 + request->tv_nsec / 1e6;
  emscripten_sleep(static_cast<unsigned>(ms + 0.999));
  if (remaining != nullptr) *remaining = timespec{0, 0};
  return 0;
}

namespace {

// The page shows the programs' lines as they come; its output device is no terminal, which would
// leave standard output buffered until the program ends.
const bool line_buffered = std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0;

// The browser holds one tower for the page: a second open port would be the same one.
bool serial_open = false;

[[noreturn]] void fail_web_open(const char* path) {
  std::fprintf(stderr, "Opening %s: %s\n", path, web_tower_failure().c_str());
  std::exit(1);
}

}  // namespace

int rcx_names_usb_tower(const char* path) {
  return usb_tower_node_name(path);
}

TowerHandle rcx_open(const char* path, int fast) {
  (void)line_buffered;
  if (usb_direct_tower_number(path) != 0) return usb_direct_open(path, fast, "web");
  if (rcx_usb == 1 || usb_tower_node_name(path)) {
    std::fprintf(stderr, "Opening %s: in the browser the USB tower is the port \"usb\"\n", path);
    std::exit(1);
  }
  trace_open(fast, false, "web");
  if (serial_open) {
    std::fprintf(stderr, "Opening %s: the port is busy (this page has it open already)\n", path);
    std::exit(1);
  }
  if (js_tower_open(0, fast ? RCX_LINE_FAST : RCX_LINE_SLOW) != 0) fail_web_open(path);
  serial_open = true;
  auto* state = new PortState;
  state->path = path;
  state->byte_time = line_byte_time(fast ? RCX_LINE_FAST : RCX_LINE_SLOW);
  return TowerHandle{0, state};
}

void rcx_close(TowerHandle port) {
  if (port_is_direct(port)) return usb_direct_close(port);
  js_tower_close();
  serial_open = false;
  delete port.state;
}

int serial_set_line(TowerHandle port, int line, std::string& why) {
  // Web Serial sets a line only as it opens the port: the transport closes and opens it again,
  // once what was written has gone out, which also drops the input waiting.
  if (js_tower_set_line(line) != 0) {
    why = web_tower_failure();
    return -1;
  }
  if (port.state != nullptr) port.state->byte_time = line_byte_time(line);
  return 0;
}

int nb_read_expect(TowerHandle port, unsigned char* buf, int wanted, int /*expected*/,
                   unsigned timeout_ms) {
  if (wanted <= 0) return 0;
  if (port_is_direct(port)) return usb_direct_read(port, buf, wanted, timeout_ms);
  // The serial read contract: pieces until `wanted` are in or one wait brings nothing.
  int count = 0;
  while (count < wanted) {
    const int got = js_tower_read(buf + count, wanted - count, static_cast<int>(timeout_ms));
    if (got < 0) fail_gone(ENODEV, port);
    if (got == 0) break;
    count += got;
  }
  return count;
}

int nb_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms) {
  return nb_read_expect(port, buf, wanted, wanted, timeout_ms);
}

int tower_write(TowerHandle port, const unsigned char* bytes, int len) {
  if (port_is_direct(port)) return usb_direct_write(port, bytes, len);
  if (len <= 0) return 0;
  const int done = js_tower_write(bytes, len);
  if (done < 0) {
    std::fprintf(stderr, "Error %d: Lost the tower at %s (%s)\n", ENODEV,
                 port.state != nullptr ? port.state->path.c_str() : "the port",
                 web_tower_failure().c_str());
    std::exit(1);
  }
  return done;
}

void tower_purge(TowerHandle port) {
  if (port_is_direct(port)) return usb_direct_purge(port);
  js_tower_purge();
}

void print_last_error(const char* label) {
  std::fprintf(stderr, "Error %lu: %s\n", static_cast<unsigned long>(errno), label);
}

const char* rcx_default_port() {
  return "serial";
}

std::string rcx_usb_device_path() {
  return "usb";
}

// The browser has no kernel node of the tower's driver: "usb" always takes WebUSB.
std::vector<std::string> rcx_usb_kernel_nodes() {
  return {};
}
