// rcxsim --brick rom as a program: a firmware put in through its ROM, by this test's own client and
// by nqc (an independent client, run as a black box), then a program by quarnrun on the same
// simulator. Judged by what the simulator wrote: --firmware-out and --image-out.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "client.h"
#include "firmware/fast_stub.h"
#include "run_process.h"
#include "running.h"
#include "tests/support/image_builder.h"
#include "tests/support/usb_tower_sysfs.h"
#include "tools/mkfirmware/sample_firmware.h"

namespace {

using rcxsim_test::Bytes;
using rcxsim_test::Client;
using rcxsim_test::complement_frame;
using rcxsim_test::Mode;
using rcxsim_test::read_file;
using rcxsim_test::Running;

// What the ROM answers, and how a careful client talks to it: each request after the ROM's pause.
struct Step {
  Bytes request;
  Bytes reply;
};

Bytes block_request(std::uint8_t opcode, std::uint16_t number, const Bytes& data) {
  return rcxsim_test::block_message(opcode, number, data);
}

std::vector<Step> firmware_steps(const Bytes& image) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < image.size() && i < 0x4C00; ++i)
    sum += image[i];
  std::vector<Step> steps = {
      {{0x10}, {0xEF}},
      {{0x15, 0x01, 0x03, 0x05, 0x07, 0x0B},
       {0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {{0x65, 0x01, 0x03, 0x05, 0x07, 0x0B}, {0x9A}},
      {{0x75, 0x00, 0x80, static_cast<std::uint8_t>(sum & 0xFF),
        static_cast<std::uint8_t>((sum >> 8) & 0xFF), 0x00},
       {0x8A, 0x00}},
  };
  std::uint8_t opcode = 0x45;
  for (std::size_t at = 0; at < image.size(); at += 200, opcode ^= 0x08) {
    const std::size_t n = image.size() - at < 200 ? image.size() - at : 200;
    const std::uint16_t number =
        at + n == image.size() ? 0 : static_cast<std::uint16_t>(at / 200 + 1);
    steps.push_back(
        {block_request(opcode, number, Bytes(image.begin() + at, image.begin() + at + n)),
         {static_cast<std::uint8_t>(~opcode), 0x00}});
  }
  Bytes unlocked = {0x5A};
  for (const char* c = "Just a bit off the block!"; *c != '\0'; ++c)
    unlocked.push_back(static_cast<std::uint8_t>(*c));
  steps.push_back({{0xA5, 0x4C, 0x45, 0x47, 0x4F, 0xAE}, unlocked});
  return steps;
}

void put_firmware(const std::string& path, bool usb, const Bytes& image) {
  Client c(path, usb ? Mode::none : Mode::slow);
  ASSERT_TRUE(c.ok()) << c.error();
  for (const Step& s : firmware_steps(image)) {
    const Bytes frame = complement_frame(s.request);
    c.write(frame);
    if (!usb) {
      ASSERT_EQ(c.read_exactly(frame.size()), frame);
    }
    ASSERT_EQ(c.read_exactly(complement_frame(s.reply).size()), complement_frame(s.reply))
        << "request " << int{s.request[0]};
    std::this_thread::sleep_for(std::chrono::milliseconds(35));  // the ROM's pause
  }
  c.close_as_found();  // quarnrun follows at once
}

std::string find_nqc() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    const std::size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = dirs.substr(at, end - at) + "/nqc";
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

class FirmwareProgram : public testing::Test {
 protected:
  void SetUp() override { dir_ = rcxsim_test::temp_dir(); }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // rcxsim --brick rom writing its firmware and program image into dir_.
  std::vector<std::string> sim_args(bool usb) const {
    std::vector<std::string> args = {"--brick",        "rom",
                                     "--firmware-out", dir_ + "/firmware.bin",
                                     "--image-out",    dir_ + "/program.bin"};
    if (usb) args.insert(args.end(), {"--tower", "usb"});
    return args;
  }
  std::string sample_srec(std::size_t size) const {
    const std::string file = dir_ + "/sample.srec";
    const auto r =
        quarn_test::run_process({MKFIRMWARE_PATH, "--size=" + std::to_string(size), file});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return file;
  }
  // quarnrun --tty=<pty> (serial) or --tty=usb with RCXUSB=<pty>, never the machine's own port.
  quarn_test::ProcessResult quarnrun(const std::string& pty, bool usb, const std::string& image) {
    quarn_test::ProcessOptions opts;
    // As the USB tower, the pty is listed as its kernel node in a sysfs tree of the test's own.
    opts.env = quarn_test::environment_with(
        {"RCXTTY=/no/such/rcxtty", usb ? "RCXUSB=" + pty : "RCXUSB",
         usb ? quarn_test::usb_tower_sysfs(pty, dir_ + "/.sysfs") : "QUARN_SYSFS_ROOT"});
    return quarn_test::run_process({QUARNRUN_PATH, usb ? "--tty=usb" : "--tty=" + pty, image},
                                   opts);
  }
  // Ends the simulator, which writes its files at exit.
  void finish(Running& sim) {
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
  }

  std::string dir_;
};

TEST_F(FirmwareProgram, AFirmwareThenAProgramInBothTowerModes) {
  for (bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "usb" : "serial");
    Running sim(sim_args(usb));
    ASSERT_EQ(sim.first_line().rfind("/dev/pts/", 0), 0u) << sim.first_line();
    const Bytes firmware = quarn_firmware::sample_firmware(1000);
    put_firmware(sim.first_line(), usb, firmware);
    const std::vector<std::uint8_t> program = quarn_test::sample_image(1234, ORDER_BE, 7);
    ASSERT_TRUE(quarn_test::write_file(dir_ + "/program.img", program));
    const auto r = quarnrun(sim.first_line(), usb, dir_ + "/program.img");
    EXPECT_EQ(r.exit_status, 0) << r.err;
    finish(sim);
    EXPECT_EQ(read_file(dir_ + "/firmware.bin"), firmware);
    EXPECT_EQ(read_file(dir_ + "/program.bin"), program);
  }
}

TEST_F(FirmwareProgram, NothingUnlockedLeavesTheFirmwareFileEmpty) {
  // A file from an earlier run is emptied at start, and a download that never unlocks writes
  // nothing into it: a comparison with the image cannot pass by accident.
  const std::string out = dir_ + "/firmware.bin";
  ASSERT_TRUE(quarn_test::write_file(out, quarn_firmware::sample_firmware(1000)));
  Running sim({"--brick", "rom", "--rom-unlock-fails", "--firmware-out", out});
  std::vector<Step> steps = firmware_steps(quarn_firmware::sample_firmware(1000));
  steps.pop_back();  // the unlock is not answered
  Client c(sim.first_line(), Mode::slow);
  ASSERT_TRUE(c.ok()) << c.error();
  for (const Step& s : steps) {
    const Bytes frame = complement_frame(s.request);
    c.write(frame);
    ASSERT_EQ(c.read_exactly(frame.size() + complement_frame(s.reply).size()).size(),
              frame.size() + complement_frame(s.reply).size());
  }
  const Bytes unlock = complement_frame({0xA5, 0x4C, 0x45, 0x47, 0x4F, 0xAE});
  c.write(unlock);
  EXPECT_EQ(c.read_quiet(300).size(), unlock.size());  // the echo alone
  c.close();
  finish(sim);
  EXPECT_EQ(read_file(out), Bytes{});
}

// The test's own reading of S-records, strict: every record's count and checksum, S1 addresses in
// order and without gaps from 0x8000. Returns the image and the entry; `error` says what is wrong.
Bytes read_srecords(const std::string& text, std::uint16_t& entry, std::string& error) {
  Bytes image;
  std::size_t lines = 0, at = 0;
  bool ended = false;
  while (at < text.size() && error.empty()) {
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    ++lines;
    Bytes b;
    for (std::size_t i = 2; i + 1 < line.size(); i += 2)
      b.push_back(static_cast<std::uint8_t>(std::strtoul(line.substr(i, 2).c_str(), nullptr, 16)));
    unsigned sum = 0;
    for (std::size_t i = 0; i + 1 < b.size(); ++i)
      sum += b[i];
    if (line.size() < 10 || line[0] != 'S' || line.size() % 2 != 0 || b[0] + 1u != b.size() ||
        static_cast<std::uint8_t>(~sum) != b.back() || ended) {
      error = "bad record at line " + std::to_string(lines);
    } else if (line[1] == '1') {
      if (static_cast<std::size_t>(b[1] << 8 | b[2]) != 0x8000 + image.size())
        error = "gap or overlap";
      image.insert(image.end(), b.begin() + 3, b.end() - 1);
    } else if (line[1] == '9') {
      entry = static_cast<std::uint16_t>(b[1] << 8 | b[2]);
      ended = true;
    } else if ((line[1] == '0') != (lines == 1) || (line[1] != '0' && line[1] != '5')) {
      error = "unexpected record at line " + std::to_string(lines);
    }
  }
  if (!ended && error.empty()) error = "no S9 record";
  return image;
}

TEST_F(FirmwareProgram, MkfirmwareWritesTheSampleAsRecords) {
  for (std::size_t size : {64u, 4096u, 0x6E5Eu}) {
    const std::vector<std::uint8_t> text = read_file(sample_srec(size));
    std::uint16_t entry = 0;
    std::string error;
    const Bytes image = read_srecords(std::string(text.begin(), text.end()), entry, error);
    EXPECT_EQ(error, "") << size;
    EXPECT_EQ(image, quarn_firmware::sample_firmware(size)) << size;
    EXPECT_EQ(entry, 0x8000) << size;
    const char key[] = "Do you byte, when I knock?";
    EXPECT_EQ(std::memcmp(image.data() + 16, key, sizeof key), 0) << size;
  }
  EXPECT_EQ(read_file(sample_srec(4096)), read_file(sample_srec(4096)));  // the same every time

  for (std::vector<std::string> bad : {std::vector<std::string>{"--size=63", "f"},
                                       {"--size=28417", "f"},
                                       {"--size", "0x10000", "f"},
                                       {"--size=-5", "f"},
                                       {"--bogus", "f"},
                                       {"a", "b"},
                                       {}}) {
    bad.insert(bad.begin(), MKFIRMWARE_PATH);
    const auto r = quarn_test::run_process(bad);
    EXPECT_EQ(r.exit_status, 1) << testing::PrintToString(bad);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
  const auto r = quarn_test::run_process({MKFIRMWARE_PATH, "/no/such/dir/f.srec"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("cannot write /no/such/dir/f.srec"), std::string::npos) << r.err;
}

// nqc as the simulator's test: a real client that has never seen this code puts the sample
// firmware in, in serial mode through the pty.
TEST_F(FirmwareProgram, NqcPutsTheSampleFirmwareIn) {
  const std::string nqc = find_nqc();
  if (nqc.empty()) GTEST_SKIP() << "nqc is not installed (make test installs it)";
  const std::string file = sample_srec(4096);
  Running sim(sim_args(false));
  const auto r = quarn_test::run_process({nqc, "-S" + sim.first_line(), "-firmware", file});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  finish(sim);
  EXPECT_EQ(read_file(dir_ + "/firmware.bin"), quarn_firmware::sample_firmware(4096));
}

// The run lines of rcxsim's --log-out, in order.
std::vector<std::string> run_lines(const std::string& log_path) {
  const std::vector<std::uint8_t> bytes = read_file(log_path);
  const std::string text(bytes.begin(), bytes.end());
  std::vector<std::string> runs;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    if (text.compare(at, 4, "run ") == 0) runs.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return runs;
}

// nqc's fast download: its own stub goes in the normal way and runs in the interpreter, which
// must leave the simulated ROM fast; the firmware follows in plain frames and takes over, and the
// Quarn firmware then takes a program from quarnrun at the normal rate.
TEST_F(FirmwareProgram, NqcsFastDownload) {
  const std::string nqc = find_nqc();
  if (nqc.empty()) GTEST_SKIP() << "nqc is not installed (make test installs it)";
  const std::string file = sample_srec(4096);
  std::vector<std::string> args = sim_args(false);
  args.insert(args.end(), {"--log-out", dir_ + "/log.txt"});
  Running sim(args);
  const auto r = quarn_test::run_process({nqc, "-S" + sim.first_line(), "-firmfast", file});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  const std::vector<std::uint8_t> program = quarn_test::sample_image(300, ORDER_BE, 3);
  ASSERT_TRUE(quarn_test::write_file(dir_ + "/program.img", program));
  const auto q = quarnrun(sim.first_line(), false, dir_ + "/program.img");
  EXPECT_EQ(q.exit_status, 0) << q.err;
  finish(sim);
  EXPECT_EQ(read_file(dir_ + "/firmware.bin"), quarn_firmware::sample_firmware(4096));
  EXPECT_EQ(read_file(dir_ + "/program.bin"), program);
  const std::vector<std::string> runs = run_lines(dir_ + "/log.txt");
  ASSERT_EQ(runs.size(), 2u) << testing::PrintToString(runs);
  EXPECT_NE(runs[0].find(" end=returned "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" brr=103 "), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(" line=4800,"), std::string::npos) << runs[0];
  EXPECT_NE(runs[0].find(",plain"), std::string::npos) << runs[0];
  EXPECT_NE(runs[1].find(" end=firmware "), std::string::npos) << runs[1];
}

// Our own stub, put in by this test's client over either tower: the ROM answers plain frames at
// 4800 baud from then on, over the serial tower; the kernel's USB node, which sets no speed,
// reaches it no more.
TEST_F(FirmwareProgram, OurStubLeavesTheRomFast) {
  for (bool usb : {false, true}) {
    SCOPED_TRACE(usb ? "usb" : "serial");
    std::vector<std::string> args = sim_args(usb);
    args.insert(args.end(), {"--log-out", dir_ + "/log.txt"});
    Running sim(args);
    put_firmware(sim.first_line(), usb, Bytes(FAST_STUB, FAST_STUB + FAST_STUB_SIZE));
    Client c(sim.first_line(), usb ? Mode::none : Mode::fast_odd);
    ASSERT_TRUE(c.ok()) << c.error();
    const Bytes ping = rcxsim_test::plain_request({0x10});
    c.write(ping);
    Bytes expected = usb ? Bytes{} : ping;
    if (!usb) {
      const Bytes pong = rcxsim_test::plain_reply({0xEF});
      expected.insert(expected.end(), pong.begin(), pong.end());
    }
    EXPECT_EQ(c.read_quiet(300), expected);
    c.close();
    finish(sim);
    EXPECT_EQ(read_file(dir_ + "/firmware.bin"), Bytes{}) << "no firmware took over";
    const std::vector<std::string> runs = run_lines(dir_ + "/log.txt");
    ASSERT_EQ(runs.size(), 1u);
    const std::string head = "run entry=0x8000 end=returned steps=";
    const std::string tail =
        " brr=103 smr=0x30 complement=0 download=2 main=13 line=4800,odd,plain";
    EXPECT_EQ(runs[0].rfind(head, 0), 0u) << runs[0];
    EXPECT_TRUE(runs[0].size() > tail.size() &&
                runs[0].compare(runs[0].size() - tail.size(), tail.size(), tail) == 0)
        << runs[0];
  }
}

// nqc knows the USB tower only as /dev/usb/legousbtower0: in a private mount namespace of its own
// a fresh /dev holds that name, bound to the simulator's pty, and nothing else of the machine.
quarn_test::ProcessResult nqc_over_usb(const std::string& nqc, const std::string& fake_dev,
                                       const std::string& pty, const std::string& file) {
  const std::string script =
      "set -e; mount -t tmpfs tmpfs \"$1\"; mkdir \"$1/usb\"; : >\"$1/usb/legousbtower0\"; "
      ": >\"$1/null\"; mount --bind \"$2\" \"$1/usb/legousbtower0\"; "
      "mount --bind /dev/null \"$1/null\"; mount --rbind \"$1\" /dev; "
      "[ -c /dev/usb/legousbtower0 ]; exec \"$3\" -Susb -firmware \"$4\"";
  if (mkdir(fake_dev.c_str(), 0700) != 0) return {};
  return quarn_test::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                                  "-c", script, "sh", fake_dev, pty, nqc, file});
}

TEST_F(FirmwareProgram, NqcPutsTheSampleFirmwareInOverUsb) {
  const std::string nqc = find_nqc();
  if (nqc.empty()) GTEST_SKIP() << "nqc is not installed (make test installs it)";
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare to give nqc a USB tower node";
  const std::string file = sample_srec(4096);
  Running sim(sim_args(true));
  const auto r = nqc_over_usb(nqc, dir_ + "/dev", sim.first_line(), file);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  finish(sim);
  EXPECT_EQ(read_file(dir_ + "/firmware.bin"), quarn_firmware::sample_firmware(4096));
}

// The same at the true line rate, with the driver's 50 ms hold: nqc sleeps a fixed time after each
// write and then makes one blocking read, which must wait, as the driver's does, while the tower
// still sends what was written (a block's frame takes 1.9 s) and then up to 200 ms. Three blocks.
TEST_F(FirmwareProgram, NqcPutsAFirmwareInOverUsbAtTheTrueLineRate) {
  const std::string nqc = find_nqc();
  if (nqc.empty()) GTEST_SKIP() << "nqc is not installed (make test installs it)";
  if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0)
    GTEST_SKIP() << "needs root and unshare to give nqc a USB tower node";
  const std::string file = sample_srec(600);
  std::vector<std::string> args = sim_args(true);
  args.insert(args.end(), {"--baud", "2400", "--usb-hold", "--brick-delay", "10"});
  Running sim(args);
  const auto r = nqc_over_usb(nqc, dir_ + "/dev", sim.first_line(), file);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  finish(sim);
  EXPECT_EQ(read_file(dir_ + "/firmware.bin"), quarn_firmware::sample_firmware(600));
}

}  // namespace
