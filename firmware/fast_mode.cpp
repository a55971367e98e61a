#include "firmware/fast_mode.h"

#include <cstdio>
#include <string>

#include "firmware/fast_stub.h"
#include "session/blocks.h"

FirmwareImage fast_stub_image() {
  FirmwareImage stub;
  stub.bytes.assign(FAST_STUB, FAST_STUB + FAST_STUB_SIZE);
  stub.entry = FAST_STUB_ENTRY;
  return stub;
}

BrickVersions send_fast_stub(const char* progname, RomLink& link, const BrickVersions& had) {
  if (!rcx_port_sets_speed(link.port)) {
    std::fprintf(stderr,
                 "%s: --fast: %s (usb:direct reaches the tower through libusb, which can): the "
                 "normal download follows\n",
                 progname, RCX_FIXED_SPEED);
    return had;
  }
  if (!rom_takes_fast_stub(had)) {
    std::fprintf(stderr,
                 "%s: --fast: the fast stub is made for ROM 3.1, this brick has ROM %u.%u: the "
                 "normal download follows\n",
                 progname, had.rom_major, had.rom_minor);
    return had;
  }
  delete_firmware(progname, link, had);
  const FirmwareImage stub = fast_stub_image();
  start_download(progname, link, stub);
  send_blocks(progname, link, stub, plan_blocks(stub.bytes.size(), ROM_BLOCK_SIZE), false);
  // From the unlock on, the ROM may have run the stub whatever the link hears of it.
  link.after_failure = FAST_LINE_LEFT;
  std::uint8_t unlock_reply[UNLOCK_REPLY_LEN] = {};
  const RcxStatus unlocked = rom_exchange(link, unlock_request(), unlock_reply, UNLOCK_REPLY_LEN,
                                          UNLOCK_REPLY_MIN, ROM_SUMMING_ANSWER_MS, UNLOCK_ATTEMPTS);

  std::string why;
  if (rcx_set_line(link.port, RCX_LINE_ROM_FAST, &why) != 0) {
    rom_fail(progname, link, "cannot put the port on 4800 baud: " + why);
  }
  link.fast = true;
  // A lost unlock reply and a refused unlock sound the same: whether the ROM talks at 4800 now
  // tells them apart.
  std::uint8_t reply[ALIVE_REPLY_LEN] = {};
  if (rom_exchange(link, alive_request(), reply, ALIVE_REPLY_LEN, ALIVE_REPLY_LEN, ROM_ANSWER_MS,
                   ROM_ATTEMPTS) < 0) {
    // A ROM that refused the stub (a block damaged on the way) did not run it: it still talks on
    // the slow line, and takes the firmware the normal way.
    if (rcx_set_line(link.port, RCX_LINE_SLOW, nullptr) == 0) {
      link.fast = false;
      if (rom_exchange(link, alive_request(), reply, ALIVE_REPLY_LEN, ALIVE_REPLY_LEN,
                       ROM_ANSWER_MS, ROM_ATTEMPTS) >= 0) {
        link.after_failure.clear();
        std::fprintf(stderr,
                     "%s: --fast: the brick did not take the fast stub (%s), and its ROM still "
                     "talks at 2400 baud: the normal download follows\n",
                     progname,
                     unlocked < 0 ? "no reply to its unlock" : "no answer at 4800 baud after it");
        return BrickVersions{had.rom_major, had.rom_minor, 0, 0};  // the old one is gone
      }
    }
    // Heard on neither line: the stub may have hung the brick, which only a reset clears.
    link.after_failure.clear();
    rom_fail(progname, link,
             std::string(unlocked < 0 ? "no reply to the fast stub's unlock, nor to a ping at "
                                        "4800 or 2400 baud after it"
                                      : "the fast stub was unlocked, but the brick does not "
                                        "answer a ping at 4800 or 2400 baud after it") +
                 ": the stub may have hung it; " + HUNG_BRICK);
  }
  std::printf("Fast stub in: the brick's ROM talks at 4800 baud now.\n");
  std::fflush(stdout);
  return BrickVersions{had.rom_major, had.rom_minor, 0, 0};
}
