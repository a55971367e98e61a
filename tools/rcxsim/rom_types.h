// What a fresh brick's ROM can be told to do wrong, and what it records: the firmware path's part
// of the simulator's configuration and log (rcxsim.h holds one of each).
#ifndef QUARN_TOOLS_RCXSIM_ROM_TYPES_H
#define QUARN_TOOLS_RCXSIM_ROM_TYPES_H

#include <cstdint>
#include <string>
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
  // The brick was left fast by an earlier run of a stub: its ROM talks at 4800 baud, odd parity,
  // plain frames, from the start (until switched off and on).
  bool fast_already = false;
  // An unlocked firmware that sets itself up first: it hears nothing for this long after the ROM
  // called it.
  int firmware_starts_ms = 0;
  // The serial tower is pulled out as block K of the firmware's download ends: from then on it
  // neither echoes nor sends anything. -1: never.
  int tower_pulled_at_block = -1;
};

enum class Parity { none, even, odd };

// How the brick talks on the infra-red line: what a host's UART must be set to, to hear it and be
// heard. baud 0 is a rate no host matches.
struct BrickLine {
  unsigned baud = 2400;
  Parity parity = Parity::odd;
  bool complements = true;  // complement frames; false: plain frames
  friend bool operator==(const BrickLine& a, const BrickLine& b) {
    return a.baud == b.baud && a.parity == b.parity && a.complements == b.complements;
  }
};

// How the run of an unlocked image ended.
enum class RunEnd {
  returned,  // back into the ROM, which talks on as the serial port and its flag now say
  hung,      // it did not return within its budget: the brick is silent until reset
  firmware,  // an instruction the interpreter does not know: a real firmware, which takes over
  crashed,   // a bad access (a write to the ROM, a jump into it that no routine answers, ...):
             // silent until reset, like a hung brick
};

// One run of an unlocked image, as the ROM's call of its entry left things.
struct RomRun {
  RunEnd end = RunEnd::firmware;
  std::uint16_t entry = 0;
  std::uint64_t steps = 0;
  std::string message;  // the interpreter's one line on how it ended
  // The serial port's registers and the ROM's variables as the run left them.
  std::uint8_t brr = 0;
  std::uint8_t smr = 0;
  std::uint8_t complement_flag = 0;   // 0xEF51
  std::uint16_t download_state = 0;   // 0xEF06
  std::uint16_t main_loop_state = 0;  // 0xEE5E
  bool stack_balanced = false;
  BrickLine line;  // returned: the ROM's line from then on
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
  int unheard_starting = 0;  // requests a firmware did not hear while it set itself up
  int lost_to_pause = 0;     // plain frames lost to a pause of more than 30 ms between two bytes
  int lost_to_zeros = 0;     // plain frames lost to a run of more than 30 zero bytes
  int lost_to_sparse = 0;    // plain frames lost to more than 90 bytes in a row with < 3 one-bits
  std::uint16_t entry = 0;   // from the last start request
  std::uint16_t start_checksum = 0;    // likewise
  std::vector<RomBlock> blocks;        // the first kMaxRomBlocksLogged block messages
  int blocks_seen = 0;                 // all of them
  int misnumbered_blocks = 0;          // new blocks not numbered 1, 2, ... with 0 for the last
  std::vector<std::uint8_t> firmware;  // the bytes stored from 0x8000 by the current download
  bool overrun = false;                // a block reached the ROM's own variables: the ROM has hung
  bool unlocked = false;               // a firmware was unlocked and took over: it owns the line
  int unlocks = 0;                     // good unlocks, each followed by a run of the image
  std::vector<RomRun> runs;            // the first kMaxRomRunsLogged runs
  bool silent = false;                 // a run hung or crashed: nothing is answered until reset
  BrickLine line;                      // how the ROM talks now
};

constexpr int kMaxRomBlocksLogged = 4096;
constexpr int kMaxRomRunsLogged = 64;

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_ROM_TYPES_H
