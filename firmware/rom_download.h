// The half of quarnfirmdl that talks to the brick's ROM: reach it, ask what it holds, delete an
// old firmware, start the download, send the blocks, unlock. Each step returns only when the
// brick did what was asked; otherwise it prints one line saying what failed and what to try, and
// ends the process with exit status 1.
#ifndef QUARN_FIRMWARE_ROM_DOWNLOAD_H
#define QUARN_FIRMWARE_ROM_DOWNLOAD_H

#include <chrono>
#include <cstdint>
#include <vector>

#include "firmware/rom_protocol.h"
#include "firmware/srec.h"
#include "tower/rcx_comm.h"

// The port, and when the brick last fell silent: the ROM hears a request only some time after
// its reply, so every request waits for that first.
struct RomLink {
  TowerHandle port;
  std::chrono::steady_clock::time_point quiet_since;
};

// Sends `request` up to `attempts` times, the same opcode each time, each after the ROM's pause,
// until a reply for it of `min_len` to `reply_len` payload bytes comes back. Returns the count
// stored in `reply` (which holds `reply_len` bytes), or the failure of the last attempt; a reply
// that is not for this request, or too short, counts as RCX_BAD_RESPONSE.
RcxStatus rom_exchange(RomLink& link, const std::vector<std::uint8_t>& request, std::uint8_t* reply,
                       int reply_len, int min_len, int answer_ms, int attempts);

// Opens `path`, wakes a serial tower and pings the brick (as quarnrun does).
RomLink reach_rom(const char* progname, const char* path);

// get versions: prints "Brick: ROM 3.1, no firmware" (or the firmware it has) on standard output.
BrickVersions ask_versions(const char* progname, RomLink& link);

// delete firmware; `had` says whether the brick reported one, for the message when it will not go.
void delete_firmware(const char* progname, RomLink& link, const BrickVersions& had);

// start firmware download, with the image's entry and checksum.
void start_download(const char* progname, RomLink& link, const FirmwareImage& image);

// The blocks, with the progress line on standard error, ending in "100%" and a newline.
void send_firmware(const char* progname, RomLink& link, const FirmwareImage& image);

// unlock firmware: returns once the ROM has answered; then the new firmware owns the line.
void unlock_firmware(const char* progname, RomLink& link);

#endif  // QUARN_FIRMWARE_ROM_DOWNLOAD_H
