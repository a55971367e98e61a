/*
 * Reads the pacing options and derives from them the simulator's configuration, the report's
 * wording and the least time the line needs. The speed-up multiplies the baud rate and divides the
 * brick's delay, in the configuration and the text alike, so both must change together.
 */
#include "bench/pacing.h"

#include <cstdio>
#include <cstdlib>

#include "bench/args.h"

namespace quarn_bench {

bool pacing_option(const char* program, int argc, char** argv, int& i, PacingArgs& args) {
  const std::string arg = argv[i];
  auto value = [&](const char* what) { return option_value(program, argc, argv, i, what); };
  if (arg == "--speedup") {
    args.speedup = bounded_int(program, value("--speedup"), "speed-up", 1, 1000);
  } else if (arg == "--brick-delay-ms") {
    args.brick_delay_ms = bounded_int(program, value("--brick-delay-ms"), "brick delay", 0, 10000);
  } else if (arg == "--mode") {
    const std::string mode = value("--mode");
    args.serial = mode == "serial" || mode == "both";
    args.usb = mode == "usb" || mode == "both";
    // Both flags were just overwritten, so neither being set means the word was none of the three.
    if (!args.serial && !args.usb) {
      std::fprintf(stderr, "%s: --mode is serial, usb or both\n", program);
      std::exit(2);
    }
  } else {
    return false;
  }
  return true;
}

rcxsim::Config paced_config(const PacingArgs& args, bool usb) {
  rcxsim::Config config;
  config.tower = usb ? rcxsim::TowerMode::usb : rcxsim::TowerMode::serial;
  config.pacing.baud = kBaseBaud * args.speedup;
  // Whole-number division: 10 ms at a speed-up of 4 becomes 2 ms, and from 11 on it is 0.
  config.pacing.brick_delay_ms = args.brick_delay_ms / args.speedup;
  config.pacing.usb_hold_ms_50 = usb;
  return config;
}

std::string pacing_text(const PacingArgs& args) {
  char text[160];
  std::snprintf(text, sizeof text,
                "line paced at %d baud (%d x %d), 11 bits a byte, brick delay %d ms a reply",
                kBaseBaud * args.speedup, kBaseBaud, args.speedup,
                args.brick_delay_ms / args.speedup);
  return text;
}

double line_limit_s(const rcxsim::Config& config, long line_bytes, long replies) {
  // At 2400 baud a byte takes 11 / 2400 s, about 4.58 ms; 1000 bytes and 100 replies at 10 ms make
  // about 5.58 s. The USB hold is not included.
  const double byte_s = static_cast<double>(kBitsPerByte) / config.pacing.baud;
  return static_cast<double>(line_bytes) * byte_s +
         static_cast<double>(replies) * config.pacing.brick_delay_ms / 1000.0;
}

}  // namespace quarn_bench
