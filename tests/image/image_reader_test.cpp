/*
 * Decodes small byte images through the image readers and checks the results in both byte orders.
 * The tests fix the layout: a 16-byte master record, then 10-byte class records, whose offsets
 * lead to one-byte field entries and 12-byte method records. A read that would pass the end of the
 * image must come back empty rather than partial. The expected values rest on bytes laid by hand,
 * and the last test uses the builder to write an image that the same readers take back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "image/image.h"
#include "tests/support/image_builder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(ImageMagic, EachOrderAcceptsOnlyItsOwnByteOrder) {
  const Bytes be = {0xCA, 0xF6};
  const Bytes le = {0xF6, 0xCA};
  EXPECT_TRUE(image_magic_ok(be, ORDER_BE));
  EXPECT_FALSE(image_magic_ok(be, ORDER_LE));
  EXPECT_TRUE(image_magic_ok(le, ORDER_LE));
  EXPECT_FALSE(image_magic_ok(le, ORDER_BE));
  EXPECT_EQ(image_read_u16(be, 0, ORDER_LE), 0xF6CA);
  EXPECT_EQ(image_read_u16(le, 0, ORDER_BE), 0xF6CA);
  // With fewer than two bytes there is no magic to compare, so both orders must refuse, even when
  // the one byte present matches.
  for (const Bytes& shorter : {Bytes{}, Bytes{0xCA}, Bytes{0xF6}}) {
    EXPECT_FALSE(image_magic_ok(shorter, ORDER_BE));
    EXPECT_FALSE(image_magic_ok(shorter, ORDER_LE));
  }
}

TEST(ImageReadU16, ReadsBothOrdersAndRefusesTheLastByte) {
  const Bytes bytes = {0x01, 0x2C, 0x00};
  EXPECT_EQ(image_read_u16(bytes, 0, ORDER_BE), 300);
  EXPECT_EQ(image_read_u16(bytes, 0, ORDER_LE), 0x2C01);
  EXPECT_EQ(image_read_u16(bytes, 1, ORDER_LE), 0x002C);
  // A 16-bit read needs two bytes: at offset 2 of 3 only one is left.
  EXPECT_FALSE(image_read_u16(bytes, 2, ORDER_LE));
  EXPECT_FALSE(image_read_u16(bytes, 3, ORDER_LE));
  // Adding 2 to SIZE_MAX wraps to 1, so a bounds check made on that sum would wrongly pass.
  EXPECT_FALSE(image_read_u16(bytes, SIZE_MAX, ORDER_LE));
}

// A hand-laid little-endian image: every field distinct, so a swapped or shifted field shows.
Bytes hand_image() {
  // Room for the master record and classes 0 to 3, 56 bytes in all; classes 0 to 2 stay zero.
  Bytes b(16 + 10 * 4, 0);
  const Bytes master = {0xF6, 0xCA,           // magic
                        0x10, 0x01,           // constants at 272
                        0x20, 0x02,           // statics at 544
                        0x30, 0x03,           // static state at 816
                        0x40, 0x9C,           // static state len 40000
                        9,    9,    9, 9, 9,  // not interpreted
                        3};                   // last class index
  std::copy(master.begin(), master.end(), b.begin());
  const Bytes class3 = {0x34, 0x12,  // size / 2
                        0xC8, 0x00,  // methods at 200
                        0x64, 0x00,  // fields at 100
                        2,    3,     // num fields, num methods
                        7,           // super
                        0x0B};       // flags
  // Class 3 starts at 16 + 3 * 10 = 46 and ends exactly at the end of the image.
  std::copy(class3.begin(), class3.end(), b.begin() + 46);
  return b;
}

TEST(ImageRecords, DecodeEveryFieldAtItsOffset) {
  const Bytes b = hand_image();
  const auto m = image_master_record(b, ORDER_LE);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->magic, IMAGE_MAGIC);
  EXPECT_EQ(m->constants_at, 272);
  EXPECT_EQ(m->statics_at, 544);
  EXPECT_EQ(m->static_state_at, 816);
  // 40000 is above 32767, so a length read as signed 16-bit would come out negative here.
  EXPECT_EQ(m->static_state_len, 40000);
  EXPECT_EQ(m->last_class_index, 3);

  const auto c = image_class_record(b, 3, ORDER_LE);  // begins at byte 46
  ASSERT_TRUE(c);
  EXPECT_EQ(c->half_size, 0x1234);
  EXPECT_EQ(c->methods_at, 200);
  EXPECT_EQ(c->fields_at, 100);
  EXPECT_EQ(c->num_fields, 2);
  EXPECT_EQ(c->num_methods, 3);
  EXPECT_EQ(c->super_class, 7);
  // The flags byte 0x0B has three bits set; the one flag expected clear shows that the byte is not
  // simply all ones.
  EXPECT_EQ(c->flags & C_INIT, C_INIT);
  EXPECT_EQ(c->flags & C_ARRAY, C_ARRAY);
  EXPECT_EQ(c->flags & C_HASCLINIT, 0);
  EXPECT_EQ(c->flags & C_INTERFACE, C_INTERFACE);
}

// Method records are 12 bytes long, so record 2 starts at 200 + 2 * 12 = 224.
TEST(ImageRecords, MethodRecordTwoOfATableAt200BeginsAt224) {
  Bytes b(240, 0);
  b[224] = 0x05;  // signature, low byte
  b[225] = 0x01;
  b[226] = 0x07;  // exceptions at
  b[228] = 0x09;  // code at
  ClassRecord c{};
  c.methods_at = 200;
  c.num_methods = 3;
  const auto m = image_method_record(b, c, 2, ORDER_LE);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->signature, 0x0105);
  EXPECT_EQ(m->exceptions_at, 7);
  EXPECT_EQ(m->code_at, 9);
  EXPECT_FALSE(image_method_record(b, c, 3, ORDER_LE));  // 236 + 12 > 240
}

TEST(ImageRecords, RequestsOutsideTheImageYieldNothing) {
  const Bytes b = hand_image();  // 56 bytes
  ClassRecord far{};
  far.fields_at = 55;
  far.methods_at = 45;
  // Each reader runs while this array is built, so these results use methods_at 45, not the 44 set
  // further down.
  struct Case {
    const char* what;
    bool present;
  } cases[] = {
      {"master of 15 bytes", image_master_record(std::span(b).first(15), ORDER_LE).has_value()},
      {"class -1", image_class_record(b, -1, ORDER_LE).has_value()},
      {"class 4 (ends at 66)", image_class_record(b, 4, ORDER_LE).has_value()},
      {"class 3 of a 55-byte image",
       image_class_record(std::span(b).first(55), 3, ORDER_LE).has_value()},
      {"class INT_MAX", image_class_record(b, INT_MAX, ORDER_LE).has_value()},
      {"field 1 at 55", image_field_entry(b, far, 1).has_value()},
      {"field -1", image_field_entry(b, far, -1).has_value()},
      {"method 0 at 45 + 12", image_method_record(b, far, 0, ORDER_LE).has_value()},
      {"method -1", image_method_record(b, far, -1, ORDER_LE).has_value()},
      {"method INT_MAX", image_method_record(b, far, INT_MAX, ORDER_LE).has_value()},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(c.present) << c.what;
  // Offset 55 is the last byte. The entry is returned although num_fields is 0: the limit is the
  // image's size, not the record's count.
  EXPECT_EQ(image_field_entry(b, far, 0), b[55]);
  far.methods_at = 44;
  // 44 + 12 = 56, so the record may end exactly where the image does.
  EXPECT_TRUE(image_method_record(b, far, 0, ORDER_LE));
}

TEST(ImageBuilder, RoundTripsInBothOrders) {
  quarn_test::ImageLayout layout;
  layout.master.constants_at = 300;
  layout.master.last_class_index = 0;
  quarn_test::ClassLayout cls;
  cls.record.fields_at = 40;
  cls.record.num_fields = 1;
  cls.fields = {40, {200}};
  cls.record.methods_at = 41;
  cls.record.num_methods = 1;
  cls.methods = {41, {{65535, 2, 3}}};
  layout.classes.push_back(cls);
  for (ImageOrder order : {ORDER_BE, ORDER_LE}) {
    const auto bytes = quarn_test::build_image(layout, order);
    // The method table comes last: 41 + 12 = 53.
    ASSERT_EQ(bytes.size(), 53u);
    EXPECT_TRUE(image_magic_ok(bytes, order));
    EXPECT_EQ(image_master_record(bytes, order)->constants_at, 300);
    const auto c = image_class_record(bytes, 0, order);
    ASSERT_TRUE(c);
    EXPECT_EQ(image_field_entry(bytes, *c, 0), 200);
    EXPECT_EQ(image_method_record(bytes, *c, 0, order)->signature, 65535);
  }
  EXPECT_EQ(quarn_test::build_image(layout, ORDER_BE)[2], 0x01);  // 300 = 0x012C
  EXPECT_EQ(quarn_test::build_image(layout, ORDER_LE)[2], 0x2C);
}

}  // namespace
