// The half of quarnrun that talks to the brick: connect, begin the download, send the blocks.
// The byte work (block messages, the block plan, progress text, the begin-download verdict) is
// pure; connect_rcx, begin_download, send_image and download_block wrap it around the link.
#ifndef QUARN_DOWNLOADER_DOWNLOAD_H
#define QUARN_DOWNLOADER_DOWNLOAD_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tower/rcx_comm.h"

constexpr int BLOCK_SIZE = 100;  // data bytes in every block but the last
constexpr std::uint8_t BLOCK_OPCODE_FIRST = 0x45;
constexpr std::uint8_t BLOCK_OPCODE_TOGGLE = 0x08;  // 0x45 <-> 0x4D
constexpr std::uint8_t BEGIN_DOWNLOAD_OPCODE = 0x12;
constexpr int WAKEUP_LIMIT_MS = 4000;
constexpr int BEGIN_TIMEOUT_MS = 100;
constexpr int BLOCK_ATTEMPTS = 5;

// One block of send_image: where its data lies in the image and how it is labelled.
struct BlockPlan {
  std::uint8_t opcode = 0;
  std::uint16_t number = 0;  // 1, 2, 3, ... and 0 for the last block
  std::size_t offset = 0;
  int length = 0;          // 1..the block size
  int percent_before = 0;  // the progress shown before the block is sent
};

// The blocks of an image of `length` bytes in blocks of `block_size` (1..65535) bytes, in sending
// order; none for an empty image.
std::vector<BlockPlan> plan_blocks(std::size_t length, int block_size = BLOCK_SIZE);

// (sent * 100) / total, truncated; total must be positive.
int progress_percent(std::size_t sent, std::size_t total);

// "\r%3d%%        \r": the percentage right-aligned in three columns.
std::string progress_line(int percent);

// A full block waits 100 ms for its reply, a shorter one 200 ms.
int block_timeout_ms(int length);

// The block message: opcode, number and length low byte first, the data, the 8-bit sum of the
// data. `length` data bytes are read from `data`.
std::vector<std::uint8_t> build_block_message(std::uint8_t opcode, std::uint16_t number,
                                              const std::uint8_t* data, int length);

// The 3-byte begin-download request.
std::vector<std::uint8_t> begin_download_request();

// What the begin-download exchange means: nothing when the brick accepted it, else the line for
// standard output. `reply` holds the stored bytes (at least `result` of them when result > 0).
std::optional<std::string> begin_download_failure(RcxStatus result, const std::uint8_t* reply);

// How reaching the brick ended.
enum class Reach {
  answered,      // the brick answered the slow-mode ping: `port` is the slow-mode handle
  tower_failed,  // the serial tower's wake-up failed with `tower_status`
  fast_mode,     // no slow-mode answer, but the brick answered a plain ping at 4800 baud
  no_response,   // no answer in either mode
};
struct ReachResult {
  Reach outcome = Reach::no_response;
  TowerHandle port{-1};
  RcxStatus tower_status = RCX_OK;
};

// Opens `path` in slow mode, wakes a serial tower and pings the brick; when it does not answer,
// reopens the port in fast mode and pings with plain framing, to tell a brick left in fast mode
// from a silent one (that handle is left open). Prints nothing but the link's traces.
ReachResult reach_brick(const char* path);

// Why a brick may not answer over the USB tower right after a run was interrupted, and what to do
// (the tower sends on what it was given; the brick hears the rest of the last frame first).
extern const char* const USB_BUSY_AFTER_INTERRUPT;

// reach_brick with quarnrun's messages: returns the handle once the brick answered, else prints
// what failed and exits with status 1. Over the USB tower "no response from rcx" is followed by
// the line of USB_BUSY_AFTER_INTERRUPT.
TowerHandle connect_rcx(const char* progname, const char* path);

// Sends the begin-download request once; exits with status 1 unless the brick repeats the magic.
void begin_download(TowerHandle port);

// Sends every block with its progress line, closes the port and shows 100% on a line of its own
// (ended by a newline). Exits with status 1 at the first block that fails.
void send_image(TowerHandle port, const std::uint8_t* image, std::size_t length);

// Sends one block and returns the count of reply bytes stored (2), or a negative status; -3 (after
// "Checksum failed" on standard output) when the brick found the checksum wrong. A reply without
// its status byte is a bad response, tried again like any other.
RcxStatus download_block(TowerHandle port, std::uint8_t opcode, std::uint16_t number,
                         const std::uint8_t* data, int length);

#endif  // QUARN_DOWNLOADER_DOWNLOAD_H
