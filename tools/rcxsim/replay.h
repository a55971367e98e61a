// Plays the tower's and the brick's side of a recorded run (docs/RECORD-FORMAT.md) on a pty: every
// time the client writes what the record's run wrote, the bytes the record's run read after it come
// back, as long after the write as they did then. A client that writes anything else has parted
// from the record, and the replay says where. The record is parsed by a pure function; the serving
// is its own small loop, sharing nothing with the simulated brick.
#ifndef QUARN_TOOLS_RCXSIM_REPLAY_H
#define QUARN_TOOLS_RCXSIM_REPLAY_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rcxsim {

struct RecordEvent {
  enum Kind { open, line, write, read, purge, close, end } kind = write;
  int line_no = 0;                  // in the record, from 1
  double time = 0;                  // seconds since the record began
  std::vector<std::uint8_t> bytes;  // write and read
  unsigned speed = 0;               // open and line: the line's baud rate
  std::string way;                  // open: serial, usb-node or usb-direct
};

struct ParsedRecord {
  bool ok = false;
  std::string error;  // when !ok: one line naming the record's line
  std::string program;
  std::vector<RecordEvent> events;
};

// Parses the text of a record. Refused: no "quarn-record 1" first line, an unknown line, a time
// that is no number or goes back, a byte that is no hex pair.
ParsedRecord parse_record(const std::string& text);

// What a replay came to.
struct ReplayResult {
  bool followed = false;  // the client wrote exactly what the record holds, on the same line
  std::string message;    // one line: where it parted, or how much it followed
  int writes = 0;         // writes of the record the client made
};

// Serves `record` on a new pty, handing the slave path to `ready` once it serves, until the
// client's last write of the record was answered and it closed the slave, or it parted from the
// record, or `idle_ms` passed without a byte from it. The record's way must be serial or usb-node
// (the direct path is no pty's to play).
ReplayResult replay(const ParsedRecord& record, int idle_ms,
                    const std::function<void(const std::string&)>& ready);

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_REPLAY_H
