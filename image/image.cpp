#include "image/image.h"

namespace {

// True when the `count` bytes at `offset` lie within the image; careful with overflow, since the
// offsets come from the image itself.
bool within(ImageBytes image, std::size_t offset, std::size_t count) {
  // The first test keeps the subtraction from wrapping, and offset + count is never formed. With
  // 20 bytes, offset 16 and count 10, only 4 remain and the answer is false.
  return offset <= image.size() && count <= image.size() - offset;
}

// The offset of record `index` of `size` bytes from `base`, when the whole record lies within the
// image. Worked out in 64 bits: an index near INT_MAX times a record's size wraps a 32-bit size_t
// (armhf) round to an offset inside the image.
std::optional<std::size_t> record_at(ImageBytes image, std::size_t base, std::size_t size,
                                     int index) {
  if (index < 0) return std::nullopt;
  const std::uint64_t at = std::uint64_t{base} + std::uint64_t{size} * static_cast<unsigned>(index);
  if (at > image.size() || !within(image, static_cast<std::size_t>(at), size)) return std::nullopt;
  return static_cast<std::size_t>(at);
}

// Checks no bounds: the caller must have shown that both bytes exist. Bytes F6 CA give 0xCAF6 in
// ORDER_LE and 0xF6CA in ORDER_BE.
std::uint16_t u16_at(ImageBytes image, std::size_t offset, ImageOrder order) {
  const unsigned first = image[offset];
  const unsigned second = image[offset + 1];
  return static_cast<std::uint16_t>(order == ORDER_BE ? (first << 8) | second
                                                      : (second << 8) | first);
}

}  // namespace

bool image_magic_ok(ImageBytes image, ImageOrder order) {
  const auto magic = image_read_u16(image, 0, order);
  return magic && *magic == IMAGE_MAGIC;
}

std::optional<std::uint16_t> image_read_u16(ImageBytes image, std::size_t offset,
                                            ImageOrder order) {
  if (!within(image, offset, 2)) return std::nullopt;
  return u16_at(image, offset, order);
}

std::optional<MasterRecord> image_master_record(ImageBytes image, ImageOrder order) {
  if (!within(image, 0, MASTER_RECORD_SIZE)) return std::nullopt;
  MasterRecord m{};
  m.magic = u16_at(image, 0, order);
  m.constants_at = u16_at(image, 2, order);
  m.statics_at = u16_at(image, 4, order);
  m.static_state_at = u16_at(image, 6, order);
  m.static_state_len = u16_at(image, 8, order);
  // The last byte of the 16; bytes 10 to 14 are not decoded.
  m.last_class_index = image[15];
  return m;
}

std::optional<ClassRecord> image_class_record(ImageBytes image, int index, ImageOrder order) {
  const auto found = record_at(image, MASTER_RECORD_SIZE, CLASS_RECORD_SIZE, index);
  if (!found) return std::nullopt;
  const std::size_t at = *found;
  ClassRecord c{};
  c.half_size = u16_at(image, at, order);
  c.methods_at = u16_at(image, at + 2, order);
  c.fields_at = u16_at(image, at + 4, order);
  c.num_fields = image[at + 6];
  c.num_methods = image[at + 7];
  c.super_class = image[at + 8];
  c.flags = image[at + 9];
  return c;
}

std::optional<std::uint8_t> image_field_entry(ImageBytes image, const ClassRecord& cls, int index) {
  const auto at = record_at(image, cls.fields_at, 1, index);
  if (!at) return std::nullopt;
  return image[*at];
}

std::optional<MethodRecord> image_method_record(ImageBytes image, const ClassRecord& cls, int index,
                                                ImageOrder order) {
  const auto found = record_at(image, cls.methods_at, METHOD_RECORD_SIZE, index);
  if (!found) return std::nullopt;
  const std::size_t at = *found;
  MethodRecord m{};
  m.signature = u16_at(image, at, order);
  m.exceptions_at = u16_at(image, at + 2, order);
  m.code_at = u16_at(image, at + 4, order);
  return m;
}
