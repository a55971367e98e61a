#include "session/record.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/version.h"
#include "tower/rcx_comm.h"

const char* const RECORD_MAGIC = "quarn-record 1";

namespace {

const char* const WAY_NAMES[] = {"serial", "usb-node", "usb-direct"};

std::string time_text(double t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6f", t);
  return buf;
}

struct Recorder {
  std::FILE* file = nullptr;
  std::string path;
  std::string progname;
  bool failed = false;
  std::chrono::steady_clock::time_point start;
};
Recorder recorder;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - recorder.start).count();
}

void put(const std::string& line) {
  if (recorder.file == nullptr || recorder.failed) return;
  if (std::fputs(line.c_str(), recorder.file) < 0 || std::fflush(recorder.file) != 0) {
    recorder.failed = true;
    std::fprintf(stderr, "%s: cannot write the record %s: %s (it ends here)\n",
                 recorder.progname.c_str(), recorder.path.c_str(), std::strerror(errno));
  }
}

void on_opened(const char* path, int way, int fast) {
  put(record_open_line(now(), way, fast, path));
}
void on_line(int line) {
  put(record_line_line(now(), line));
}
void on_wrote(const unsigned char* bytes, int /*asked*/, int written) {
  put(record_bytes_line('w', now(), bytes, written, 0));
}
void on_read(const unsigned char* bytes, int count, int /*wanted*/, unsigned timeout_ms) {
  put(record_bytes_line('r', now(), bytes, count, timeout_ms));
}
void on_purged() {
  put("purge " + time_text(now()) + "\n");
}
void on_closed() {
  put("close " + time_text(now()) + "\n");
}

const RcxTap RECORD_TAP = {on_opened, on_line, on_wrote, on_read, on_purged, on_closed};

void end_record() {
  put("end " + time_text(now()) + "\n");
  if (recorder.file != nullptr) std::fclose(recorder.file);
  recorder.file = nullptr;
}

}  // namespace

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
  recorder.start = std::chrono::steady_clock::now();
  put(std::string(RECORD_MAGIC) + "\n");
  put("program " + version_line(program) + "\n");
  rcx_tap = &RECORD_TAP;
  std::atexit(end_record);
}
