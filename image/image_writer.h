// Writes linked program images in either byte order from records: the sample images of the demo
// and the benchmarks, and the fixtures of the tests.
#ifndef QUARN_IMAGE_IMAGE_WRITER_H
#define QUARN_IMAGE_IMAGE_WRITER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"

namespace quarn_image {

struct FieldTable {
  std::uint16_t at = 0;  // position in the image
  std::vector<std::uint8_t> entries;
};

struct MethodTable {
  std::uint16_t at = 0;
  std::vector<MethodRecord> methods;
};

struct ClassLayout {
  ClassRecord record{};  // methods_at, fields_at, num_fields and num_methods are written as given
  FieldTable fields;     // written at fields.at when it holds entries
  MethodTable methods;   // written at methods.at when it holds methods
};

struct ImageLayout {
  MasterRecord master{};  // magic defaults to IMAGE_MAGIC when left 0
  std::vector<ClassLayout> classes;
  std::size_t size = 0;     // total size; grown to hold every record and table when smaller
  std::uint8_t filler = 0;  // value of the bytes no record covers
};

// The image bytes of `layout` in `order`.
std::vector<std::uint8_t> build_image(const ImageLayout& layout, ImageOrder order);

// An image of exactly `size` bytes (size >= 2) that starts with the magic in `order` and has
// pseudo-random contents after it, fixed by `seed`. Smaller sizes give the leading magic bytes.
std::vector<std::uint8_t> sample_image(std::size_t size, ImageOrder order, std::uint32_t seed = 1);

// Writes `bytes` to `path`; false on failure.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace quarn_image

#endif  // QUARN_IMAGE_IMAGE_WRITER_H
