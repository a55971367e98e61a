/*
 * Turns records decoded from an image into labelled text, or into one error line in its place.
 * Both dumps decode the master record first; for a class, its last_class_index then bounds the
 * index, and the class record supplies the positions and counts that the two table printers
 * follow. Text gathers in a local DumpText, so when a table fails halfway the lines already made
 * are dropped with it. Nothing is kept between calls.
 */
#include "image/dump.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

namespace {

constexpr ImageOrder kOrder = ORDER_LE;

// The attribute counts parameters from 1: the format is the second and its values start at the
// third, which lets the compiler check them against a literal format.
void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void append(std::string& out, const char* format, ...) {
  char line[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  // vsnprintf returns the length the text needed, not what it stored. A line of 300 characters is
  // therefore cut to the 255 that fit before the terminator, and a negative result adds nothing.
  if (n > 0) out.append(line, static_cast<std::size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// The parameter types widen every value to long long, so formats here must use %lld. A format with
// a single %lld leaves b unread, which printf allows.
DumpText failure(const char* format, long long a, long long b = 0) {
  DumpText result{false, {}};
  append(result.text, format, a, b);
  return result;
}

void print_master_record(std::string& out, const MasterRecord& m) {
  append(out, "* MASTER RECORD:\n");
  append(out, "  magic            : 0x%X\n", unsigned{m.magic});
  append(out, "  constants at     : %d\n", int{m.constants_at});
  append(out, "  statics at       : %d\n", int{m.statics_at});
  append(out, "  static state at  : %d\n", int{m.static_state_at});
  append(out, "  static state len : %d\n", int{m.static_state_len});
  append(out, "  last class index : %d\n", int{m.last_class_index});
}

void print_class_block(std::string& out, int index, const ClassRecord& c) {
  append(out, "* CLASS %d:\n", index);
  append(out, "  size / 2    : %d\n", int{c.half_size});
  append(out, "  methods at  : %d\n", int{c.methods_at});
  append(out, "  fields at   : %d\n", int{c.fields_at});
  append(out, "  num. fields : %d\n", int{c.num_fields});
  append(out, "  num. methods: %d\n", int{c.num_methods});
  append(out, "  super       : %d\n", int{c.super_class});
  // The mask leaves the bit's own value, such as 8 for C_INTERFACE, so it is reduced to 1 or 0.
  // Flags 0x05 print as 1, 0, 1, 0.
  append(out, "  C_INIT      : %d\n", (c.flags & C_INIT) ? 1 : 0);
  append(out, "  C_ARRAY     : %d\n", (c.flags & C_ARRAY) ? 1 : 0);
  append(out, "  C_HASCLINIT : %d\n", (c.flags & C_HASCLINIT) ? 1 : 0);
  append(out, "  C_INTERFACE : %d\n", (c.flags & C_INTERFACE) ? 1 : 0);
}

// Stops at the first entry outside the image and returns false with the heading and earlier
// entries already in `out`, so the caller must discard the text. A class with no fields gets the
// heading alone and true, wherever fields_at points.
bool print_field_table(std::string& out, ImageBytes image, const ClassRecord& c) {
  append(out, "\n");
  append(out, "  ====== FIELDS:\n");
  for (int j = 0; j < c.num_fields; ++j) {
    const auto entry = image_field_entry(image, c, j);
    if (!entry) return false;
    append(out, "      %d\n", int{*entry});
  }
  return true;
}

// Works as print_field_table does, but a method counts as present only if its whole 12-byte record
// lies in the image, though just the first six bytes are printed.
bool print_method_table(std::string& out, ImageBytes image, const ClassRecord& c) {
  append(out, "\n");
  append(out, "  ====== METHODS:\n");
  for (int j = 0; j < c.num_methods; ++j) {
    const auto m = image_method_record(image, c, j, kOrder);
    if (!m) return false;
    append(out, "  # METHOD %d:\n", j);
    append(out, "    signature     : %d\n", int{m->signature});
    append(out, "    exceptions at : %d\n", int{m->exceptions_at});
    append(out, "    code at       : %d\n", int{m->code_at});
  }
  return true;
}

}  // namespace

DumpText dump_class(ImageBytes image, int index) {
  const auto master = image_master_record(image, kOrder);
  if (!master) {
    return failure("Fatal: image of %lld bytes is too short for its 16-byte master record.\n",
                   static_cast<long long>(image.size()));
  }
  // The limit is inclusive: a last_class_index of 0 still admits class 0. image_class_record does
  // not apply this limit itself.
  if (index < 0 || index > master->last_class_index) {
    return failure("Fatal: class index %lld is outside 0..%lld.\n", index,
                   master->last_class_index);
  }
  // An index within the limit can still name a record the image does not hold. In an image of 100
  // bytes class 7 ends at 96 and is read, while class 8 would end at 106 and is refused.
  const auto cls = image_class_record(image, index, kOrder);
  if (!cls) {
    return failure("Fatal: class record %lld reaches past the end of the image (%lld bytes).\n",
                   index, static_cast<long long>(image.size()));
  }
  DumpText result{true, {}};
  print_master_record(result.text, *master);
  print_class_block(result.text, index, *cls);
  if (!print_field_table(result.text, image, *cls)) {
    return failure(
        "Fatal: field table of class %lld reaches past the end of the image (%lld bytes).\n", index,
        static_cast<long long>(image.size()));
  }
  if (!print_method_table(result.text, image, *cls)) {
    return failure(
        "Fatal: method table of class %lld reaches past the end of the image (%lld bytes).\n",
        index, static_cast<long long>(image.size()));
  }
  return result;
}

DumpText dump_constant(ImageBytes image) {
  const auto master = image_master_record(image, kOrder);
  if (!master) {
    return failure("Fatal: image of %lld bytes is too short for its 16-byte master record.\n",
                   static_cast<long long>(image.size()));
  }
  DumpText result{true, {}};
  print_master_record(result.text, *master);
  append(result.text, "Not implemented yet!\n");
  return result;
}

int atoi_rules(const char* text) {
  const char* p = text;
  // The range from tab to carriage return also covers newline, vertical tab and form feed.
  // Comparing characters directly keeps the result independent of the locale.
  while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
    ++p;
  bool negative = false;
  // One sign at most is taken: "+-5" stops at the second sign and gives 0.
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  long long value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    // The cap is one above INT_MAX so that the negative limit stays reachable: "-99999999999"
    // gives -2147483648, and the positive form is lowered to 2147483647 below. Capping after each
    // digit keeps the next multiplication by ten far inside long long, however many digits follow.
    if (value > static_cast<long long>(INT_MAX) + 1) value = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) value = -value;
  if (value > INT_MAX) value = INT_MAX;
  return static_cast<int>(value);
}
