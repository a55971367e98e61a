// The half of quarnrun that talks to the brick: connect, begin the download, send the blocks.
// The byte work (block messages, the begin-download verdict) is pure; connect_rcx,
// begin_download, send_image and download_block wrap it around the link.
#ifndef QUARN_DOWNLOADER_DOWNLOAD_H
#define QUARN_DOWNLOADER_DOWNLOAD_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "session/blocks.h"
#include "session/reach.h"
#include "tower/rcx_comm.h"

constexpr int BLOCK_SIZE = 100;  // data bytes in every block but the last
constexpr std::uint8_t BEGIN_DOWNLOAD_OPCODE = 0x12;
constexpr int BEGIN_TIMEOUT_MS = 100;
constexpr int BLOCK_ATTEMPTS = 5;

// A full block waits 100 ms for its reply, a shorter one 200 ms.
int block_timeout_ms(int length);

// The 3-byte begin-download request.
std::vector<std::uint8_t> begin_download_request();

// What the begin-download exchange means: nothing when the brick accepted it, else the line for
// standard output (two lines for a bad echo: the design's, then BAD_ECHO_ADVICE). `reply` holds
// the stored bytes (at least `result` of them when result > 0).
std::optional<std::string> begin_download_failure(RcxStatus result, const std::uint8_t* reply);

// The line after a failure to reach the brick on `path`, which says what to check: for the tower's
// statuses (RCX_TOWER_NOT_RESPONDING, RCX_BAD_LINK, RCX_BAD_ECHO) the tower, for any other the
// brick.
std::string connect_hint(RcxStatus status, const std::string& path);

// reach_brick with quarnrun's messages: returns the handle once the brick answered, else prints
// what failed, then its connect_hint, and exits with status 1. Over the USB tower "no response
// from rcx" is followed by the line of USB_BUSY_AFTER_INTERRUPT too.
TowerHandle connect_rcx(const char* progname, const char* path);

// Sends the begin-download request once; exits with status 1 unless the brick repeats the magic.
void begin_download(TowerHandle port);

// What a block's exchange means for the download: nothing when the block was stored, else the one
// line for standard output. `result` is download_block's, `status` the reply's status byte (when
// result >= 2). A brick that answers as its ROM does (status 6: nothing stored) has lost its
// firmware; another conversation through every attempt is another tower in range; any other
// failure is "Unexpected response from RCX whilst downloading: <result>". Every other status is
// the firmware's, and accepted.
std::optional<std::string> block_failure(RcxStatus result, std::uint8_t status);

// Sends every block with its progress line, closes the port and shows 100% on a line of its own
// (ended by a newline). Exits with status 1 at the first block that fails (block_failure's line).
void send_image(TowerHandle port, const std::uint8_t* image, std::size_t length);

// Sends one block and returns the count of reply bytes stored (2), or a negative status; -3 (after
// "Checksum failed" on standard output) when the brick found the checksum wrong. A reply without
// its status byte is a bad response, tried again like any other.
// `status`, when not null, gets the reply's status byte (0 when the reply held none).
RcxStatus download_block(TowerHandle port, std::uint8_t opcode, std::uint16_t number,
                         const std::uint8_t* data, int length, std::uint8_t* status = nullptr);

#endif  // QUARN_DOWNLOADER_DOWNLOAD_H
