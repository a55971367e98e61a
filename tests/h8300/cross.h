// The H8/300 cross binutils as the tests use them: assembling a source text at test time, and
// the disassembler's reading of it. Tests skip when the tools are missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace h8300_test {

// True when h8300-hms-as, -ld, -objcopy and -objdump are on the PATH.
bool cross_binutils_present();

struct Assembled {
  bool ok = false;
  std::string error;           // the tools' messages when !ok
  std::vector<uint8_t> bytes;  // linked at 0x8000
  std::string disassembly;     // objdump -d of the linked program
};

// Assembles `source` through scripts/gen-fast-stub.sh (the way the checked-in stub is made),
// and disassembles what it linked.
Assembled assemble(const std::string& source);

// One instruction line of objdump -d.
struct DisassembledLine {
  uint16_t address = 0;
  int length = 0;    // bytes the disassembler gave the instruction
  std::string text;  // mnemonic, a tab, the operands; trailing blanks removed
};
std::vector<DisassembledLine> instruction_lines(const std::string& disassembly);

std::string read_text(const std::string& path);

}  // namespace h8300_test
