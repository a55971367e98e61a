/*
 * Turns the text of a recorded serial session into a list of timed events, then plays the brick's
 * side of it on a pseudo-terminal. The bytes a live client writes are compared one by one with the
 * recorded writes, and each write met in full schedules the reads that followed it as replies.
 * Playing ends when the client parts from the record, falls silent, or closes after the last
 * write. Parsing has to succeed first, since playing relies on the times never going back.
 */
#include "tools/rcxsim/replay.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "tools/rcxsim/pty.h"

namespace rcxsim {
namespace {

using Clock = std::chrono::steady_clock;

// Takes exactly two hex digits of either case, so "1f" gives 1, then 1 * 16 + 15 = 31. `out` is
// written only on success.
bool parse_hex(const std::string& word, std::uint8_t& out) {
  if (word.size() != 2) return false;
  unsigned v = 0;
  for (char c : word) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<unsigned>(c - 'A' + 10);
    else
      return false;
  }
  out = static_cast<std::uint8_t>(v);
  return true;
}

// The whole word must be a number: strtod leaves `end` at the first character it could not use, so
// "1.5x" is refused. The comparison with 0 refuses negative times and also NaN.
bool parse_time(const std::string& word, double& t) {
  if (word.empty()) return false;
  char* end = nullptr;
  t = std::strtod(word.c_str(), &end);
  return *end == '\0' && t >= 0;
}

// Formats at most `most` bytes starting at `from`, for messages; a `from` at the end gives an
// empty string.
std::string hex_of(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t most) {
  std::string out;
  // A space, two digits and the terminating zero fill this exactly.
  char buf[4];
  for (std::size_t i = from; i < bytes.size() && i < from + most; ++i) {
    std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", bytes[i]);
    out += buf;
  }
  return out;
}

}  // namespace

// Stops at the first bad line; `error` then names it, and `events` may already hold the lines
// before it, so a caller has to look at `ok`.
ParsedRecord parse_record(const std::string& text) {
  ParsedRecord r;
  std::istringstream in(text);
  std::string line;
  int no = 0;
  double last = 0;
  // Holds `no` by reference, so the message carries the number of the line being read at the time
  // of the call. It returns a copy of `r`.
  auto refuse = [&r, &no](const std::string& why) {
    r.ok = false;
    r.error = "line " + std::to_string(no) + ": " + why;
    return r;
  };
  while (std::getline(in, line)) {
    ++no;
    // The header must be the very first line; not even a comment or a blank line may come before
    // it.
    if (no == 1) {
      if (line != "quarn-record 1") return refuse("not a record (no \"quarn-record 1\")");
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string kind, time;
    words >> kind;
    // This line has no time field, so it is handled before the time is parsed, and it makes no
    // event.
    if (kind == "program") {
      std::getline(words >> std::ws, r.program);
      continue;
    }
    RecordEvent e;
    e.line_no = no;
    if (!(words >> time) || !parse_time(time, e.time)) return refuse("no time: " + line);
    // Equal times are allowed. The delays worked out in replay() are differences of these times
    // and would turn negative if one went back.
    if (e.time < last) return refuse("the time goes back");
    last = e.time;
    if (kind == "w" || kind == "r") {
      e.kind = kind == "w" ? RecordEvent::write : RecordEvent::read;
      std::string word;
      // A read carries one more field, its wait, before its bytes. It must be there but is not
      // kept. A read with no bytes after it is valid: it returned nothing.
      if (kind == "r" && !(words >> word)) return refuse("a read without its wait");
      while (words >> word) {
        std::uint8_t b = 0;
        if (!parse_hex(word, b)) return refuse("not a byte: " + word);
        e.bytes.push_back(b);
      }
    } else if (kind == "open" || kind == "line") {
      e.kind = kind == "open" ? RecordEvent::open : RecordEvent::line;
      std::string mode, baud;
      // An open line names its way before the mode and speed; a line event has only those two. The
      // mode is skipped over.
      if (kind == "open") words >> e.way;
      words >> mode >> baud;
      e.speed = static_cast<unsigned>(std::strtoul(baud.c_str(), nullptr, 10));
      // strtoul gives 0 for a missing or non-numeric word, so this catches both as well as a
      // written 0.
      if (e.speed == 0) return refuse("no line speed: " + line);
      if (kind == "open" && e.way != "serial" && e.way != "usb-node" && e.way != "usb-direct")
        return refuse("no such way: " + e.way);
    } else if (kind == "purge") {
      e.kind = RecordEvent::purge;
    } else if (kind == "close") {
      e.kind = RecordEvent::close;
    } else if (kind == "end") {
      e.kind = RecordEvent::end;
    } else {
      return refuse("unknown line: " + line);
    }
    r.events.push_back(std::move(e));
  }
  if (no == 0) return refuse("an empty file");
  r.ok = true;
  return r;
}

// Runs on the calling thread until the run is judged. `ready` gets the slave path once the
// terminal exists, and the 60 s allowed for a client to write something count from its return.
ReplayResult replay(const ParsedRecord& record, int idle_ms,
                    const std::function<void(const std::string&)>& ready) {
  ReplayResult result;
  // The first open decides how the whole record is played; later ones only change the expected
  // speed. A record without an open counts as serial.
  std::string way = "serial";
  for (const RecordEvent& e : record.events) {
    if (e.kind == RecordEvent::open) {
      way = e.way;
      break;
    }
  }
  if (way == "usb-direct") {
    result.message = "a record of the direct USB path cannot be played on a pty";
    return result;
  }
  const bool serial = way == "serial";
  const SlaveRead read_mode = serial ? SlaveRead::at_once : SlaveRead::usb_driver;
  int master = -1;
  std::string slave;
  if (!open_pty(master, slave, read_mode)) {
    result.message = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    return result;
  }
  // wait_ready() always watches a wake descriptor, so it needs a real one. The write end stays
  // open because a pipe without a writer reads as end of file, and every wait would then return at
  // once.
  int wake = -1, wake_unused = -1;  // wait_ready's wake end; nothing else wakes a replay
  if (!open_pipe(wake, wake_unused)) {
    // The message is built before close(), which may change errno.
    result.message = std::string("cannot open a pipe: ") + std::strerror(errno);
    close(master);
    return result;
  }
  ready(slave);
  const Clock::time_point started = Clock::now();

  std::size_t next = 0;     // the next event of the record to meet
  std::size_t matched = 0;  // bytes of the write under way met so far
  unsigned speed = 0;       // the line the record's run was on
  // Replies with the time each is due. They leave from the front only, so they keep the record's
  // order.
  std::deque<std::pair<Clock::time_point, std::vector<std::uint8_t>>> out;
  std::vector<std::uint8_t> unwritten;
  Clock::time_point last_heard = Clock::now();
  bool client_seen = false;

  // Everything up to the next write: the line settings it was made on, and no bytes owed.
  auto advance = [&]() {
    while (next < record.events.size() && record.events[next].kind != RecordEvent::write) {
      const RecordEvent& e = record.events[next];
      if (e.kind == RecordEvent::open || e.kind == RecordEvent::line) speed = e.speed;
      ++next;
    }
  };
  auto finish = [&]() {
    close(master);
    close(wake);
    close(wake_unused);
    return result;
  };
  auto parted = [&](const std::string& why) {
    result.followed = false;
    result.message = why;
    return finish();
  };
  advance();
  // At the top of each pass `next` stands at a write or past the last event, which lets the
  // comparison below treat record.events[next] as a write.
  while (true) {
    const auto now = Clock::now();
    while (!out.empty() && out.front().first <= now) {
      unwritten.insert(unwritten.end(), out.front().second.begin(), out.front().second.end());
      out.pop_front();
    }
    while (!unwritten.empty()) {
      const ssize_t n = ::write(master, unwritten.data(), unwritten.size());
      // The master is non-blocking and may take only part of the bytes. The rest stays in
      // `unwritten`, and the wait below then also watches for room to write.
      if (n <= 0) break;
      unwritten.erase(unwritten.begin(), unwritten.begin() + n);
    }
    // Taken before the read, so the pass that meets the last write does not yet count as finished;
    // a slave still closed on the next pass ends the replay.
    const bool all_met = next >= record.events.size();
    std::vector<std::uint8_t> in;
    const bool closed = read_master(master, 4096, in);
    if (!in.empty()) {
      client_seen = true;
      last_heard = now;
    }
    for (std::size_t i = 0; i < in.size(); ++i) {
      if (next >= record.events.size()) {
        return parted("the run wrote past the record's end: " + hex_of(in, i, 16));
      }
      const RecordEvent& w = record.events[next];
      if (in[i] != w.bytes[matched]) {
        return parted("the run parted from the record at its line " + std::to_string(w.line_no) +
                      ", byte " + std::to_string(matched) + ": it wrote " + hex_of(in, i, 16) +
                      " where the record has " + hex_of(w.bytes, matched, 16));
      }
      // How the client's bytes are split over reads does not matter: a three-byte write arriving
      // as two and one takes `matched` to 2, then 3. One read may also complete several writes.
      if (++matched < w.bytes.size()) continue;
      // The whole write is met: was it on the record's line? A pty keeps the speed, not parity.
      if (serial && speed != 0) {
        const LineSettings ls = read_line_settings(master);
        // A speed missing from the table (0) or the neutral one says nothing about the client's
        // choice, so neither counts as a mismatch. `speed` is still the one in force at this
        // write; events after it are applied further down.
        if (ls.speed != 0 && ls.speed != kNeutralBaud && ls.speed != speed) {
          return parted("the run wrote the record's line " + std::to_string(w.line_no) + " at " +
                        std::to_string(ls.speed) + " baud; the record's run was at " +
                        std::to_string(speed));
        }
      }
      ++result.writes;
      matched = 0;
      const auto written = Clock::now();
      ++next;
      // What the recorded run read after this write comes back as long after it as the read
      // before it ended: the bytes of a read were there no sooner than that, and maybe no later
      // (a read returns only at the end of its wait), so a replay that sent them when the read
      // ended would lose the race with a run's own time-out.
      double since = w.time;
      for (; next < record.events.size() && record.events[next].kind != RecordEvent::write;
           ++next) {
        const RecordEvent& e = record.events[next];
        if (e.kind == RecordEvent::read) {
          if (!e.bytes.empty()) {
            // With a write at 1.00 and reads ending at 1.05 and 1.20, the first read's bytes are
            // due at once and the second's 0.05 s after the write.
            const auto delay = std::chrono::duration<double>(since - w.time);
            out.emplace_back(written + std::chrono::duration_cast<Clock::duration>(delay), e.bytes);
          }
          // An empty read moves the mark too: it shows that nothing had arrived by its end.
          since = e.time;
        }
        if (e.kind == RecordEvent::open || e.kind == RecordEvent::line) speed = e.speed;
      }
    }
    if (closed) {
      // A client that closes may come again (the record's run reopened the port); between
      // clients the slave goes back to the neutral mode, as the simulator does.
      drop_queued(master);
      // Bytes meant for the client that left must not reach the next one. `next` and `matched` are
      // kept, so a client that reopens carries on at the same place in the record.
      out.clear();
      unwritten.clear();
      set_neutral(master, read_mode);
      if (all_met && client_seen && out.empty()) {
        result.followed = true;
        result.message = "the run followed the record: " + std::to_string(result.writes) +
                         " writes, every reply played";
        return finish();
      }
    }
    if (!client_seen && Clock::now() - started > std::chrono::seconds(60)) {
      return parted("no run came to the replay within 60 s");
    }
    // Silence is measured from the client's last bytes, not from the last reply sent. It is a
    // failure with writes outstanding and a normal end without.
    if (client_seen && Clock::now() - last_heard > std::chrono::milliseconds(idle_ms)) {
      if (next < record.events.size()) {
        return parted("the run stopped before the record's line " +
                      std::to_string(record.events[next].line_no) + " (it wrote nothing for " +
                      std::to_string(idle_ms) + " ms)");
      }
      result.followed = true;
      result.message = "the run followed the record: " + std::to_string(result.writes) + " writes";
      return finish();
    }
    // The cap keeps the time limits above checked even when nothing happens. A reply due sooner
    // shortens the wait: one due in 12 ms gives 12, an overdue one 0.
    std::optional<std::chrono::nanoseconds> wait = std::chrono::milliseconds(closed ? 5 : 50);
    if (!out.empty()) {
      const auto until = out.front().first - Clock::now();
      if (until < *wait) wait = std::chrono::duration_cast<std::chrono::nanoseconds>(until);
      if (*wait < std::chrono::nanoseconds(0)) wait = std::chrono::nanoseconds(0);
    }
    // A hung-up master counts as readable, so waiting on it would return at once and spin; a short
    // sleep paces the wait for a client to reopen.
    if (closed) {
      std::this_thread::sleep_for(*wait);
      continue;
    }
    Ready ready;
    // The outcome is not needed, since each pass tries the non-blocking read and write anyway; an
    // interrupted wait just means an earlier pass.
    wait_ready(wake, master, !unwritten.empty(), wait, ready);
  }
}

}  // namespace rcxsim
