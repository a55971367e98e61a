// quarn-mkimage: writes a sample linked program image, for the demo and for trying quarnrun
// without the Java linker.
//
//   quarn-mkimage [--le] [--size=N] [--seed=N] OUTPUT | --help | --version
//
// The default is an RCX (big-endian) image of 4000 bytes. Every image carries a master record
// and one class with two fields and two methods, so that emu-quarndump has something to show.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/answer.h"
#include "common/version.h"
#include "image/image_writer.h"

namespace {

const char* const OPTIONS =
    "  --le        little-endian image for the emulator (default: RCX image)\n"
    "  --size=N    total size in bytes, 64 to 65535 (default 4000)\n"
    "  --seed=N    seed of the filler bytes (default 1)\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the program's version and exit\n";

std::string usage_text(const char* prog) {
  return std::string("usage: ") + prog + " [--le] [--size=N] [--seed=N] OUTPUT\n" + OPTIONS;
}

// After a mistake: the usage on standard error, status 1.
int usage(const char* prog) {
  std::fputs(usage_text(prog).c_str(), stderr);
  return 1;
}

bool parse_number(const char* text, unsigned long max, unsigned long* out) {
  char* end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (*text == '\0' || *end != '\0' || errno != 0 || v > max) return false;
  *out = v;
  return true;
}

std::vector<std::uint8_t> sample_program(std::size_t size, ImageOrder order, std::uint32_t seed) {
  // Pseudo-random contents first, then the records on top of them.
  std::vector<std::uint8_t> bytes = quarn_image::sample_image(size, order, seed);
  quarn_image::ImageLayout layout;
  layout.master.constants_at = 48;
  layout.master.statics_at = 52;
  layout.master.static_state_at = 56;
  layout.master.static_state_len = 4;
  layout.master.last_class_index = 0;
  quarn_image::ClassLayout cls;
  cls.record.half_size = 6;
  cls.record.fields_at = 26;
  cls.record.num_fields = 2;
  cls.record.methods_at = 28;
  cls.record.num_methods = 2;
  cls.record.super_class = 0;
  cls.record.flags = C_INIT | C_HASCLINIT;
  cls.fields.at = 26;
  cls.fields.entries = {4, 7};
  cls.methods.at = 28;
  cls.methods.methods = {MethodRecord{0x0102, 60, 64}, MethodRecord{0x0203, 0, 80}};
  layout.classes.push_back(cls);
  layout.size = 52;
  const std::vector<std::uint8_t> records = quarn_image::build_image(layout, order);
  std::copy(records.begin(), records.end(), bytes.begin());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const char* prog = argc > 0 ? argv[0] : "quarn-mkimage";
  ImageOrder order = ORDER_BE;
  unsigned long size = 4000, seed = 1;
  const char* out = nullptr;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      return answer_on_stdout(prog, usage_text(prog));
    } else if (std::strcmp(a, "--version") == 0) {
      return answer_on_stdout(prog, version_line("quarn-mkimage") + "\n");
    } else if (std::strcmp(a, "--le") == 0) {
      order = ORDER_LE;
    } else if (std::strncmp(a, "--size=", 7) == 0) {
      if (!parse_number(a + 7, 65535, &size) || size < 64) return usage(prog);
    } else if (std::strncmp(a, "--seed=", 7) == 0) {
      if (!parse_number(a + 7, 0xFFFFFFFFul, &seed)) return usage(prog);
    } else if (a[0] == '-' || out != nullptr) {
      return usage(prog);
    } else {
      out = a;
    }
  }
  if (out == nullptr) return usage(prog);
  const auto bytes = sample_program(size, order, static_cast<std::uint32_t>(seed));
  if (!quarn_image::write_file(out, bytes)) {
    std::fprintf(stderr, "%s: cannot write %s\n", prog, out);
    return 1;
  }
  return 0;
}
