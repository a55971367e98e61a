/*
 * Builds images as byte vectors, either from a described layout or as pseudo-random bytes behind
 * the magic, and saves them to disk. build_image starts with the requested size and sends each
 * record through Writer, which lengthens the vector when a write falls past its end. Positions and
 * counts are not compared with the tables actually supplied, so an inconsistent image can be built
 * on purpose.
 */
#include "image/image_writer.h"

#include <algorithm>
#include <fstream>
#include <random>

namespace quarn_image {
namespace {

// Holds a reference to the caller's vector, which must outlive it. Writes go by index, so they
// stay valid when growth moves the storage.
class Writer {
 public:
  Writer(std::vector<std::uint8_t>& bytes, ImageOrder order, std::uint8_t filler)
      : bytes_(bytes), order_(order), filler_(filler) {}

  void u8(std::size_t at, std::uint8_t value) {
    grow(at + 1);
    bytes_[at] = value;
  }
  void u16(std::size_t at, std::uint16_t value) {
    grow(at + 2);
    const auto hi = static_cast<std::uint8_t>(value >> 8);
    const auto lo = static_cast<std::uint8_t>(value & 0xFF);
    bytes_[at] = order_ == ORDER_BE ? hi : lo;
    bytes_[at + 1] = order_ == ORDER_BE ? lo : hi;
  }

 private:
  // Only ever lengthens. With 10 bytes present, a u16 at 12 makes 14, and bytes 10 and 11 take the
  // filler.
  void grow(std::size_t size) {
    if (bytes_.size() < size) bytes_.resize(size, filler_);
  }
  std::vector<std::uint8_t>& bytes_;
  ImageOrder order_;
  std::uint8_t filler_;
};

}  // namespace

std::vector<std::uint8_t> build_image(const ImageLayout& layout, ImageOrder order) {
  std::vector<std::uint8_t> bytes(layout.size, layout.filler);
  Writer w(bytes, order, layout.filler);

  const MasterRecord& m = layout.master;
  w.u16(0, m.magic != 0 ? m.magic : IMAGE_MAGIC);
  w.u16(2, m.constants_at);
  w.u16(4, m.statics_at);
  w.u16(6, m.static_state_at);
  w.u16(8, m.static_state_len);
  // Makes the image at least 16 bytes long even for a size of 0; bytes 10 to 14 keep the filler
  // unless a table is placed there.
  w.u8(15, m.last_class_index);

  // Classes are written in order, each with its tables, so on an overlap the later write stands: a
  // field table of class 0 placed at 26 is overwritten by the record of class 1.
  for (std::size_t i = 0; i < layout.classes.size(); ++i) {
    const ClassLayout& c = layout.classes[i];
    const std::size_t at = MASTER_RECORD_SIZE + CLASS_RECORD_SIZE * i;
    w.u16(at, c.record.half_size);
    w.u16(at + 2, c.record.methods_at);
    w.u16(at + 4, c.record.fields_at);
    w.u8(at + 6, c.record.num_fields);
    w.u8(at + 7, c.record.num_methods);
    w.u8(at + 8, c.record.super_class);
    w.u8(at + 9, c.record.flags);
    // The place comes from fields.at, not from record.fields_at; the two must agree for a reader
    // to find the entries.
    for (std::size_t j = 0; j < c.fields.entries.size(); ++j) {
      w.u8(c.fields.at + j, c.fields.entries[j]);
    }
    for (std::size_t j = 0; j < c.methods.methods.size(); ++j) {
      const std::size_t mat = c.methods.at + METHOD_RECORD_SIZE * j;
      w.u16(mat, c.methods.methods[j].signature);
      w.u16(mat + 2, c.methods.methods[j].exceptions_at);
      w.u16(mat + 4, c.methods.methods[j].code_at);
      w.u8(mat + METHOD_RECORD_SIZE - 1, layout.filler);  // the record's full 12 bytes exist
    }
  }
  return bytes;
}

std::vector<std::uint8_t> sample_image(std::size_t size, ImageOrder order, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  // The standard fixes the output of mt19937, so a seed gives the same bytes on every platform.
  // Each byte is the low eight bits of one draw.
  std::mt19937 random(seed);
  for (auto& b : bytes)
    b = static_cast<std::uint8_t>(random());
  // IMAGE_MAGIC split by hand: a change to that constant must be repeated here.
  const std::uint8_t first = order == ORDER_BE ? 0xCA : 0xF6;
  const std::uint8_t second = order == ORDER_BE ? 0xF6 : 0xCA;
  if (size > 0) bytes[0] = first;
  if (size > 1) bytes[1] = second;
  return bytes;
}

// Replaces an existing file. If the open fails, the write does nothing and the stream's failed
// state gives false.
bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace quarn_image
