/*
 * Runs shell scripts that drive the cross tools and turns their output into data a test can
 * compare. A source text goes into a fresh temporary directory, is built into bytes and linked
 * separately for a listing, and the directory is removed afterwards. The listing stays plain text
 * until a regular expression splits it into instruction lines.
 */
#include "tests/h8300/cross.h"

#include <stdlib.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "bench/run_process.h"

namespace h8300_test {
namespace {

// The extra "sh" becomes $0, so args[0] is $1 in the script and a path needs no escaping by the
// caller.
quarn_bench::ProcessResult shell(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
  argv.insert(argv.end(), args.begin(), args.end());
  quarn_bench::ProcessOptions options;
  options.timeout_ms = 60000;  // only to stop a hang
  return quarn_bench::run_process(argv, options);
}

}  // namespace

// A file that cannot be opened reads as the empty string, with no error.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool cross_binutils_present() {
  auto r = shell(
      "for t in as ld objcopy objdump; do command -v h8300-hms-$t >/dev/null || exit 1; done", {});
  return r.exit_status == 0;
}

Assembled assemble(const std::string& source) {
  Assembled result;
  char dir_template[] = "/tmp/h8300-test-XXXXXX";
  if (!mkdtemp(dir_template)) {
    result.error = "mkdtemp failed";
    return result;
  }
  std::string dir = dir_template;
  std::ofstream(dir + "/source.s") << source;
  // The script makes the bytes; the same steps once more give the disassembler a linked file.
  auto r = shell(
      "set -e; \"$1\" \"$2/source.s\" \"$2/out.bin\"; h8300-hms-as -o \"$2/s.o\" \"$2/source.s\"; "
      "h8300-hms-ld -Ttext 0x8000 -e _start -o \"$2/s.elf\" \"$2/s.o\"; "
      "h8300-hms-objdump -d \"$2/s.elf\"",
      {GEN_FAST_STUB, dir});
  if (r.exit_status == 0) {
    std::string bytes = read_text(dir + "/out.bin");
    result.bytes.assign(bytes.begin(), bytes.end());
    result.disassembly = r.out;
    result.ok = true;
  } else {
    result.error = r.err + r.out;
  }
  shell("rm -rf \"$1\"", {dir});
  return result;
}

std::vector<DisassembledLine> instruction_lines(const std::string& disassembly) {
  static const std::regex kLine(R"(^ *([0-9a-f]+):\t((?:[0-9a-f]{2} )+) *\t(.*)$)");
  std::vector<DisassembledLine> lines;
  std::istringstream in(disassembly);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    DisassembledLine l;
    l.address = static_cast<uint16_t>(std::stoul(m[1], nullptr, 16));
    // A byte prints as two digits and a space: "79 00 80 00 " is 12 characters, so 4 bytes.
    l.length = static_cast<int>(m[2].length() / 3);
    l.text = m[3];
    while (!l.text.empty() && (l.text.back() == ' ' || l.text.back() == '\t'))
      l.text.pop_back();
    lines.push_back(l);
  }
  return lines;
}

}  // namespace h8300_test
