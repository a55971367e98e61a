// The half of quarnfirmdl that talks to the brick's ROM: reach it, ask what it holds, delete an
// old firmware, start the download, send the blocks, unlock. Each step returns only when the
// brick did what was asked; otherwise it prints one line saying what failed and what to try, and
// ends the process with exit status 1.
#ifndef QUARN_FIRMWARE_ROM_DOWNLOAD_H
#define QUARN_FIRMWARE_ROM_DOWNLOAD_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/rom_protocol.h"
#include "firmware/srec.h"
#include "session/blocks.h"
#include "tower/rcx_comm.h"

// The port, and when the brick last fell silent: the ROM hears a request only some time after
// its reply, so every request waits for that first.
// `fast`: the ROM talks on its fast line (4800 baud, plain frames), as the fast-mode stub leaves
// it. `after_failure`, once not empty, ends every failure's line: what a brick left on the fast
// line needs.
struct RomLink {
  RomLink(TowerHandle p, std::chrono::steady_clock::time_point quiet)
      : port(p), quiet_since(quiet) {}
  TowerHandle port;
  std::chrono::steady_clock::time_point quiet_since;
  bool fast = false;
  std::string after_failure;
  std::string path;                         // the port's name, for the messages
  RcxStatus last_status = RCX_NO_RESPONSE;  // of the last exchange's last try
};

// Sends `request` up to `attempts` times, the same opcode each time, each after the ROM's pause,
// until a reply for it of `min_len` to `reply_len` payload bytes comes back. Returns the count
// stored in `reply` (which holds `reply_len` bytes), or the failure of the last attempt; a reply
// that is not for this request, or too short, counts as RCX_BAD_RESPONSE.
RcxStatus rom_exchange(RomLink& link, const std::vector<std::uint8_t>& request, std::uint8_t* reply,
                       int reply_len, int min_len, int answer_ms, int attempts);

// Opens `path`, wakes a serial tower and pings the brick (as quarnrun does). A brick that does not
// answer there is pinged on the ROM's fast line too (where the port can change its speed): one
// whose ROM talks there already (a stub ran before) makes a fast link, and one line says so
// (`fast_wanted` only changes its words).
RomLink reach_rom(const char* progname, const char* path, bool fast_wanted = false);

// get versions: prints "Brick: ROM 3.1, no firmware" (or the firmware it has) on standard output.
BrickVersions ask_versions(const char* progname, RomLink& link);

// delete firmware; `had` says whether the brick reported one, for the message when it will not go.
// Once it is gone, a run ended by a signal says that the brick holds no firmware (interrupted.h),
// until unlock_firmware has put the new one in.
void delete_firmware(const char* progname, RomLink& link, const BrickVersions& had);

// start firmware download, with the image's entry and checksum.
void start_download(const char* progname, RomLink& link, const FirmwareImage& image);

// The blocks, with the progress line on standard error, ending in "100%" and a newline. On the fast
// line the blocks are cut before long runs of zeros (plan_fast_blocks).
void send_firmware(const char* progname, RomLink& link, const FirmwareImage& image);

// The blocks of `plan`, with the progress line when `progress` is set.
void send_blocks(const char* progname, RomLink& link, const FirmwareImage& image,
                 const std::vector<BlockPlan>& plan, bool progress);

// unlock firmware: returns once the ROM has answered; then the new firmware owns the line.
void unlock_firmware(const char* progname, RomLink& link);

// After the unlock the new firmware owns the line. A firmware that waits for a program answers the
// alive ping at 2400 baud with complements, as the Quarn firmware does; one that takes a moment to
// set itself up must still be met, so the ping is tried for NEW_FIRMWARE_WAIT_MS. Puts the port
// back on the slow line first. Returns once the firmware answered; otherwise prints one line
// (unlocked, but it does not answer, and what to try) and ends the process with exit status 1.
constexpr int NEW_FIRMWARE_WAIT_MS = 2000;
constexpr int NEW_FIRMWARE_ANSWER_MS = 200;
void check_new_firmware(const char* progname, RomLink& link);

// The text every failure ends with once the ROM may talk on its fast line.
extern const char* const FAST_LINE_LEFT;
// What to do with a brick that may hang: a hung brick may not switch off.
extern const char* const HUNG_BRICK;

// Puts the port back on the slow line (2400 baud) after a download on the fast line; its failure
// is not reported (the port is closed next, which gives a serial port its settings back).
void leave_fast_line(RomLink& link);

// Prints "<progname>: <line>" on standard error, with the link's after_failure note, and ends the
// process with exit status 1. When the last exchange failed for its echo on a serial tower and the
// tower no longer echoes even its wake-up, the line says instead that the tower was lost: a tower
// pulled from a serial port leaves the port, and only the echo goes.
[[noreturn]] void rom_fail(const char* progname, const RomLink& link, const std::string& line);

#endif  // QUARN_FIRMWARE_ROM_DOWNLOAD_H
