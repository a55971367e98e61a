// The tower port in the browser (the WebAssembly build): the chooser of its two transports,
// WebUSB (webusb_web.cpp) and Web Serial (webserial_web.cpp), and the calls into the page's
// JavaScript that both make. Every call that waits is an asynchronous JavaScript call that the
// link sees as a blocking one: Asyncify unwinds the WebAssembly stack while the promise is pending
// and rewinds it after, so the link's code is the native build's, unchanged.
#include <emscripten.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tower/port_common.h"
#include "tower/transport.h"
#include "tower/usb_direct.h"
#include "tower/web_tower.h"

extern const Transport WEBUSB;
extern const Transport WEBSERIAL;

const char* const PORT_PLATFORM = "web";

// ---- The page's tower port ---------------------------------------------------------------------
// The bodies are JavaScript. Their results are compared with == only: clang-format splits ===.

EM_ASYNC_JS(int, js_tower_open, (int usb, int arg),
            { return await Module.quarnTower.open(usb ? "usb" : "serial", arg); });

EM_ASYNC_JS(int, js_tower_control, (int request, int value, int length, unsigned char* reply), {
  const got = await Module.quarnTower.control(request, value, length);
  if (typeof got == "number") return got;
  const n = Math.min(got.length, length);
  HEAPU8.set(got.subarray(0, n), reply);
  return n;
});

EM_ASYNC_JS(int, js_tower_set_line, (int line), { return await Module.quarnTower.setLine(line); });

EM_ASYNC_JS(int, js_tower_write, (const unsigned char* bytes, int len),
            { return await Module.quarnTower.write(HEAPU8.slice(bytes, bytes + len)); });

EM_ASYNC_JS(int, js_tower_read, (unsigned char* buf, int wanted, int wait_ms), {
  const got = await Module.quarnTower.read(wanted, wait_ms);
  if (typeof got == "number") return got;
  HEAPU8.set(got, buf);
  return got.length;
});

EM_JS(void, js_tower_purge, (), { Module.quarnTower.purge(); });

EM_ASYNC_JS(void, js_tower_close, (), { await Module.quarnTower.close(); });

EM_JS(void, js_tower_close_now, (), { Module.quarnTower.close(); });

EM_JS(char*, js_tower_failure, (), {
  const text = Module.quarnTower.failure();
  const size = lengthBytesUTF8(text) + 1;
  const p = _malloc(size);
  stringToUTF8(text, p, size);
  return p;
});

int web_tower_open(bool usb, int arg) {
  return js_tower_open(usb ? 1 : 0, arg);
}
int web_tower_control(int request, int value, int length, unsigned char* reply) {
  return js_tower_control(request, value, length, reply);
}
int web_tower_set_line(int line) {
  return js_tower_set_line(line);
}
int web_tower_write(const unsigned char* bytes, int len) {
  return js_tower_write(bytes, len);
}
int web_tower_read(unsigned char* buf, int wanted, int wait_ms) {
  return js_tower_read(buf, wanted, wait_ms);
}
void web_tower_purge() {
  js_tower_purge();
}
void web_tower_close(bool wait) {
  if (wait)
    js_tower_close();
  else
    js_tower_close_now();
}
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
[[maybe_unused]] const bool line_buffered = std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ) == 0;

}  // namespace

// ---- The chooser -------------------------------------------------------------------------------

// "usb" reaches WebUSB as the direct path's "usb:direct:1" (there is no kernel node in a browser);
// a USB tower node's name gets WebUSB's refusal of any port but that one.
const Transport* choose_transport(const char* path) {
  if (path == nullptr) return rcx_usb == 1 ? &WEBUSB : &WEBSERIAL;
  if (usb_direct_tower_number(path) != 0 || usb_tower_node_name(path) || rcx_usb == 1)
    return &WEBUSB;
  return &WEBSERIAL;
}

int rcx_names_usb_tower(const char* path) {
  return usb_tower_node_name(path);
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

std::vector<std::string> rcx_usb_kernel_nodes() {
  return {};
}
