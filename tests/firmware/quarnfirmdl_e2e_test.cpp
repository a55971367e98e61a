// quarnfirmdl end to end: the real program as a child process against the simulated fresh brick
// (rcxsim's ROM), over a serial line (the pty as its port) and as the USB tower (the pty as its
// device node). A download is judged by what the brick holds.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/progress.h"
#include "tests/support/run_process.h"
#include "tests/support/sim_fixture.h"
#include "tools/mkfirmware/sample_firmware.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kProg = QUARNFIRMDL_PATH;
// An RCXTTY set to nothing: the design's line, then what is wrong with it.
const std::string kEmptyPortName =
    "Error 2: Opening \nNo such file or directory: the port's name is empty: set --tty or RCXTTY "
    "to the tower's port\n";
const std::string kUsage =
    "usage: " + kProg +
    " [options] firmware.srec\n"
    "      --debug      show debug output, mostly raw bytes\n"
    "  -f, --fast       download at 4800 baud through a stub of our own "
    "(ROM 3.1;\n"
    "                   the normal download follows where it cannot "
    "serve)\n"
    "      --tty=TTY    assume tower connected to TTY\n"
    "      --tty=usb    assume tower connected to usb (usb:N for the N-th tower;\n"
    "                   usb:direct, usb:direct:N through libusb)\n"
    "      --range=R    the USB tower's range through libusb: short, medium, long\n"
    "      --record=F   keep every byte of the link, with its time, in the file F\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "      --           end the options (for a file name that begins with -)\n";
const std::string kTryAgain =
    "keep the brick close to the tower and facing it, out of bright light, with fresh batteries, "
    "and try again\n";
const std::string kClear =
    "take a battery out of the brick for a minute so that only its ROM runs, then try again\n";

using quarn_test::Link;
using quarn_test::link_name;

// The progress the blocks of an image of `size` bytes show, ending in 100% and a newline.
std::string expected_progress(std::size_t size) {
  return quarn_test::progress_display(size, 200) + "\n";
}

std::string describe(const std::string& file, std::size_t size) {
  char line[160];
  std::snprintf(line, sizeof line, "%s: %zu bytes at 0x8000-0x%04zX, entry 0x8000, %zu blocks\n",
                file.c_str(), size, 0x8000 + size - 1, (size + 199) / 200);
  return line;
}

const std::string kUnlocked = "Firmware unlocked: the brick runs it now.\n";
const std::string kFresh = "Brick: ROM 3.1, no firmware\n";

class Quarnfirmdl : public quarn_test::SimulatorTest {
 protected:
  Quarnfirmdl() : SimulatorTest("/tmp/quarnfirmdl-e2e-XXXXXX", rom_config()) {}

  // A fresh brick that hears a request only after the ROM's pause, as the real one may.
  static rcxsim::Config rom_config() {
    rcxsim::Config config;
    config.brick = rcxsim::BrickMode::rom;
    config.rom_faults.strict_pause = true;
    return config;
  }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(quarn_test::write_file(path, Bytes(text.begin(), text.end())));
    return name;
  }
  // A sample firmware of `size` bytes as S-records, named after its size.
  std::string firmware(std::size_t size) {
    return write(
        "fw" + std::to_string(size) + ".srec",
        quarn_firmware::srecords(quarn_firmware::sample_firmware(size), 0x8000, 0x8000, "test"));
  }

  // Runs `program` with `args` in the temporary directory against the simulator configured by
  // `config`. "@TTY" in an argument or in `env` stands for the pty; RCXTTY names a port that
  // cannot exist unless `env` says otherwise.
  quarn_test::ProcessResult run(const std::string& program, std::vector<std::string> args,
                                const rcxsim::Config& config, std::vector<std::string> env = {}) {
    sim_->reset(config);
    return run_in_dir(program, std::move(args), std::move(env), 120000);
  }
  quarn_test::ProcessResult run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return run(QUARNFIRMDL_PATH, std::move(args), rom_config(), std::move(env));
  }
  // A download over `link`: serial through --tty=<pty>, USB through --tty=usb and RCXUSB.
  quarn_test::ProcessResult download(Link link, const std::string& file,
                                     rcxsim::Config config = rom_config(),
                                     const std::string& program = QUARNFIRMDL_PATH) {
    std::vector<std::string> env;
    std::vector<std::string> args;
    choose_link(link, config, args, env);
    args.push_back(file);
    return run(program, args, config, env);
  }

  bool port_untouched() const {
    const rcxsim::Log log = sim_->log();
    return log.wakeup_bytes == 0 && log.rom.requests == 0;
  }
};

// ---- Command line and file --------------------------------------------------------------------

TEST_F(Quarnfirmdl, CommandLineTable) {
  const std::string fw = firmware(300);
  write("-dash.srec",
        quarn_firmware::srecords(quarn_firmware::sample_firmware(300), 0x8000, 0x8000, "t"));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string err;  // exact; "@OK" for a whole download's
    bool downloads;
  };
  const std::string ok = "@OK";
  const Case cases[] = {
      {"no_arguments", {}, {}, 1, kUsage, false},
      {"help", {"--help", fw}, {}, 0, "", false},  // the usage, on standard output
      {"dash_h", {"-h", "--tty=@TTY", fw}, {}, 0, "", false},
      {"version", {"--tty=@TTY", "--version", fw}, {}, 0, "", false},
      {"option_after_file",
       {"--tty=@TTY", fw, "--debug"},
       {},
       1,
       kProg + ": option --debug after the file name " + fw +
           ": put the options before the file name\n",
       false},
      {"two_files", {"--tty=@TTY", fw, fw}, {}, 1, kUsage, false},
      {"unknown_long",
       {"--verbose", fw},
       {},
       1,
       kProg + ": unrecognized option --verbose\n",
       false},
      {"no_slow_mode", {"--slow", fw}, {}, 1, kProg + ": unrecognized option --slow\n", false},
      {"no_speed_letters", {"-s", fw}, {}, 1, kProg + ": unrecognized option -- s\n", false},
      {"tty_empty",
       {"--tty=", fw},
       {},
       1,
       kProg + ": invalid tty: the port's name is empty\n",
       false},
      {"missing_file",
       {"--tty=@TTY", "absent.srec"},
       {},
       1,
       kProg + ": failed to open file absent.srec\n",
       false},
      {"tty_equals", {"--tty=@TTY", fw}, {}, 0, ok, true},
      {"tty_separate", {"--tty", "@TTY", fw}, {}, 0, ok, true},
      {"rcxtty", {fw}, {"RCXTTY=@TTY"}, 0, ok, true},
      {"tty_over_rcxtty", {"--tty=@TTY", fw}, {"RCXTTY=/no/such/port"}, 0, ok, true},
      {"double_dash", {"--tty=@TTY", "--", "-dash.srec"}, {}, 0, ok, true},
      {"empty_rcxtty", {fw}, {"RCXTTY="}, 1, kEmptyPortName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.args, c.env);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err == ok ? expected_progress(300) : c.err);
    if (c.downloads) {
      EXPECT_EQ(r.out, describe(c.args.back(), 300) + kFresh + kUnlocked);
      EXPECT_TRUE(sim_->log().rom.unlocked);
      EXPECT_EQ(sim_->log().rom.firmware, quarn_firmware::sample_firmware(300));
    } else {
      EXPECT_TRUE(port_untouched());
    }
  }
}

TEST_F(Quarnfirmdl, BadFileRefusedBeforeThePortIsTouched) {
  std::string text =
      quarn_firmware::srecords(quarn_firmware::sample_firmware(300), 0x8000, 0x8000, "t");
  text[text.find("\nS1") + 10] ^= 1;  // a data digit of line 2: its checksum no longer holds
  const struct {
    std::string file;
    std::string err;
  } cases[] = {
      {write("bad.srec", text), kProg + ": bad.srec:2: checksum 0x"},
      {write("nokey.srec", "S106800001020373\n"),
       kProg + ": nokey.srec: the key string \"Do you byte, when I knock?\" is not in the image: "
               "the ROM would refuse the unlock\n"},
      {write("at9000.srec",
             quarn_firmware::srecords(quarn_firmware::sample_firmware(300), 0x9000, 0x9000, "t")),
       kProg + ": at9000.srec:2: the image begins at 0x9000, not at 0x8000 where the ROM stores "
               "a firmware\n"},
      // Read no further than a firmware's S-records can reach.
      {write("huge.srec", std::string((1 << 20) + 1, '\n')),
       kProg + ": huge.srec: more than 1048576 bytes, too large for a firmware's S-records\n"},
      {"/dev/zero",
       kProg + ": /dev/zero: more than 1048576 bytes, too large for a firmware's S-records\n"},
      {".", kProg + ": cannot read .: Is a directory\n"},
      // One byte into the ROM's working RAM, which would hang it while it still receives.
      {write("ee5e.srec", quarn_firmware::srecords(quarn_firmware::sample_firmware(0x6E5F), 0x8000,
                                                   0x8000, "t")),
       kProg + ": ee5e.srec:884: data at 0xEE40-0xEE5E lies outside 0x8000-0xEE5D, where the ROM "
               "takes a firmware\n"},
  };
  for (const auto& c : cases) {
    for (const char* mode : {"--tty=@TTY", "--fast"}) {
      SCOPED_TRACE(c.file + " " + mode);
      const auto r = run({"--tty=@TTY", mode, c.file}, {"RCXTTY=@TTY"});
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(port_untouched());
    }
  }
}

// ---- Whole downloads --------------------------------------------------------------------------

class Downloads : public Quarnfirmdl, public testing::WithParamInterface<Link> {};

TEST_P(Downloads, TheBrickHoldsTheImage) {
  for (std::size_t size : {64u, 200u, 201u, 0x4C00u, 0x6E5Eu}) {
    SCOPED_TRACE("size " + std::to_string(size));
    const Bytes image = quarn_firmware::sample_firmware(size);
    const std::string fw = firmware(size);
    const auto r = download(GetParam(), fw);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, describe(fw, size) + kFresh + kUnlocked);
    EXPECT_EQ(r.err, expected_progress(size));
    const rcxsim::RomLog rom = sim_->log().rom;
    EXPECT_TRUE(rom.unlocked);
    EXPECT_EQ(rom.firmware, image);
    EXPECT_EQ(rom.entry, 0x8000);
    EXPECT_EQ(rom.early_requests, 0);  // the ROM's pause kept before every request
    EXPECT_EQ(rom.misnumbered_blocks, 0);
    EXPECT_EQ(rom.repeats, 0);
    const std::size_t blocks = (size + 199) / 200;
    ASSERT_EQ(rom.blocks.size(), blocks);
    for (std::size_t i = 0; i < blocks; ++i) {
      EXPECT_EQ(rom.blocks[i].opcode, i % 2 == 0 ? 0x45 : 0x4D) << i;
      EXPECT_EQ(rom.blocks[i].number, i + 1 == blocks ? 0 : i + 1) << i;
    }
  }
}

TEST_P(Downloads, OldFirmwareDeletedFirstAndQuarnrunFollows) {
  rcxsim::Config config = rom_config();
  config.rom_faults.old_firmware = rcxsim::OldFirmware::deletable;
  const std::string fw = firmware(1000);
  auto r = download(GetParam(), fw, config);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, describe(fw, 1000) + "Brick: ROM 3.1, firmware 3.9 (deleting it)\n" + kUnlocked);
  EXPECT_EQ(sim_->log().rom.deletes, 1);
  EXPECT_EQ(sim_->log().rom.firmware, quarn_firmware::sample_firmware(1000));

  // The unlocked firmware takes a program, without a reset in between.
  const Bytes program = quarn_test::sample_image(450, ORDER_BE, 7);
  ASSERT_TRUE(quarn_test::write_file(dir_ + "/prog.img", program));
  std::vector<std::string> args = {
      GetParam() == Link::usb ? "--tty=usb" : "--tty=" + sim_->slave_path(), "prog.img"};
  std::vector<std::string> env;
  if (GetParam() == Link::usb) env.push_back("RCXUSB=" + sim_->slave_path());
  r = run_in_dir(QUARNRUN_PATH, args, env, 60000);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(sim_->log().image, program);
}

INSTANTIATE_TEST_SUITE_P(Links, Downloads, testing::Values(Link::serial, Link::usb),
                         [](const auto& info) { return link_name(info.param); });

// ---- Failures -----------------------------------------------------------------------------------

class Failures : public Quarnfirmdl, public testing::WithParamInterface<Link> {};

// A failure: the simulator's fault, and what the run prints.
struct FailureCase {
  const char* name;
  std::function<void(rcxsim::Config&)> set;
  std::string out;
  std::string err_tail;  // the last line of standard error, exact
};

std::string last_line(const std::string& err) {
  const std::size_t last = err.rfind('\n', err.size() - 2);
  return last == std::string::npos ? err : err.substr(last + 1);
}

TEST_P(Failures, EachFailureOneLineAndNoFalseSuccess) {
  const std::string fw = firmware(450);  // three blocks
  const Bytes image = quarn_firmware::sample_firmware(450);
  const std::string head = describe(fw, 450);
  const FailureCase cases[] = {
      // Over the USB tower a brick may be silent because it still hears the end of an
      // interrupted run's last frame: that comes first, not the batteries.
      {"brick_off", [](rcxsim::Config& c) { c.brick = rcxsim::BrickMode::off; }, head,
       GetParam() == Link::usb
           ? kProg + ": no response from rcx: if a run was just interrupted, the brick may still "
                     "be finishing its last frame: wait a few seconds and try again; otherwise "
                     "turn the brick on, put it close to the tower and facing it, out of bright "
                     "light\n"
           : kProg + ": no response from rcx: turn the brick on, put it close to the tower and "
                     "facing it, out of bright light; if it still says nothing, change its "
                     "batteries\n"},
      {"fast_mode", [](rcxsim::Config& c) { c.brick = rcxsim::BrickMode::fast; }, head,
       kProg + ": rcx is in fast mode: turn it off and on again, then try again\n"},
      {"quarn_firmware_runs", [](rcxsim::Config& c) { c.brick = rcxsim::BrickMode::slow; }, head,
       kProg +
           ": the brick answers the ping but not get versions after 5 tries (no response "
           "from rcx...): it runs a firmware that does not take a new one; " +
           kClear},
      {"undeletable_firmware",
       [](rcxsim::Config& c) { c.rom_faults.old_firmware = rcxsim::OldFirmware::undeletable; },
       head + "Brick: ROM 3.1, firmware 3.9 (deleting it)\n",
       kProg +
           ": the brick runs firmware 3.9 and will not delete it: no reply after 5 tries (no "
           "response from rcx...); " +
           kClear},
      {"start_unanswered",
       [](rcxsim::Config& c) {
         c.rom_faults.drop_reply_step = rcxsim::RomStep::start;
         c.rom_faults.drop_reply_tries = 1000;
       },
       head + kFresh,
       kProg +
           ": no reply to the start of the download after 5 tries (no response from "
           "rcx...): " +
           kTryAgain},
      {"block_refused", [](rcxsim::Config& c) { c.rom_faults.refuse_block = 1; }, head + kFresh,
       kProg +
           ": block 2 of 3 refused with status 3: the brick found the block's checksum "
           "wrong; " +
           kTryAgain},
      {"block_unanswered",
       [](rcxsim::Config& c) {
         c.rom_faults.drop_reply_step = rcxsim::RomStep::block;
         c.rom_faults.drop_reply_block = 2;
         c.rom_faults.drop_reply_tries = 1000;
       },
       head + kFresh,
       kProg + ": no reply to block 3 of 3 after 5 tries (no response from rcx...): " + kTryAgain},
      {"unlock_refused", [](rcxsim::Config& c) { c.rom_faults.unlock_fails = true; }, head + kFresh,
       kProg + ": the brick refused the firmware at the unlock: its checksum or key string did "
               "not check out in the brick (a block damaged on the way?); try again\n"},
      {"unlock_reply_lost",
       [](rcxsim::Config& c) {
         c.rom_faults.drop_reply_step = rcxsim::RomStep::unlock;
         c.rom_faults.drop_reply_tries = 1000;
       },
       head + kFresh,
       kProg + ": no reply to the unlock, but the brick now reports ROM 3.1, firmware 1.0: the "
               "firmware is probably in (quarnrun will tell); to be sure, try again\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    rcxsim::Config config = rom_config();
    c.set(config);
    const auto r = download(GetParam(), fw, config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(last_line(r.err), c.err_tail) << r.err;
    const rcxsim::Log log = sim_->log();
    // A lost unlock reply leaves the firmware in, and is still no success.
    EXPECT_EQ(log.rom.unlocked, std::string(c.name) == "unlock_reply_lost");
  }
}

TEST_P(Failures, LostRepliesRetriedWithTheSameOpcode) {
  const std::string fw = firmware(450);
  rcxsim::Config config = rom_config();
  config.rom_faults.drop_reply_step = rcxsim::RomStep::block;
  config.rom_faults.drop_reply_block = 1;
  config.rom_faults.drop_reply_tries = 2;
  const auto r = download(GetParam(), fw, config);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  const rcxsim::RomLog rom = sim_->log().rom;
  EXPECT_TRUE(rom.unlocked);
  EXPECT_EQ(rom.firmware, quarn_firmware::sample_firmware(450));  // stored once
  ASSERT_EQ(rom.blocks.size(), 5u);
  EXPECT_EQ(rom.blocks[1].opcode, 0x4D);
  for (int i : {2, 3}) {
    EXPECT_TRUE(rom.blocks[i].repeat) << i;
    EXPECT_EQ(rom.blocks[i].opcode, 0x4D) << i;
  }
  EXPECT_EQ(rom.blocks[4].opcode, 0x45);
  EXPECT_EQ(rom.early_requests, 0);
}

TEST_P(Failures, ARefusedBlockIsSentAgainAndStoredOnce) {
  const std::string fw = firmware(450);
  rcxsim::Config config = rom_config();
  config.rom_faults.refuse_block = 1;
  config.rom_faults.refuse_block_tries = 2;
  const auto r = download(GetParam(), fw, config);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  const rcxsim::RomLog rom = sim_->log().rom;
  EXPECT_TRUE(rom.unlocked);
  EXPECT_EQ(rom.firmware, quarn_firmware::sample_firmware(450));
  // Block 2 refused twice, then stored: the same opcode each time, none of them a repeat.
  ASSERT_EQ(rom.blocks.size(), 5u);
  for (int i : {1, 2, 3}) {
    EXPECT_EQ(rom.blocks[i].opcode, 0x4D) << i;
    EXPECT_FALSE(rom.blocks[i].repeat) << i;
    EXPECT_EQ(rom.blocks[i].status, i < 3 ? 3 : 0) << i;
  }
}

// Look-alikes of a block's reply "stored": another host's conversation in range, a damaged frame
// that spells the reply without its 0x55, and a brick reset in the middle (its ROM forgot the
// download: status 6), named as quarnrun names it.
TEST_P(Failures, LookAlikeRepliesAreNotTheRoms) {
  const std::string fw = firmware(450);
  const Bytes image = quarn_firmware::sample_firmware(450);
  struct Case {
    const char* name;
    void (*apply)(rcxsim::Faults&);
    std::string err_tail;  // empty: the firmware goes in
  } cases[] = {
      {"another conversation at one try of block 2",
       [](rcxsim::Faults& f) {
         f.conversation_block = 1;
         f.conversation_tries = 1;
       },
       ""},
      {"another conversation through every try of block 2",
       [](rcxsim::Faults& f) {
         f.conversation_block = 1;
         f.conversation_tries = 1000;
       },
       kProg +
           ": no reply to block 2 of 3 after 5 tries (another conversation heard): another tower "
           "is sending within range: move the towers apart, or wait until the other download is "
           "done, and try again\n"},
      {"a damaged frame spelling block 2's reply", [](rcxsim::Faults& f) { f.spelled_block = 1; },
       ""},
      {"the brick reset before block 2", [](rcxsim::Faults& f) { f.lose_firmware_block = 1; },
       kProg +
           ": block 2 of 3 refused with status 6: the brick answers as a fresh brick's ROM: it "
           "was reset and lost the download, most often to low batteries; " +
           kTryAgain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rcxsim::Config config = rom_config();
    c.apply(config.faults);
    const auto r = download(GetParam(), fw, config);
    const rcxsim::RomLog rom = sim_->log().rom;
    if (c.err_tail.empty()) {
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      EXPECT_TRUE(rom.unlocked);
      EXPECT_EQ(rom.firmware, image);
    } else {
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_EQ(last_line(r.err), c.err_tail) << r.err;
      EXPECT_FALSE(rom.unlocked);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, Failures, testing::Values(Link::serial, Link::usb),
                         [](const auto& info) { return link_name(info.param); });

// ---- The new firmware after its unlock ---------------------------------------------------------

// A sample firmware whose first instruction is `code`: the simulated ROM runs what it unlocks, so
// such a file decides what the brick is after the unlock.
Bytes firmware_starting_with(std::size_t size, const Bytes& code) {
  Bytes image = quarn_firmware::sample_firmware(size);
  std::copy(code.begin(), code.end(), image.begin());
  return image;
}

const std::string kDoesNotAnswer =
    ": the firmware was unlocked, but it does not answer a ping at 2400 baud within 2 s: it may "
    "have stopped the brick (a damaged file, or one not made for the RCX?); switch the brick off "
    "and on (if it does not switch off, take a battery out for a minute), then try again with a "
    "firmware file known to work\n";

class AfterTheUnlock : public Quarnfirmdl, public testing::WithParamInterface<Link> {};

// The ROM takes each of these and unlocks it; what runs then is what the brick is. Only a firmware
// that answers the ping is a success, and one that takes a moment to set itself up is waited for.
TEST_P(AfterTheUnlock, OnlyAFirmwareThatAnswersIsASuccess) {
  const struct {
    const char* name;
    Bytes code;     // the firmware's first instruction; none: the sample as it is
    int starts_ms;  // how long it takes to set itself up
    bool fast;
    bool answers;
  } cases[] = {
      {"answers at once", {}, 0, false, true},
      {"sets itself up for 1.5 s", {}, 1500, false, true},
      {"sets itself up for 1.5 s, after --fast", {}, 1500, true, true},
      {"sets itself up for longer than the wait", {}, 4000, false, false},
      {"crashes: a jump into the ROM", {0x5A, 0x00, 0x12, 0x34}, 0, false, false},
      {"crashes after --fast", {0x5A, 0x00, 0x12, 0x34}, 0, true, false},
      {"hangs: a loop", {0x40, 0xFE}, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = firmware_starting_with(450, c.code);
    const std::string fw =
        write("after.srec", quarn_firmware::srecords(image, 0x8000, 0x8000, "t"));
    rcxsim::Config config = rom_config();
    config.rom_faults.firmware_starts_ms = c.starts_ms;
    std::vector<std::string> env;
    std::vector<std::string> args;
    choose_link(GetParam(), config, args, env);
    if (c.fast) args.insert(args.begin(), "--fast");
    args.push_back(fw);
    const auto r = run(QUARNFIRMDL_PATH, args, config, env);
    const rcxsim::RomLog rom = sim_->log().rom;
    EXPECT_EQ(rom.firmware, image) << "the ROM took it in every case";
    // The USB tower's kernel node cannot change its speed: --fast goes the normal way there.
    EXPECT_EQ(rom.unlocks, c.fast && GetParam() == Link::serial ? 2 : 1);
    if (c.answers) {
      EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
      EXPECT_EQ(r.out.substr(r.out.size() - kUnlocked.size()), kUnlocked);
      EXPECT_EQ(rom.unheard_starting > 0, c.starts_ms > 0);
    } else {
      EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
      EXPECT_EQ(r.out.find("Firmware unlocked"), std::string::npos) << r.out;
      EXPECT_EQ(last_line(r.err), kProg + kDoesNotAnswer) << r.err;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Links, AfterTheUnlock, testing::Values(Link::serial, Link::usb),
                         [](const auto& info) { return link_name(info.param); });

// ---- Interrupted -------------------------------------------------------------------------------

// Ctrl-C or a kill in the middle of the blocks, over either tower: the old firmware is gone by
// then, and the last line says so and what to do; the signal still ends the run.
TEST_P(AfterTheUnlock, InterruptedAfterTheDeleteSaysTheBrickHoldsNoFirmware) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    rcxsim::Config config = rom_config();
    config.pacing.baud = 2400;  // blocks that take their time, to be interrupted in
    config.rom_faults.old_firmware = rcxsim::OldFirmware::deletable;
    sim_->reset(config);
    const std::string fw = dir_ + "/" + firmware(2000);
    const std::string err_file = dir_ + "/err.txt";
    const std::string tty =
        GetParam() == Link::serial ? "--tty=" + sim_->slave_path() : "--tty=usb";
    // Made before the fork: the child, forked from a process with threads, only calls what is
    // safe there.
    std::vector<std::string> changes = {"RCXUSB=" + sim_->slave_path(), "RCXTTY=/no/such/rcxtty"};
    // The pty stands in for the USB tower's kernel node: the port finds it listed as one.
    const std::string sysfs = quarn_test::usb_tower_sysfs(sim_->slave_path(), dir_ + "/.sysfs");
    if (!sysfs.empty()) changes.push_back(sysfs);
    std::vector<std::string> env = quarn_test::environment_with(changes);
    std::vector<char*> envp;
    for (std::string& e : env)
      envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = QUARNFIRMDL_PATH;
    std::string tty_arg = tty;
    std::string fw_arg = fw;
    char* const argv[] = {program.data(), tty_arg.data(), fw_arg.data(), nullptr};
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int null = open("/dev/null", O_WRONLY);
      if (err < 0 || null < 0) _exit(120);
      dup2(null, 1);
      dup2(err, 2);
      signal(SIGINT, SIG_DFL);
      signal(SIGTERM, SIG_DFL);
      execve(program.c_str(), argv, envp.data());
      _exit(121);
    }
    int status = 0;
    bool sent = false;
    // Only to stop a hang: the second block comes within a few seconds.
    for (int waited = 0; waitpid(pid, &status, WNOHANG) == 0; waited += 10) {
      if (!sent && sim_->log().rom.blocks_seen >= 2) {
        kill(pid, sig);
        sent = true;
      }
      if (waited > 60000) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(sent);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    std::ifstream in(err_file);
    std::stringstream err;
    err << in.rdbuf();
    EXPECT_EQ(last_line(err.str()),
              kProg +
                  ": interrupted after the old firmware was deleted: the brick now holds no "
                  "firmware; running " +
                  kProg + " again puts one in\n")
        << err.str();
    EXPECT_EQ(sim_->log().rom.deletes, 1);
    EXPECT_FALSE(sim_->log().rom.unlocked);
  }
}

// ---- Fast downloads ---------------------------------------------------------------------------

const std::string kStubIn = "Fast stub in: the brick's ROM talks at 4800 baud now.\n";
const std::string kFastLeft =
    "; the brick's ROM stays at 4800 baud until the brick is switched off and on: running this "
    "again, with or without --fast, goes on there\n";

class Fast : public Quarnfirmdl {
 protected:
  // A serial download with --fast of `file` against a brick set up by `config`.
  quarn_test::ProcessResult fast(const std::string& file, rcxsim::Config config = rom_config()) {
    return run(QUARNFIRMDL_PATH, {"--fast", "--tty=@TTY", file}, config);
  }
  std::string firmware_of(const std::string& name, const Bytes& image) {
    return write(name, quarn_firmware::srecords(image, 0x8000, 0x8000, "test"));
  }
  // The stub ran and returned into the ROM, which then took the firmware on its fast line whole.
  void expect_fast_line_kept(const rcxsim::RomLog& rom) {
    ASSERT_FALSE(rom.runs.empty());
    EXPECT_EQ(rom.runs[0].end, rcxsim::RunEnd::returned) << rom.runs[0].message;
    EXPECT_EQ(rom.lost_to_pause, 0);
    EXPECT_EQ(rom.lost_to_zeros, 0);
    EXPECT_EQ(rom.lost_to_sparse, 0);
    EXPECT_EQ(rom.early_requests, 0);
    EXPECT_EQ(rom.misnumbered_blocks, 0);
  }
};

TEST_F(Fast, TheBrickHoldsTheImage) {
  Bytes gaps = quarn_firmware::sample_firmware(4096);
  std::fill(gaps.begin() + 1000, gaps.begin() + 1700, 0);  // a gap between two sections
  std::fill(gaps.end() - 300, gaps.end(), 0);              // and zeros to the end
  // Bytes of few one-bits and no zeros, as in a table of flags: the zero rule lets them through.
  Bytes sparse = quarn_firmware::sample_firmware(4096);
  for (std::size_t i = 1500; i < 2100; ++i)
    sparse[i] = i % 2 == 0 ? 0x01 : 0xA0;
  const struct {
    const char* name;
    Bytes image;
  } cases[] = {
      {"one block", quarn_firmware::sample_firmware(64)},
      {"16 KB", quarn_firmware::sample_firmware(16384)},
      {"runs of zeros", gaps},
      {"sparse runs", sparse},
      {"up to 0xEE5D", quarn_firmware::sample_firmware(0x6E5E)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fw = firmware_of(std::string("fast-") + c.name + ".srec", c.image);
    const auto r = fast(fw);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // The blocks the ROM saw, but the stub's one: where the fast line cuts the image into more than
    // the 200-byte blocks, the first line says so.
    const std::size_t fast_blocks = static_cast<std::size_t>(sim_->log().rom.blocks_seen - 1);
    std::string head = describe(fw, c.image.size());
    if (fast_blocks != (c.image.size() + 199) / 200)
      head.insert(head.size() - 1, " (" + std::to_string(fast_blocks) + " on the fast line)");
    EXPECT_EQ(r.out, head + kFresh + kStubIn + kUnlocked);
    const std::string name = c.name;
    EXPECT_EQ(name == "runs of zeros" || name == "sparse runs",
              head != describe(fw, c.image.size()));
    // The progress line alone, from 0% to 100%: the stub's own block shows none.
    EXPECT_EQ(r.err.substr(0, 14), "\r  0%        \r");
    EXPECT_EQ(r.err.substr(r.err.size() - 15), "\r100%        \r\n");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    const rcxsim::RomLog rom = sim_->log().rom;
    expect_fast_line_kept(rom);
    EXPECT_TRUE(rom.unlocked);
    EXPECT_EQ(rom.firmware, c.image);
    EXPECT_EQ(rom.entry, 0x8000);
    EXPECT_EQ(rom.starts, 2);  // the stub's download, then the firmware's
  }
}

TEST_F(Fast, ABrickWhoseRomIsFastAlreadySkipsTheStub) {
  rcxsim::Config config = rom_config();
  config.rom_faults.fast_already = true;
  const std::string fw = firmware(1000);
  const auto r = fast(fw, config);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, describe(fw, 1000) +
                       "The brick's ROM talks at 4800 baud already: no stub needed.\n" + kFresh +
                       kUnlocked);
  EXPECT_EQ(r.err, expected_progress(1000));
  const rcxsim::RomLog rom = sim_->log().rom;
  EXPECT_EQ(rom.starts, 1);
  EXPECT_TRUE(rom.unlocked);
  EXPECT_EQ(rom.firmware, quarn_firmware::sample_firmware(1000));
  EXPECT_EQ(rom.lost_to_zeros + rom.lost_to_pause + rom.early_requests, 0);
}

// Without --fast too: a ROM left at 4800 baud by an interrupted fast download takes the firmware
// there, in the fast line's blocks.
TEST_F(Fast, ABrickWhoseRomIsFastAlreadyTakesAPlainRunThere) {
  rcxsim::Config config = rom_config();
  config.rom_faults.fast_already = true;
  Bytes image = quarn_firmware::sample_firmware(1000);
  std::fill(image.begin() + 300, image.begin() + 400, 0);  // which the fast line cuts around
  const std::string fw = firmware_of("left-fast.srec", image);
  const auto r = run(QUARNFIRMDL_PATH, {"--tty=@TTY", fw}, config);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, describe(fw, 1000) +
                       "The brick's ROM talks at 4800 baud already (a fast download left it so): "
                       "the download goes on there.\n" +
                       kFresh + kUnlocked);
  const rcxsim::RomLog rom = sim_->log().rom;
  EXPECT_EQ(rom.starts, 1);
  EXPECT_TRUE(rom.unlocked);
  EXPECT_EQ(rom.firmware, image);
  EXPECT_GT(rom.blocks_seen, 5) << "the fast line's blocks";
  EXPECT_EQ(rom.lost_to_zeros + rom.lost_to_sparse + rom.lost_to_pause + rom.early_requests, 0);
}

// The ROM runs what it unlocked even when its reply to the unlock is lost on the way: the stub's
// lost reply still leaves the ROM fast, and the firmware follows on the fast line. This ROM loses
// the firmware's unlock reply too, which is no success, though the firmware is in.
TEST_F(Fast, AStubWhoseUnlockReplyIsLostStillLeavesTheRomFast) {
  rcxsim::Config config = rom_config();
  config.rom_faults.drop_reply_step = rcxsim::RomStep::unlock;
  const std::string fw = firmware(450);
  const auto r = fast(fw, config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, describe(fw, 450) + kFresh + kStubIn);
  EXPECT_EQ(last_line(r.err), kProg +
                                  ": no reply to the unlock, but the brick now reports ROM 3.1, "
                                  "firmware 1.0: the firmware is probably in (quarnrun will "
                                  "tell); to be sure, try again\n")
      << r.err;
  const rcxsim::RomLog rom = sim_->log().rom;
  ASSERT_EQ(rom.runs.size(), 2u);
  EXPECT_EQ(rom.runs[0].end, rcxsim::RunEnd::returned);  // the stub, whose reply was lost
  EXPECT_EQ(rom.starts, 2);
  EXPECT_TRUE(rom.unlocked);
  EXPECT_EQ(rom.firmware, quarn_firmware::sample_firmware(450));
}

// The kernel node cannot change the tower's speed: one line, then the normal download.
TEST_F(Fast, TheKernelNodeSaysSoAndDownloadsTheNormalWay) {
  const std::string fw = firmware(450);
  rcxsim::Config config = rom_config();
  config.tower = rcxsim::TowerMode::usb;
  const auto r = run(QUARNFIRMDL_PATH, {"--fast", "--tty=usb", fw}, config, {"RCXUSB=@TTY"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, describe(fw, 450) + kFresh + kUnlocked);
  EXPECT_EQ(r.err, kProg +
                       ": --fast: the USB tower's kernel node cannot change its speed (usb:direct "
                       "reaches the tower through libusb, which can): the normal download "
                       "follows\n" +
                       expected_progress(450));
  const rcxsim::RomLog rom = sim_->log().rom;
  EXPECT_EQ(rom.starts, 1);
  EXPECT_EQ(rom.firmware, quarn_firmware::sample_firmware(450));
  EXPECT_TRUE(rom.unlocked);
}

TEST_F(Fast, EachFailureOneLineSayingHowTheBrickIsLeft) {
  const std::string fw = firmware(450);  // three blocks
  const std::string head = describe(fw, 450);
  // Block indices count the blocks of each download: the stub's is block 0 of its own.
  const FailureCase cases[] = {
      {"block_refused", [](rcxsim::Config& c) { c.rom_faults.refuse_block = 1; },
       head + kFresh + kStubIn,
       kProg +
           ": block 2 of 3 refused with status 3: the brick found the block's checksum "
           "wrong; " +
           kTryAgain.substr(0, kTryAgain.size() - 1) + kFastLeft},
      {"block_unanswered",
       [](rcxsim::Config& c) {
         c.rom_faults.drop_reply_step = rcxsim::RomStep::block;
         c.rom_faults.drop_reply_block = 2;
         c.rom_faults.drop_reply_tries = 1000;
       },
       head + kFresh + kStubIn,
       kProg + ": no reply to block 3 of 3 after 5 tries (no response from rcx...): " +
           kTryAgain.substr(0, kTryAgain.size() - 1) + kFastLeft},
      // The stub refused at its unlock: the ROM still talks at 2400 baud and takes the normal
      // download, whose unlock this ROM refuses too.
      {"stub_refused", [](rcxsim::Config& c) { c.rom_faults.unlock_fails = true; }, head + kFresh,
       kProg + ": the brick refused the firmware at the unlock: its checksum or key string did "
               "not check out in the brick (a block damaged on the way?); try again\n"},
      {"quarn_firmware_fast", [](rcxsim::Config& c) { c.brick = rcxsim::BrickMode::fast; }, head,
       kProg + ": rcx is in fast mode: turn it off and on again, then try again\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    rcxsim::Config config = rom_config();
    c.set(config);
    const auto r = fast(fw, config);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(last_line(r.err), c.err_tail) << r.err;
    EXPECT_FALSE(sim_->log().rom.unlocked);
    if (std::string(c.name) == "stub_refused") {
      EXPECT_NE(r.err.find(kProg + ": --fast: the brick did not take the fast stub (no reply to "
                                   "its unlock), and its ROM still talks at 2400 baud: the "
                                   "normal download follows\n"),
                std::string::npos)
          << r.err;
    }
  }
}

// A serial tower pulled from its port in the middle: the port stays, only the echo goes. That is
// a lost tower, not a bad echo; over the fast line the brick is left at 4800 baud besides.
TEST_F(Quarnfirmdl, APulledTowerIsLost) {
  for (bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "--fast" : "normal");
    rcxsim::Config config = rom_config();
    config.rom_faults.tower_pulled_at_block = 1;
    std::vector<std::string> args = {"--tty=@TTY", firmware(600)};
    if (fast) args.insert(args.begin(), "--fast");
    const auto r = run(QUARNFIRMDL_PATH, args, config);
    EXPECT_EQ(r.exit_status, 1);
    std::string want = kProg + ": Lost the tower at " + sim_->slave_path() +
                       " (unplugged?): nothing comes back from it any more; plug it in again, "
                       "then run this again";
    want += fast ? kFastLeft : "\n";
    EXPECT_EQ(last_line(r.err), want) << r.err;
    EXPECT_EQ(r.err.find("bad ir echo"), std::string::npos) << r.err;
    EXPECT_FALSE(sim_->log().rom.unlocked);
  }
}

// The wake-up's whole time limit passes first, so this runs on its own.
TEST_F(Quarnfirmdl, SilentSerialTower) {
  rcxsim::Config config = rom_config();
  config.tower = rcxsim::TowerMode::dead;
  const auto r = download(Link::serial, firmware(300), config);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, kProg + ": tower not responding: nothing came back from the tower on " +
                       sim_->slave_path() +
                       "; check its cable, that this is its port, and its "
                       "battery\n");
}

}  // namespace
