// quarn-fault-matrix: whole downloads through the simulated tower and brick under faults, many runs
// at each setting with fixed seeds, each judged on its own:
//  - exit status 0 only when the brick holds exactly the bytes of the image (and 100% was shown);
//  - every other run ends with exit status 1, no signal, and one of quarnrun's own failure
//    messages, nothing else on its output;
//  - every run ends within the bound that quarnrun's time-outs allow; a kill time-out at twice
//    the bound stops a hang.
// Prints a table for each setting and exits 1 when any run broke one of these.
//
//   quarn-fault-matrix --quarnrun PATH [--short] [--runs N] [--jobs N] [--only TEXT]
//                      [--size BYTES] [--usbfake PATH]
// The rows of the direct USB path run quarnrun inside usbfake's fake tower (where umockdev can
// serve one), judged by the image usbfake reports the brick stored; without it they are left out.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "bench/args.h"
#include "bench/matrix.h"
#include "bench/messages.h"
#include "bench/run_process.h"
#include "bench/scratch.h"
#include "bench/usb_tower_sysfs.h"
#include "image/image_writer.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

struct Setting {
  Setting() = default;
  Setting(std::string n, std::function<void(rcxsim::Config&, std::uint32_t)> a, int full = 100,
          int brief = 6)
      : name(std::move(n)), apply(std::move(a)), runs_full(full), runs_short(brief) {}
  std::string name;
  // Fills in the simulator's configuration for the run with this seed.
  std::function<void(rcxsim::Config&, std::uint32_t seed)> apply;
  int runs_full = 100;
  int runs_short = 6;
  // Set for a row through the direct USB path: usbfake's options for its faults, from the seed.
  std::function<std::vector<std::string>(std::uint32_t seed)> usbfake_faults;
  // Seconds a run may take beyond what the bound allows every row: an attempt that heard another
  // conversation reads on until the line falls silent.
  double extra_bound_s = 0;
};

using RunRecord = quarn_bench::MatrixRun;

struct Args {
  std::string quarnrun;
  quarn_bench::MatrixArgs matrix;
  std::size_t size = 3000;
  std::string usbfake = QUARN_USBFAKE_PATH;  // empty: no fake USB tower to run in
};

// The longest a run may take by quarnrun's own time-outs, with every exchange using all its
// attempts: the wake-up's 4 s limit (its last try may begin just before it), the alive ping in
// both modes, the begin-download request, and every block. On a serial tower each attempt waits
// for its echo (100 ms a read) and then for its reply. On the USB tower a read waits at least
// 250 ms, and first for the time the 2400-baud line needs to carry the request, whatever the
// simulator's own pace.
double bound_seconds(std::size_t image_size, bool usb) {
  const double byte_s = 11.0 / 2400;
  auto attempt = [&](int payload, double timeout) {
    return usb ? (2 * payload + 5) * byte_s + std::max(timeout, 0.25) : 0.1 + timeout;
  };
  const double wakeup = usb ? 0 : 4.0 + 0.1;
  const double pings = 2 * 5 * attempt(1, 0.05);
  const double begin = attempt(3, 0.1);
  const std::size_t count = (image_size + 99) / 100;
  const int last = static_cast<int>(image_size - 100 * (count - 1));
  const double blocks = 5 * (static_cast<double>(count - 1) * attempt(106, 0.1) +
                             attempt(last + 6, last == 100 ? 0.1 : 0.2));
  const double start_and_slack = 2.0;  // process start, a loaded machine
  return wakeup + pings + begin + blocks + start_and_slack;
}

using quarn_bench::pick;

// A setting over the serial tower and then over the USB tower (with the Linux driver's 50 ms hold).
// `apply` is told which; the USB tower's runs take longer, so it gets half as many.
void both_towers(std::vector<Setting>& s, const std::string& serial_name,
                 const std::string& usb_name,
                 std::function<void(rcxsim::Config&, std::uint32_t seed, bool usb)> apply,
                 int runs_full, int runs_short) {
  s.push_back({serial_name,
               [apply](rcxsim::Config& c, std::uint32_t seed) { apply(c, seed, false); }, runs_full,
               runs_short});
  s.push_back({"USB tower, " + usb_name,
               [apply](rcxsim::Config& c, std::uint32_t seed) {
                 c.tower = rcxsim::TowerMode::usb;
                 c.pacing.usb_hold_ms_50 = true;
                 apply(c, seed, true);
               },
               std::max(1, runs_full / 2), std::max(1, runs_short / 2)});
}

std::vector<Setting> settings() {
  using rcxsim::Config;
  auto corrupt = [](double p) {
    return [p](Config& c, std::uint32_t) {
      c.faults.corrupt_to_brick = p;
      c.faults.corrupt_to_host = p;
    };
  };
  std::vector<Setting> s;
  s.push_back({"no faults", corrupt(0.0), 50, 4});
  s.push_back({"bytes corrupted both ways, 0.1 %", corrupt(0.001)});
  s.push_back({"bytes corrupted both ways, 0.5 %", corrupt(0.005)});
  s.push_back({"bytes corrupted both ways, 2 %", corrupt(0.02)});
  s.push_back(
      {"replies dropped, 5 %", [](Config& c, std::uint32_t) { c.faults.drop_reply_prob = 0.05; }});
  s.push_back(
      {"replies dropped, 30 %", [](Config& c, std::uint32_t) { c.faults.drop_reply_prob = 0.3; }});
  s.push_back({"USB tower, bytes corrupted both ways, 0.1 %", [](Config& c, std::uint32_t) {
                 c.tower = rcxsim::TowerMode::usb;
                 c.faults.corrupt_to_brick = 0.001;
                 c.faults.corrupt_to_host = 0.001;
               }});
  // A brick slower than the alive ping's time-out: each reply arrives after quarnrun has given up
  // on it, and is read as the answer to a later request.
  s.push_back({"replies late (brick delay 150 ms)",
               [](Config& c, std::uint32_t) { c.pacing.brick_delay_ms = 150; }, 20, 3});
  // Replies that come after quarnrun gave up on them, and requests the brick never heard: a stale
  // reply must never be taken for a later request's, nor a block that was never stored for stored.
  const int blocks = 30;  // of the 3000-byte image; the settings use the seed to pick among them
  // "Late" is past what one attempt waits for its reply: the time-out on a serial tower; on the USB
  // tower the time the 2400-baud line needs to carry the request and then at least the 250 ms of
  // one read (1.25 s for a block of 100 bytes, 0.29 s for the alive ping).
  auto late_ms = [](std::uint32_t seed, int least, int span) {
    return least + pick(seed, 2, span + 1);
  };
  both_towers(
      s, "one block's first reply late, 105 to 600 ms",
      "one block's first reply late, 1250 to 1850 ms",
      [=](Config& c, std::uint32_t seed, bool usb) {
        c.faults.late_reply_block = pick(seed, 1, blocks);
        c.faults.late_reply_ms = usb ? late_ms(seed, 1250, 600) : late_ms(seed, 105, 495);
      },
      100, 6);
  both_towers(
      s, "one block's reply late (105 to 400 ms), then the next block's request lost",
      "one block's reply late (1250 to 1850 ms), then the next block's request lost",
      [=](Config& c, std::uint32_t seed, bool usb) {
        c.faults.late_reply_block = pick(seed, 1, blocks - 1);
        c.faults.late_reply_ms = usb ? late_ms(seed, 1250, 600) : late_ms(seed, 105, 295);
        c.faults.lost_request_block = c.faults.late_reply_block + 1;
      },
      100, 6);
  // One brick answers in order: the late reply holds back the retry's, which then comes where the
  // next block's reply should; two blocks on, a request the brick never heard.
  both_towers(
      s, "one block's reply late (105 to 400 ms), then two blocks later a request lost",
      "one block's reply late (1250 to 1850 ms), then two blocks later a request lost",
      [=](Config& c, std::uint32_t seed, bool usb) {
        c.faults.late_reply_block = pick(seed, 1, blocks - 2);
        c.faults.late_reply_ms = usb ? late_ms(seed, 1250, 600) : late_ms(seed, 105, 295);
        c.faults.lost_request_block = c.faults.late_reply_block + 2;
      },
      100, 6);
  // Another RCX's message, or a frame naming no request of ours, where a block's reply should be:
  // the brick never heard that block.
  both_towers(
      s, "a stray frame in place of one block's reply, at its first or second try",
      "a stray frame in place of one block's reply, at its first or second try",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.stray_block = pick(seed, 1, blocks);
        c.faults.stray_try = pick(seed, 2, 2);
      },
      100, 6);
  both_towers(
      s, "stray frames in place of replies, 5 %", "stray frames in place of replies, 5 %",
      [=](Config& c, std::uint32_t, bool) { c.faults.stray_prob = 0.05; }, 100, 6);
  both_towers(
      s, "1 to 3 bytes of noise before every reply", "1 to 3 bytes of noise before every reply",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.noise_before_reply = 1 + pick(seed, 1, 3);
      },
      50, 4);
  // As long as the USB tower's first read of a reply, or longer: the reply still follows.
  both_towers(
      s, "4 to 12 bytes of noise before every reply", "4 to 12 bytes of noise before every reply",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.noise_before_reply = 4 + pick(seed, 1, 9);
      },
      20, 2);
  s.push_back({"USB tower, replies' leading 0x55 lost, 30 %",
               [](Config& c, std::uint32_t) {
                 c.tower = rcxsim::TowerMode::usb;
                 c.pacing.usb_hold_ms_50 = true;
                 c.faults.lose_header_prob = 0.3;
               },
               50, 3});
  both_towers(
      s, "one block's request lost, at its first or second try",
      "one block's request lost, at its first or second try",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.lost_request_block = pick(seed, 1, blocks);
        c.faults.lost_request_try = pick(seed, 2, 2);
      },
      100, 6);
  both_towers(
      s, "brick busy at one block for 105 to 500 ms", "brick busy at one block for 1250 to 1850 ms",
      [=](Config& c, std::uint32_t seed, bool usb) {
        c.faults.busy_block = pick(seed, 1, blocks);
        c.faults.busy_ms = usb ? late_ms(seed, 1250, 600) : late_ms(seed, 105, 395);
      },
      100, 6);
  both_towers(
      s, "alive ping answered 60 to 80 ms late", "alive ping answered 290 to 450 ms late",
      [=](Config& c, std::uint32_t seed, bool usb) {
        c.faults.late_ping_ms = usb ? late_ms(seed, 290, 160) : late_ms(seed, 60, 20);
      },
      50, 4);
  both_towers(
      s, "brick 10 to 30 ms slower than the ping's 50 ms",
      "brick 10 to 30 ms slower than the ping's 50 ms",
      [=](Config& c, std::uint32_t seed, bool) {
        c.pacing.brick_delay_ms = 60 + pick(seed, 1, 21);
      },
      50, 4);
  // Look-alikes of a block's reply "stored". Another host and brick in range: the other host's
  // block request (our opcode), then its brick's reply, in place of the reply our brick did not
  // hear. A damaged frame whose data spell the reply without its 0x55. A brick reset to its ROM
  // (low batteries), which answers every block with status 6 and stores nothing.
  auto with_extra = [&](double extra) {
    s[s.size() - 2].extra_bound_s = extra;
    s.back().extra_bound_s = extra;
  };
  both_towers(
      s, "another conversation at one block's first 1 to 3 tries",
      "another conversation at one block's first 1 to 3 tries",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.conversation_block = pick(seed, 1, blocks);
        c.faults.conversation_tries = 1 + pick(seed, 2, 3);
      },
      100, 6);
  with_extra(2.0);
  both_towers(
      s, "another conversation through every try of one block",
      "another conversation through every try of one block",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.conversation_block = pick(seed, 1, blocks);
        c.faults.conversation_tries = 1000;
      },
      20, 2);
  with_extra(3.0);
  both_towers(
      s, "another conversation in place of block replies, 5 %",
      "another conversation in place of block replies, 5 %",
      [=](Config& c, std::uint32_t, bool) { c.faults.conversation_prob = 0.05; }, 100, 6);
  with_extra(3.0);
  both_towers(
      s, "a damaged frame spelling one block's reply, at its first or second try",
      "a damaged frame spelling one block's reply, at its first or second try",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.spelled_block = pick(seed, 1, blocks);
        c.faults.spelled_try = pick(seed, 2, 2);
      },
      100, 6);
  both_towers(
      s, "damaged frames spelling block replies, 5 %", "damaged frames spelling block replies, 5 %",
      [=](Config& c, std::uint32_t, bool) { c.faults.spelled_prob = 0.05; }, 100, 6);
  both_towers(
      s, "the brick reset to its ROM before one block",
      "the brick reset to its ROM before one block",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.lose_firmware_block = pick(seed, 1, blocks);
      },
      20, 2);
  s.push_back({"brick silent in the middle of the download",
               [](Config& c, std::uint32_t seed) {
                 // After 1 .. 29 stored blocks, fixed by the seed.
                 c.faults.silent_after_blocks = 1 + static_cast<int>(seed * 7919u % 29u);
               },
               50, 4});
  s.push_back({"brick finds a block's checksum wrong",
               [](Config& c, std::uint32_t seed) {
                 c.faults.checksum_fail_block = static_cast<int>(seed * 7919u % 30u);
               },
               20, 2});
  s.push_back({"tower echoes every request one byte short",
               [](Config& c, std::uint32_t) { c.faults.short_echo = true; }, 10, 2});
  s.push_back({"tower dies after the wake-up",
               [](Config& c, std::uint32_t) { c.faults.tower_dies_after_wakeup = true; }, 20, 3});
  s.push_back({"tower garbles everything",
               [](Config& c, std::uint32_t) { c.tower = rcxsim::TowerMode::garbled; }, 10, 2});
  s.push_back({"tower dead from the start",
               [](Config& c, std::uint32_t) { c.tower = rcxsim::TowerMode::dead; }, 10, 2});
  // The look-alikes through the direct USB path, in usbfake's tower, its line paced at 19200 baud
  // (what the rows test is which frames are taken, not the line's pace: 2400 baud would make each
  // run half a minute); last, so that leaving them out changes no other row's seeds.
  auto direct = [&](const std::string& name,
                    std::function<std::vector<std::string>(std::uint32_t)> faults, int full = 6,
                    int brief = 1) {
    Setting setting;
    setting.name = "direct USB path, " + name;
    setting.apply = [](Config&, std::uint32_t) {};
    setting.runs_full = full;
    setting.runs_short = brief;
    setting.usbfake_faults = [faults](std::uint32_t seed) {
      std::vector<std::string> options = {"--baud", "19200"};
      for (const std::string& a : faults(seed))
        options.push_back(a);
      return options;
    };
    setting.extra_bound_s = 3.0;
    s.push_back(std::move(setting));
  };
  direct("no faults", [](std::uint32_t) { return std::vector<std::string>{}; });
  direct("another conversation at one block's first 1 to 3 tries", [=](std::uint32_t seed) {
    return std::vector<std::string>{"--conversation", std::to_string(pick(seed, 1, blocks)),
                                    "--conversation-tries", std::to_string(1 + pick(seed, 2, 3))};
  });
  direct(
      "another conversation through every try of one block",
      [=](std::uint32_t seed) {
        return std::vector<std::string>{"--conversation", std::to_string(pick(seed, 1, blocks)),
                                        "--conversation-tries", "1000"};
      },
      3, 1);
  direct("another conversation in place of block replies, 5 %", [](std::uint32_t) {
    return std::vector<std::string>{"--conversation-prob", "0.05"};
  });
  direct("a damaged frame spelling one block's reply", [=](std::uint32_t seed) {
    return std::vector<std::string>{"--spelled-reply", std::to_string(pick(seed, 1, blocks))};
  });
  direct("damaged frames spelling block replies, 5 %", [](std::uint32_t) {
    return std::vector<std::string>{"--spelled-reply-prob", "0.05"};
  });
  direct(
      "the brick reset to its ROM before one block",
      [=](std::uint32_t seed) {
        return std::vector<std::string>{"--lose-firmware", std::to_string(pick(seed, 1, blocks))};
      },
      3, 1);
  return s;
}

// How a run that ended went, by what the brick holds (`held`) and what quarnrun printed.
void judge(const Args& args, const quarn_bench::ProcessResult& run, double bound, bool usb_killed,
           const std::vector<std::uint8_t>& held, const std::vector<std::uint8_t>& image,
           std::uint32_t seed, RunRecord& r);

// quarnrun over the direct USB path, inside usbfake's tower; usbfake writes what the brick stored.
RunRecord usbfake_run(const Args& args, const Setting& setting, std::uint32_t seed,
                      const std::string& image_path, const std::vector<std::uint8_t>& image) {
  RunRecord r;
  const std::string brick = image_path + "." + std::to_string(seed) + ".brick";
  std::vector<std::string> argv = {args.usbfake, "--image", brick, "--seed", std::to_string(seed)};
  for (const std::string& a : setting.usbfake_faults(seed))
    argv.push_back(a);
  argv.insert(argv.end(), {"--", args.quarnrun, "--tty=usb:direct", image_path});
  const double bound = bound_seconds(image.size(), true) + setting.extra_bound_s;
  quarn_bench::ProcessOptions options;
  options.timeout_ms = static_cast<int>(2 * bound * 1000);
  options.env = quarn_bench::environment_with({"RCXTTY=/no/such/rcxtty", "RCXUSB"});
  const quarn_bench::ProcessResult run = quarn_bench::run_process(argv, options);
  std::ifstream in(brick, std::ios::binary);
  const std::vector<std::uint8_t> held((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  in.close();
  unlink(brick.c_str());
  judge(args, run, bound, false, held, image, seed, r);
  return r;
}

RunRecord one_run(const Args& args, const Setting& setting, std::uint32_t seed,
                  const std::string& image_path, const std::vector<std::uint8_t>& image) {
  if (setting.usbfake_faults) return usbfake_run(args, setting, seed, image_path, image);
  RunRecord r;
  rcxsim::Config config;
  config.faults.seed = seed;
  setting.apply(config, seed);
  rcxsim::Simulator sim(config);
  if (!sim.open()) {
    r.violations.push_back(std::string("simulator: cannot open a pty: ") + std::strerror(errno));
    return r;
  }
  sim.start();
  const bool usb = config.tower == rcxsim::TowerMode::usb;
  std::vector<std::string> argv = {args.quarnrun};
  // quarnrun finds a USB tower through RCXUSB, which env(1) sets for the child alone.
  if (usb) {
    argv.push_back("--tty=usb");
  } else {
    argv.push_back("--tty=" + sim.slave_path());
  }
  argv.push_back(image_path);
  const double bound = bound_seconds(image.size(), usb) + setting.extra_bound_s;
  quarn_bench::ProcessOptions options;
  options.timeout_ms = static_cast<int>(2 * bound * 1000);
  quarn_bench::ProcessResult run;
  if (usb) {
    run = quarn_bench::run_process(
        {"/usr/bin/env", "RCXUSB=" + sim.slave_path(),
         quarn_bench::usb_tower_sysfs(sim.slave_path()), argv[0], argv[1], argv[2]},
        options);
  } else {
    run = quarn_bench::run_process(argv, options);
  }
  sim.stop();
  judge(args, run, bound, usb, sim.log().image, image, seed, r);
  return r;
}

void judge(const Args& args, const quarn_bench::ProcessResult& run, double bound, bool,
           const std::vector<std::uint8_t>& held, const std::vector<std::uint8_t>& image,
           std::uint32_t seed, RunRecord& r) {
  r.wall_s = run.wall_seconds;
  const std::string seed_text = " (seed " + std::to_string(seed) + ")";
  if (!run.started) {
    r.violations.push_back("could not start quarnrun: " + run.err);
    return;
  }
  if (run.timed_out) r.violations.push_back("killed after " + std::to_string(2 * bound) + " s");
  if (run.signal != 0) r.violations.push_back("ended by signal " + std::to_string(run.signal));
  if (run.wall_seconds > bound) {
    r.violations.push_back("took " + std::to_string(run.wall_seconds) + " s, over the bound");
  }
  const quarn_bench::Verdict v = quarn_bench::read_output(run.out, run.err, args.quarnrun);
  for (const auto& line : v.strange)
    r.violations.push_back("unexpected output: " + line);
  if (run.exit_status == 0) {
    r.completed = true;
    if (held != image) {
      r.false_success = true;
      r.violations.push_back("exit 0 but the brick holds " + std::to_string(held.size()) +
                             " bytes that differ from the image");
    }
    if (!quarn_bench::shows_complete(run.err)) r.violations.push_back("exit 0 without 100%");
    if (!v.failure.empty()) r.violations.push_back("exit 0 after failure: " + v.failure);
  } else if (run.exit_status == 1) {
    r.failure = v.failure.empty() ? "(no message)" : v.failure;
    if (v.failure.empty()) r.violations.push_back("exit 1 without a failure message");
  } else if (run.signal == 0) {
    r.violations.push_back("exit status " + std::to_string(run.exit_status));
  }
  for (auto& violation : r.violations)
    violation += seed_text;
}

constexpr const char* kProgram = "quarn-fault-matrix";

using quarn_bench::bounded_int;
using quarn_bench::option_value;
using quarn_bench::require_quarnrun;

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    if (quarn_bench::matrix_option(kProgram, argc, argv, i, a.matrix)) continue;
    const std::string arg = argv[i];
    auto value = [&](const char* what) { return option_value(kProgram, argc, argv, i, what); };
    if (arg == "--quarnrun") {
      a.quarnrun = value("--quarnrun");
    } else if (arg == "--usbfake") {
      a.usbfake = value("--usbfake");
    } else if (arg == "--size") {
      a.size = static_cast<std::size_t>(
          bounded_int(kProgram, value("--size"), "image size", 1, 1000000));
    } else {
      std::fprintf(stderr,
                   "usage: quarn-fault-matrix --quarnrun PATH [--short] [--runs N] [--jobs N] "
                   "[--only TEXT] [--size BYTES] [--usbfake PATH]\n");
      std::exit(2);
    }
  }
  require_quarnrun(kProgram, a.quarnrun);
  if (a.size < 2 || a.size > 65535) {
    std::fprintf(stderr, "quarn-fault-matrix: the image size must be 2 to 65535 bytes\n");
    std::exit(2);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const int threads = quarn_bench::matrix_threads(args.matrix.jobs);
  const std::vector<std::uint8_t> image = quarn_image::sample_image(args.size, ORDER_BE, 6);
  const std::string dir = quarn_bench::make_scratch_dir(kProgram);
  if (dir.empty()) return 2;
  const std::string image_path = dir + "/image.bin";
  if (!quarn_image::write_file(image_path, image)) {
    std::fprintf(stderr, "quarn-fault-matrix: cannot write %s\n", image_path.c_str());
    return 2;
  }

  std::vector<Setting> all = settings();
  // The fake USB tower runs only where umockdev can serve one.
  const bool usbfake = !args.usbfake.empty() && access(args.usbfake.c_str(), X_OK) == 0 &&
                       quarn_bench::run_process({args.usbfake, "--check"}).exit_status == 0;
  if (!usbfake) {
    all.erase(std::remove_if(all.begin(), all.end(),
                             [](const Setting& s) { return bool(s.usbfake_faults); }),
              all.end());
  }
  const quarn_bench::MatrixResult result = quarn_bench::run_settings(
      all, args.matrix, threads, [&](const Setting& setting, std::uint32_t seed) {
        return one_run(args, setting, seed, image_path, image);
      });
  unlink(image_path.c_str());
  rmdir(dir.c_str());

  std::printf("Fault matrix: %zu-byte image, serial tower unless named, %d runs at a time.\n",
              image.size(), threads);
  std::printf(
      "Bound on one run from quarnrun's time-outs: %.1f s (serial tower), %.1f s (USB).\n\n",
      bound_seconds(image.size(), false), bound_seconds(image.size(), true));
  if (!usbfake)
    std::printf(
        "No fake USB tower here (usbfake, umockdev): the direct USB path's rows are left "
        "out.\n\n");
  return quarn_bench::report_matrix(result);
}
