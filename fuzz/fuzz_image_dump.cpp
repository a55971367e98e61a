// The image reader and the dump's printers on any file, with any class index.
//
// Input: bytes 0..1 give the class index (-512 .. 511, so negative and too-large indices are
// covered); the rest is the image file. The same bytes, cut at the first NUL, are also the index
// text that emu-quarndump converts with atoi's rules.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "image/dump.h"
#include "image/image.h"

namespace {

std::size_t count_lines(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

bool starts_with(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Whether a dump of class `index` can be made at all: every record and table it prints lies in
// the image. Worked out from the byte layout directly, not with the reader.
bool dump_possible(ImageBytes image, int index) {
  if (image.size() < MASTER_RECORD_SIZE) return false;
  if (index < 0 || index > image[15]) return false;
  const std::size_t at = MASTER_RECORD_SIZE + CLASS_RECORD_SIZE * static_cast<std::size_t>(index);
  if (at + CLASS_RECORD_SIZE > image.size()) return false;
  const std::size_t methods_at = image[at + 2] | image[at + 3] << 8;
  const std::size_t fields_at = image[at + 4] | image[at + 5] << 8;
  const std::size_t num_fields = image[at + 6];
  const std::size_t num_methods = image[at + 7];
  if (num_fields > 0 && fields_at + num_fields > image.size()) return false;
  if (num_methods > 0 && methods_at + METHOD_RECORD_SIZE * num_methods > image.size()) return false;
  return true;
}

void check_dump(ImageBytes image, int index) {
  const DumpText d = dump_class(image, index);
  fuzz_check(d.ok == dump_possible(image, index), "dump accepted or refused the wrong request");
  if (!d.ok) {
    fuzz_check(starts_with(d.text, "Fatal: "), "a refusal begins with Fatal:");
    fuzz_check(count_lines(d.text) == 1 && d.text.back() == '\n', "a refusal is one line");
    return;
  }
  const std::size_t at = MASTER_RECORD_SIZE + CLASS_RECORD_SIZE * static_cast<std::size_t>(index);
  const std::size_t lines = 7 + 11 + 2 + image[at + 6] + 2 + 4 * std::size_t{image[at + 7]};
  fuzz_check(count_lines(d.text) == lines, "dump has the wrong number of lines");
  fuzz_check(starts_with(d.text, "* MASTER RECORD:\n  magic            : 0x"), "dump's first line");
  fuzz_check(d.text.find("* CLASS " + std::to_string(index) + ":\n") != std::string::npos,
             "dump names its class");
}

void check_readers(ImageBytes image) {
  for (ImageOrder order : {ORDER_BE, ORDER_LE}) {
    const bool magic = image_magic_ok(image, order);
    fuzz_check(magic == (image.size() >= 2 && image_read_u16(image, 0, order) == IMAGE_MAGIC),
               "magic test and 16-bit read disagree");
    fuzz_check(image_read_u16(image, image.size(), order) == std::nullopt, "read at the end");
    fuzz_check(image_read_u16(image, SIZE_MAX, order) == std::nullopt, "read at SIZE_MAX");
    const auto master = image_master_record(image, order);
    fuzz_check(master.has_value() == (image.size() >= MASTER_RECORD_SIZE), "master record");
    for (int i : {-1, 0, 1, 255, 256, INT_MAX}) {
      const auto cls = image_class_record(image, i, order);
      if (!cls) continue;
      for (int j : {-1, 0, 254, 255, INT_MAX}) {
        (void)image_field_entry(image, *cls, j);
        (void)image_method_record(image, *cls, j, order);
      }
    }
  }
}

// atoi_rules against the C library's strtol, clamped to int.
void check_atoi(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 64));
  text = text.c_str();
  errno = 0;
  long expected = std::strtol(text.c_str(), nullptr, 10);
  expected = std::clamp<long>(expected, INT_MIN, INT_MAX);
  fuzz_check(atoi_rules(text.c_str()) == expected, "atoi_rules differs from strtol");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  check_atoi(data, size);
  if (size < 2) return 0;
  const int index = static_cast<int>((data[0] << 8 | data[1]) % 1024) - 512;
  // A copy of exactly the image's size, so that AddressSanitizer sees a read past its end.
  const std::vector<std::uint8_t> file(data + 2, data + size);
  const ImageBytes image(file.data(), file.size());

  check_readers(image);
  check_dump(image, index);
  if (image.size() >= MASTER_RECORD_SIZE) check_dump(image, image[15]);
  const DumpText c = dump_constant(image);
  fuzz_check(c.ok == (image.size() >= MASTER_RECORD_SIZE), "constant dump needs the master record");
  if (c.ok) fuzz_check(count_lines(c.text) == 8, "constant dump is the master record and one line");
  return 0;
}
