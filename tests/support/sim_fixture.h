// The fixture of the end-to-end tests: a temporary directory to run a program in, and the
// simulated tower and brick on a pty for it to talk to.
#ifndef QUARN_TESTS_SUPPORT_SIM_FIXTURE_H
#define QUARN_TESTS_SUPPORT_SIM_FIXTURE_H

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/run_process.h"
#include "tests/support/usb_tower_sysfs.h"
#include "tools/rcxsim/rcxsim.h"

namespace quarn_test {

enum class Link { serial, usb };

inline std::string link_name(Link l) {
  return l == Link::serial ? "serial" : "usb";
}

class SimulatorTest : public testing::Test {
 protected:
  // `dir_template` is mkdtemp's template; the simulator starts with `config`.
  SimulatorTest(std::string dir_template, rcxsim::Config config)
      : dir_template_(std::move(dir_template)), config_(std::move(config)) {}

  void SetUp() override {
    std::string tmpl = dir_template_;
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    sim_ = std::make_unique<rcxsim::Simulator>(config_);
    ASSERT_TRUE(sim_->open());
    sim_->start();
  }
  void TearDown() override {
    sim_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Runs `program` with `args` in the temporary directory (so that relative names work) against
  // the simulator as it is now. "@TTY" in an argument or in `env` stands for the pty.
  ProcessResult run_in_dir(const std::string& program, std::vector<std::string> args,
                           std::vector<std::string> env, int timeout_ms) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"",
                                     "sh",      dir_, program};
    for (auto& a : args)
      argv.push_back(substitute(a));
    // A port that cannot exist stands in for the default one, so that a run never reaches the
    // machine's own serial port, even when the program is wrong.
    std::vector<std::string> changes = {"RCXUSB", "RCXTTY=/no/such/rcxtty"};
    // The pty may stand in for the USB tower's kernel node: the port finds it listed as one.
    // A tree the test process lists its own ptys in (list_as_usb_tower) takes the simulator's too.
    const char* listed = std::getenv("QUARN_SYSFS_ROOT");
    const std::string sysfs =
        usb_tower_sysfs(sim_->slave_path(), listed != nullptr ? listed : dir_ + "/.sysfs");
    if (!sysfs.empty()) changes.push_back(sysfs);
    for (auto& e : env)
      changes.push_back(substitute(e));
    ProcessOptions opts;
    opts.env = environment_with(changes);
    opts.timeout_ms = timeout_ms;
    auto r = run_process(argv, opts);
    EXPECT_FALSE(r.timed_out);
    return r;
  }

  // Puts the port of `link` before `args`: serial through --tty=<pty>, USB through --tty=usb and
  // RCXUSB, with the simulator's tower made the USB one unless `config` names another.
  static void choose_link(Link link, rcxsim::Config& config, std::vector<std::string>& args,
                          std::vector<std::string>& env) {
    if (link == Link::usb) {
      if (config.tower == rcxsim::TowerMode::serial) config.tower = rcxsim::TowerMode::usb;
      args.insert(args.begin(), "--tty=usb");
      env.push_back("RCXUSB=@TTY");
    } else {
      args.insert(args.begin(), "--tty=@TTY");
    }
  }

  std::string substitute(std::string s) const {
    for (auto at = s.find("@TTY"); at != std::string::npos; at = s.find("@TTY"))
      s.replace(at, 4, sim_->slave_path());
    return s;
  }

  std::string dir_;
  std::unique_ptr<rcxsim::Simulator> sim_;

 private:
  std::string dir_template_;
  rcxsim::Config config_;
};

}  // namespace quarn_test

#endif  // QUARN_TESTS_SUPPORT_SIM_FIXTURE_H
