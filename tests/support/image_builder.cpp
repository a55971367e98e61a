/*
 * Fills one fixed layout by hand, with nothing computed here.
 */
#include "tests/support/image_builder.h"

namespace quarn_test {

ImageLayout two_class_layout() {
  ImageLayout layout;
  layout.master = {IMAGE_MAGIC, 100, 65535, 40000, 7, 1};
  ClassLayout object;
  object.record = {4, 0, 0, 0, 0, 0, 0xF0};
  ClassLayout cls;
  // 61 and 57 recur in the tables below, which hold 2 and 3 entries.
  cls.record = {513, 61, 57, 3, 2, 0, 0x05};
  cls.fields = {57, {0, 200, 255}};
  cls.methods = {61, {{65535, 300, 40000}, {1, 2, 3}}};
  layout.classes = {object, cls};
  return layout;
}

}  // namespace quarn_test
