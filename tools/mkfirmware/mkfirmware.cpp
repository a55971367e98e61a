// quarn-mkfirmware: writes a sample firmware as S-records, for the demo, the tests and the
// benchmarks of the firmware path. The real Quarn firmware comes with the VM's distribution.
//
//   quarn-mkfirmware [--size=BYTES] OUTPUT.srec | --help | --version
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/answer.h"
#include "common/version.h"
#include "tools/mkfirmware/sample_firmware.h"

namespace {

// main replaces this with argv[0] when that is not empty, so messages show the name the program
// was started by; the version line keeps the fixed name.
const char* g_program = "quarn-mkfirmware";

std::string usage_text() {
  return std::string("Usage: ") + g_program +
         " [--size=BYTES] OUTPUT.srec\n"
         "Writes a sample RCX firmware as Motorola S-records: BYTES bytes (64 to 28254,\n"
         "decimal or 0x hex; default 4096) loaded at 0x8000 with its entry there, holding\n"
         "the key string the ROM wants at unlock. The same size gives the same file.\n"
         "  --size=BYTES  the firmware's size (also --size BYTES)\n"
         "  -h, --help    show this help and exit\n"
         "  --version     show the program's version and exit\n"
         "  --            end the options, for an OUTPUT that begins with -\n";
}

int bad_usage(const std::string& what) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", g_program, what.c_str(),
               g_program);
  return 1;
}

// Leaves out untouched on failure. The first-character test is needed because strtoul skips blanks
// and takes a sign, turning -1 into a huge value; it also refuses an empty string.
bool parse_size(const char* text, std::size_t& out) {
  if (text[0] < '0' || text[0] > '9') return false;  // no sign, no blank
  char* end = nullptr;
  errno = 0;
  // Base 0 reads the base from the prefix, so 64 and 0x40 both give the smallest size.
  const unsigned long v = std::strtoul(text, &end, 0);
  // errno catches overflow, and *end trailing text such as 4096k. The lower bound keeps the key
  // string, which takes bytes 16 to 42, inside the image that sample_firmware fills.
  if (errno != 0 || *end != '\0' || v < quarn_firmware::kMinFirmwareSize ||
      v > quarn_firmware::kMaxFirmwareSize)
    return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0][0] != '\0') g_program = argv[0];
  std::size_t size = quarn_firmware::kDefaultFirmwareSize;
  const char* output = nullptr;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_done && (arg == "-h" || arg == "--help"))
      return answer_on_stdout(g_program, usage_text());
    if (!options_done && arg == "--version")
      return answer_on_stdout(g_program, version_line("quarn-mkfirmware") + "\n");
    if (!options_done && arg == "--") {
      options_done = true;
    } else if (!options_done && (arg == "--size" || arg.rfind("--size=", 0) == 0)) {
      const char* value = nullptr;
      if (arg == "--size") {
        if (i + 1 >= argc) return bad_usage("option --size needs a value: a size in bytes");
        // Taking the value here moves i past it; otherwise the next round would read it as OUTPUT.
        value = argv[++i];
      } else {
        value = argv[i] + 7;
      }
      if (!parse_size(value, size))
        return bad_usage("bad size '" + std::string(value) + "': expected 64 to 28254 bytes");
    } else if (!options_done && arg.size() > 1 && arg[0] == '-') {
      return bad_usage("unknown option " + arg);
    } else if (output != nullptr) {
      return bad_usage("unexpected argument '" + arg + "'");
    } else {
      // Points into argv, which outlives the loop; arg is a copy that dies with each round.
      output = argv[i];
    }
  }
  if (output == nullptr) return bad_usage("no output file given");

  const std::string text =
      quarn_firmware::srecords(quarn_firmware::sample_firmware(size), quarn_firmware::kFirmwareBase,
                               quarn_firmware::kFirmwareBase, "quarn sample firmware");
  FILE* f = std::fopen(output, "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", g_program, output, std::strerror(errno));
    return 1;
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Kept because fclose may change errno before a failed fwrite is reported.
  const int saved = errno;
  // fclose comes first in the test so that it runs even after a short write; it flushes the
  // buffer, so a full disk may show only here.
  if (std::fclose(f) != 0 || !written) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", g_program, output,
                 std::strerror(written ? errno : saved));
    // A cut-off file is removed so that it cannot pass for a whole firmware.
    std::remove(output);
    return 1;
  }
  return 0;
}
