// A small JSON reader for the tests: enough to check that quarn-doctor --json prints one object
// and to pick its members. Strict: anything but one JSON value (and white space) is refused.
#ifndef QUARN_TESTS_DOCTOR_JSON_CHECK_H
#define QUARN_TESTS_DOCTOR_JSON_CHECK_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quarn_test {

struct Json {
  enum Type { null, boolean, number, string, array, object } type = null;
  bool b = false;
  double n = 0;
  std::string s;
  std::vector<Json> items;
  std::map<std::string, Json> members;
  const Json& operator[](const std::string& key) const {
    static const Json missing;
    const auto it = members.find(key);
    return it == members.end() ? missing : it->second;
  }
  bool has(const std::string& key) const { return members.count(key) != 0; }
};

// Parses `text` as exactly one JSON value; false (with `error`) when it is not.
bool parse_json(const std::string& text, Json& out, std::string& error);

}  // namespace quarn_test

#endif  // QUARN_TESTS_DOCTOR_JSON_CHECK_H
