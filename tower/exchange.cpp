// Request and reply with retries, the status texts, and the two link checks.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "tower/port_common.h"
#include "tower/rcx_comm.h"
#include "tower/receive.h"

namespace {

struct StatusText {
  RcxStatus status;
  const char* text;
};

constexpr StatusText STATUS_TEXTS[] = {
    {RCX_OK, "no error"},
    {RCX_TOWER_NOT_RESPONDING, "tower not responding"},
    {RCX_BAD_LINK, "bad ir link"},
    {RCX_BAD_ECHO, "bad ir echo"},
    {RCX_NO_RESPONSE, "no response from rcx..."},
    {RCX_BAD_RESPONSE, "bad response from rcx"},
    {RCX_OTHER_CONVERSATION, "another conversation heard"},
};

constexpr unsigned char ECHO_PATTERN[] = {0x10, 0xFE, 0x10, 0xFE};
constexpr int PATTERN_LEN = sizeof ECHO_PATTERN;
constexpr unsigned WAKEUP_READ_MS = 50;

constexpr unsigned char ALIVE_REQUEST[] = {0x10};
constexpr int ALIVE_TIMEOUT_MS = 50;
constexpr int ALIVE_ATTEMPTS = 5;

}  // namespace

const char* rcx_strerror(RcxStatus status) {
  for (const StatusText& entry : STATUS_TEXTS) {
    if (entry.status == status) return entry.text;
  }
  return "unknown error";
}

RcxStatus sendrecv_expect(TowerHandle port, const unsigned char* req, int len, unsigned char* reply,
                          int capacity, int min_reply, int timeout_ms, int attempts,
                          int complement) {
  if (rcx_debug) std::printf("sendrecv %d:\n", len);
  // The brick answers a request with the complement of its opcode first. A request without an
  // opcode cannot be named: the first frame that decodes is its answer.
  const int first = len > 0 ? static_cast<unsigned char>(~req[0]) : -1;
  RcxStatus status = 0;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Whatever waits on the line now answers no request of this attempt.
    tower_purge(port);
    status = rcx_send(port, req, len, complement);
    if (status < 0) {
      if (rcx_debug) std::printf("send status = %s\n", rcx_strerror(status));
      continue;
    }
    status = recv_request_reply(port, req, len, reply, capacity, timeout_ms, complement, first);
    if (status >= 0 && status < min_reply) status = RCX_BAD_RESPONSE;
    if (status >= 0) break;
    if (rcx_debug) std::printf("recv status = %s\n", rcx_strerror(status));
  }
  if (rcx_debug) std::printf("status = %s\n", rcx_strerror(status > 0 ? RCX_OK : status));
  return status;
}

RcxStatus sendrecv(TowerHandle port, const unsigned char* req, int len, unsigned char* reply,
                   int capacity, int timeout_ms, int attempts, int complement) {
  return sendrecv_expect(port, req, len, reply, capacity, 0, timeout_ms, attempts, complement);
}

RcxStatus rcx_wakeup_tower(TowerHandle port, int timeout_ms) {
  // The first byte only wakes the tower up; whether it went out does not matter.
  const unsigned char wake = 0xFF;
  tower_write(port, &wake, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tower_purge(port);

  // The limit runs on the monotonic clock (timer_start), as every wait of the link does.
  TimerRecord timer;
  timer_start(&timer);
  long received = 0;
  unsigned char buf[RCX_BUFFER_SIZE];
  const double limit_sec = timeout_ms / 1000.0;
  do {
    if (rcx_debug) {
      std::printf("writelen = %d\n", PATTERN_LEN);
      hexdump("W", ECHO_PATTERN, PATTERN_LEN);
    }
    if (tower_write(port, ECHO_PATTERN, PATTERN_LEN) < PATTERN_LEN) fail_with_last_error("write");
    // The pattern's four bytes are what is expected; whatever is already waiting behind them
    // (read without a wait, so that a good echo costs no time of silence) means they did not come
    // back alone.
    int n = nb_read(port, buf, PATTERN_LEN, WAKEUP_READ_MS);
    if (n == PATTERN_LEN) n += nb_read(port, buf + n, RCX_BUFFER_SIZE - n, 0);
    received += n;
    if (n == PATTERN_LEN && std::memcmp(buf, ECHO_PATTERN, PATTERN_LEN) == 0) return RCX_OK;
    if (rcx_debug) {
      std::printf("recvlen = %d\n", n);
      hexdump("R", buf, n);
    }
    tower_purge(port);
  } while (timer_elapsed(&timer) < limit_sec);
  return received == 0 ? RCX_TOWER_NOT_RESPONDING : RCX_BAD_LINK;
}

int rcx_is_alive(TowerHandle port, int complement) {
  unsigned char reply[1];
  return sendrecv(port, ALIVE_REQUEST, 1, reply, 1, ALIVE_TIMEOUT_MS, ALIVE_ATTEMPTS, complement) ==
         1;
}
