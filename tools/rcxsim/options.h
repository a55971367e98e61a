// rcxsim's command line: a pure parse of the arguments into the simulator's configuration.
#ifndef QUARN_TOOLS_RCXSIM_OPTIONS_H
#define QUARN_TOOLS_RCXSIM_OPTIONS_H

#include <string>
#include <vector>

#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {

struct Options {
  Config config;
  bool help = false;
  bool version = false;      // --version: print the version line and exit
  bool once = false;         // exit after one download completed
  std::string image_out;     // where to write the assembled image; empty: nowhere
  std::string log_out;       // where to write one line per block seen; empty: nowhere
  std::string firmware_out;  // where to write the firmware the ROM unlocked; empty: nowhere
  std::string replay;        // a record to play instead of simulating; empty: simulate
};

struct ParsedOptions {
  bool ok = false;
  std::string error;  // one line, when !ok
  Options options;
};

// Parses the arguments after the program name. Both "--name value" and "--name=value" work.
ParsedOptions parse_options(const std::vector<std::string>& args);

// The --help text.
std::string usage_text(const std::string& program);

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_OPTIONS_H
