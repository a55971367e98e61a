// The infra-red line between the host's tower and the brick: the tower's echo and its modes, the
// brick behind it, the random faults, and the line's pacing. Pure: time comes in as an argument
// and bytes for the host go out as a queue with a delivery time on each, so the I/O layer only
// reads, waits and writes.
#ifndef QUARN_TOOLS_RCXSIM_LINK_H
#define QUARN_TOOLS_RCXSIM_LINK_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "tools/rcxsim/brick.h"
#include "tools/rcxsim/frames.h"
#include "tools/rcxsim/rcxsim.h"
#include "tools/rcxsim/rom.h"

namespace rcxsim {

using Clock = std::chrono::steady_clock;

// The same numbers on every platform and library for one seed (splitmix64).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  bool chance(double probability);  // true with the given probability
  std::uint8_t nonzero_byte();      // 1..255, to change a byte for certain by exclusive-or

 private:
  std::uint64_t state_;
};

// The time one byte takes on the line at `baud` (11 bits: start, 8 data, parity, stop).
Clock::duration byte_time(int baud);

// How the brick talks before anything changed it: slow and ROM mode 2400 baud, odd parity and
// complement frames; fast mode (the Quarn firmware's) 4800 baud, no parity, plain frames.
BrickLine initial_line(const Config& config);

// Whether a host whose UART is set as `host` hears a brick that talks on `line`, and is heard by
// it. The speed must be the line's, and the parity as far as a pty shows it: PARENB never shows,
// so only odd parity can be checked, by PARODD.
bool host_matches(const LineSettings& host, const BrickLine& line);

// Says whether the host hears bytes the brick sent on a line; empty: it hears everything.
using HostHears = std::function<bool(const BrickLine&)>;

class Link {
 public:
  explicit Link(const Config& config);

  // Bytes the host wrote, read from the pty at `arrival`. `line_ok` is false when the client's line
  // speed does not suit the brick (the brick then hears noise).
  void from_host(const std::uint8_t* bytes, std::size_t n, Clock::time_point arrival, bool line_ok);

  // Bytes for the host, in order. With the USB hold, all of them wait until 50 ms after the last
  // would have arrived. A reply waits off the line until the brick sends it, so that bytes due
  // earlier (the echo of a retry) are not held behind it. The brick answers one request at a time:
  // a late reply holds back every reply after it, and none overtakes it.
  bool has_output() const { return !out_.empty() || !waiting_.empty(); }
  // When the next bytes are due; only when has_output(). Never later than that, and exact unless
  // the host writes again meanwhile.
  Clock::time_point next_output_time() const;
  // Every byte due by `now`. The brick's bytes sent on a line that `hears` says the host's UART
  // does not match reach the host as garbage; the serial tower's echo is always at the host's own
  // rate.
  Bytes take_output(Clock::time_point now, const HostHears& hears = {});

  // How the brick talks now: what it hears, and what it sends its replies on.
  const BrickLine& brick_line() const { return line_; }

  // When the tower has put on the line every byte the host wrote so far: until then a USB tower's
  // write transfer is still going (it takes bytes only as fast as it sends them).
  Clock::time_point host_bytes_sent() const { return host_bytes_sent_; }

  // The client went away: what was on its way to it is lost, and a partial request is forgotten.
  void client_closed();

  const Log& log() const { return log_; }
  // Receives one line of traffic trace when set.
  std::function<void(const std::string&)> trace;

 private:
  struct Timed {
    Clock::time_point at;
    std::uint8_t byte;
    bool from_brick = false;  // false: the tower's echo
    BrickLine line;           // from_brick: the line it was sent on
  };
  // A reply the brick has made and will send at `at`, a byte every `per_byte`, on `line`.
  struct Reply {
    Clock::time_point at;
    Bytes frame;
    BrickLine line;
    Clock::duration per_byte{};
  };
  void receive_byte(std::uint8_t byte, Clock::time_point at, bool line_ok);
  // The time a byte takes on the line now: none without pacing; the ROM's own rate once a run
  // changed it, else the pacing's.
  Clock::duration per_byte() const;
  // The ROM in plain frames: its receiver starts over after a pause, and loses sync on a long run
  // of zero bytes or of bytes with fewer than 3 one-bits. False when the byte is not heard.
  bool plain_rom_hears(std::uint8_t byte, Clock::time_point at);
  void to_host(std::uint8_t byte, Clock::time_point at, const BrickLine* line = nullptr);
  // How much later than usual the reply to the request just handled goes, and whether the brick
  // is busy until then.
  Clock::duration reply_lateness(const Bytes& request, bool new_block, bool& busy) const;
  // Returns when the brick starts sending it, were the line free.
  Clock::time_point send_reply(const Bytes& frame, Clock::time_point request_end,
                               Clock::duration late, bool busy);
  // A request the brick did not hear, and what the host gets in its reply's place.
  void unheard(const Bytes& request);
  void send_stray(const Bytes& request, Framing framing, Clock::time_point request_end);
  void send_conversation(const Bytes& request, Framing framing, Clock::time_point request_end);
  void send_ping_conversation(const Bytes& request, Framing framing, Clock::time_point request_end);
  void send_spelled(const Bytes& request, Framing framing, Clock::time_point request_end);
  // The brick was reset: its ROM takes every request from now on.
  void lose_firmware();
  // Puts on the line every reply the brick sends by `t`, each from its own time.
  void release_replies(Clock::time_point t);
  void say(const std::string& what, const Bytes& bytes);
  // BrickMode::rom (link_rom.cpp): the ROM takes every request until the unlock, and the
  // firmware's get versions after it. False when the request is the Quarn firmware's.
  bool rom_request(const Bytes& request, Clock::time_point at);
  void rom_reply(const Bytes& reply, Clock::time_point at, Clock::duration late);
  // The ROM calls what it unlocked at `at`: the image runs, and the brick becomes what the run
  // left.
  void run_unlocked_image(Clock::time_point at);
  // The ROM talks on `line` from now on.
  void set_rom_line(const BrickLine& line);
  Framing framing() const { return line_.complements ? Framing::complement : Framing::plain; }
  // Counts the host's tries of the ROM's blocks, as Brick does the firmware's, and tells which
  // fault takes this one.
  enum class Taken { no, lost, stray, conversation, spelled };
  Taken rom_try(const Bytes& request);
  Clock::duration rom_lateness(const Bytes& request) const;

  Config config_;
  Random random_;
  Random line_noise_;  // what a host at the wrong rate reads, apart from the faults' dice
  Brick brick_;
  BrickLine line_;
  bool line_from_rom_ = false;  // line_ is the ROM's own, set by a run (or left by an earlier one)
  std::optional<Rom> rom_;
  // The ROM in plain frames: when it heard its last byte, the zero bytes and the bytes of few
  // one-bits in a row up to it, and whether it lost sync and hears nothing until the next pause.
  std::optional<Clock::time_point> rom_last_byte_;
  int rom_zero_run_ = 0;
  int rom_sparse_run_ = 0;
  bool rom_lost_sync_ = false;
  std::optional<Clock::time_point> rom_reply_end_;  // when the ROM's last reply left the brick
  Clock::time_point firmware_ready_{};              // an unlocked firmware hears from then on
  std::optional<std::uint8_t> rom_block_opcode_;    // of the ROM block the host sent last
  int rom_next_block_ = 0;                          // index of the next new one
  int rom_block_index_ = -1;                        // of the one sent last
  int rom_block_try_ = 0;                           // and which try of it that was
  RequestParser brick_parser_;
  // The tower's own view of where requests end, in both framings, for its echo faults.
  RequestParser tower_complement_;
  RequestParser tower_plain_;
  std::uint32_t last_four_ = 0;  // the last four bytes the tower received, for the wake-up pattern
  bool tower_dead_ = false;
  Clock::time_point line_free_{};   // when the line has carried everything so far (pacing)
  Clock::time_point busy_until_{};  // a busy brick answers nothing before this
  Clock::time_point host_bytes_sent_{};
  std::deque<Reply> waiting_;  // replies not yet sent, in the order the brick sends them
  std::deque<Timed> out_;
  Log log_;
};

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_LINK_H
