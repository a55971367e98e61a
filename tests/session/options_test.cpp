/*
 * Checks how quarnrun's command line is turned into options, mostly by a table of argument lists
 * and the one-line outcome each must give. A row's arguments go through parse, which puts a fixed
 * program name before them and calls parse_options; summary then folds the result into one string,
 * so that a single text comparison covers the success flag, the error message and the fields
 * together. Two tests stand outside the table: the argument vector with not even a program name,
 * which parse cannot produce, and the wording and layout of the usage text.
 */
#include "session/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include <string>
#include <vector>

namespace {

// The outcome of a parse in one line: "usage" (the operands are wrong), "error: <message>", or
// the fields that were set.
std::string summary(const ParseResult& r) {
  // A failed parse that asks for the usage must carry no message. Should it have one, the longer
  // text matches no row, so a row that expects "usage" also proves the error empty.
  if (!r.ok && r.usage) return r.error.empty() ? "usage" : "usage with an error: " + r.error;
  if (!r.ok) return "error: " + r.error;
  // Success together with a request for the usage is a contradiction; no row expects this text, so
  // such a result fails whichever row meets it.
  if (r.usage) return "ok and usage";
  // The pieces come in the fixed order below, not in that of the command line: {"--version",
  // "--help"} gives "help version" and {"--debug", "--version", "p"} gives "version debug". A new
  // field needs its piece here, or the table cannot see it.
  std::string s;
  if (r.options.help) s += "help ";
  if (r.options.version) s += "version ";
  if (r.options.debug) s += "debug ";
  // Shown whenever it is set, even to an empty string, which would read "tty=" and so differ from
  // a port that was never named.
  if (r.options.tty) s += "tty=" + *r.options.tty + " ";
  // Zero counts as no range given; the rows expect 1 for short, 2 for medium and 3 for long.
  if (r.options.range) s += "range=" + std::to_string(r.options.range) + " ";
  if (!r.options.record.empty()) s += "record=" + r.options.record + " ";
  // Without help or version the file is written even when empty, so a lost operand shows as a bare
  // "file=". With either of them it is left out: the rows then say nothing of what the parser did
  // with the operands.
  if (!r.options.help && !r.options.version) s += "file=" + r.options.file;
  // Each piece but the file ends in a space, so "help " becomes "help" here. The test for empty
  // must come first, as back() on an empty string is undefined.
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return s;
}

// Builds the vector as main would get it, except that no null pointer follows the last argument:
// for {"--tty"} the count is 2 and argv[2] lies outside the vector, so the parser has to stop by
// the count.
std::string parse(const std::vector<const char*>& args) {
  // The error rows repeat this name with its path at the start of their messages; change it here
  // and they must change too.
  std::vector<const char*> argv = {"./bin/quarnrun"};
  argv.insert(argv.end(), args.begin(), args.end());
  return summary(parse_options(static_cast<int>(argv.size()), argv.data()));
}

// Rows fill the fields by position, so their order matters. The pointers refer to string literals,
// which outlive every test.
struct OptionCase {
  // Becomes the end of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  // An empty list still gives a count of 1, for the name that parse adds.
  std::vector<const char*> args;  // after the program name
  // Compared whole. Error rows end in a newline because the message brings its own and summary
  // trims spaces only.
  const char* expected;
};

// clang-format off
const OptionCase kCases[] = {
    {"no_arguments",            {},                                "usage"},
    {"plain_file",              {"prog.img"},                      "file=prog.img"},
    {"two_operands",            {"a.img", "b.img"},                "usage"},
    {"help_with_file",          {"--help", "prog.img"},            "help"},
    {"dash_h_with_file",        {"-h", "prog.img"},                "help"},
    {"help_alone",              {"--help"},                        "help"},
    {"help_any_operands",       {"-h", "a", "b", "--debug"},       "help"},
    {"version_alone",           {"--version"},                     "version"},
    {"record_after_equals",     {"--record=run.rec", "p"},         "record=run.rec file=p"},
    {"record_as_next",          {"--record", "run.rec", "p"},      "record=run.rec file=p"},
    {"record_without_file",     {"--record="},                     "error: ./bin/quarnrun: --record needs a file name\n"},
    {"record_abbreviated",      {"--rec=x", "p"},                  "error: ./bin/quarnrun: unrecognized option --rec=x\n"},
    {"json_is_the_doctors",     {"--json", "p"},                   "error: ./bin/quarnrun: unrecognized option --json\n"},
    {"pings_is_the_doctors",    {"--pings=3", "p"},                "error: ./bin/quarnrun: unrecognized option --pings=3\n"},
    {"version_with_options",    {"--debug", "--version", "p"},     "version debug"},
    {"help_and_version",        {"--version", "--help"},           "help version"},
    {"version_with_value",      {"--version=1", "p"},              "error: ./bin/quarnrun: unrecognized option --version=1\n"},
    {"version_abbreviated",     {"--vers", "p"},                   "error: ./bin/quarnrun: unrecognized option --vers\n"},
    {"version_no_letter",       {"-V", "p"},                       "error: ./bin/quarnrun: unrecognized option -- V\n"},
    {"error_after_version",     {"--version", "--bogus"},          "error: ./bin/quarnrun: unrecognized option --bogus\n"},
    // An option after the file name is named, with where it belongs; the first one counts.
    {"option_after_file",       {"prog.img", "--debug"},           "error: ./bin/quarnrun: option --debug after the file name prog.img: put the options before the file name\n"},
    {"tty_after_file",          {"--debug", "p", "--tty", "usb"},  "error: ./bin/quarnrun: option --tty after the file name p: put the options before the file name\n"},
    {"cluster_after_file",      {"p", "x", "-fs", "--debug"},      "error: ./bin/quarnrun: option -fs after the file name p: put the options before the file name\n"},
    {"help_after_file",         {"p", "-h"},                       "error: ./bin/quarnrun: option -h after the file name p: put the options before the file name\n"},
    {"dashes_after_file",       {"p", "--"},                       "error: ./bin/quarnrun: option -- after the file name p: put the options before the file name\n"},
    {"dash_file_then_option",   {"-", "--debug"},                  "error: ./bin/quarnrun: option --debug after the file name -: put the options before the file name\n"},
    {"dash_alone_after_file",   {"p", "-"},                        "usage"},
    {"after_double_dash_files", {"--", "p", "--debug"},            "usage"},
    {"error_after_help_wins",   {"--help", "--bogus", "p"},        "error: ./bin/quarnrun: unrecognized option --bogus\n"},
    {"debug",                   {"--debug", "p"},                  "debug file=p"},
    {"fast_slow_ignored",       {"--fast", "--slow", "-f", "-s", "-fs", "p"}, "file=p"},
    {"cluster_with_h",          {"-fsh", "p"},                     "help"},
    {"cluster_bad_char",        {"-fxh", "p"},                     "error: ./bin/quarnrun: unrecognized option -- x\n"},
    {"single_bad_char",         {"-d", "p"},                       "error: ./bin/quarnrun: unrecognized option -- d\n"},
    {"cluster_dash_inside",     {"-f-", "p"},                      "error: ./bin/quarnrun: unrecognized option -- -\n"},
    {"debug_with_value",        {"--debug=1", "p"},                "error: ./bin/quarnrun: unrecognized option --debug=1\n"},
    {"fast_with_letter",        {"--fastx", "p"},                  "error: ./bin/quarnrun: unrecognized option --fastx\n"},
    {"help_with_letter",        {"--helpme", "p"},                 "error: ./bin/quarnrun: unrecognized option --helpme\n"},
    {"abbreviation_refused",    {"--deb", "p"},                    "error: ./bin/quarnrun: unrecognized option --deb\n"},
    {"short_tty_refused",       {"--tt", "x", "p"},                "error: ./bin/quarnrun: unrecognized option --tt\n"},
    {"unknown_long",            {"--verbose", "p"},                "error: ./bin/quarnrun: unrecognized option --verbose\n"},
    {"first_error_ends",        {"--x", "-q", "p"},                "error: ./bin/quarnrun: unrecognized option --x\n"},
    {"triple_dash_unknown",     {"---", "p"},                      "error: ./bin/quarnrun: unrecognized option ---\n"},
    {"tty_equals",              {"--tty=/dev/ttyUSB0", "p"},       "tty=/dev/ttyUSB0 file=p"},
    {"tty_separate",            {"--tty", "/dev/ttyUSB0", "p"},    "tty=/dev/ttyUSB0 file=p"},
    {"tty_prefix_takes_next",   {"--ttyx", "/dev/ttyUSB1", "p"},   "tty=/dev/ttyUSB1 file=p"},
    {"tty_next_taken_whatever", {"--tty", "--debug", "p"},         "tty=--debug file=p"},
    {"tty_value_with_equals",   {"--tty=a=b", "p"},                "tty=a=b file=p"},
    {"tty_later_replaces",      {"--tty=one", "--tty", "two", "p"}, "tty=two file=p"},
    {"tty_usb",                 {"--tty=usb", "p"},                "tty=usb file=p"},
    {"tty_takes_the_file",      {"--tty", "p"},                    "usage"},
    {"tty_last_argument",       {"--tty"},                         "error: ./bin/quarnrun: invalid tty: the port's name is empty\n"},
    {"tty_empty_equals",        {"--tty=", "p"},                   "error: ./bin/quarnrun: invalid tty: the port's name is empty\n"},
    {"tty_empty_next",          {"--tty", "", "p"},                "error: ./bin/quarnrun: invalid tty: the port's name is empty\n"},
    {"double_dash_dash_name",   {"--", "-image.img"},              "file=-image.img"},
    {"double_dash_twice",       {"--", "--"},                      "file=--"},
    {"double_dash_nothing",     {"--"},                            "usage"},
    {"double_dash_two",         {"--", "a", "b"},                  "usage"},
    {"dash_alone_is_file",      {"-"},                             "file=-"},
    {"dash_alone_then_more",    {"-", "x"},                        "usage"},
    {"options_then_dash",       {"--debug", "-f", "-"},            "debug file=-"},
    {"range_short",             {"--range=short", "p"},            "range=1 file=p"},
    {"range_separate_any_case", {"--range", "LONG", "p"},          "range=3 file=p"},
    {"range_later_replaces",    {"--range=long", "--range=medium", "p"}, "range=2 file=p"},
    {"range_with_tty",          {"--tty=usb:direct", "--range=long", "p"}, "tty=usb:direct range=3 file=p"},
    {"range_unknown",           {"--range=far", "p"},              "error: ./bin/quarnrun: invalid range: far (short, medium or long)\n"},
    {"range_number",            {"--range=2", "p"},                "error: ./bin/quarnrun: invalid range: 2 (short, medium or long)\n"},
    {"range_empty",             {"--range=", "p"},                 "error: ./bin/quarnrun: invalid range:  (short, medium or long)\n"},
    {"range_last_argument",     {"--range"},                       "error: ./bin/quarnrun: invalid range:  (short, medium or long)\n"},
    {"range_prefix_refused",    {"--rangex=long", "p"},            "error: ./bin/quarnrun: unrecognized option --rangex=long\n"},
    {"range_abbreviation",      {"--ran=long", "p"},               "error: ./bin/quarnrun: unrecognized option --ran=long\n"},
};
// clang-format on

class OptionTable : public testing::TestWithParam<OptionCase> {};

// Some rows hold rules that meet. Help lifts the limit on operands but not the check of options
// before the file: {"--help", "--bogus", "p"} is an error, while {"-h", "a", "b", "--debug"} is
// plain help, its --debug neither refused nor set. A cluster is read letter by letter: "-fsh"
// reaches h and gives help, "-fxh" stops at x. A separate value is taken whatever it looks like:
// {"--tty", "p"} uses up p as the port, leaves no file and ends in the usage.
TEST_P(OptionTable, Parses) {
  EXPECT_EQ(parse(GetParam().args), GetParam().expected);
}

// The generator names each test after its row, as in Cases/OptionTable.Parses/debug, instead of by
// its index, so a failure still points to the same row after others are inserted.
INSTANTIATE_TEST_SUITE_P(Cases, OptionTable, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A process can be started with no arguments at all, not even its name. The parser must then leave
// the null vector unread, and the name falls back to the bare "quarnrun".
TEST(Options, EmptyArgumentVectorGetsTheUsage) {
  const ParseResult r = parse_options(0, nullptr);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.usage);
  // Both sides are C strings, so EXPECT_EQ would compare addresses, not text.
  EXPECT_STREQ(program_name(0, nullptr), "quarnrun");
}

// The name is printed as it was given, path included. The options are compared letter for letter,
// so any new or reworded option has to be entered here as well.
TEST(Options, UsageText) {
  EXPECT_EQ(usage_line("/opt/q/quarnrun"), "usage: /opt/q/quarnrun [options] filename\n");
  EXPECT_STREQ(USAGE_OPTIONS,
               "      --debug      show debug output, mostly raw bytes\n"
               "  -f, --fast       accepted and ignored: every download runs at 2400 baud\n"
               "  -s, --slow       accepted and ignored (slow mode is the only one)\n"
               "      --tty=TTY    assume tower connected to TTY\n"
               "      --tty=usb    assume tower connected to usb (usb:N for the N-th tower;\n"
               "                   usb:direct, usb:direct:N through libusb)\n"
               "      --range=R    the USB tower's range through libusb: short, medium, long\n"
               "      --record=F   keep every byte of the link, with its time, in the file F\n"
               "  -h, --help       display this help and exit\n"
               "      --version    output version information and exit\n"
               "      --           end the options (for a file name that begins with -)\n");
  // Every description begins in the 20th column, and no line is wider than a terminal.
  std::istringstream lines(USAGE_OPTIONS);
  // getline drops the newline, so size() is the width of the line as shown.
  for (std::string line; std::getline(lines, line);) {
    EXPECT_LE(line.size(), 80u) << line;
    // Has to be an ASSERT: it ends the test before the two lines below index past a short line. An
    // empty line in the text would fail here too.
    ASSERT_GT(line.size(), 19u) << line;
    // Index 18 is the 19th column, index 19 the 20th. "  -h, --help" takes 12 characters and 7
    // spaces follow, which puts the "d" of "display" at index 19. Continuation lines pass by the
    // same rule, being indented by 19 spaces.
    EXPECT_EQ(line[18], ' ') << line;
    EXPECT_NE(line[19], ' ') << line;
  }
}

}  // namespace
