// quarn-usb-bench: a whole program download (65535 bytes by default) and a whole firmware (16 KB)
// through the direct USB path: the real quarnrun and quarnfirmdl, the real libusb, and the fake
// tower of usbfake with its line paced at 2400 baud (11 bits a byte); each against the line's own
// limit for the same exchanges.
//
// The limit: every byte of every request and reply frame (and the wake-up's) at the line rate and
// the brick's delay before each reply; for the firmware also the ROM's 30 ms pause before each
// request that follows one of its replies (the client's own time, which no speed-up shrinks).
// There is no driver's hold on this path: the tower hands bytes over as they come.
//
// CPU: under umockdev every wait on the tower's node returns at once and libusb reaps again, so
// the processes' CPU time measures that spin, not the transport. What shows whether the transport
// polls is what it asks for: with --poll-count LIB (the preload library built beside this program)
// the client's poll() calls are counted by their time-out. A transport that waits asks for the time
// left; one that polls asks for none.
//
//   quarn-usb-bench --usbfake PATH --quarnrun PATH --quarnfirmdl PATH [--poll-count LIB]
//                   [--speedup N] [--size BYTES] [--firmware-size BYTES] [--brick-delay-ms MS]
//                   [--interval MS]
// --interval MS has the fake tower hand out packets only on its input endpoint's polling, every
// MS ms, as a real tower's are (10 ms in its first two configurations); the default hands each
// byte over as it comes, which shows the transport's own time alone. --speedup N paces the line at
// N times 2400 baud and divides the brick's delay by N. Both runs go at once, each on its own fake
// tower. A run counts only when its program ended with status 0 and the brick holds the file. Exit
// status 1 when a run failed; the figures are never judged.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/args.h"
#include "bench/pacing.h"
#include "bench/run_process.h"
#include "bench/scratch.h"
#include "image/image_writer.h"
#include "tools/mkfirmware/sample_firmware.h"

namespace {

constexpr const char* kProgram = "quarn-usb-bench";
constexpr double kRomPauseS = 0.030;

struct Args {
  std::string usbfake, quarnrun, quarnfirmdl, poll_count;
  quarn_bench::PacingArgs pacing;
  std::size_t size = 65535;
  std::size_t firmware_size = 16384;
  int interval_ms = 0;  // the input endpoint's polling, as usbfake --interval
};

using Counts = std::map<std::string, long>;

Counts read_counts(const std::string& path) {
  Counts c;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) c[line.substr(0, eq)] = std::atol(line.c_str() + eq + 1);
  }
  return c;
}

struct Job {
  bool firmware = false;
  std::string name;  // for the report
  std::string file;  // what the client sends
  std::vector<std::uint8_t> expected;
  // Results
  quarn_bench::ProcessResult run;
  bool ok = false;
  std::string why;
  Counts fake, polls;
  long exchanges = 0;
  long line_bytes = 0;
  double line_s = 0, pause_s = 0;
};

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
    t.pop_back();
  const auto at = t.find_last_of("\r\n");
  return at == std::string::npos ? t : t.substr(at + 1);
}

void run_job(const Args& args, const std::string& dir, Job& job) {
  const rcxsim::Config config = quarn_bench::paced_config(args.pacing, false);
  const std::string stem = dir + "/" + (job.firmware ? "firmware" : "program");
  std::vector<std::string> argv = {args.usbfake,
                                   "--baud",
                                   std::to_string(config.pacing.baud),
                                   "--brick-delay-ms",
                                   std::to_string(config.pacing.brick_delay_ms),
                                   "--image",
                                   stem + ".brick",
                                   "--report",
                                   stem + ".report"};
  if (job.firmware) argv.insert(argv.end(), {"--brick", "rom"});
  if (args.interval_ms > 0)
    argv.insert(argv.end(), {"--interval", std::to_string(args.interval_ms)});
  if (!args.poll_count.empty()) argv.insert(argv.end(), {"--child-preload", args.poll_count});
  argv.insert(argv.end(), {"--", job.firmware ? args.quarnfirmdl : args.quarnrun,
                           "--tty=usb:direct", job.file});
  quarn_bench::ProcessOptions options;
  options.env = quarn_bench::environment_with(
      {"QUARN_POLL_COUNT_OUT=" + stem + ".polls", "RCXTTY=/no/such/rcxtty", "RCXUSB"});
  // Generous: three times what the line needs at this pace, and a minute more.
  const double estimate = static_cast<double>(job.expected.size()) * 2.3 *
                          quarn_bench::kBitsPerByte / config.pacing.baud;
  options.timeout_ms = static_cast<int>((3 * estimate + 60) * 1000);
  job.run = quarn_bench::run_process(argv, options);

  std::ifstream in(stem + ".brick", std::ios::binary);
  const std::vector<std::uint8_t> brick{std::istreambuf_iterator<char>(in), {}};
  job.fake = read_counts(stem + ".report");
  job.polls = read_counts(stem + ".polls");
  if (!job.run.started || job.run.exit_status != 0 || brick != job.expected) {
    job.why = "exit status " + std::to_string(job.run.exit_status) +
              (job.run.timed_out ? ", killed" : "") + ", the brick holds " +
              std::to_string(brick.size()) + " bytes: " + last_line(job.run.out + job.run.err);
    return;
  }
  job.ok = true;
  if (job.firmware) {
    job.exchanges = job.fake["rom_requests"];
    job.line_bytes = job.fake["rom_request_frame_bytes"] + job.fake["rom_reply_frame_bytes"] +
                     job.fake["wakeup_bytes"];
    job.line_s = quarn_bench::line_limit_s(config, job.line_bytes, job.fake["rom_replies"]);
    job.pause_s = static_cast<double>(job.fake["rom_paused_gaps"]) * kRomPauseS;
  } else {
    job.exchanges = job.fake["requests"];
    // Complement framing: every payload byte twice, and the header and checksum pair.
    job.line_bytes = 2 * job.fake["request_payload_bytes"] + 5 * job.fake["requests"] +
                     job.fake["reply_bytes"] + job.fake["wakeup_bytes"];
    job.line_s = quarn_bench::line_limit_s(config, job.line_bytes, job.fake["requests"]);
  }
}

void report(const Job& j) {
  if (!j.ok) {
    std::printf("%-12s FAILED: %s\n", j.name.c_str(), j.why.c_str());
    return;
  }
  const double wall = j.run.wall_seconds;
  const double limit = j.line_s + j.pause_s;
  std::printf("%-12s %ld exchanges, %ld bytes on the line\n", j.name.c_str(), j.exchanges,
              j.line_bytes);
  std::printf(
      "             limit %.3f s (line %.3f + ROM pauses %.3f), wall %.3f s, "
      "wall / limit %.4f (%+.2f %%)\n",
      limit, j.line_s, j.pause_s, wall, wall / limit, 100.0 * (wall / limit - 1));
  const double per = j.exchanges > 0 ? static_cast<double>(j.exchanges) : 1.0;
  std::printf(
      "             transfers: %ld in (packets), %ld out, %ld control; the fake's empty "
      "reaps %.0f an exchange (libusb's spin under umockdev)\n",
      j.fake.count("reaps") ? j.fake.at("packets_to_host") : 0,
      j.fake.count("out_transfers") ? j.fake.at("out_transfers") : 0,
      j.fake.count("control_transfers") ? j.fake.at("control_transfers") : 0,
      j.fake.count("empty_reaps") ? static_cast<double>(j.fake.at("empty_reaps")) / per : 0);
  if (!j.polls.empty()) {
    std::printf(
        "             client's waits: %ld with a time-out (%.1f an exchange), %ld without "
        "one (%.2f an exchange), %ld endless\n",
        j.polls.at("timed_waits"), static_cast<double>(j.polls.at("timed_waits")) / per,
        j.polls.at("zero_waits"), static_cast<double>(j.polls.at("zero_waits")) / per,
        j.polls.at("endless_waits"));
  }
}

Args parse_args(int argc, char** argv) {
  Args a;
  using quarn_bench::bounded_int;
  using quarn_bench::option_value;
  for (int i = 1; i < argc; ++i) {
    if (quarn_bench::pacing_option(kProgram, argc, argv, i, a.pacing)) continue;
    const std::string arg = argv[i];
    auto value = [&](const char* what) { return option_value(kProgram, argc, argv, i, what); };
    if (arg == "--usbfake") {
      a.usbfake = value("--usbfake");
    } else if (arg == "--quarnrun") {
      a.quarnrun = value("--quarnrun");
    } else if (arg == "--quarnfirmdl") {
      a.quarnfirmdl = value("--quarnfirmdl");
    } else if (arg == "--poll-count") {
      a.poll_count = value("--poll-count");
    } else if (arg == "--size") {
      a.size =
          static_cast<std::size_t>(bounded_int(kProgram, value("--size"), "image size", 2, 65535));
    } else if (arg == "--interval") {
      a.interval_ms = bounded_int(kProgram, value("--interval"), "polling interval", 0, 255);
    } else if (arg == "--firmware-size") {
      a.firmware_size = static_cast<std::size_t>(
          bounded_int(kProgram, value("--firmware-size"), "firmware size",
                      static_cast<long>(quarn_firmware::kMinFirmwareSize),
                      static_cast<long>(quarn_firmware::kMaxFirmwareSize)));
    } else {
      std::fprintf(stderr,
                   "usage: %s --usbfake PATH --quarnrun PATH --quarnfirmdl PATH [--poll-count LIB] "
                   "[--speedup N] [--size BYTES] [--firmware-size BYTES] [--brick-delay-ms MS] "
                   "[--interval MS]\n",
                   kProgram);
      std::exit(2);
    }
  }
  for (const std::string* p : {&a.usbfake, &a.quarnrun, &a.quarnfirmdl}) {
    if (p->empty() || access(p->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s: --usbfake, --quarnrun and --quarnfirmdl name programs to run\n",
                   kProgram);
      std::exit(2);
    }
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const std::string dir = quarn_bench::make_scratch_dir(kProgram);
  if (dir.empty()) return 2;

  Job program, firmware;
  program.name = "quarnrun";
  program.expected = quarn_image::sample_image(args.size, ORDER_BE, 7);
  program.file = dir + "/program.img";
  firmware.firmware = true;
  firmware.name = "quarnfirmdl";
  firmware.expected = quarn_firmware::sample_firmware(args.firmware_size);
  firmware.file = dir + "/firmware.srec";
  if (!quarn_image::write_file(program.file, program.expected) ||
      !quarn_bench::write_text(
          firmware.file, quarn_firmware::srecords(firmware.expected, quarn_firmware::kFirmwareBase,
                                                  quarn_firmware::kFirmwareBase, "bench"))) {
    std::fprintf(stderr, "%s: cannot write the files to send in %s\n", kProgram, dir.c_str());
    return 2;
  }
  std::printf("USB direct-path benchmark: %zu-byte program, %zu-byte firmware, %s, fake tower",
              args.size, args.firmware_size, quarn_bench::pacing_text(args.pacing).c_str());
  if (args.interval_ms > 0) std::printf(" polled every %d ms", args.interval_ms);
  std::printf("\n");
  std::fflush(stdout);

  std::thread a([&] { run_job(args, dir, program); });
  std::thread b([&] { run_job(args, dir, firmware); });
  a.join();
  b.join();
  std::system(("rm -rf '" + dir + "'").c_str());
  report(program);
  report(firmware);
  return program.ok && firmware.ok ? 0 : 1;
}
