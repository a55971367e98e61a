// What a fresh brick's ROM can be told to do wrong, and what it records: the firmware path's part
// of the simulator's configuration and log (rcxsim.h holds one of each).
#ifndef QUARN_TOOLS_RCXSIM_ROM_TYPES_H
#define QUARN_TOOLS_RCXSIM_ROM_TYPES_H

#include <cstdint>
#include <vector>

namespace rcxsim {

// The ROM's steps, as the faults name them.
enum class RomStep { none, alive, versions, remove, start, block, unlock };

// What is in the brick before the ROM is asked anything.
enum class OldFirmware {
  none,         // a fresh brick: only the ROM
  deletable,    // a firmware that a delete request removes
  undeletable,  // a firmware that answers only alive and get versions, and never deletes itself
};

// Faults of the firmware path. Block indices count the block messages of one download from 0 in the
// order the ROM received them, repeats not counted; -1 means never.
struct RomFaults {
  RomStep drop_reply_step = RomStep::none;  // lose the reply to this step...
  int drop_reply_block = -1;                // ...(for RomStep::block: to this block)...
  int drop_reply_tries = 1;                 // ...for its first this many tries (large: always)
  int refuse_block = -1;                    // answer status 3 to this block, store nothing...
  int refuse_block_tries = 1 << 30;         // ...for its first this many tries (default: always)
  bool unlock_fails = false;  // the unlock fails as for a bad checksum: no reply, no firmware
  bool strict_pause = false;  // a request sooner than the ROM's pause after its last reply is lost
  OldFirmware old_firmware = OldFirmware::none;
};

// One block message as the ROM received it.
struct RomBlock {
  std::uint8_t opcode = 0;
  std::uint16_t number = 0;
  std::uint16_t length = 0;
  std::uint8_t status = 0;  // as answered (or as it would have been): 0, 3, 4 or 6
  bool repeat = false;      // the previous request's opcode again: answered, not acted on
  bool replied = false;     // false when a fault dropped the reply
};

// What the ROM saw and did. Counts and sizes stay bounded however long a client talks.
struct RomLog {
  int requests = 0;              // decoded requests the ROM heard
  long request_frame_bytes = 0;  // their frames' bytes, as on the line
  int replies = 0;               // replies sent
  long reply_frame_bytes = 0;
  int repeats = 0;         // requests that repeated the previous opcode: answered without acting
  int early_requests = 0;  // requests that began sooner than the ROM's pause after its reply
  int paused_gaps = 0;     // requests that came after a reply of the ROM: each owes it its pause
  int alive_pings = 0;
  int version_requests = 0;
  int deletes = 0;  // delete requests acted on
  int starts = 0;   // start requests acted on
  int refused = 0;  // requests answered by silence: wrong key, failed unlock, early (strict)
  std::uint16_t entry = 0;             // from the last start request
  std::uint16_t start_checksum = 0;    // likewise
  std::vector<RomBlock> blocks;        // the first kMaxRomBlocksLogged block messages
  int blocks_seen = 0;                 // all of them
  int misnumbered_blocks = 0;          // new blocks not numbered 1, 2, ... with 0 for the last
  std::vector<std::uint8_t> firmware;  // the bytes stored from 0x8000 by the current download
  bool overrun = false;                // a block reached the ROM's own variables: the ROM has hung
  bool unlocked = false;               // the unlock succeeded: the firmware now owns the line
};

constexpr int kMaxRomBlocksLogged = 4096;

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_ROM_TYPES_H
