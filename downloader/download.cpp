/*
 * Carries a program image to the brick: connect_rcx opens the port and gets an answer,
 * begin_download has the firmware accept a download, send_image sends the blocks and closes the
 * port. They must run in that order on the same handle. The link calls yield a count of reply
 * bytes or a negative status, which begin_download_failure and block_failure turn into the text to
 * print, or nullopt to go on. These three steps end the process with status 1 on failure, so their
 * callers get no error back.
 */
#include "downloader/download.h"

#include <cstdio>
#include <cstdlib>

#include "session/advice.h"
#include "session/brick_words.h"

namespace {

constexpr std::uint8_t MAGIC_HI = 0xCA;
constexpr std::uint8_t MAGIC_LO = 0xF6;
constexpr std::uint8_t CHECKSUM_FAILED = 3;

}  // namespace

int block_timeout_ms(int length) {
  // Only an exact 100 counts as full: an image of 250 bytes goes as 100, 100 and 50, and the last
  // waits 200 ms.
  return length == BLOCK_SIZE ? 100 : 200;
}

std::vector<std::uint8_t> begin_download_request() {
  return {BEGIN_DOWNLOAD_OPCODE, MAGIC_HI, MAGIC_LO};
}

std::optional<std::string> begin_download_failure(RcxStatus result, const std::uint8_t* reply) {
  // A positive result counts reply bytes, so a short reply of 2 fails here just as a negative
  // status does, and reply is not read.
  if (result != 3) {
    return std::string(result == RCX_NO_RESPONSE ? "No response from RCX. "
                                                 : "Bad response from RCX. ") +
           "Status = " + rcx_strerror(result) +
           ". Please make sure RCX has Quarn firmware and is in range. The firmware must be in "
           "program download mode. Turn RCX off and on if necessary.\n" +
           // That advice speaks of the brick; a bad echo is the tower's.
           (result == RCX_BAD_ECHO ? std::string(BAD_ECHO_ADVICE) + "\n" : std::string());
  }
  // All 3 bytes are in by now; a brick that answers without repeating CA F6 has not accepted the
  // download.
  if (reply[1] != MAGIC_HI || reply[2] != MAGIC_LO) {
    return std::string(
        "Unexpected response from RCX. The RCX either doesn't have valid Quarn firmware or it is "
        "not in program-download mode. (quarnfirmdl downloads firmware).\n");
  }
  return std::nullopt;
}

std::string connect_hint(RcxStatus status, const std::string& path) {
  switch (status) {
    case RCX_TOWER_NOT_RESPONDING:
      return tower_silent_advice(path);
    case RCX_BAD_LINK:
      return GARBLED_ECHO_ADVICE;
    case RCX_BAD_ECHO:
      return BAD_ECHO_ADVICE;
    default:
      return std::string(SILENT_BRICK_ADVICE) + "; " + DOWNLOAD_MODE_ADVICE + "; " +
             CHANGE_BATTERIES;
  }
}

TowerHandle connect_rcx(const char* progname, const char* path) {
  const ReachResult r = reach_brick(path);
  switch (r.outcome) {
    case Reach::answered:
      return r.port;
    case Reach::tower_failed:
      std::fprintf(stderr, "%s: %s\n", progname, rcx_strerror(r.tower_status));
      std::fprintf(stderr, "%s: %s\n", progname, connect_hint(r.tower_status, path).c_str());
      break;
    case Reach::fast_mode:
      std::fprintf(stderr, "%s: rcx is in fast mode\n", progname);
      std::fprintf(stderr, "%s: turn rcx off then back on to use slow mode\n", progname);
      break;
    case Reach::no_response:
      std::fprintf(stderr, "%s: no response from rcx\n", progname);
      std::fprintf(stderr, "%s: %s\n", progname, connect_hint(RCX_NO_RESPONSE, path).c_str());
      if (rcx_port_is_usb(r.port))
        std::fprintf(stderr, "%s: %s\n", progname, USB_BUSY_AFTER_INTERRUPT);
      break;
  }
  // Every outcome but answered leaves the switch for this exit, so a returned handle belongs to a
  // brick that replied.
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

std::optional<std::string> block_failure(RcxStatus result, std::uint8_t status) {
  auto sentence = [](std::string text) {
    // Shifts a lower-case ASCII letter to its capital, 'n' (110) to 'N' (78), so text must not be
    // empty and must start with a to z.
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return text + ".\n";
  };
  if (result == RCX_OTHER_CONVERSATION) return sentence(ANOTHER_TOWER_SENDING);
  // The -3 of a refused checksum ends here too, so its output is two lines: "Checksum failed",
  // then this one ending in -3.
  if (result < 0) {
    return "Unexpected response from RCX whilst downloading: " + std::to_string(result) + "\n";
  }
  if (result >= 2 && status == ROM_NOTHING_STORED) {
    return sentence(std::string(BRICK_ANSWERS_AS_ROM) +
                    " (status 6, nothing stored): it lost its " + "firmware, " +
                    MOST_OFTEN_LOW_BATTERIES +
                    "; put the firmware in again with quarnfirmdl, then the program");
  }
  return std::nullopt;
}

RcxStatus download_block(TowerHandle port, std::uint8_t opcode, std::uint16_t number,
                         const std::uint8_t* data, int length, std::uint8_t* status) {
  const std::vector<std::uint8_t> msg = build_block_message(opcode, number, data, length);
  std::uint8_t reply[2] = {0, 0};
  // A reply without its status byte cannot say that the block was stored: it is a bad response,
  // tried again.
  RcxStatus result = sendrecv_expect(port, msg.data(), static_cast<int>(msg.size()), reply, 2, 2,
                                     block_timeout_ms(length), BLOCK_ATTEMPTS, 1);
  // Status 3 is the brick's own verdict on the data, not a lost exchange: it is not retried.
  if (result >= 2 && reply[1] == CHECKSUM_FAILED) {
    std::fputs("Checksum failed\n", stdout);
    // Made negative so that block_failure stops the download; left at 2, status 3 would pass as
    // accepted.
    result = -3;
  }
  // After a failed checksum result is already -3, so the caller gets 0 here, not the 3 the brick
  // sent.
  if (status != nullptr) *status = result >= 2 ? reply[1] : 0;
  return result;
}

void send_image(TowerHandle port, const std::uint8_t* image, std::size_t length) {
  for (const BlockPlan& b : plan_blocks(length, BLOCK_SIZE)) {
    std::fputs(progress_line(b.percent_before).c_str(), stderr);
    std::uint8_t status = 0;
    const RcxStatus result =
        download_block(port, b.opcode, b.number, image + b.offset, b.length, &status);
    if (auto failure = block_failure(result, status)) {
      std::fputs(failure->c_str(), stdout);
      std::exit(1);
    }
  }
  // Reached only when every block was accepted; the caller must not use the handle after this.
  rcx_close(port);
  // The finished line stays: the shell's prompt must not overwrite it.
  std::fputs(progress_line(100).c_str(), stderr);
  std::fputs("\n", stderr);
}
