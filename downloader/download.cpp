#include "downloader/download.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr std::uint8_t MAGIC_HI = 0xCA;
constexpr std::uint8_t MAGIC_LO = 0xF6;
constexpr std::uint8_t CHECKSUM_FAILED = 3;

}  // namespace

const char* const USB_BUSY_AFTER_INTERRUPT =
    "if a run was just interrupted, the brick may still be finishing its last frame: wait a few "
    "seconds and try again";

std::vector<BlockPlan> plan_blocks(std::size_t length, int block_size) {
  const std::size_t size = static_cast<std::size_t>(block_size);
  std::vector<BlockPlan> plan;
  std::size_t sent = 0;
  std::uint16_t number = 0;
  std::uint8_t opcode = BLOCK_OPCODE_FIRST;
  while (sent < length) {
    const std::size_t left = length - sent;
    BlockPlan b;
    b.opcode = opcode;
    b.offset = sent;
    b.percent_before = progress_percent(sent, length);
    if (left > size) {
      b.length = block_size;
      b.number = ++number;
    } else {
      b.length = static_cast<int>(left);
      b.number = 0;
    }
    plan.push_back(b);
    opcode ^= BLOCK_OPCODE_TOGGLE;
    sent += static_cast<std::size_t>(b.length);
  }
  return plan;
}

int progress_percent(std::size_t sent, std::size_t total) {
  return static_cast<int>((static_cast<long long>(sent) * 100) / static_cast<long long>(total));
}

std::string progress_line(int percent) {
  char line[32];
  std::snprintf(line, sizeof line, "\r%3d%%        \r", percent);
  return line;
}

int block_timeout_ms(int length) {
  return length == BLOCK_SIZE ? 100 : 200;
}

std::vector<std::uint8_t> build_block_message(std::uint8_t opcode, std::uint16_t number,
                                              const std::uint8_t* data, int length) {
  std::vector<std::uint8_t> msg;
  msg.reserve(static_cast<std::size_t>(length) + 6);
  msg.push_back(opcode);
  msg.push_back(static_cast<std::uint8_t>(number & 0xFF));
  msg.push_back(static_cast<std::uint8_t>(number >> 8));
  msg.push_back(static_cast<std::uint8_t>(length & 0xFF));
  msg.push_back(static_cast<std::uint8_t>((length >> 8) & 0xFF));
  std::uint8_t sum = 0;
  for (int i = 0; i < length; ++i) {
    msg.push_back(data[i]);
    sum = static_cast<std::uint8_t>(sum + data[i]);
  }
  msg.push_back(sum);
  return msg;
}

std::vector<std::uint8_t> begin_download_request() {
  return {BEGIN_DOWNLOAD_OPCODE, MAGIC_HI, MAGIC_LO};
}

std::optional<std::string> begin_download_failure(RcxStatus result, const std::uint8_t* reply) {
  if (result != 3) {
    return std::string(result == RCX_NO_RESPONSE ? "No response from RCX. "
                                                 : "Bad response from RCX. ") +
           "Status = " + rcx_strerror(result) +
           ". Please make sure RCX has Quarn firmware and is in range. The firmware must be in "
           "program download mode. Turn RCX off and on if necessary.\n";
  }
  if (reply[1] != MAGIC_HI || reply[2] != MAGIC_LO) {
    return std::string(
        "Unexpected response from RCX. The RCX either doesn't have valid Quarn firmware or it is "
        "not in program-download mode. (quarnfirmdl downloads firmware).\n");
  }
  return std::nullopt;
}

ReachResult reach_brick(const char* path) {
  ReachResult r;
  r.port = rcx_open(path, 0);
  if (!rcx_port_is_usb(r.port)) {
    r.tower_status = rcx_wakeup_tower(r.port, WAKEUP_LIMIT_MS);
    if (r.tower_status < 0) {
      r.outcome = Reach::tower_failed;
      return r;
    }
  }
  if (rcx_is_alive(r.port, 1)) {
    r.outcome = Reach::answered;
    return r;
  }
  // No answer in slow mode: a brick left in fast mode answers only plain frames at 4800 baud.
  rcx_close(r.port);
  r.port = rcx_open(path, 1);
  r.outcome = rcx_is_alive(r.port, 0) ? Reach::fast_mode : Reach::no_response;
  return r;
}

TowerHandle connect_rcx(const char* progname, const char* path) {
  const ReachResult r = reach_brick(path);
  switch (r.outcome) {
    case Reach::answered:
      return r.port;
    case Reach::tower_failed:
      std::fprintf(stderr, "%s: %s\n", progname, rcx_strerror(r.tower_status));
      break;
    case Reach::fast_mode:
      std::fprintf(stderr, "%s: rcx is in fast mode\n", progname);
      std::fprintf(stderr, "%s: turn rcx off then back on to use slow mode\n", progname);
      break;
    case Reach::no_response:
      std::fprintf(stderr, "%s: no response from rcx\n", progname);
      if (rcx_port_is_usb(r.port))
        std::fprintf(stderr, "%s: %s\n", progname, USB_BUSY_AFTER_INTERRUPT);
      break;
  }
  std::exit(1);
}

void begin_download(TowerHandle port) {
  const std::vector<std::uint8_t> request = begin_download_request();
  std::uint8_t reply[3] = {0, 0, 0};
  const RcxStatus result = sendrecv(port, request.data(), static_cast<int>(request.size()), reply,
                                    3, BEGIN_TIMEOUT_MS, 1, 1);
  if (auto failure = begin_download_failure(result, reply)) {
    std::fputs(failure->c_str(), stdout);
    std::exit(1);
  }
}

RcxStatus download_block(TowerHandle port, std::uint8_t opcode, std::uint16_t number,
                         const std::uint8_t* data, int length) {
  const std::vector<std::uint8_t> msg = build_block_message(opcode, number, data, length);
  std::uint8_t reply[2] = {0, 0};
  // A reply without its status byte cannot say that the block was stored: it is a bad response,
  // tried again.
  RcxStatus result = sendrecv_expect(port, msg.data(), static_cast<int>(msg.size()), reply, 2, 2,
                                     block_timeout_ms(length), BLOCK_ATTEMPTS, 1);
  // Status 3 is the brick's own verdict on the data, not a lost exchange: it is not retried.
  if (result >= 2 && reply[1] == CHECKSUM_FAILED) {
    std::fputs("Checksum failed\n", stdout);
    result = -3;
  }
  return result;
}

void send_image(TowerHandle port, const std::uint8_t* image, std::size_t length) {
  for (const BlockPlan& b : plan_blocks(length)) {
    std::fputs(progress_line(b.percent_before).c_str(), stderr);
    const RcxStatus result = download_block(port, b.opcode, b.number, image + b.offset, b.length);
    if (result < 0) {
      std::printf("Unexpected response from RCX whilst downloading: %ld\n",
                  static_cast<long>(result));
      std::exit(1);
    }
  }
  rcx_close(port);
  // The finished line stays: the shell's prompt must not overwrite it.
  std::fputs(progress_line(100).c_str(), stderr);
  std::fputs("\n", stderr);
}
