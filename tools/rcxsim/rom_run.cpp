#include "tools/rcxsim/rom_run.h"

namespace rcxsim {
namespace {

constexpr std::uint8_t kSmrSynchronous = 0x80;
constexpr std::uint8_t kSmrSevenBits = 0x40;
constexpr std::uint8_t kSmrParityOn = 0x20;
constexpr std::uint8_t kSmrParityOdd = 0x10;
constexpr std::uint8_t kSmrMultiprocessor = 0x04;
constexpr std::uint8_t kSmrClockDivider = 0x03;

}  // namespace

BrickLine line_after_run(std::uint8_t brr, std::uint8_t smr, std::uint8_t complement_flag) {
  BrickLine line;
  line.complements = complement_flag != 0;
  line.parity = (smr & kSmrParityOn) == 0      ? Parity::none
                : (smr & kSmrParityOdd) != 0 ? Parity::odd
                                             : Parity::even;
  const bool async_8 =
      (smr & (kSmrSynchronous | kSmrSevenBits | kSmrMultiprocessor | kSmrClockDivider)) == 0;
  line.baud = !async_8 ? 0 : brr == 207 ? 2400 : brr == 103 ? 4800 : 0;
  return line;
}

const char* run_end_name(RunEnd end) {
  switch (end) {
    case RunEnd::returned:
      return "returned";
    case RunEnd::hung:
      return "hung";
    case RunEnd::firmware:
      return "firmware";
    case RunEnd::crashed:
      return "crashed";
  }
  return "?";
}

std::string line_text(const BrickLine& line) {
  std::string text = line.baud == 0 ? "no host's rate" : std::to_string(line.baud) + " baud";
  text += line.parity == Parity::odd    ? ", odd parity"
          : line.parity == Parity::even ? ", even parity"
                                        : ", no parity";
  text += line.complements ? ", complement frames" : ", plain frames";
  return text;
}

}  // namespace rcxsim
