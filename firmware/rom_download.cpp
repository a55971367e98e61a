#include "firmware/rom_download.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "firmware/fast_plan.h"
#include "firmware/interrupted.h"
#include "session/advice.h"
#include "session/blocks.h"
#include "session/brick_words.h"
#include "session/reach.h"

namespace {

using Clock = std::chrono::steady_clock;

// What most failures on the way come down to with a real brick.
const char* const TRY_AGAIN =
    "keep the brick close to the tower and facing it, out of bright light, with fresh batteries, "
    "and try again";
const char* const CLEAR_BRICK =
    "take a battery out of the brick for a minute so that only its ROM runs, then try again";

}  // namespace

const char* const FAST_LINE_LEFT =
    "the brick's ROM stays at 4800 baud until the brick is switched off and on: running this "
    "again, with or without --fast, goes on there";

const char* const HUNG_BRICK =
    "switch the brick off and on (if it does not switch off, take a battery out for a minute), "
    "then try again";

namespace {

// How long the ROM may take to answer a ping on its fast line, as the link pings a brick anywhere.
constexpr int FAST_PING_ANSWER_MS = 100;
// How long a serial tower that lost its echo is given to echo its wake-up: a tower that is there
// echoes at once.
constexpr int LOST_TOWER_CHECK_MS = 500;

[[noreturn]] void fail(const char* progname, const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", progname, line.c_str());
  std::exit(1);
}

// What to do after a request went unanswered: another conversation on the line is not helped by
// moving the brick.
const char* advice_after(RcxStatus status) {
  return status == RCX_OTHER_CONVERSATION ? ANOTHER_TOWER_SENDING : TRY_AGAIN;
}

std::string tries(int attempts, RcxStatus status) {
  return std::to_string(attempts) + (attempts == 1 ? " try (" : " tries (") + rcx_strerror(status) +
         ")";
}

// Some platforms' sleeps end a little early (to their timer's tick): sleep again until the whole
// pause has passed on the one clock that measures it.
void wait_rom_pause(const RomLink& link) {
  const Clock::time_point until = link.quiet_since + std::chrono::milliseconds(ROM_PAUSE_MS);
  while (Clock::now() < until)
    std::this_thread::sleep_until(until);
}

}  // namespace

RcxStatus rom_exchange(RomLink& link, const std::vector<std::uint8_t>& request, std::uint8_t* reply,
                       int reply_len, int min_len, int answer_ms, int attempts) {
  const int len = static_cast<int>(request.size());
  const int timeout_ms =
      rom_reply_timeout_ms(len, reply_len, answer_ms, rcx_port_is_usb(link.port) != 0, link.fast);
  const int complement = link.fast ? 0 : 1;
  RcxStatus status = RCX_NO_RESPONSE;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    wait_rom_pause(link);
    // The link takes only a reply that names this request's opcode.
    status = sendrecv_expect(link.port, request.data(), len, reply, reply_len, min_len, timeout_ms,
                             1, complement);
    link.quiet_since = Clock::now();
    link.last_status = status;
    if (status >= 0) return status;
  }
  return status;
}

void rom_fail(const char* progname, const RomLink& link, const std::string& line) {
  std::string text = line;
  if (link.last_status == RCX_BAD_ECHO && !rcx_port_is_usb(link.port) &&
      rcx_wakeup_tower(link.port, LOST_TOWER_CHECK_MS) == RCX_TOWER_NOT_RESPONDING) {
    text = "Lost the tower at " + link.path +
           " (unplugged?): nothing comes back from it any more; plug it in again, then run "
           "this again";
  }
  fail(progname, link.after_failure.empty() ? text : text + "; " + link.after_failure);
}

RomLink reach_rom(const char* progname, const char* path, bool fast_wanted) {
  ReachResult r = reach_brick(path);
  if (r.outcome == Reach::answered) {
    RomLink link{r.port, Clock::now()};
    link.path = path;
    return link;
  }
  // A ROM that an earlier fast download left at 4800 baud answers only there, with or without
  // --fast: the download goes on at the line it talks.
  if (r.outcome != Reach::tower_failed && rcx_port_sets_speed(r.port) &&
      rcx_set_line(r.port, RCX_LINE_ROM_FAST, nullptr) == 0) {
    RomLink link{r.port, Clock::now()};
    link.path = path;
    link.fast = true;
    link.after_failure = FAST_LINE_LEFT;
    std::uint8_t reply[VERSIONS_REPLY_LEN] = {};
    if (rom_exchange(link, alive_request(), reply, ALIVE_REPLY_LEN, ALIVE_REPLY_LEN,
                     FAST_PING_ANSWER_MS, ROM_ATTEMPTS) >= 0) {
      // A Quarn firmware left in its fast mode may answer that ping too; only a ROM answers get
      // versions there.
      if (rom_exchange(link, versions_request(), reply, VERSIONS_REPLY_LEN, VERSIONS_REPLY_LEN,
                       ROM_ANSWER_MS, ROM_ATTEMPTS) >= 0) {
        std::printf(fast_wanted ? "The brick's ROM talks at 4800 baud already: no stub needed.\n"
                                : "The brick's ROM talks at 4800 baud already (a fast download "
                                  "left it so): the download goes on there.\n");
        std::fflush(stdout);
        return link;
      }
      r.outcome = Reach::fast_mode;
    }
  }
  switch (r.outcome) {
    case Reach::answered:
      break;
    case Reach::tower_failed:
      if (r.tower_status == RCX_TOWER_NOT_RESPONDING) {
        fail(progname, "tower not responding: " + tower_silent_advice(path));
      }
      fail(progname, std::string("bad ir link: ") + GARBLED_ECHO_ADVICE);
    case Reach::fast_mode:
      fail(progname, "rcx is in fast mode: turn it off and on again, then try again");
    case Reach::no_response:
      break;
  }
  if (rcx_port_is_usb(r.port)) {
    // The USB tower sends on what it was given after a run has ended: a run stopped in the middle
    // of a block leaves the brick hearing the rest of it for a while.
    fail(progname, std::string("no response from rcx: ") + USB_BUSY_AFTER_INTERRUPT +
                       "; otherwise " + SILENT_BRICK_ADVICE);
  }
  fail(progname,
       std::string("no response from rcx: ") + SILENT_BRICK_ADVICE + "; " + CHANGE_BATTERIES);
}

BrickVersions ask_versions(const char* progname, RomLink& link) {
  std::uint8_t reply[VERSIONS_REPLY_LEN] = {};
  const RcxStatus status = rom_exchange(link, versions_request(), reply, VERSIONS_REPLY_LEN,
                                        VERSIONS_REPLY_LEN, ROM_ANSWER_MS, ROM_ATTEMPTS);
  if (status < 0) {
    rom_fail(progname, link,
             "the brick answers the ping but not get versions after " +
                 tries(ROM_ATTEMPTS, status) +
                 ": it runs a firmware that does not take a new one; " + CLEAR_BRICK);
  }
  const BrickVersions v = read_versions(reply);
  std::printf("Brick: %s%s\n", versions_text(v).c_str(),
              v.firmware_present() ? " (deleting it)" : "");
  std::fflush(stdout);
  return v;
}

void delete_firmware(const char* progname, RomLink& link, const BrickVersions& had) {
  std::uint8_t reply[DELETE_REPLY_LEN] = {};
  const RcxStatus status = rom_exchange(link, delete_request(), reply, DELETE_REPLY_LEN,
                                        DELETE_REPLY_LEN, ROM_ANSWER_MS, ROM_ATTEMPTS);
  if (status >= 0) {
    arm_interrupted_note(progname);
    return;
  }
  if (had.firmware_present()) {
    rom_fail(progname, link,
             "the brick runs firmware " + std::to_string(had.firmware_major) + "." +
                 std::to_string(had.firmware_minor) + " and will not delete it: no reply after " +
                 tries(ROM_ATTEMPTS, status) + "; " + CLEAR_BRICK);
  }
  rom_fail(progname, link,
           "no reply to delete firmware after " + tries(ROM_ATTEMPTS, status) + ": " +
               advice_after(status));
}

void start_download(const char* progname, RomLink& link, const FirmwareImage& image) {
  std::uint8_t reply[START_REPLY_LEN] = {};
  const RcxStatus status =
      rom_exchange(link, start_request(image.entry, firmware_checksum(image.bytes)), reply,
                   START_REPLY_LEN, START_REPLY_LEN, ROM_ANSWER_MS, ROM_ATTEMPTS);
  if (status < 0) {
    rom_fail(progname, link,
             "no reply to the start of the download after " + tries(ROM_ATTEMPTS, status) + ": " +
                 advice_after(status));
  }
  if (reply[1] != 0) {
    rom_fail(progname, link,
             "the brick refused to start the download (status " + std::to_string(reply[1]) +
                 "): turn it off and on and try again; if it keeps refusing, " + CLEAR_BRICK);
  }
}

void send_firmware(const char* progname, RomLink& link, const FirmwareImage& image) {
  send_blocks(progname, link, image,
              link.fast ? plan_fast_blocks(image.bytes, ROM_BLOCK_SIZE)
                        : plan_blocks(image.bytes.size(), ROM_BLOCK_SIZE),
              true);
}

void send_blocks(const char* progname, RomLink& link, const FirmwareImage& image,
                 const std::vector<BlockPlan>& plan, bool progress) {
  const std::string of = " of " + std::to_string(plan.size());
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const BlockPlan& b = plan[i];
    if (progress) std::fputs(progress_line(b.percent_before).c_str(), stderr);
    const std::vector<std::uint8_t> msg =
        build_block_message(b.opcode, b.number, image.bytes.data() + b.offset, b.length);
    // The last block makes the ROM sum the whole image before it answers.
    const int answer_ms = b.number == 0 ? ROM_SUMMING_ANSWER_MS : ROM_ANSWER_MS;
    std::uint8_t reply[BLOCK_REPLY_LEN] = {};
    RcxStatus status =
        rom_exchange(link, msg, reply, BLOCK_REPLY_LEN, BLOCK_REPLY_LEN, answer_ms, ROM_ATTEMPTS);
    // A block refused for its checksum (damaged on the way) is not remembered by the ROM: the same
    // message, opcode and all, is taken afresh.
    for (int resend = 1;
         resend < ROM_ATTEMPTS && status >= 0 && reply[1] == ROM_BLOCK_CHECKSUM_WRONG; ++resend) {
      status =
          rom_exchange(link, msg, reply, BLOCK_REPLY_LEN, BLOCK_REPLY_LEN, answer_ms, ROM_ATTEMPTS);
    }
    const std::string block = "block " + std::to_string(i + 1) + of;
    // The failure gets a line of its own below the progress shown so far.
    if (progress && (status < 0 || reply[1] != 0)) std::fputs("\n", stderr);
    if (status < 0) {
      rom_fail(progname, link,
               "no reply to " + block + " after " + tries(ROM_ATTEMPTS, status) + ": " +
                   advice_after(status));
    }
    if (reply[1] != 0) {
      rom_fail(progname, link,
               block + " refused with status " + std::to_string(reply[1]) + ": " +
                   block_status_text(reply[1]) + "; " + TRY_AGAIN);
    }
  }
  if (!progress) return;
  std::fputs(progress_line(100).c_str(), stderr);
  std::fputs("\n", stderr);
}

void unlock_firmware(const char* progname, RomLink& link) {
  std::uint8_t reply[UNLOCK_REPLY_LEN] = {};
  const RcxStatus status = rom_exchange(link, unlock_request(), reply, UNLOCK_REPLY_LEN,
                                        UNLOCK_REPLY_MIN, ROM_SUMMING_ANSWER_MS, UNLOCK_ATTEMPTS);
  if (status >= 0) {
    disarm_interrupted_note();
    return;
  }
  // Silence is the ROM's refusal, but a lost reply sounds the same: what the brick says it holds
  // now tells them apart.
  std::uint8_t versions[VERSIONS_REPLY_LEN] = {};
  RcxStatus asked = rom_exchange(link, versions_request(), versions, VERSIONS_REPLY_LEN,
                                 VERSIONS_REPLY_LEN, ROM_ANSWER_MS, ROM_ATTEMPTS);
  // A firmware that took over talks on the slow line, whatever the ROM's was.
  if (asked < 0 && link.fast && rcx_set_line(link.port, RCX_LINE_SLOW, nullptr) == 0) {
    link.fast = false;
    asked = rom_exchange(link, versions_request(), versions, VERSIONS_REPLY_LEN, VERSIONS_REPLY_LEN,
                         ROM_ANSWER_MS, ROM_ATTEMPTS);
    if (asked >= 0 && read_versions(versions).firmware_present()) link.after_failure.clear();
  }
  if (asked < 0) {
    rom_fail(progname, link,
             "no reply to the unlock after " + tries(UNLOCK_ATTEMPTS, status) +
                 ", nor to get versions after it: " + TRY_AGAIN);
  }
  const BrickVersions v = read_versions(versions);
  if (v.firmware_present()) {
    rom_fail(progname, link,
             "no reply to the unlock, but the brick now reports " + versions_text(v) +
                 ": the firmware is probably in (quarnrun will tell); to be sure, try "
                 "again");
  }
  rom_fail(progname, link,
           "the brick refused the firmware at the unlock: its checksum or key string did not check "
           "out in the brick (a block damaged on the way?); try again");
}

void check_new_firmware(const char* progname, RomLink& link) {
  leave_fast_line(link);
  link.after_failure.clear();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(NEW_FIRMWARE_WAIT_MS);
  std::uint8_t reply[ALIVE_REPLY_LEN] = {};
  for (;;) {
    if (rom_exchange(link, alive_request(), reply, ALIVE_REPLY_LEN, ALIVE_REPLY_LEN,
                     NEW_FIRMWARE_ANSWER_MS, 1) >= 0) {
      return;
    }
    if (Clock::now() >= deadline) break;
  }
  // A tower pulled meanwhile is said so (rom_fail), not taken for a firmware that does not run.
  rom_fail(progname, link,
           "the firmware was unlocked, but it does not answer a ping at 2400 baud within " +
               std::to_string(NEW_FIRMWARE_WAIT_MS / 1000) +
               " s: it may have stopped the brick (a damaged file, or one not made for "
               "the RCX?); " +
               HUNG_BRICK + " with a firmware file known to work");
}

void leave_fast_line(RomLink& link) {
  if (!link.fast) return;
  // Failures are of no account now: the firmware is in, and rcx_close gives a serial port its
  // own settings back anyway.
  rcx_set_line(link.port, RCX_LINE_SLOW, nullptr);
  link.fast = false;
}
