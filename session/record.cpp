/*
 * Turns the tower port's events into timed lines of text in one file. start_record opens the file,
 * fixes time zero, writes the two heading lines and then hooks the callbacks to the port. Each
 * callback builds its line, mostly through the pure record_* functions, and hands it to put, the
 * one place that writes. All of them share the single recorder, and end_record closes it at exit.
 */
#include "session/record.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/version.h"
#include "tower/rcx_comm.h"
#include "tower/tap.h"

const char* const RECORD_MAGIC = "quarn-record 1";

namespace {

// Indexed by way_of's result, so the order here and the numbers there must change together.
const char* const WAY_NAMES[] = {"serial", "usb-node", "usb-direct"};

std::string time_text(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", t);
  return buf;
}

// Kept as one global because the exit handler takes no argument; a null file means no record is
// running, and put then does nothing.
struct Recorder {
  std::FILE* file = nullptr;
  std::string path;
  std::string progname;
  bool failed = false;
  std::chrono::steady_clock::time_point start;
};
Recorder recorder;

using Clock = std::chrono::steady_clock;

double since_start(Clock::time_point at) {
  return std::chrono::duration<double>(at - recorder.start).count();
}

// Flushes after each line so that a run that dies abruptly keeps what came before. The first
// failure sets failed, which silences later lines and keeps the message to one.
void put(const std::string& line) {
  if (recorder.file == nullptr || recorder.failed) return;
  if (std::fputs(line.c_str(), recorder.file) < 0 || std::fflush(recorder.file) != 0) {
    recorder.failed = true;
    std::fprintf(stderr, "%s: cannot write the record %s: %s (it ends here)\n",
                 recorder.progname.c_str(), recorder.path.c_str(), std::strerror(errno));
  }
}

int way_of(const char* kind) {
  const std::string k = kind;
  if (k == "serial") return 0;
  if (k == "usb-direct") return 2;
  return 1;  // the USB tower's kernel node, or LEGO's driver on Windows
}

void on_opened(void*, const char* path, const char* kind, int /*usb*/, int fast,
               Clock::time_point at) {
  put(record_open_line(since_start(at), way_of(kind), fast, path));
}
// A line change that did not succeed leaves no trace in the record.
void on_line(void*, int line, int result, const std::string& /*why*/, Clock::time_point at) {
  if (result == 0) put(record_line_line(since_start(at), line));
}
void on_wrote(void*, const unsigned char* bytes, int /*len*/, int n, Clock::time_point at) {
  put(record_bytes_line('w', since_start(at), bytes, n, 0));
}
// Stamped with the end of the read, not its start; a read that got nothing still leaves its time
// and wait.
void on_read(void*, const unsigned char* bytes, int n, int /*wanted*/, int /*expected*/,
             unsigned timeout_ms, Clock::time_point /*start*/, Clock::time_point end) {
  put(record_bytes_line('r', since_start(end), bytes, n, timeout_ms));
}
void on_purged(void*, Clock::time_point at) {
  put("purge " + time_text(since_start(at)) + "\n");
}
void on_closed(void*, Clock::time_point at) {
  put("close " + time_text(since_start(at)) + "\n");
}

// The null file afterwards turns any later event into a no-op instead of a write to a closed
// stream.
void end_record() {
  put("end " + time_text(since_start(Clock::now())) + "\n");
  if (recorder.file != nullptr) std::fclose(recorder.file);
  recorder.file = nullptr;
}

}  // namespace

// Way 2 with fast set gives "usb-direct fast 2400 8O1 complement": only the serial way opens at
// 4800.
std::string record_open_line(double t, int way, int fast, const char* path) {
  const char* way_name = (way >= 0 && way <= 2) ? WAY_NAMES[way] : "serial";
  // The USB tower sets no line of its own here: it starts at the RCX's 2400 baud, odd parity.
  const char* settings = fast != 0 && way == 0 ? "4800 8N1 plain" : "2400 8O1 complement";
  return std::string("open ") + time_text(t) + " " + way_name + " " + (fast ? "fast" : "slow") +
         " " + settings + " " + path + "\n";
}

std::string record_line_line(double t, int line) {
  const char* text = line == RCX_LINE_FAST       ? "fast 4800 8N1 plain"
                     : line == RCX_LINE_ROM_FAST ? "rom-fast 4800 8O1 plain"
                                                 : "slow 2400 8O1 complement";
  return "line " + time_text(t) + " " + text + "\n";
}

// With 'r', 1.5, the bytes 0x55 0xff and a wait of 100, the line is "r 1.500000 100 55 ff"; a 'w'
// line has no wait.
std::string record_bytes_line(char dir, double t, const unsigned char* bytes, int n,
                              unsigned timeout_ms) {
  std::string line(1, dir);
  line += " " + time_text(t);
  if (dir == 'r') line += " " + std::to_string(timeout_ms);
  static const char hex[] = "0123456789abcdef";
  for (int i = 0; i < n; ++i) {
    line += ' ';
    line += hex[bytes[i] >> 4];
    line += hex[bytes[i] & 15];
  }
  return line + "\n";
}

void start_record(const char* progname, const char* program, const std::string& path) {
  recorder.progname = progname;
  recorder.path = path;
  recorder.file = std::fopen(path.c_str(), "w");
  if (recorder.file == nullptr) {
    std::fprintf(stderr, "%s: cannot write the record %s: %s\n", progname, path.c_str(),
                 std::strerror(errno));
    std::exit(1);
  }
  // Must precede the first event, since every time is counted from here.
  recorder.start = std::chrono::steady_clock::now();
  put(std::string(RECORD_MAGIC) + "\n");
  put("program " + version_line(program) + "\n");
  TowerTap tap;
  tap.opened = on_opened;
  tap.wrote = on_wrote;
  tap.read = on_read;
  tap.line = on_line;
  tap.purged = on_purged;
  tap.closed = on_closed;
  rcx_set_tap(&tap);
  std::atexit(end_record);
}
