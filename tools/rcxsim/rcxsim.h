// A simulated IR tower and RCX brick running the firmware in program-download mode (or, fresh,
// only its ROM: rom.h), on the master side of a pseudo-terminal. A client (quarnrun, quarnfirmdl,
// or a test of the tower link) opens the slave path as its serial port or as its USB tower device.
//
// The simulator has its own framing and decoding and shares no code with the tower link that it
// tests: a fault there must not be mirrored here.
#ifndef QUARN_TOOLS_RCXSIM_RCXSIM_H
#define QUARN_TOOLS_RCXSIM_RCXSIM_H

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/rcxsim/rom_types.h"

namespace rcxsim {

enum class TowerMode {
  serial,   // echoes every byte it receives, before any reply
  usb,      // no echo
  dead,     // no echo, no reply
  garbled,  // answers the wake-up and everything else with wrong bytes
};

enum class BrickMode {
  slow,  // answers complement frames
  fast,  // answers plain frames only, as a brick left in fast mode
  off,   // never answers
  rom,   // a fresh brick: its ROM until a firmware is unlocked, then slow (see rom.h)
};

// Faults on demand. Block indices count the block messages of one download from 0 in the order the
// brick received them, retransmissions not counted; -1 means never. A "try" of a block is each time
// the host sends that block's frame, 0 = the first, whether the brick heard it or not.
struct Faults {
  int drop_reply_block = -1;         // drop the reply to this block...
  int drop_reply_tries = 0;          // ...for its first this many tries (a large number: always)
  int checksum_fail_block = -1;      // answer status 3 to this block
  bool drop_begin_reply = false;     // no reply to the begin-download request
  bool corrupt_begin_reply = false;  // begin-download reply that does not decode
  bool short_begin_reply = false;    // begin-download reply with 2 payload bytes
  bool wrong_begin_magic = false;    // begin-download reply of 3 bytes not repeating the magic
  bool short_echo = false;           // echo every request one byte short
  bool corrupt_echo = false;         // echo of the right length with other values
  int silent_after_blocks = -1;      // once a download has begun and this many of its blocks were
                                 // stored, the brick answers nothing more (0: no block answered)
  bool tower_dies_after_wakeup = false;  // tower goes dead once the wake-up has been answered
  double corrupt_to_brick = 0.0;         // probability that a byte from the host is changed
  double corrupt_to_host = 0.0;          // probability that a byte to the host is changed
  double drop_reply_prob = 0.0;          // probability that a reply is not sent at all
  // The random faults hit the brick's infra-red path only: the serial tower's echo stays true.
  int late_reply_block = -1;    // the reply to this block's...
  int late_reply_try = 0;       // ...try...
  int late_reply_ms = 0;        // ...is sent this much later than it would have been
  int late_ping_ms = 0;         // every reply to an alive ping is sent this much later
  int lost_request_block = -1;  // the brick never hears this block's...
  int lost_request_try = 0;     // ...try (a serial tower still echoes it)
  // With BrickMode::rom the four above count the firmware's blocks, and late_ping_ms delays the
  // ROM's answers to alive pings.
  int stray_block = -1;     // the brick never hears this block's...
  int stray_try = 0;        // ...try, and a stray frame comes where its reply would have been:
                            //   another RCX's message, or a reply naming no request of the host's
  double stray_prob = 0.0;  // probability that any request goes unheard with a stray frame instead
  int noise_before_reply = 0;     // this many random bytes come on the line before every reply
  double lose_header_prob = 0.0;  // probability that a reply's leading 0x55 is lost in the tower
                                  //   (a USB tower's habit)
  // Another conversation in range (a second host and brick in the room): the brick never hears
  // this block's first `conversation_tries` tries, and in place of each reply comes the other
  // host's request (a block with this block's opcode, its own number and data) and then its
  // brick's reply, which names our request as well (its opcode's complement, status 0).
  int conversation_block = -1;
  int conversation_tries = 0;
  double conversation_prob = 0.0;  // likewise for each block request, with probability P
  // Likewise for each alive ping, with probability P: the other host's ping (the same bytes as
  // ours) and its brick's answer, which names ours too, come in place of our brick's answer.
  double conversation_ping_prob = 0.0;
  // The brick never hears this block's try, and a damaged frame comes in its reply's place whose
  // data, sent with their complements, spell the reply without its 0x55 (FF 00 ~op op 00 FF ~op
  // op: data bytes FF ~op 00 ~op).
  int spelled_block = -1;
  int spelled_try = 0;
  double spelled_prob = 0.0;  // likewise for each block request, with probability P
  // The brick is reset (low batteries, a knock) just before this block arrives: its firmware is
  // gone, and from then on its ROM answers, fresh (to a block: status 6, nothing stored). With
  // BrickMode::rom: the ROM's download is forgotten likewise before the firmware's block K.
  int lose_firmware_block = -1;
  int busy_block = -1;     // a busy brick: the first try of this block is answered busy_ms late,
  int busy_ms = 0;         //   after the host gave up on it, and the retry it sent meanwhile is
                           //   answered as well (every request heard while busy waits for it)
  std::uint32_t seed = 1;  // seed of every random fault
};

// Line pacing, for benchmarks and the demo. baud 0: bytes go as fast as the pty takes them.
struct Pacing {
  int baud = 0;                 // 11 bits a byte on the line
  int brick_delay_ms = 0;       // the brick's processing time before each reply
  bool usb_hold_ms_50 = false;  // hold bytes to the host until 50 ms of silence, as the Linux
                                // USB tower driver does
};

struct Log;
struct BlockSeen;

struct Config {
  TowerMode tower = TowerMode::serial;
  BrickMode brick = BrickMode::slow;
  Faults faults;
  RomFaults rom_faults;  // BrickMode::rom only
  Pacing pacing;
  bool log_traffic = false;  // print what is received and sent on standard error
  // Serial and garbled towers: the brick hears only bytes sent at its own speed (2400 baud slow,
  // 4800 fast, or what a run of an unlocked image left the ROM at) and, where its line has odd
  // parity, from a client that set PARODD, as on a real line; a client set otherwise reads the
  // brick's replies as garbage (see host_matches() in link.h). A slave in the simulator's neutral
  // mode (9600 baud, what the slave is reset to between clients) counts as unset and is let
  // through, so a client that the reset raced with is judged by its framing alone. USB tower: the
  // kernel's node sets no speed, so a ROM that a run moved off 2400 baud is out of its reach.
  bool check_line_speed = true;
  // Called on the serving thread, outside the simulator's lock, each time block 0 was stored, and
  // when the ROM unlocked a firmware.
  std::function<void(const Log&)> on_download_complete;
  // Called likewise with the block messages seen since the last call, in order, before
  // on_download_complete; once more when serving ends with some not yet reported.
  std::function<void(const std::vector<BlockSeen>&)> on_blocks;
  // BrickMode::rom: called likewise for each run of an unlocked image, once it ended (the first
  // kMaxRomRunsLogged of them).
  std::function<void(const RomRun&)> on_rom_run;
};

// One block message as the brick received it.
struct BlockSeen {
  std::uint8_t opcode = 0;
  std::uint16_t number = 0;
  std::uint16_t length = 0;
  bool checksum_ok = false;
  // Repeated the previous block's opcode, and that block had been stored: answered again, not
  // stored. (A repeat of a refused block is taken afresh.)
  bool retransmission = false;
  std::uint8_t status = 0;  // status the brick answered (or would have): 0 or 3
  int index = -1;           // the block's index in its download, as Faults counts them
  bool replied = false;     // false when a fault dropped the reply
  int try_number = 0;       // how often the host had sent this block before (heard or not)
};

// How much of the past the log keeps: a long run must not make the simulator grow without end.
constexpr std::size_t kRecentRequests = 256;
constexpr std::size_t kRecentBlocks = 4096;  // more than the longest download with retries
// The most a download can store: the largest image the host sends. A block past it is refused.
constexpr std::size_t kMaxImage = 65535;

// What the brick saw and did. Snapshots are taken under the simulator's lock. The counters cover
// the whole run; `requests` and `blocks` only the latest.
struct Log {
  std::deque<std::vector<std::uint8_t>> requests;  // the latest decoded request payloads, in order
  long long requests_seen = 0;                     // every decoded request
  long long request_payload_bytes = 0;             // their payload bytes in all
  long long reply_bytes = 0;                       // bytes of the reply frames the brick sent
  int lost_requests = 0;   // requests the lost_request, stray, conversation and spelled faults took
  int stray_frames = 0;    // stray frames sent in place of a reply
  int conversations = 0;   // another host's request and reply sent in place of a reply
  int spelled_frames = 0;  // damaged frames spelling a reply sent in place of one
  bool firmware_lost = false;  // the lose_firmware fault struck: the ROM answers now
  int alive_pings = 0;
  int begin_downloads = 0;
  std::deque<BlockSeen> blocks;     // the latest block messages, in order
  long long blocks_seen = 0;        // every block message
  std::vector<std::uint8_t> image;  // the bytes of the stored blocks, in order
  bool download_complete = false;   // block 0 was stored (cleared when a new download begins)
  int downloads_completed = 0;
  int wakeup_bytes = 0;         // bytes received outside any frame (the wake-up and its pattern)
  int line_mismatch_bytes = 0;  // bytes the brick could not hear: wrong line speed for its mode
  int client_closes = 0;        // how often the client was seen to close the slave
  RomLog rom;                   // BrickMode::rom: the ROM's part, up to the unlock

  // Record one more request or block, forgetting the oldest beyond the window.
  void add_request(const std::vector<std::uint8_t>& payload);
  void add_block(const BlockSeen& block);
};

// Line settings of the slave as the client left them, read from the master.
struct LineSettings {
  bool seen = false;   // false until a request arrived
  unsigned speed = 0;  // baud, from the termios speed
  bool parodd = false;
  bool inpck = false;
  bool raw = false;  // no ICANON, ECHO, ISIG, no IXON/IXOFF, no ICRNL/INLCR/OPOST
  bool cs8 = false;
};

// The pty's slave is raw with VMIN = 0. When a client closes it, the simulator notices within a
// few milliseconds, drops what was queued for that client and puts the slave back in a neutral
// mode (9600 baud, no parity), so that the next client's request for slow mode is a change
// (glibc's tcsetattr refuses one that changes nothing on a pty). A client that closes and reopens
// at once in the same slow mode can beat that; a test doing so calls reset() in between.
class Simulator {
 public:
  explicit Simulator(const Config& config);
  ~Simulator();  // stops the server and closes the master
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Opens the pty pair; false (with errno set) on failure.
  bool open();
  // The slave path to hand to the client; valid while the simulator lives.
  const std::string& slave_path() const;
  // Serves on a background thread until stop() or destruction.
  void start();
  void stop();
  // Serves on the calling thread until stop() (from another thread), or, when once is true, until a
  // download completed, its last reply was delivered and the client closed the slave (or 2 s
  // passed). Not to be called while start() serves.
  void serve(bool once);

  // Replaces the configuration and clears the log; resets the slave to a neutral mode and drops
  // every byte queued either way. Meant for between runs, while no client has the slave open. It
  // is also the batteries taken out: a brick that an unlocked image hung answers again, fresh.
  void reset(const Config& config);
  Log log() const;
  LineSettings line_settings() const;  // as last seen when a request arrived
  // Waits until block 0 was stored or timeout_ms passed; true when it was.
  bool wait_download_complete(int timeout_ms) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_RCXSIM_H
