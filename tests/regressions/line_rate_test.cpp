// Downloads at the IR line's true rate, 2400 baud, through the simulated towers. The download
// benchmark found that over the USB tower every block failed with "Unexpected response from RCX
// whilst downloading: -4": write() to the USB device returns at once, while the tower still needs
// 4.6 ms a byte to send the frame over the IR line, so the reply cannot begin within the block's
// time-out (or the 250 ms one read of the device waits). Slow but not timed: nothing here asserts
// on a duration.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/image_builder.h"
#include "tests/support/run_process.h"
#include "tests/support/usb_tower_sysfs.h"
#include "tools/rcxsim/rcxsim.h"

namespace {

struct Case {
  const char* name;
  rcxsim::TowerMode tower;
  std::size_t image_size;  // one block of 100 bytes and a last one of 50: a 217-byte frame
};

class AtLineRate : public testing::TestWithParam<Case> {};

TEST_P(AtLineRate, WholeImageArrivesAndQuarnrunSaysSo) {
  const Case& c = GetParam();
  const std::vector<std::uint8_t> image = quarn_test::sample_image(c.image_size, ORDER_BE, 11);
  const std::string file = testing::TempDir() + "line_rate_" + c.name + ".bin";
  ASSERT_TRUE(quarn_test::write_file(file, image));

  rcxsim::Config config;
  config.tower = c.tower;
  config.pacing.baud = 2400;
  config.pacing.brick_delay_ms = 10;
  config.pacing.usb_hold_ms_50 = c.tower == rcxsim::TowerMode::usb;
  rcxsim::Simulator sim(config);
  ASSERT_TRUE(sim.open());
  sim.start();

  quarn_test::ProcessOptions opts;
  opts.timeout_ms = 120000;  // only to stop a hang
  std::vector<std::string> argv = {QUARNRUN_PATH};
  if (c.tower == rcxsim::TowerMode::usb) {
    argv.push_back("--tty=usb");
    // The pty stands in for the USB tower's kernel node, listed as one in a sysfs tree of its own.
    const std::string sysfs = testing::TempDir() + "line-rate-sysfs-" + std::to_string(getpid());
    opts.env = quarn_test::environment_with(
        {"RCXUSB=" + sim.slave_path(), quarn_test::usb_tower_sysfs(sim.slave_path(), sysfs)});
  } else {
    argv.push_back("--tty=" + sim.slave_path());
  }
  argv.push_back(file);
  const quarn_test::ProcessResult r = quarn_test::run_process(argv, opts);
  sim.stop();

  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  const std::vector<std::uint8_t> stored = sim.log().image;
  EXPECT_TRUE(stored == image) << "the brick holds " << stored.size() << " bytes of "
                               << image.size();
}

INSTANTIATE_TEST_SUITE_P(Towers, AtLineRate,
                         testing::Values(Case{"serial", rcxsim::TowerMode::serial, 150},
                                         Case{"usb", rcxsim::TowerMode::usb, 150}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
