// quarn-firmware-matrix: whole firmware downloads into the simulated fresh brick under faults, many
// runs at each setting with fixed seeds, each judged on its own:
//  - exit status 0 only when the ROM unlocked a firmware and holds exactly the file's image;
//  - every other run ends with exit status 1, no signal, and a message on standard error;
//  - a kill time-out stops a hang (generous: three times the run's line time, and a minute).
// Prints a table for each setting and exits 1 when any run broke one of these.
//
//   quarn-firmware-matrix (--quarnfirmdl PATH | --nqc PATH) [--short] [--runs N] [--jobs N]
//                         [--size BYTES] [--usbfake PATH] [--fast-only]
// --fast-only runs the rows of quarnfirmdl --fast alone.
// --nqc runs the same serial rows with nqc as the client, for comparison (its USB tower cannot be
// pointed at the simulator without root, so those rows are left out, and so are the rows of
// quarnfirmdl --fast). The --fast rows over the direct USB path run quarnfirmdl inside usbfake's
// fake tower (where umockdev can serve one), judged by the firmware usbfake reports the brick
// unlocked; without usbfake they are left out with a note.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include "bench/run_process.h"
#include "bench/scratch.h"
#include "bench/usb_tower_sysfs.h"
#include "tools/mkfirmware/sample_firmware.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

constexpr const char* kProgram = "quarn-firmware-matrix";

struct Setting {
  std::string name;
  bool usb = false;
  std::function<void(rcxsim::Config&, std::uint32_t seed)> apply;
  int runs_full = 30;
  int runs_short = 3;
  bool fast = false;  // quarnfirmdl --fast
  // The firmware sent: the sample, one of its variants (firmware_variant), or a sample of
  // kLargeSize bytes, whose blocks reach past what the ROM's image sum covers.
  enum class Image { sample, zeros, sparse, crashes, large } image = Image::sample;
  // Set for a row through the direct USB path: usbfake's options for its faults, from the seed.
  std::function<std::vector<std::string>(std::uint32_t seed)> usbfake_faults;
};

using RunRecord = quarn_bench::MatrixRun;

struct Args {
  std::string client;  // the program to run
  bool nqc = false;    // it is nqc: its own command line, serial rows only
  quarn_bench::MatrixArgs matrix;
  std::size_t size = 4096;
  std::string usbfake = QUARN_USBFAKE_PATH;  // empty: no fake USB tower to run in
  bool fast_only = false;                    // the rows of quarnfirmdl --fast alone
};

using quarn_bench::pick;

// A firmware that reaches past 0xCBFF, the end of what the ROM sums and searches for its key at
// the unlock: a block lost there is caught by nothing but the link.
constexpr std::size_t kLargeSize = 0x6000;
constexpr int kFirstUnsummedBlock = 0x4C00 / 200 + 1;
constexpr int kLargeBlocks = static_cast<int>((kLargeSize + 199) / 200);

std::vector<Setting> settings(std::size_t size) {
  using rcxsim::Config;
  using rcxsim::RomStep;
  const int blocks = static_cast<int>((size + 199) / 200);
  std::vector<Setting> s;
  auto add = [&](const std::string& name, std::function<void(Config&, std::uint32_t)> apply,
                 int full = 30, int brief = 3, bool usb = false) {
    Setting setting;
    setting.name = name;
    setting.usb = usb;
    setting.apply = std::move(apply);
    setting.runs_full = full;
    setting.runs_short = brief;
    s.push_back(std::move(setting));
  };
  auto corrupt = [](double p) {
    return [p](Config& c, std::uint32_t) {
      c.faults.corrupt_to_brick = p;
      c.faults.corrupt_to_host = p;
    };
  };
  add("no faults", corrupt(0.0), 20, 3);
  add("USB tower, no faults", corrupt(0.0), 10, 2, true);
  add("bytes corrupted both ways, 0.1 %", corrupt(0.001));
  add("bytes corrupted both ways, 0.5 %", corrupt(0.005));
  add("bytes corrupted both ways, 2 %", corrupt(0.02));
  add("USB tower, bytes corrupted both ways, 0.5 %", corrupt(0.005), 10, 2, true);
  add("replies dropped, 5 %", [](Config& c, std::uint32_t) { c.faults.drop_reply_prob = 0.05; });
  add("replies dropped, 30 %", [](Config& c, std::uint32_t) { c.faults.drop_reply_prob = 0.3; });
  add(
      "USB tower, replies dropped, 5 %",
      [](Config& c, std::uint32_t) { c.faults.drop_reply_prob = 0.05; }, 10, 2, true);
  add("one block's reply lost for 1 to 3 tries", [=](Config& c, std::uint32_t seed) {
    c.rom_faults.drop_reply_step = RomStep::block;
    c.rom_faults.drop_reply_block = pick(seed, 1, blocks);
    c.rom_faults.drop_reply_tries = 1 + pick(seed, 2, 3);
  });
  add(
      "one block's reply always lost",
      [=](Config& c, std::uint32_t seed) {
        c.rom_faults.drop_reply_step = RomStep::block;
        c.rom_faults.drop_reply_block = pick(seed, 1, blocks);
        c.rom_faults.drop_reply_tries = 1000;
      },
      10, 2);
  add("one step's reply lost once (ping, versions, delete or start)", [](Config& c,
                                                                         std::uint32_t seed) {
    const RomStep steps[] = {RomStep::alive, RomStep::versions, RomStep::remove, RomStep::start};
    c.rom_faults.drop_reply_step = steps[pick(seed, 1, 4)];
  });
  add(
      "the unlock's reply lost (the firmware runs, the client cannot know)",
      [](Config& c, std::uint32_t) { c.rom_faults.drop_reply_step = RomStep::unlock; }, 10, 2);
  add(
      "one block refused (status 3) at every try",
      [=](Config& c, std::uint32_t seed) { c.rom_faults.refuse_block = pick(seed, 1, blocks); }, 10,
      2);
  add(
      "one block refused (status 3) once, then sent again",
      [=](Config& c, std::uint32_t seed) {
        c.rom_faults.refuse_block = pick(seed, 1, blocks);
        c.rom_faults.refuse_block_tries = 1;
      },
      10, 2);
  add(
      "the unlock fails", [](Config& c, std::uint32_t) { c.rom_faults.unlock_fails = true; }, 10,
      2);
  add(
      "a firmware the delete removes",
      [](Config& c, std::uint32_t) { c.rom_faults.old_firmware = rcxsim::OldFirmware::deletable; },
      10, 2);
  add(
      "a firmware that will not be deleted",
      [](Config& c, std::uint32_t) {
        c.rom_faults.old_firmware = rcxsim::OldFirmware::undeletable;
      },
      10, 2);
  add(
      "a ROM that misses requests sooner than its pause",
      [](Config& c, std::uint32_t) { c.rom_faults.strict_pause = true; }, 10, 2);
  add(
      "ROM slow to answer, 20 to 60 ms",
      [](Config& c, std::uint32_t seed) { c.pacing.brick_delay_ms = 20 + pick(seed, 1, 41); }, 10,
      2);
  add(
      "ROM slow to answer, 100 to 300 ms",
      [](Config& c, std::uint32_t seed) { c.pacing.brick_delay_ms = 100 + pick(seed, 1, 201); }, 10,
      2);
  // Over both towers: the serial row, then the USB row with half the runs. "Late" is past what
  // one attempt waits: 300 ms on a serial tower; on the USB tower the request's line time, 300 ms
  // and the reply's line time and hold (2.3 s for a block of 200 bytes). The last block, which the
  // ROM sums, is left out: its reply may take a second.
  auto both = [&](const std::string& name, const std::string& usb_name,
                  std::function<void(Config&, std::uint32_t, bool)> apply, int full, int brief) {
    add(
        name, [apply](Config& c, std::uint32_t seed) { apply(c, seed, false); }, full, brief);
    add(
        "USB tower, " + usb_name, [apply](Config& c, std::uint32_t seed) { apply(c, seed, true); },
        std::max(1, full / 2), std::max(1, brief / 2), true);
  };
  auto late_ms = [](std::uint32_t seed, bool usb) {
    return usb ? 2400 + pick(seed, 2, 601) : 305 + pick(seed, 2, 496);
  };
  both(
      "one block's first reply late, 305 to 800 ms", "one block's first reply late, 2.4 to 3 s",
      [=](Config& c, std::uint32_t seed, bool usb) {
        c.faults.late_reply_block = pick(seed, 1, blocks - 1);
        c.faults.late_reply_ms = late_ms(seed, usb);
      },
      20, 4);
  both(
      "one block's reply late, then two blocks later a request lost",
      "one block's reply late, then two blocks later a request lost",
      [=](Config& c, std::uint32_t seed, bool usb) {
        c.faults.late_reply_block = pick(seed, 1, blocks - 3);
        c.faults.late_reply_ms = late_ms(seed, usb);
        c.faults.lost_request_block = c.faults.late_reply_block + 2;
      },
      20, 4);
  both(
      "one block's request lost, at its first or second try",
      "one block's request lost, at its first or second try",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.lost_request_block = pick(seed, 1, blocks);
        c.faults.lost_request_try = pick(seed, 2, 2);
      },
      20, 4);
  both(
      "a stray frame in place of one block's reply", "a stray frame in place of one block's reply",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.stray_block = pick(seed, 1, blocks);
        c.faults.stray_try = pick(seed, 2, 2);
      },
      20, 4);
  both(
      "stray frames in place of replies, 5 %", "stray frames in place of replies, 5 %",
      [](Config& c, std::uint32_t, bool) { c.faults.stray_prob = 0.05; }, 20, 4);
  both(
      "1 to 3 bytes of noise before every reply", "1 to 3 bytes of noise before every reply",
      [](Config& c, std::uint32_t seed, bool) {
        c.faults.noise_before_reply = 1 + pick(seed, 1, 3);
      },
      20, 4);
  // Look-alikes of a block's reply "stored": another host and brick in range (the other host's
  // block request with our opcode, then its brick's reply, in place of the reply our brick did not
  // hear), a damaged frame whose data spell the reply without its 0x55, and a brick reset in the
  // middle (its ROM has no download then: status 6 to every block).
  both(
      "another conversation at one block's first 1 to 3 tries",
      "another conversation at one block's first 1 to 3 tries",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.conversation_block = pick(seed, 1, blocks);
        c.faults.conversation_tries = 1 + pick(seed, 2, 3);
      },
      20, 4);
  both(
      "another conversation through every try of one block",
      "another conversation through every try of one block",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.conversation_block = pick(seed, 1, blocks);
        c.faults.conversation_tries = 1000;
      },
      10, 2);
  both(
      "another conversation in place of block replies, 5 %",
      "another conversation in place of block replies, 5 %",
      [](Config& c, std::uint32_t, bool) { c.faults.conversation_prob = 0.05; }, 20, 4);
  both(
      "a damaged frame spelling one block's reply", "a damaged frame spelling one block's reply",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.spelled_block = pick(seed, 1, blocks);
        c.faults.spelled_try = pick(seed, 2, 2);
      },
      20, 4);
  both(
      "damaged frames spelling block replies, 5 %", "damaged frames spelling block replies, 5 %",
      [](Config& c, std::uint32_t, bool) { c.faults.spelled_prob = 0.05; }, 20, 4);
  both(
      "the brick reset before one block", "the brick reset before one block",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.lose_firmware_block = pick(seed, 1, blocks);
      },
      10, 2);
  // The same past 0x4C00 of a 24 KB firmware, where the unlock's own check cannot see a lost block.
  both(
      "24 KB firmware, another conversation at one try of a block past 0x4C00",
      "24 KB firmware, another conversation at one try of a block past 0x4C00",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.conversation_block =
            kFirstUnsummedBlock + pick(seed, 1, kLargeBlocks - 1 - kFirstUnsummedBlock);
        c.faults.conversation_tries = 1;
      },
      10, 2);
  s[s.size() - 2].image = s.back().image = Setting::Image::large;
  both(
      "24 KB firmware, a damaged frame spelling the reply of a block past 0x4C00",
      "24 KB firmware, a damaged frame spelling the reply of a block past 0x4C00",
      [=](Config& c, std::uint32_t seed, bool) {
        c.faults.spelled_block =
            kFirstUnsummedBlock + pick(seed, 1, kLargeBlocks - 1 - kFirstUnsummedBlock);
      },
      10, 2);
  s[s.size() - 2].image = s.back().image = Setting::Image::large;
  add(
      "USB tower, replies' leading 0x55 lost, 30 %",
      [](Config& c, std::uint32_t) { c.faults.lose_header_prob = 0.3; }, 10, 3, true);
  // After the unlock the new firmware must answer: one that crashes the brick is no success, one
  // that takes a moment to set itself up is waited for.
  add("a firmware that crashes the brick after its unlock", corrupt(0.0), 5, 1);
  s.back().image = Setting::Image::crashes;
  add("USB tower, a firmware that crashes the brick after its unlock", corrupt(0.0), 5, 1, true);
  s.back().image = Setting::Image::crashes;
  add(
      "a firmware that sets itself up for 0.5 to 1.5 s after its unlock",
      [](Config& c, std::uint32_t seed) {
        c.rom_faults.firmware_starts_ms = 500 + pick(seed, 1, 1001);
      },
      10, 2);
  add(
      "a firmware that sets itself up for 3 to 5 s after its unlock (past the wait)",
      [](Config& c, std::uint32_t seed) {
        c.rom_faults.firmware_starts_ms = 3000 + pick(seed, 1, 2001);
      },
      5, 1);
  // A ROM that an interrupted fast download left at 4800 baud, run without --fast: the download
  // goes on there, in the fast line's blocks.
  add(
      "a brick whose ROM an earlier stub left fast",
      [](Config& c, std::uint32_t) { c.rom_faults.fast_already = true; }, 10, 2);
  add(
      "a brick whose ROM an earlier stub left fast, a firmware with long runs of sparse bytes",
      [](Config& c, std::uint32_t) { c.rom_faults.fast_already = true; }, 10, 2);
  s.back().image = Setting::Image::sparse;
  add(
      "the tower pulled out at one block",
      [=](Config& c, std::uint32_t seed) {
        c.rom_faults.tower_pulled_at_block = pick(seed, 1, blocks);
      },
      5, 1);
  add(
      "brick off", [](Config& c, std::uint32_t) { c.brick = rcxsim::BrickMode::off; }, 5, 1);
  add(
      "tower dead", [](Config& c, std::uint32_t) { c.tower = rcxsim::TowerMode::dead; }, 5, 1);
  add(
      "tower garbles everything",
      [](Config& c, std::uint32_t) { c.tower = rcxsim::TowerMode::garbled; }, 5, 1);

  // quarnfirmdl --fast: the stub the normal way, then the firmware at 4800 baud in plain frames.
  // Faults of the line and of the ROM in both phases (the ROM counts each download's blocks from
  // 0, so block 0 is the stub's as well).
  auto fast = [&](const std::string& name, std::function<void(Config&, std::uint32_t)> apply,
                  int full = 10, int brief = 2, bool usb = false) {
    add("--fast, " + name, std::move(apply), full, brief, usb);
    s.back().fast = true;
  };
  fast("no faults", corrupt(0.0), 20, 3);
  fast("bytes corrupted both ways, 0.1 %", corrupt(0.001));
  fast("bytes corrupted both ways, 0.5 %", corrupt(0.005));
  fast("replies dropped, 5 %", [](Config& c, std::uint32_t) { c.faults.drop_reply_prob = 0.05; });
  fast("one block's reply lost for 1 to 3 tries", [=](Config& c, std::uint32_t seed) {
    c.rom_faults.drop_reply_step = RomStep::block;
    c.rom_faults.drop_reply_block = pick(seed, 1, blocks);
    c.rom_faults.drop_reply_tries = 1 + pick(seed, 2, 3);
  });
  fast("one block's first reply late, 305 to 800 ms", [=](Config& c, std::uint32_t seed) {
    c.faults.late_reply_block = pick(seed, 1, blocks - 1);
    c.faults.late_reply_ms = late_ms(seed, false);
  });
  fast("a stray frame in place of one block's reply", [=](Config& c, std::uint32_t seed) {
    c.faults.stray_block = pick(seed, 1, blocks);
    c.faults.stray_try = pick(seed, 2, 2);
  });
  fast("a ROM that misses requests sooner than its pause",
       [](Config& c, std::uint32_t) { c.rom_faults.strict_pause = true; });
  fast("ROM slow to answer, 20 to 60 ms",
       [](Config& c, std::uint32_t seed) { c.pacing.brick_delay_ms = 20 + pick(seed, 1, 41); });
  fast(
      "the unlock fails", [](Config& c, std::uint32_t) { c.rom_faults.unlock_fails = true; }, 5, 1);
  fast("a brick whose ROM an earlier stub left fast",
       [](Config& c, std::uint32_t) { c.rom_faults.fast_already = true; });
  fast("a firmware with long runs of zeros (blocks cut before them)", corrupt(0.0));
  s.back().image = Setting::Image::zeros;
  fast("a firmware with long runs of sparse bytes (blocks cut before them)", corrupt(0.0));
  s.back().image = Setting::Image::sparse;
  fast("a firmware with long runs of sparse bytes, bytes corrupted both ways, 0.1 %",
       corrupt(0.001));
  s.back().image = Setting::Image::sparse;
  fast("a firmware that crashes the brick after its unlock", corrupt(0.0), 5, 1);
  s.back().image = Setting::Image::crashes;
  fast("a firmware that sets itself up for 0.5 to 1.5 s after its unlock",
       [](Config& c, std::uint32_t seed) {
         c.rom_faults.firmware_starts_ms = 500 + pick(seed, 1, 1001);
       });
  fast("one block refused (status 3) once, then sent again", [=](Config& c, std::uint32_t seed) {
    c.rom_faults.refuse_block = pick(seed, 1, blocks);
    c.rom_faults.refuse_block_tries = 1;
  });
  fast("one block refused (status 3) at every try",
       [=](Config& c, std::uint32_t seed) { c.rom_faults.refuse_block = pick(seed, 1, blocks); });
  fast("the unlock's reply lost (the stub's, then the firmware's)",
       [](Config& c, std::uint32_t) { c.rom_faults.drop_reply_step = RomStep::unlock; });
  fast("a firmware the delete removes", [](Config& c, std::uint32_t) {
    c.rom_faults.old_firmware = rcxsim::OldFirmware::deletable;
  });
  fast(
      "a Quarn firmware left in its fast mode",
      [](Config& c, std::uint32_t) { c.brick = rcxsim::BrickMode::fast; }, 5, 1);
  fast(
      "brick off", [](Config& c, std::uint32_t) { c.brick = rcxsim::BrickMode::off; }, 5, 1);
  fast("USB tower's kernel node, which sets no speed: a normal download", corrupt(0.0), 5, 1, true);
  // The direct USB path, which sets the tower's speed by vendor requests.
  auto direct = [&](const std::string& name,
                    std::function<std::vector<std::string>(std::uint32_t)> faults, int full = 5,
                    int brief = 1) {
    fast("direct USB path, " + name, corrupt(0.0), full, brief, true);
    s.back().usbfake_faults = std::move(faults);
  };
  direct("no faults", [](std::uint32_t) { return std::vector<std::string>{}; });
  direct("bytes corrupted both ways, 0.5 %", [](std::uint32_t) {
    return std::vector<std::string>{"--corrupt", "0.005"};
  });
  direct("replies dropped, 5 %", [](std::uint32_t) {
    return std::vector<std::string>{"--drop-reply", "0.05"};
  });
  direct("one block's first reply lost", [=](std::uint32_t seed) {
    return std::vector<std::string>{"--drop-block", std::to_string(pick(seed, 1, blocks))};
  });
  direct("ROM slow to answer, 100 ms", [](std::uint32_t) {
    return std::vector<std::string>{"--brick-delay-ms", "100"};
  });
  // The look-alikes on the fast line (plain frames: another host's request there has no header to
  // be told by, so another conversation is not among them).
  fast("a damaged frame spelling one block's reply",
       [=](Config& c, std::uint32_t seed) { c.faults.spelled_block = pick(seed, 1, blocks); });
  fast("the brick reset before one block", [=](Config& c, std::uint32_t seed) {
    c.faults.lose_firmware_block = pick(seed, 1, blocks);
  });
  // And through the direct USB path without --fast, its line paced at 19200 baud (the rows test
  // which frames are taken, not the line's pace).
  auto direct_normal = [&](const std::string& name,
                           std::function<std::vector<std::string>(std::uint32_t)> faults) {
    add("direct USB path, " + name, corrupt(0.0), 5, 1, true);
    s.back().usbfake_faults = [faults](std::uint32_t seed) {
      std::vector<std::string> options = {"--baud", "19200"};
      for (const std::string& a : faults(seed))
        options.push_back(a);
      return options;
    };
  };
  direct_normal("another conversation at one block's first 1 to 3 tries", [=](std::uint32_t seed) {
    return std::vector<std::string>{"--conversation", std::to_string(pick(seed, 1, blocks)),
                                    "--conversation-tries", std::to_string(1 + pick(seed, 2, 3))};
  });
  direct_normal("another conversation through every try of one block", [=](std::uint32_t seed) {
    return std::vector<std::string>{"--conversation", std::to_string(pick(seed, 1, blocks)),
                                    "--conversation-tries", "1000"};
  });
  direct_normal("a damaged frame spelling one block's reply", [=](std::uint32_t seed) {
    return std::vector<std::string>{"--spelled-reply", std::to_string(pick(seed, 1, blocks))};
  });
  direct_normal("the brick reset before one block", [=](std::uint32_t seed) {
    return std::vector<std::string>{"--lose-firmware", std::to_string(pick(seed, 1, blocks))};
  });
  return s;
}

// A failure message as the table groups it: without the program's name, every number as "#".
std::string message_kind(const std::string& line, const std::string& program) {
  std::string m = line.rfind(program + ": ", 0) == 0 ? line.substr(program.size() + 2) : line;
  std::string out;
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] >= '0' && m[i] <= '9') {
      if (out.empty() || out.back() != '#') out += '#';
    } else {
      out += m[i];
    }
  }
  return out;
}

std::string last_line(const std::string& text) {
  std::string t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' '))
    t.pop_back();
  const std::size_t at = t.find_last_of("\r\n");
  return at == std::string::npos ? t : t.substr(at + 1);
}

// How a run that ended went: exit status 0 only with `brick` holding the image; any other end
// with status 1 and a message.
void judge(const Args& args, const quarn_bench::ProcessResult& run, int kill_ms, bool unlocked,
           const std::vector<std::uint8_t>& brick, const std::vector<std::uint8_t>& image,
           std::uint32_t seed, RunRecord& r) {
  r.wall_s = run.wall_seconds;
  const std::string seed_text = " (seed " + std::to_string(seed) + ")";
  if (!run.started) {
    r.violations.push_back("could not start the client: " + run.err);
    return;
  }
  if (run.timed_out)
    r.violations.push_back("killed after " + std::to_string(kill_ms / 1000) + " s");
  if (run.signal != 0) r.violations.push_back("ended by signal " + std::to_string(run.signal));
  if (run.exit_status == 0) {
    r.completed = true;
    if (!unlocked || brick != image) {
      r.false_success = true;
      r.violations.push_back(std::string("exit 0 but the ROM ") +
                             (unlocked ? "unlocked " : "did not unlock ") +
                             std::to_string(brick.size()) + " bytes" +
                             (brick == image ? "" : " that differ from the image"));
    }
  } else if (run.signal == 0 && !run.timed_out) {
    r.failure = last_line(args.nqc ? run.out + run.err : run.err);
    if (r.failure.empty()) r.violations.push_back("failed without a message");
    // nqc has its own exit codes; quarnfirmdl fails with 1.
    if (!args.nqc && run.exit_status != 1)
      r.violations.push_back("exit status " + std::to_string(run.exit_status));
    r.failure = message_kind(r.failure, args.client);
    if (args.nqc) r.failure = "exit " + std::to_string(run.exit_status) + ": " + r.failure;
  }
  for (auto& v : r.violations)
    v += seed_text;
}

// The line time of the whole firmware at 2400 baud, three times, and a minute.
int kill_ms_for(const std::vector<std::uint8_t>& image) {
  const double line_s = static_cast<double>(image.size()) * 2.1 * 11 / 2400;
  return static_cast<int>((3 * line_s + 60) * 1000);
}

// quarnfirmdl (--fast where the row says) over the direct USB path, inside usbfake's tower, paced
// at 2400 baud (and at the ROM's own 4800 once a stub ran). usbfake writes the firmware the brick
// unlocked, if any.
RunRecord usbfake_run(const Args& args, const Setting& setting, std::uint32_t seed,
                      const std::string& srec, const std::vector<std::uint8_t>& image) {
  RunRecord r;
  const std::string brick = srec + "." + std::to_string(seed) + ".brick";
  std::vector<std::string> argv = {args.usbfake, "--brick",           "rom", "--image", brick,
                                   "--seed",     std::to_string(seed)};
  for (const std::string& a : setting.usbfake_faults(seed))
    argv.push_back(a);
  argv.insert(argv.end(), {"--", args.client});
  if (setting.fast) argv.push_back("--fast");
  argv.insert(argv.end(), {"--tty=usb:direct", srec});
  quarn_bench::ProcessOptions options;
  options.timeout_ms = kill_ms_for(image);
  options.env = quarn_bench::environment_with({"RCXTTY=/no/such/rcxtty", "RCXUSB"});
  const quarn_bench::ProcessResult run = quarn_bench::run_process(argv, options);
  std::ifstream in(brick, std::ios::binary);
  const std::vector<std::uint8_t> held((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  in.close();
  unlink(brick.c_str());
  judge(args, run, options.timeout_ms, !held.empty(), held, image, seed, r);
  return r;
}

RunRecord one_run(const Args& args, const Setting& setting, std::uint32_t seed,
                  const std::string& srec, const std::vector<std::uint8_t>& image) {
  if (setting.usbfake_faults) return usbfake_run(args, setting, seed, srec, image);
  RunRecord r;
  rcxsim::Config config;
  config.brick = rcxsim::BrickMode::rom;
  config.faults.seed = seed;
  if (setting.usb) {
    config.tower = rcxsim::TowerMode::usb;
    config.pacing.usb_hold_ms_50 = true;
  }
  setting.apply(config, seed);
  rcxsim::Simulator sim(config);
  if (!sim.open()) {
    r.violations.push_back(std::string("simulator: cannot open a pty: ") + std::strerror(errno));
    return r;
  }
  sim.start();
  std::vector<std::string> argv;
  if (args.nqc) {
    argv = {args.client, "-S" + sim.slave_path(), "-firmware", srec};
  } else if (setting.usb) {
    argv = {"/usr/bin/env",
            "RCXUSB=" + sim.slave_path(),
            quarn_bench::usb_tower_sysfs(sim.slave_path()),
            "RCXTTY=/no/such/rcxtty",
            args.client,
            "--tty=usb"};
  } else {
    argv = {args.client, "--tty=" + sim.slave_path()};
  }
  if (!args.nqc) {
    if (setting.fast) argv.push_back("--fast");
    argv.push_back(srec);
  }
  const int kill_ms = kill_ms_for(image);
  quarn_bench::ProcessOptions options;
  options.timeout_ms = kill_ms;
  const quarn_bench::ProcessResult run = quarn_bench::run_process(argv, options);
  sim.stop();
  const rcxsim::Log log = sim.log();
  judge(args, run, kill_ms, log.rom.unlocked, log.rom.firmware, image, seed, r);
  return r;
}

// The sample changed into `kind`: with a gap of zeros between two sections and zeros to its end,
// as linkers leave; with long runs of bytes of few one-bits (a table of flags, say), which the
// zero rule lets through; or with a first instruction that jumps into the ROM where no routine
// is, which crashes the brick once the ROM calls it.
std::vector<std::uint8_t> firmware_variant(const std::vector<std::uint8_t>& sample,
                                           Setting::Image kind) {
  std::vector<std::uint8_t> v = sample;
  const long n = static_cast<long>(v.size());
  switch (kind) {
    case Setting::Image::zeros:
      std::fill(v.begin() + n / 4, v.begin() + n / 2, 0);
      std::fill(v.end() - n / 8, v.end(), 0);
      break;
    case Setting::Image::sparse:
      for (long i = n / 4; i < n / 2; ++i)
        v[static_cast<std::size_t>(i)] = i % 3 == 0 ? 0x01 : i % 3 == 1 ? 0x80 : 0x12;
      for (long i = n - n / 8; i < n; ++i)
        v[static_cast<std::size_t>(i)] = 0x40;
      break;
    case Setting::Image::crashes: {
      const std::uint8_t jump_into_the_rom[] = {0x5A, 0x00, 0x12, 0x34};  // jmp @0x1234:16
      std::copy(std::begin(jump_into_the_rom), std::end(jump_into_the_rom), v.begin());
      break;
    }
    case Setting::Image::sample:
    case Setting::Image::large:
      break;
  }
  return v;
}

Args parse_args(int argc, char** argv) {
  using quarn_bench::bounded_int;
  using quarn_bench::option_value;
  Args a;
  for (int i = 1; i < argc; ++i) {
    if (quarn_bench::matrix_option(kProgram, argc, argv, i, a.matrix)) continue;
    const std::string arg = argv[i];
    auto value = [&](const char* what) { return option_value(kProgram, argc, argv, i, what); };
    if (arg == "--quarnfirmdl" || arg == "--nqc") {
      a.client = value(arg.c_str());
      a.nqc = arg == "--nqc";
    } else if (arg == "--usbfake") {
      a.usbfake = value("--usbfake");
    } else if (arg == "--fast-only") {
      a.fast_only = true;
    } else if (arg == "--size") {
      a.size = static_cast<std::size_t>(
          bounded_int(kProgram, value("--size"), "firmware size", 64, 0x6E5E));
    } else {
      std::fprintf(stderr,
                   "usage: %s (--quarnfirmdl PATH | --nqc PATH) [--short] [--runs N] [--jobs N] "
                   "[--size BYTES] [--usbfake PATH] [--fast-only]\n",
                   kProgram);
      std::exit(2);
    }
  }
  if (a.client.empty() || access(a.client.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "%s: no client to run (--quarnfirmdl PATH or --nqc PATH)\n", kProgram);
    std::exit(2);
  }
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = parse_args(argc, argv);
  const int threads = quarn_bench::matrix_threads(args.matrix.jobs);
  const std::vector<std::uint8_t> image = quarn_firmware::sample_firmware(args.size);
  const std::string dir = quarn_bench::make_scratch_dir(kProgram);
  if (dir.empty()) return 2;
  const std::string srec = dir + "/firmware.srec";
  if (!quarn_bench::write_text(srec,
                               quarn_firmware::srecords(image, quarn_firmware::kFirmwareBase,
                                                        quarn_firmware::kFirmwareBase, "matrix"))) {
    std::fprintf(stderr, "%s: cannot write %s\n", kProgram, srec.c_str());
    return 2;
  }

  struct Variant {
    Setting::Image kind;
    std::vector<std::uint8_t> image;
    std::string srec;
  };
  std::vector<Variant> variants;
  for (Setting::Image kind :
       {Setting::Image::zeros, Setting::Image::sparse, Setting::Image::crashes}) {
    Variant v{kind, firmware_variant(image, kind),
              dir + "/variant" + std::to_string(variants.size()) + ".srec"};
    if (!quarn_bench::write_text(
            v.srec, quarn_firmware::srecords(v.image, quarn_firmware::kFirmwareBase,
                                             quarn_firmware::kFirmwareBase, "matrix variant"))) {
      std::fprintf(stderr, "%s: cannot write %s\n", kProgram, v.srec.c_str());
      return 2;
    }
    variants.push_back(std::move(v));
  }

  const std::vector<std::uint8_t> large_image = quarn_firmware::sample_firmware(kLargeSize);
  const std::string large_srec = dir + "/large.srec";
  if (!quarn_bench::write_text(
          large_srec, quarn_firmware::srecords(large_image, quarn_firmware::kFirmwareBase,
                                               quarn_firmware::kFirmwareBase, "matrix large"))) {
    std::fprintf(stderr, "%s: cannot write %s\n", kProgram, large_srec.c_str());
    return 2;
  }

  std::vector<Setting> all = settings(args.size);
  // The fake USB tower runs only where umockdev can serve one.
  const bool usbfake = !args.usbfake.empty() && access(args.usbfake.c_str(), X_OK) == 0 &&
                       quarn_bench::run_process({args.usbfake, "--check"}).exit_status == 0;
  all.erase(std::remove_if(all.begin(), all.end(),
                           [&](const Setting& s) {
                             return (args.nqc && (s.usb || s.fast)) ||
                                    (s.usbfake_faults && !usbfake) || (args.fast_only && !s.fast);
                           }),
            all.end());
  const quarn_bench::MatrixResult result = quarn_bench::run_settings(
      all, args.matrix, threads, [&](const Setting& setting, std::uint32_t seed) {
        if (setting.image == Setting::Image::large)
          return one_run(args, setting, seed, large_srec, large_image);
        for (const Variant& v : variants) {
          if (v.kind == setting.image) return one_run(args, setting, seed, v.srec, v.image);
        }
        return one_run(args, setting, seed, srec, image);
      });
  unlink(large_srec.c_str());
  unlink(srec.c_str());
  for (const Variant& v : variants)
    unlink(v.srec.c_str());
  rmdir(dir.c_str());

  std::printf(
      "Firmware fault matrix: %s, %zu-byte firmware (%zu blocks), serial tower unless "
      "named, line not paced, %d runs at a time.\n\n",
      args.nqc ? "nqc" : "quarnfirmdl", image.size(), (image.size() + 199) / 200, threads);
  if (!args.nqc && !usbfake)
    std::printf(
        "No fake USB tower here (usbfake, umockdev): the direct USB path's rows are left "
        "out.\n\n");
  return quarn_bench::report_matrix(result);
}
