// usbfake's command line. Pure.
#ifndef QUARN_TOOLS_USBFAKE_OPTIONS_H
#define QUARN_TOOLS_USBFAKE_OPTIONS_H

#include <string>
#include <vector>

#include "tools/rcxsim/rcxsim.h"
#include "tools/usbfake/fake_device.h"
#include "tools/usbfake/tower.h"

namespace usbfake {

struct Options {
  rcxsim::Config brick;
  TowerFaults tower;
  DeviceFaults device;
  std::string image_out;      // what the brick holds, written here after the run
  std::string report_out;     // the counts, as key=value lines
  std::string child_preload;  // a library of the caller's, preloaded into COMMAND only
  bool trace = false;
  bool check = false;       // only tell whether umockdev can run here
  bool fifo_node = false;   // the device node is a FIFO, which epoll takes (see fake_device.h)
  int timeout_ms = 900000;  // the command is stopped after this
  std::vector<std::string> command;
};

extern const char* const kUsage;

// Reads argv[1..argc); false with `error` set (one line) on a bad argument.
bool parse_options(int argc, char** argv, Options& options, std::string& error);

}  // namespace usbfake

#endif  // QUARN_TOOLS_USBFAKE_OPTIONS_H
