// quarn-bench: how long a whole download of an image (65535 bytes unless --size says) takes
// through the simulated tower and brick with the line paced at 2400 baud (11 bits a byte), against
// the line's own limit for the same exchanges, and how much CPU quarnrun spends on it.
//
// The line's limit: every byte of every request frame and reply frame (and the wake-up's bytes) at
// the line rate, plus the brick's processing delay before each reply. The serial tower's echo
// travels while the request does, so it adds nothing. In USB mode the simulator also models the
// Linux driver, which holds received bytes until 50 ms of silence: that is reported beside the
// line's limit, as a second limit, not hidden in it.
//
//   quarn-bench --quarnrun PATH [--speedup N] [--mode serial|usb|both] [--size BYTES]
//               [--brick-delay-ms MS] [--runs N]
// --speedup N paces the line at N times 2400 baud and divides the brick's delay by N (the
// driver's 50 ms stays), for a quick run. Both modes run at once, each on its own simulator.
// --runs N downloads N times, one run after the other, and ends with each mode's spread: the
// figures of one run move with the load of the machine.
// Exit status 1 only when a download itself failed; the figures are reported, never judged.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/args.h"
#include "bench/pacing.h"
#include "bench/run_process.h"
#include "bench/scratch.h"
#include "bench/usb_tower_sysfs.h"
#include "image/image_writer.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

using quarn_bench::kBitsPerByte;
using quarn_bench::kUsbHoldS;

struct Args {
  std::string quarnrun;
  quarn_bench::PacingArgs pacing;
  std::size_t size = 65535;
  int runs = 1;
};

struct Exchanges {
  int requests = 0;
  long request_bytes = 0;  // framed, as on the line
  long reply_bytes = 0;
  int wakeup_bytes = 0;
  int blocks = 0;
};

struct ModeResult {
  bool usb = false;
  bool ok = false;
  std::string why;  // when !ok
  quarn_bench::ProcessResult run;
  Exchanges ex;
  double line_limit_s = 0;
  double driver_hold_s = 0;  // USB: 50 ms for every reply
};

Exchanges count_exchanges(const rcxsim::Log& log) {
  Exchanges e;
  e.requests = static_cast<int>(log.requests_seen);
  // Complement framing: every payload byte twice, and the header and checksum pair.
  e.request_bytes = static_cast<long>(2 * log.request_payload_bytes + 5 * log.requests_seen);
  e.reply_bytes = static_cast<long>(log.reply_bytes);
  e.wakeup_bytes = log.wakeup_bytes;
  e.blocks = static_cast<int>(log.blocks_seen);
  return e;
}

ModeResult run_mode(const Args& args, bool usb, const std::string& image_path,
                    const std::vector<std::uint8_t>& image) {
  ModeResult m;
  m.usb = usb;
  const rcxsim::Config config = quarn_bench::paced_config(args.pacing, usb);
  rcxsim::Simulator sim(config);
  if (!sim.open()) {
    m.why = std::string("cannot open a pty: ") + std::strerror(errno);
    return m;
  }
  sim.start();
  // Generous: three times what the line needs at this pace, and a minute more.
  const double line_estimate =
      static_cast<double>(image.size()) * 2.3 * kBitsPerByte / config.pacing.baud;
  const int kill_after_ms = static_cast<int>((3 * line_estimate + 60) * 1000);
  std::vector<std::string> argv;
  if (usb) {
    argv = {"/usr/bin/env",
            "RCXUSB=" + sim.slave_path(),
            quarn_bench::usb_tower_sysfs(sim.slave_path()),
            args.quarnrun,
            "--tty=usb",
            image_path};
  } else {
    argv = {args.quarnrun, "--tty=" + sim.slave_path(), image_path};
  }
  quarn_bench::ProcessOptions options;
  options.timeout_ms = kill_after_ms;
  m.run = quarn_bench::run_process(argv, options);
  sim.stop();
  const rcxsim::Log log = sim.log();

  if (!m.run.started) {
    m.why = m.run.err;
    return m;
  }
  if (m.run.exit_status != 0 || log.image != image) {
    m.why = "the download failed (exit status " + std::to_string(m.run.exit_status) + ", signal " +
            std::to_string(m.run.signal) + (m.run.timed_out ? ", killed" : "") + "): " + m.run.out +
            m.run.err.substr(
                m.run.err.rfind('\r') == std::string::npos ? 0 : m.run.err.rfind('\r') + 1);
    return m;
  }
  m.ok = true;
  m.ex = count_exchanges(log);
  const long line_bytes = m.ex.request_bytes + m.ex.reply_bytes + m.ex.wakeup_bytes;
  m.line_limit_s = quarn_bench::line_limit_s(config, line_bytes, m.ex.requests);
  if (usb) m.driver_hold_s = m.ex.requests * kUsbHoldS;
  return m;
}

void report(const ModeResult& m) {
  const char* name = m.usb ? "usb" : "serial";
  if (!m.ok) {
    std::printf("%-6s  FAILED: %s\n", name, m.why.c_str());
    return;
  }
  const double wall = m.run.wall_seconds;
  const double cpu = m.run.user_seconds + m.run.system_seconds;
  const long line_bytes = m.ex.request_bytes + m.ex.reply_bytes + m.ex.wakeup_bytes;
  std::printf("%-6s  exchanges %d (%d blocks), %ld bytes on the line\n", name, m.ex.requests,
              m.ex.blocks, line_bytes);
  std::printf("        line limit %.3f s, wall %.3f s, wall / limit %.4f (%+.2f %%)\n",
              m.line_limit_s, wall, wall / m.line_limit_s, 100.0 * (wall / m.line_limit_s - 1));
  if (m.usb) {
    const double with_hold = m.line_limit_s + m.driver_hold_s;
    std::printf(
        "        driver's hold %.3f s (50 ms a reply): limit with it %.3f s, wall / that %.4f "
        "(%+.2f %%)\n",
        m.driver_hold_s, with_hold, wall / with_hold, 100.0 * (wall / with_hold - 1));
  }
  std::printf("        quarnrun CPU %.3f s (user %.3f, system %.3f), %.3f %% of the wall time\n",
              cpu, m.run.user_seconds, m.run.system_seconds, 100.0 * cpu / wall);
}

// The spread of the runs of one mode that completed: wall / limit (for USB, against the limit
// with the driver's hold) and CPU / wall.
void report_spread(const std::vector<ModeResult>& runs) {
  std::vector<double> ratio, cpu;
  for (const ModeResult& m : runs) {
    if (!m.ok) continue;
    const double limit = m.line_limit_s + m.driver_hold_s;
    ratio.push_back(m.run.wall_seconds / limit);
    cpu.push_back(100.0 * (m.run.user_seconds + m.run.system_seconds) / m.run.wall_seconds);
  }
  if (ratio.empty()) return;
  std::sort(ratio.begin(), ratio.end());
  std::sort(cpu.begin(), cpu.end());
  const std::size_t mid = ratio.size() / 2;
  std::printf(
      "%-6s  %zu of %zu runs: wall / %s min %.4f, median %.4f, max %.4f; CPU / wall median "
      "%.3f %%, max %.3f %%\n",
      runs.front().usb ? "usb" : "serial", ratio.size(), runs.size(),
      runs.front().usb ? "(limit + hold)" : "limit", ratio.front(), ratio[mid], ratio.back(),
      cpu[mid], cpu.back());
}

constexpr const char* kProgram = "quarn-bench";

using quarn_bench::bounded_int;
using quarn_bench::option_value;
using quarn_bench::require_quarnrun;

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    if (quarn_bench::pacing_option(kProgram, argc, argv, i, a.pacing)) continue;
    const std::string arg = argv[i];
    auto value = [&](const char* what) { return option_value(kProgram, argc, argv, i, what); };
    if (arg == "--quarnrun") {
      a.quarnrun = value("--quarnrun");
    } else if (arg == "--runs") {
      a.runs = bounded_int(kProgram, value("--runs"), "count of runs", 1, 100);
    } else if (arg == "--size") {
      a.size =
          static_cast<std::size_t>(bounded_int(kProgram, value("--size"), "image size", 2, 65535));
    } else {
      std::fprintf(stderr,
                   "usage: quarn-bench --quarnrun PATH [--speedup N] [--mode serial|usb|both] "
                   "[--size BYTES] [--brick-delay-ms MS] [--runs N]\n");
      std::exit(2);
    }
  }
  require_quarnrun(kProgram, a.quarnrun);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const std::vector<std::uint8_t> image = quarn_image::sample_image(args.size, ORDER_BE, 7);
  const std::string dir = quarn_bench::make_scratch_dir(kProgram);
  if (dir.empty()) return 2;
  const std::string image_path = dir + "/image.bin";
  if (!quarn_image::write_file(image_path, image)) {
    std::fprintf(stderr, "quarn-bench: cannot write %s\n", image_path.c_str());
    return 2;
  }
  std::printf("Download benchmark: %zu-byte image, %s\n", image.size(),
              quarn_bench::pacing_text(args.pacing).c_str());
  std::fflush(stdout);

  std::vector<ModeResult> serial_runs, usb_runs;
  bool ok = true;
  for (int run = 1; run <= args.runs; ++run) {
    if (args.runs > 1) std::printf("run %d of %d\n", run, args.runs);
    ModeResult serial, usb;
    std::thread serial_thread, usb_thread;
    if (args.pacing.serial)
      serial_thread = std::thread([&] { serial = run_mode(args, false, image_path, image); });
    if (args.pacing.usb)
      usb_thread = std::thread([&] { usb = run_mode(args, true, image_path, image); });
    if (serial_thread.joinable()) serial_thread.join();
    if (usb_thread.joinable()) usb_thread.join();
    if (args.pacing.serial) {
      report(serial);
      ok = ok && serial.ok;
      serial_runs.push_back(serial);
    }
    if (args.pacing.usb) {
      report(usb);
      ok = ok && usb.ok;
      usb_runs.push_back(usb);
    }
    std::fflush(stdout);
  }
  unlink(image_path.c_str());
  rmdir(dir.c_str());
  if (args.runs > 1) {
    if (!serial_runs.empty()) report_spread(serial_runs);
    if (!usb_runs.empty()) report_spread(usb_runs);
  }
  return ok ? 0 : 1;
}
