// Text dumps of an emulator (little-endian) image. Each dump is formatted in full before anything
// is printed, so a request outside the image yields one line of error and no part of a dump.
#ifndef QUARN_IMAGE_DUMP_H
#define QUARN_IMAGE_DUMP_H

#include <string>

#include "image/image.h"

struct DumpText {
  bool ok;           // false: `text` is a one-line error message
  std::string text;  // the dump, byte for byte as printed
};

// Master record, class `index`, its field table and its method table. Refuses an image shorter
// than the master record, an index outside 0..last_class_index, and a record or table that
// reaches past the end of the image.
DumpText dump_class(ImageBytes image, int index);

// Master record, then "Not implemented yet!".
DumpText dump_constant(ImageBytes image);

// The integer of `text` by atoi's rules (leading white space, optional sign, the digits up to the
// first other character; none gives 0), saturated at the limits of int instead of overflowing.
int atoi_rules(const char* text);

#endif  // QUARN_IMAGE_DUMP_H
