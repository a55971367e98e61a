// A peer's fast-mode stub in the interpreter: nqc, run as a black box against the simulated
// fresh brick, sends its own stub the normal way. The simulated ROM refuses the unlock, so nqc
// stops there and the ROM still holds the stub; that image is run as the ROM would run it after
// a good unlock, and must leave the ROM's download code fast and return.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "bench/run_process.h"
#include "tools/h8300/rom_run.h"
#include "tools/h8300/stub_check.h"
#include "tools/mkfirmware/sample_firmware.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

std::string find_nqc() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string candidate = std::string(dir) + "/nqc";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(PeerStub, NqcsStubRunsAndLeavesTheRomFast) {
  const std::string nqc = find_nqc();
  if (nqc.empty()) GTEST_SKIP() << "nqc is not installed (make test installs it)";

  char dir_template[] = "/tmp/h8300-nqc-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string file = dir + "/sample.srec";
  std::ofstream(file) << quarn_firmware::srecords(quarn_firmware::sample_firmware(256), 0x8000,
                                                  0x8000, "sample");

  rcxsim::Config config;
  config.brick = rcxsim::BrickMode::rom;
  config.rom_faults.unlock_fails = true;
  rcxsim::Simulator sim(config);
  ASSERT_TRUE(sim.open());
  sim.start();
  quarn_bench::ProcessOptions options;
  options.timeout_ms = 120000;  // only to stop a hang
  auto r = quarn_bench::run_process({nqc, "-S" + sim.slave_path(), "-firmfast", file}, options);
  sim.stop();
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_TRUE(r.started) << r.err;

  const rcxsim::RomLog rom = sim.log().rom;
  ASSERT_FALSE(rom.firmware.empty()) << "nqc's stub never arrived: " << r.out << r.err;
  const std::vector<uint8_t>& stub = rom.firmware;
  const uint16_t entry = rom.entry;
  // The serial mode is the peer's own choice, so it is not checked.
  h8300::RomRunResult run = h8300::run_unlocked_image(stub, entry, h8300::kStubStepBudget);
  EXPECT_EQ(run.end, h8300::RomRunEnd::kReturned) << run.message;
  EXPECT_TRUE(run.stack_balanced) << run.message;
  EXPECT_EQ(run.brr, h8300::kFastBrr);
  EXPECT_EQ(run.complement_flag, 0);
  EXPECT_EQ(run.download_state, h8300::kWaitingForMessage);
  EXPECT_EQ(run.main_loop_state, h8300::kRunningState);
  ASSERT_EQ(run.rom_calls.size(), 2u);
  EXPECT_EQ(run.rom_calls[0].routine, h8300::kRomTimerStartup);
  EXPECT_EQ(run.rom_calls[1].routine, h8300::kRomHandlerStartup);
  EXPECT_EQ(run.rom_calls[0].power_off_timer, h8300::kStubPowerOffMinutes);
  // It sets the serial mode register for its own parity, which our own stub leaves alone.
  for (const h8300::StrayWrite& w : run.stray_writes)
    if (w.address != h8300::kSmr)
      ADD_FAILURE() << "writes 0x" << std::hex << w.address << " at 0x" << w.pc;
}

}  // namespace
