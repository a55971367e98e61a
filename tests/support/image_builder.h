// The image writer as the tests name it, and the tests' own sample layouts.
#ifndef QUARN_TESTS_SUPPORT_IMAGE_BUILDER_H
#define QUARN_TESTS_SUPPORT_IMAGE_BUILDER_H

#include "image/image_writer.h"

namespace quarn_test {

using quarn_image::build_image;
using quarn_image::ClassLayout;
using quarn_image::FieldTable;
using quarn_image::ImageLayout;
using quarn_image::MethodTable;
using quarn_image::sample_image;
using quarn_image::write_file;

// Two classes: class 0 with empty tables and flag bits 4 to 7 set, class 1 with three fields and
// two methods whose values show 16-bit fields printed unsigned and the flags 0x05.
ImageLayout two_class_layout();

}  // namespace quarn_test

#endif  // QUARN_TESTS_SUPPORT_IMAGE_BUILDER_H
