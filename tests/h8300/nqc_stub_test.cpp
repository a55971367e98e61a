// A peer's fast-mode stub in the interpreter: nqc, run as a black box against the simulated
// fresh brick, sends its own stub the normal way; the image the simulated ROM unlocks first is
// run as the ROM would run it, and must leave the ROM's download code fast and return.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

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

  std::mutex mutex;
  bool unlocked = false;
  std::vector<uint8_t> stub;
  uint16_t entry = 0;
  rcxsim::Config config;
  config.brick = rcxsim::BrickMode::rom;
  config.on_download_complete = [&](const rcxsim::Log& log) {
    std::lock_guard<std::mutex> hold(mutex);
    if (log.rom.unlocked && !unlocked) {
      unlocked = true;
      stub = log.rom.firmware;
      entry = log.rom.entry;
    }
  };
  rcxsim::Simulator sim(config);
  ASSERT_TRUE(sim.open());
  sim.start();
  quarn_bench::ProcessOptions options;
  options.timeout_ms = 120000;  // only to stop a hang
  auto r = quarn_bench::run_process({nqc, "-S" + sim.slave_path(), "-firmfast", file}, options);
  sim.stop();
  std::system(("rm -rf '" + dir + "'").c_str());
  ASSERT_TRUE(r.started) << r.err;

  std::lock_guard<std::mutex> hold(mutex);
  ASSERT_TRUE(unlocked) << "nqc's stub was never unlocked: " << r.out << r.err;
  h8300::RomRunResult run = h8300::run_unlocked_image(stub, entry, h8300::kStubStepBudget);
  EXPECT_EQ(run.end, h8300::RomRunEnd::kReturned) << run.message;
  EXPECT_TRUE(run.stack_balanced) << run.message;
  EXPECT_EQ(run.brr, h8300::kFastBrr);
  EXPECT_EQ(run.complement_flag, 0);
  EXPECT_EQ(run.download_state, h8300::kWaitingForMessage);
  EXPECT_EQ(run.main_loop_state, h8300::kRunningState);
  ASSERT_EQ(run.rom_calls.size(), 2u);
  EXPECT_EQ(run.rom_calls[0].routine, h8300::kRomHandlerStartup);
  EXPECT_EQ(run.rom_calls[1].routine, h8300::kRomTimerStartup);
  EXPECT_TRUE(run.stray_writes.empty());
}

}  // namespace
