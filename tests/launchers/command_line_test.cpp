// The Windows command line the launchers write for their tool. Under Wine the tool's own C runtime
// reads it back (tests/wine); here the text itself, so that a fault shows without Wine.
#include "launchers/command_line.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  const struct {
    const char* arg;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"back\\slash\\", "back\\slash\\"},  // backslashes are literal outside quotes
      {"", "\"\""},                        // an empty argument must still be one
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},  // a backslash before a quote is doubled
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},  // and before the closing quote
      {"x y\\\\", "\"x y\\\\\\\\\""},
      {"a&b|c^%PATH%", "a&b|c^%PATH%"},  // no shell reads this line
  };
  for (const auto& c : cases)
    EXPECT_EQ(quote_windows_argument(c.arg), c.want) << c.arg;
}

TEST(WindowsCommandLine, ProgramNameIsQuotedWithoutEscapes) {
  // The runtime reads argv[0] up to the next quote, without looking at backslashes.
  EXPECT_EQ(windows_command_line({"C:\\jdk\\bin\\javac.exe", "-classpath", "a;b", "x y"}),
            "C:\\jdk\\bin\\javac.exe -classpath a;b \"x y\"");
  EXPECT_EQ(windows_command_line({"C:\\Program Files\\Java\\bin\\java.exe", ""}),
            "\"C:\\Program Files\\Java\\bin\\java.exe\" \"\"");
  EXPECT_EQ(windows_command_line({""}), "\"\"");
}

}  // namespace
