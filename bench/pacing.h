// What the benchmarks share: the simulated line's pace and the options that set it, and the
// line's own limit for the exchanges a run made.
#ifndef QUARN_BENCH_PACING_H
#define QUARN_BENCH_PACING_H

#include <string>

#include "tools/rcxsim/rcxsim.h"

namespace quarn_bench {

constexpr int kBaseBaud = 2400;
constexpr int kBitsPerByte = 11;
constexpr double kUsbHoldS = 0.050;  // the Linux driver's hold of every reply

// --speedup N, --mode serial|usb|both and --brick-delay-ms MS.
struct PacingArgs {
  int speedup = 1;
  bool serial = true;
  bool usb = true;
  int brick_delay_ms = 10;  // at the full line rate
};

// Reads argv[i] into `args` when it is one of the options above (advancing i past its value) and
// returns true; returns false for any other argument. A bad value ends the program.
bool pacing_option(const char* program, int argc, char** argv, int& i, PacingArgs& args);

// The simulator's line paced at `speedup` times 2400 baud, the brick's delay divided by it, and
// the serial tower or the USB one with the driver's hold.
rcxsim::Config paced_config(const PacingArgs& args, bool usb);

// "line paced at … baud (2400 x N), 11 bits a byte, brick delay … ms a reply", for a report's
// first line.
std::string pacing_text(const PacingArgs& args);

// Every one of `line_bytes` at the line rate of `config`, and its brick's delay before each of
// `replies`.
double line_limit_s(const rcxsim::Config& config, long line_bytes, long replies);

}  // namespace quarn_bench

#endif  // QUARN_BENCH_PACING_H
