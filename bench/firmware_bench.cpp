// quarn-firmware-bench: how long a firmware takes to go into a fresh brick through its ROM, with
// the simulated line paced at 2400 baud (11 bits a byte), against the line's own limit for the
// same exchanges; how much CPU the downloader spends on it; and the same firmware put in by nqc
// against the same simulated line, side by side.
//
// The limit: every byte of every request and reply frame (and the wake-up's) at the line rate,
// the brick's delay before each reply, the ROM's 30 ms pause before each request that follows one
// of its replies, and in USB mode the Linux driver's hold of 50 ms a reply. The pause and the hold
// are the client's and the driver's own time: they do not shrink with --speedup. nqc keeps no
// pause, so its figures are also given against the limit without the pauses.
//
// The fast downloads (quarnfirmdl --fast, nqc -firmfast; serial tower only: the kernel node cannot
// change its speed) run their stub at that rate and the rest on the ROM's fast line, 4800 baud
// (11 bits a byte, however the slow line is sped up): their limit takes each frame at the rate it
// went at, the line's rate up to the stub's unlock reply and 4800 baud after it.
//
//   quarn-firmware-bench [--quarnfirmdl PATH] [--nqc PATH|none] [--speedup N]
//                        [--mode serial|usb|both] [--size BYTES]... [--brick-delay-ms MS]
//                        [--download normal|fast|both]
// Default sizes 16384 and 28254 bytes (the largest the ROM takes). nqc is looked for on PATH; over
// USB it needs root (it knows the tower only as /dev/usb/legousbtower0, given to it in a mount
// namespace of its own). Every run of a size goes at once, each on its own simulator. A run
// counts only when the program ended with status 0 and the simulator holds the file's image,
// unlocked. Exit status 1 when a quarnfirmdl run failed; the figures are reported, never judged.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/args.h"
#include "bench/pacing.h"
#include "bench/run_process.h"
#include "bench/scratch.h"
#include "bench/usb_tower_sysfs.h"
#include "tools/mkfirmware/sample_firmware.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

constexpr const char* kProgram = "quarn-firmware-bench";
constexpr double kRomPauseS = 0.030;
constexpr double kFastLineBaud = 4800;
using quarn_bench::kBitsPerByte;
using quarn_bench::kUsbHoldS;

struct Args {
  std::string quarnfirmdl;
  std::string nqc;
  quarn_bench::PacingArgs pacing;
  std::vector<std::size_t> sizes;
  bool normal = true;  // the normal downloads
  bool fast = true;    // the fast ones
};

struct Run {
  std::string client;  // "quarnfirmdl" or "nqc"
  bool fast = false;   // --fast, -firmfast
  bool usb = false;
  bool skipped = false;  // `why` says why
  bool ok = false;
  std::string why;
  quarn_bench::ProcessResult child;
  rcxsim::RomLog rom;
  int wakeup_bytes = 0;
  double line_s = 0;    // frames and the brick's delays
  long fast_bytes = 0;  // the frames' bytes after the stub's unlock, on the ROM's fast line
  double pause_s = 0;   // the ROM's pauses
  double hold_s = 0;    // USB: the driver's hold
};

// The last line the program printed, for a failure's report.
std::string last_line(const quarn_bench::ProcessResult& c) {
  std::string text = c.out + c.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  const std::size_t at = text.find_last_of("\r\n");
  return at == std::string::npos ? text : text.substr(at + 1);
}

// nqc over USB: a private mount namespace whose /dev holds the tower's name bound to the pty.
std::vector<std::string> nqc_usb_argv(const std::string& nqc, const std::string& pty,
                                      const std::string& dev_dir, const std::string& srec) {
  const std::string script =
      "set -e; mount -t tmpfs tmpfs \"$1\"; mkdir \"$1/usb\"; : >\"$1/usb/legousbtower0\"; "
      ": >\"$1/null\"; mount --bind \"$2\" \"$1/usb/legousbtower0\"; "
      "mount --bind /dev/null \"$1/null\"; mount --rbind \"$1\" /dev; "
      "exec \"$3\" -Susb -firmware \"$4\"";
  return {"/usr/bin/unshare",
          "-m",
          "--propagation",
          "private",
          "/bin/sh",
          "-c",
          script,
          "sh",
          dev_dir,
          pty,
          nqc,
          srec};
}

Run run_one(const Args& args, const std::string& client, bool fast, bool usb,
            const std::string& dir, const std::string& srec,
            const std::vector<std::uint8_t>& image) {
  Run r;
  r.client = client;
  r.fast = fast;
  r.usb = usb;
  const bool nqc = client == "nqc";
  if (fast && usb) {
    r.skipped = true;
    r.why = "the kernel node cannot change the tower's speed (the direct path: quarn-usb-bench)";
    return r;
  }
  if (nqc && usb && (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)) {
    r.skipped = true;
    r.why = "needs root and unshare to give nqc a USB tower node";
    return r;
  }
  rcxsim::Config config = quarn_bench::paced_config(args.pacing, usb);
  config.brick = rcxsim::BrickMode::rom;
  rcxsim::Simulator sim(config);
  if (!sim.open()) {
    r.why = std::string("cannot open a pty: ") + std::strerror(errno);
    return r;
  }
  sim.start();
  // Generous: three times what the line, the pauses and nqc's sleeps need, and a minute more.
  const double blocks = static_cast<double>(image.size() / 200 + 1);
  const double estimate =
      static_cast<double>(image.size()) * 2.1 * kBitsPerByte / config.pacing.baud + blocks * 0.5;
  const int kill_after_ms = static_cast<int>((3 * estimate + 60) * 1000);

  std::vector<std::string> argv;
  const std::string dev_dir = dir + "/dev-" + (usb ? "usb" : "serial");
  if (nqc && usb) {
    if (mkdir(dev_dir.c_str(), 0700) != 0 && errno != EEXIST) {
      r.why = "cannot make " + dev_dir;
      return r;
    }
    argv = nqc_usb_argv(args.nqc, sim.slave_path(), dev_dir, srec);
  } else if (nqc) {
    argv = {args.nqc, "-S" + sim.slave_path(), fast ? "-firmfast" : "-firmware", srec};
  } else if (fast) {
    argv = {args.quarnfirmdl, "--fast", "--tty=" + sim.slave_path(), srec};
  } else if (usb) {
    argv = {"/usr/bin/env",
            "RCXUSB=" + sim.slave_path(),
            quarn_bench::usb_tower_sysfs(sim.slave_path()),
            "RCXTTY=/no/such/rcxtty",
            args.quarnfirmdl,
            "--tty=usb",
            srec};
  } else {
    argv = {args.quarnfirmdl, "--tty=" + sim.slave_path(), srec};
  }
  quarn_bench::ProcessOptions options;
  options.timeout_ms = kill_after_ms;
  // The log as the stub's unlock left it: every frame up to it went at the slow line's rate. The
  // client waits the ROM's pause after the unlock's reply before it sends anything more, so a
  // look every millisecond or two finds the log between the two.
  std::atomic<bool> running{true};
  rcxsim::Log at_stub;
  std::thread watcher;
  if (fast) {
    watcher = std::thread([&] {
      while (running) {
        rcxsim::Log log = sim.log();
        if (!log.rom.runs.empty()) {
          at_stub = std::move(log);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  r.child = quarn_bench::run_process(argv, options);
  running = false;
  if (watcher.joinable()) watcher.join();
  sim.stop();
  rmdir(dev_dir.c_str());
  const rcxsim::Log log = sim.log();
  r.rom = log.rom;
  r.wakeup_bytes = log.wakeup_bytes;

  if (!r.child.started) {
    r.why = r.child.err;
    return r;
  }
  if (r.child.exit_status != 0 || !log.rom.unlocked || log.rom.firmware != image) {
    r.why = "the download failed (exit status " + std::to_string(r.child.exit_status) +
            (r.child.timed_out ? ", killed" : "") + ", " +
            (log.rom.unlocked ? "unlocked" : "not unlocked") + ", " +
            std::to_string(log.rom.firmware.size()) + " bytes stored): " + last_line(r.child);
    return r;
  }
  if (fast && at_stub.rom.runs.empty()) {
    r.why = "no stub ran: the download was not a fast one";
    return r;
  }
  r.ok = true;
  const long line_bytes = r.rom.request_frame_bytes + r.rom.reply_frame_bytes + r.wakeup_bytes;
  if (fast) {
    r.fast_bytes = line_bytes - (at_stub.rom.request_frame_bytes + at_stub.rom.reply_frame_bytes +
                                 at_stub.wakeup_bytes);
  }
  r.line_s = quarn_bench::line_limit_s(config, line_bytes - r.fast_bytes, r.rom.replies) +
             static_cast<double>(r.fast_bytes) * quarn_bench::kBitsPerByte / kFastLineBaud;
  r.pause_s = r.rom.paused_gaps * kRomPauseS;
  if (usb) r.hold_s = r.rom.replies * kUsbHoldS;
  return r;
}

void report(const Run& r) {
  const std::string name = r.client +
                           (r.fast ? (r.client == "nqc" ? " -firmfast" : " --fast") : "") +
                           (r.usb ? " usb" : " serial");
  if (r.skipped) {
    std::printf("  %-26s skipped: %s\n", name.c_str(), r.why.c_str());
    return;
  }
  if (!r.ok) {
    std::printf("  %-26s FAILED: %s\n", name.c_str(), r.why.c_str());
    return;
  }
  const double wall = r.child.wall_seconds;
  const double cpu = r.child.user_seconds + r.child.system_seconds;
  const double limit = r.line_s + r.pause_s + r.hold_s;
  std::printf(
      "  %-26s wall %8.3f s   limit %8.3f s = line %.3f + ROM pauses %.3f + driver's hold "
      "%.3f   wall/limit %.4f\n",
      name.c_str(), wall, limit, r.line_s, r.pause_s, r.hold_s, wall / limit);
  std::printf(
      "  %-26s %d requests (%d blocks, %d repeats, %d sooner than the pause), CPU %.3f s "
      "= %.3f %% of wall",
      "", r.rom.requests, r.rom.blocks_seen, r.rom.repeats, r.rom.early_requests, cpu,
      100.0 * cpu / wall);
  if (r.fast) {
    std::printf(", %ld bytes at 4800 baud, %d frames lost to pauses, %d to runs of zeros",
                r.fast_bytes, r.rom.lost_to_pause, r.rom.lost_to_zeros);
  }
  if (r.client == "nqc")
    std::printf(", wall/(limit without pauses) %.4f", wall / (limit - r.pause_s));
  std::printf("\n");
}

std::string find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(at, end - at) + "/" + name;
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

Args parse_args(int argc, char** argv) {
  using quarn_bench::bounded_int;
  using quarn_bench::option_value;
  Args a;
  bool nqc_given = false;
  for (int i = 1; i < argc; ++i) {
    if (quarn_bench::pacing_option(kProgram, argc, argv, i, a.pacing)) continue;
    const std::string arg = argv[i];
    auto value = [&](const char* what) { return option_value(kProgram, argc, argv, i, what); };
    if (arg == "--quarnfirmdl") {
      a.quarnfirmdl = value("--quarnfirmdl");
    } else if (arg == "--nqc") {
      a.nqc = value("--nqc");
      nqc_given = true;
    } else if (arg == "--size") {
      a.sizes.push_back(static_cast<std::size_t>(
          bounded_int(kProgram, value("--size"), "firmware size", 64, 0x6E5E)));
    } else if (arg == "--download") {
      const std::string which = value("--download");
      if (which != "normal" && which != "fast" && which != "both") {
        std::fprintf(stderr, "%s: --download: normal, fast or both, not '%s'\n", kProgram,
                     which.c_str());
        std::exit(2);
      }
      a.normal = which != "fast";
      a.fast = which != "normal";
    } else {
      std::fprintf(stderr,
                   "usage: %s [--quarnfirmdl PATH] [--nqc PATH|none] [--speedup N] "
                   "[--mode serial|usb|both] [--size BYTES]... [--brick-delay-ms MS] "
                   "[--download normal|fast|both]\n",
                   kProgram);
      std::exit(2);
    }
  }
  if (!nqc_given) a.nqc = find_on_path("nqc");
  if (a.nqc == "none") a.nqc.clear();
  for (const std::string* p : {&a.quarnfirmdl, &a.nqc}) {
    if (!p->empty() && access(p->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s: cannot run %s\n", kProgram, p->c_str());
      std::exit(2);
    }
  }
  if (a.quarnfirmdl.empty() && a.nqc.empty()) {
    std::fprintf(stderr, "%s: nothing to measure: no --quarnfirmdl and no nqc\n", kProgram);
    std::exit(2);
  }
  if (a.sizes.empty()) a.sizes = {16384, 0x6E5E};
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const std::string dir = quarn_bench::make_scratch_dir(kProgram);
  if (dir.empty()) return 2;
  std::printf("Firmware download benchmark: %s, the ROM's pause 30 ms%s\n",
              quarn_bench::pacing_text(args.pacing).c_str(),
              args.nqc.empty() ? "; no nqc to compare with" : "");
  std::fflush(stdout);

  bool ok = true;
  for (std::size_t size : args.sizes) {
    const std::vector<std::uint8_t> image = quarn_firmware::sample_firmware(size);
    const std::string srec = dir + "/firmware-" + std::to_string(size) + ".srec";
    if (!quarn_bench::write_text(
            srec, quarn_firmware::srecords(image, quarn_firmware::kFirmwareBase,
                                           quarn_firmware::kFirmwareBase, "bench"))) {
      std::fprintf(stderr, "%s: cannot write %s\n", kProgram, srec.c_str());
      return 2;
    }
    std::vector<Run> runs;
    for (bool fast : {false, true}) {
      if (!(fast ? args.fast : args.normal)) continue;
      for (const std::string& client : {std::string("quarnfirmdl"), std::string("nqc")}) {
        if ((client == "nqc" ? args.nqc : args.quarnfirmdl).empty()) continue;
        for (bool usb : {false, true}) {
          if (!(usb ? args.pacing.usb : args.pacing.serial)) continue;
          Run r;
          r.client = client;
          r.fast = fast;
          r.usb = usb;
          runs.push_back(r);
        }
      }
    }
    std::vector<std::thread> threads;
    for (Run& r : runs)
      threads.emplace_back([&, client = r.client, fast = r.fast, usb = r.usb] {
        r = run_one(args, client, fast, usb, dir, srec, image);
      });
    for (std::thread& t : threads)
      t.join();
    unlink(srec.c_str());

    std::printf("%zu-byte firmware (%zu blocks of up to 200 bytes)\n", size, (size + 199) / 200);
    for (const Run& r : runs) {
      report(r);
      if (r.client == "quarnfirmdl" && !r.ok && !r.skipped) ok = false;
    }
    // The fast download against the normal one and against the peer's, where both ran.
    auto find = [&](const std::string& client, bool fast) -> const Run* {
      for (const Run& r : runs)
        if (r.client == client && r.fast == fast && !r.usb && r.ok) return &r;
      return nullptr;
    };
    const Run* fast = find("quarnfirmdl", true);
    const Run* normal = find("quarnfirmdl", false);
    const Run* peer = find("nqc", true);
    if (fast != nullptr && normal != nullptr) {
      std::printf("  serial: quarnfirmdl --fast is %.2f x faster than the normal download\n",
                  normal->child.wall_seconds / fast->child.wall_seconds);
    }
    if (fast != nullptr && peer != nullptr) {
      std::printf("  serial: quarnfirmdl --fast takes %.3f of nqc -firmfast's time\n",
                  fast->child.wall_seconds / peer->child.wall_seconds);
    }
    std::fflush(stdout);
  }
  rmdir(dir.c_str());
  return ok ? 0 : 1;
}
