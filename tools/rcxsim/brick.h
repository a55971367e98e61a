// The RCX with the firmware in program-download mode: decoded requests in, reply payloads out.
// Pure: no I/O and no clock; the line model in link.h feeds it.
#ifndef QUARN_TOOLS_RCXSIM_BRICK_H
#define QUARN_TOOLS_RCXSIM_BRICK_H

#include <optional>

#include "tools/rcxsim/frames.h"
#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {

// Block status the firmware answers when a block's data checksum is wrong.
constexpr std::uint8_t kStatusChecksumWrong = 3;
constexpr std::uint8_t kStatusAccepted = 0;

class Brick {
 public:
  explicit Brick(const Faults& faults) : faults_(faults) {}

  // Handles one decoded request and records it in `log`. Returns the reply frame, already framed
  // in `framing` (the framing the request came in), or nothing when the brick stays silent.
  std::optional<Bytes> handle(const Bytes& request, Framing framing, Log& log);
  // What the line carries in the place of the reply to the request last handled, when a fault
  // took that request unheard.
  enum class InPlace { nothing, stray, conversation, spelled };
  InPlace in_place() const { return in_place_; }
  // The lose_firmware fault struck at the request last handled: the brick is back in its ROM,
  // which is to answer that request and every one after it.
  bool firmware_lost() const { return firmware_lost_; }
  // A request the brick did not hear for a fault of the line: it still counts as a try.
  void unheard(const Bytes& request, Log& log);

 private:
  std::optional<Bytes> begin_download(const Bytes& request, Framing framing, Log& log);
  std::optional<Bytes> block(const Bytes& request, Log& log);
  // Counts a block frame as the host sent it; false when the lost_request fault takes it.
  bool count_try(std::uint8_t opcode, Log& log);
  void start_download(Log& log);

  Faults faults_;
  InPlace in_place_ = InPlace::nothing;
  bool firmware_lost_ = false;
  // One download: from a begin-download request (or the first block) to the next.
  bool begun_ = false;
  bool silent_ = false;  // the silent_after_blocks fault has struck; sticks until reset
  int stored_blocks_ = 0;
  // The host's count of blocks and tries, which also counts the frames the brick did not hear.
  int next_block_index_ = 0;  // index of the next new block message, retransmissions not counted
  int current_index_ = -1;    // index of the block last sent
  int current_try_ = 0;       // which try of it that was, 0 = the first
  std::optional<std::uint8_t> counted_opcode_;  // of the block frame last sent
  // What the brick heard.
  std::optional<std::uint8_t> last_opcode_;  // of the block last received
  bool last_stored_ = false;                 // whether that block was stored
  std::uint8_t last_status_ = 0;             // and the status it was answered
};

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_BRICK_H
