/*
 * Reads a JSON text by recursive descent into a tree of Json values, and refuses it at the first
 * thing that does not fit. parse_json sets up a Reader over the text and asks it for a single
 * value; arrays and objects call back into value() for what they hold, so nesting follows the C++
 * call stack. The readers share the offset i, which moves forward past what has been accepted, and
 * the error string, which fail() fills with the offset reached.
 */
#include "tests/doctor/json_check.h"

#include <cstdlib>

namespace quarn_test {
namespace {

struct Reader {
  const std::string& t;
  std::size_t i = 0;
  std::string error;

  void space() {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\t' || t[i] == '\r'))
      ++i;
  }
  // Returns false so that a caller can report and give up in one statement; a message already set
  // is kept, so the first cause is the one reported.
  bool fail(const std::string& why) {
    if (error.empty()) error = why + " at offset " + std::to_string(i);
    return false;
  }
  bool literal(const char* word) {
    const std::string w = word;
    // compare() clips the length at the end of the text, so a cut-off word such as "tru" is a
    // mismatch and not a read past the end.
    if (t.compare(i, w.size(), w) != 0) return fail("expected " + w);
    i += w.size();
    return true;
  }
  bool string(std::string& out) {
    if (i >= t.size() || t[i] != '"') return fail("expected a string");
    ++i;
    while (i < t.size() && t[i] != '"') {
      const unsigned char c = static_cast<unsigned char>(t[i]);
      if (c < 0x20) return fail("a control character in a string");
      if (c == '\\') {
        if (++i >= t.size()) return fail("an escape at the end");
        const char e = t[i];
        if (e == 'u') {
          if (i + 4 >= t.size()) return fail("a short \\u escape");
          out += static_cast<char>(std::strtol(t.substr(i + 1, 4).c_str(), nullptr, 16));
          i += 4;
        } else if (e == 'n') {
          out += '\n';
        } else if (e == 't') {
          out += '\t';
        } else if (e == '"' || e == '\\' || e == '/') {
          out += e;
        } else {
          return fail("a bad escape");
        }
        ++i;
        continue;
      }
      out += static_cast<char>(c);
      ++i;
    }
    if (i >= t.size()) return fail("an unterminated string");
    ++i;
    return true;
  }
  bool value(Json& v) {
    space();
    if (i >= t.size()) return fail("expected a value");
    const char c = t[i];
    if (c == '{') {
      v.type = Json::object;
      ++i;
      space();
      if (i < t.size() && t[i] == '}') return ++i, true;
      while (true) {
        space();
        std::string key;
        if (!string(key)) return false;
        // Checked before members[key] below makes the entry, or the key would look like a
        // duplicate of itself.
        if (v.members.count(key)) return fail("a member twice: " + key);
        space();
        if (i >= t.size() || t[i] != ':') return fail("expected ':'");
        ++i;
        if (!value(v.members[key])) return false;
        space();
        if (i < t.size() && t[i] == ',') {
          ++i;
          // After a comma the loop wants another key, so {"a":1,} fails on the brace with
          // "expected a string".
          continue;
        }
        if (i < t.size() && t[i] == '}') return ++i, true;
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.type = Json::array;
      ++i;
      space();
      if (i < t.size() && t[i] == ']') return ++i, true;
      while (true) {
        v.items.emplace_back();
        if (!value(v.items.back())) return false;
        space();
        if (i < t.size() && t[i] == ',') {
          ++i;
          continue;
        }
        if (i < t.size() && t[i] == ']') return ++i, true;
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.type = Json::string;
      return string(v.s);
    }
    if (c == 't' || c == 'f') {
      v.type = Json::boolean;
      v.b = c == 't';
      return literal(v.b ? "true" : "false");
    }
    if (c == 'n') {
      v.type = Json::null;
      return literal("null");
    }
    const char* start = t.c_str() + i;
    char* end = nullptr;
    v.n = std::strtod(start, &end);
    if (end == start) return fail("expected a value");
    v.type = Json::number;
    i += static_cast<std::size_t>(end - start);
    return true;
  }
};

}  // namespace

bool parse_json(const std::string& text, Json& out, std::string& error) {
  Reader r{text, 0, {}};
  // value() adds to what the tree already holds, so a reused `out` must be emptied or its old
  // members would count as duplicates.
  out = Json{};
  if (!r.value(out)) {
    error = r.error;
    return false;
  }
  r.space();
  if (r.i != text.size()) {
    error = "more after the value at offset " + std::to_string(r.i);
    return false;
  }
  return true;
}

}  // namespace quarn_test
