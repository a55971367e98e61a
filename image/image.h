// Read-only reader of a linked program image held in memory.
//
// The format carries no length of its own and nothing guards its positions, so every reader takes
// the whole image as a span and yields std::nullopt when any byte it would decode lies outside it.
// None of them ever reads outside the span, whatever it is asked.
#ifndef QUARN_IMAGE_IMAGE_H
#define QUARN_IMAGE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

enum ImageOrder {
  ORDER_BE,  // most significant byte first: the image for the RCX
  ORDER_LE,  // least significant byte first: the image for the emulator
};

constexpr std::uint16_t IMAGE_MAGIC = 0xCAF6;

constexpr std::size_t MASTER_RECORD_SIZE = 16;
constexpr std::size_t CLASS_RECORD_SIZE = 10;
constexpr std::size_t METHOD_RECORD_SIZE = 12;

// How far into an image its records can reach: one past the last byte of the 255th method record
// of a table that begins at the greatest 16-bit position. Field tables (at most 65535 + 255) and
// the class records (at most 16 + 10 * 256) end before it. So no request within the format's
// limits (a class index up to 255, field and method indexes below 256) decodes a byte at or beyond
// this offset: the bytes there cannot change what a dump prints.
constexpr std::size_t IMAGE_REACH = 0xFFFF + 255 * METHOD_RECORD_SIZE;

// Class flag bits.
constexpr std::uint8_t C_INIT = 0x01;
constexpr std::uint8_t C_ARRAY = 0x02;
constexpr std::uint8_t C_HASCLINIT = 0x04;
constexpr std::uint8_t C_INTERFACE = 0x08;

struct MasterRecord {
  std::uint16_t magic;
  std::uint16_t constants_at;
  std::uint16_t statics_at;
  std::uint16_t static_state_at;
  std::uint16_t static_state_len;
  std::uint8_t last_class_index;
};

struct ClassRecord {
  std::uint16_t half_size;
  std::uint16_t methods_at;
  std::uint16_t fields_at;
  std::uint8_t num_fields;
  std::uint8_t num_methods;
  std::uint8_t super_class;
  std::uint8_t flags;
};

struct MethodRecord {
  std::uint16_t signature;
  std::uint16_t exceptions_at;
  std::uint16_t code_at;
};

using ImageBytes = std::span<const std::uint8_t>;

// True when the image holds at least two bytes and they read IMAGE_MAGIC in `order`.
bool image_magic_ok(ImageBytes image, ImageOrder order);

// The 16-bit value at `offset`; nullopt when offset + 1 lies outside the image.
std::optional<std::uint16_t> image_read_u16(ImageBytes image, std::size_t offset, ImageOrder order);

// The master record from bytes 0..15; nullopt for an image shorter than 16 bytes.
std::optional<MasterRecord> image_master_record(ImageBytes image, ImageOrder order);

// Class record `index`, from the 10 bytes at 16 + 10 * index; nullopt for a negative index or a
// record that reaches past the end. The index is not checked against last_class_index: callers
// that need that limit test it against the master record.
std::optional<ClassRecord> image_class_record(ImageBytes image, int index, ImageOrder order);

// Entry `index` of the class's field table (the byte at fields_at + index); nullopt when the byte
// lies outside the image or index is negative.
std::optional<std::uint8_t> image_field_entry(ImageBytes image, const ClassRecord& cls, int index);

// Method record `index` of the class, from the 12 bytes at methods_at + 12 * index; nullopt when
// they reach past the end or index is negative.
std::optional<MethodRecord> image_method_record(ImageBytes image, const ClassRecord& cls, int index,
                                                ImageOrder order);

#endif  // QUARN_IMAGE_IMAGE_H
