// The serial tower through Web Serial (web/webserial.js). The tower echoes what it sends, which
// the link reads back as on every serial port. Web Serial sets a line only as it opens a port, so
// a change of line opens the port again.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tower/give_back.h"
#include "tower/transport.h"
#include "tower/web_tower.h"

extern const Transport WEBSERIAL;

namespace {

struct WebSerialPort : PortState {
  bool open = false;
};

// The page holds one tower: a second open port would be the same one.
bool serial_in_use = false;

[[noreturn]] void fail_lost(TowerHandle port) {
  std::fprintf(stderr, "Lost the tower at %s (unplugged?): %s\n", port.state->path.c_str(),
               web_tower_failure().c_str());
  std::exit(1);
}

TowerHandle webserial_open(const char* path, int fast) {
  trace_open(fast, false);
  if (serial_in_use) {
    std::fprintf(stderr, "Opening %s: the port is busy (this page has it open already)\n", path);
    std::exit(1);
  }
  const int line = fast ? RCX_LINE_FAST : RCX_LINE_SLOW;
  auto* s = new WebSerialPort;
  s->transport = &WEBSERIAL;
  s->path = path;
  s->byte_time = line_byte_time(line);
  give_back_register(s);
  if (web_tower_open(false, line) != 0) {
    std::fprintf(stderr, "Opening %s: %s\n", path, web_tower_failure().c_str());
    std::exit(1);
  }
  s->open = true;
  serial_in_use = true;
  return TowerHandle{0, s};
}

// The serial read contract: pieces until `wanted` are in or one wait brings nothing.
int webserial_read(TowerHandle port, unsigned char* buf, int wanted, int /*expected*/,
                   unsigned timeout_ms) {
  int count = 0;
  while (count < wanted) {
    const int got = web_tower_read(buf + count, wanted - count, static_cast<int>(timeout_ms));
    if (got < 0) fail_lost(port);
    if (got == 0) break;
    count += got;
  }
  return count;
}

int webserial_write(TowerHandle port, const unsigned char* bytes, int len) {
  const int done = web_tower_write(bytes, len);
  if (done < 0) fail_lost(port);
  return done;
}

void webserial_purge(TowerHandle) {
  web_tower_purge();
}

int webserial_set_line(TowerHandle port, int line, std::string& why) {
  if (web_tower_set_line(line) != 0) {
    why = web_tower_failure();
    return -1;
  }
  port.state->byte_time = line_byte_time(line);
  return 0;
}

void webserial_give_back(PortState* state) {
  auto* s = static_cast<WebSerialPort*>(state);
  if (s->open) web_tower_close(false);
  s->open = false;
  serial_in_use = false;
}

void webserial_close(TowerHandle port) {
  auto* s = static_cast<WebSerialPort*>(port.state);
  if (s->open) web_tower_close(true);
  s->open = false;
  serial_in_use = false;
  give_back_unregister(s);
  delete s;
}

}  // namespace

extern const Transport WEBSERIAL = {
    "webserial",
    0,
    1,
    webserial_open,
    webserial_read,
    webserial_write,
    webserial_purge,
    webserial_set_line,
    webserial_close,
    nullptr,
    webserial_give_back,
};
