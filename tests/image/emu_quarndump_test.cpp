// emu-quarndump run as a program: its output byte for byte, its exit statuses and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "image/dump.h"
#include "tests/support/image_builder.h"
#include "tests/support/run_process.h"

namespace {

namespace fs = std::filesystem;
using quarn_test::run_process;

const std::string kDump = QUARN_EMU_QUARNDUMP;

class DumpProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quarndump-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = (dir_ / name).string();
    EXPECT_TRUE(quarn_test::write_file(path, bytes));
    return path;
  }
  quarn_test::ProcessResult dump(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {kDump};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }

  fs::path dir_;
};

const char* const kMaster =
    "* MASTER RECORD:\n"
    "  magic            : 0xCAF6\n"
    "  constants at     : 100\n"
    "  statics at       : 65535\n"
    "  static state at  : 40000\n"
    "  static state len : 7\n"
    "  last class index : 1\n";

TEST_F(DumpProgram, ClassWithFieldsAndMethodsMatchesToTheByte) {
  const auto path =
      file("app.img", quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE));
  const auto r = dump({path, "class", "1"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kMaster) +
                       "* CLASS 1:\n"
                       "  size / 2    : 513\n"
                       "  methods at  : 61\n"
                       "  fields at   : 57\n"
                       "  num. fields : 3\n"
                       "  num. methods: 2\n"
                       "  super       : 0\n"
                       "  C_INIT      : 1\n"
                       "  C_ARRAY     : 0\n"
                       "  C_HASCLINIT : 1\n"
                       "  C_INTERFACE : 0\n"
                       "\n"
                       "  ====== FIELDS:\n"
                       "      0\n"
                       "      200\n"
                       "      255\n"
                       "\n"
                       "  ====== METHODS:\n"
                       "  # METHOD 0:\n"
                       "    signature     : 65535\n"
                       "    exceptions at : 300\n"
                       "    code at       : 40000\n"
                       "  # METHOD 1:\n"
                       "    signature     : 1\n"
                       "    exceptions at : 2\n"
                       "    code at       : 3\n");
}

TEST_F(DumpProgram, EmptyTablesPrintTheirHeadingsAndHighFlagBitsChangeNothing) {
  const auto path =
      file("app.img", quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE));
  const auto r = dump({path, "class", "0"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, std::string(kMaster) +
                       "* CLASS 0:\n"
                       "  size / 2    : 4\n"
                       "  methods at  : 0\n"
                       "  fields at   : 0\n"
                       "  num. fields : 0\n"
                       "  num. methods: 0\n"
                       "  super       : 0\n"
                       "  C_INIT      : 0\n"
                       "  C_ARRAY     : 0\n"
                       "  C_HASCLINIT : 0\n"
                       "  C_INTERFACE : 0\n"
                       "\n"
                       "  ====== FIELDS:\n"
                       "\n"
                       "  ====== METHODS:\n");
}

TEST_F(DumpProgram, IndexFollowsAtoiRules) {
  const auto path =
      file("app.img", quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE));
  const struct {
    const char* index;
    const char* heading;
  } cases[] = {
      {"abc", "* CLASS 0:\n"}, {"1xyz", "* CLASS 1:\n"}, {"   1", "* CLASS 1:\n"},
      {"+1", "* CLASS 1:\n"},  {"", "* CLASS 0:\n"},     {"\t\n 01", "* CLASS 1:\n"},
  };
  for (const auto& c : cases) {
    const auto r = dump({path, "class", c.index});
    EXPECT_EQ(r.exit_status, 0) << c.index;
    EXPECT_NE(r.out.find(c.heading), std::string::npos) << "index '" << c.index << "'\n" << r.out;
  }
}

TEST_F(DumpProgram, ConstantPrintsTheMasterRecordWhateverTheIndex) {
  const auto path =
      file("app.img", quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE));
  for (const char* index : {"0", "junk", "-99999999999999"}) {
    const auto r = dump({path, "constant", index});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(kMaster) + "Not implemented yet!\n");
  }
}

TEST_F(DumpProgram, UsageAndLoadFailuresInTheirOrder) {
  const auto good =
      file("app.img", quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE));
  const auto rcx =
      file("rcx.img", quarn_test::build_image(quarn_test::two_class_layout(), ORDER_BE));
  const auto eof = file("eof.img", {});
  const std::string usage = "Use: " + kDump + " <path> [class|constant] <index>\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, usage},
      {{good, "class"}, usage},
      {{good, "class", "1", "extra"}, usage},
      {{"/no/such/file", "class", "0", "x"}, usage},  // counted before any file is opened
      {{"/no/such/file", "bogus", "0"}, "Unable to open /no/such/file\n"},
      {{good, "bogus", "0"}, usage},
      {{good, "Class", "0"}, usage},
      {{rcx, "class", "0"}, "Fatal: bad magic number: 0xF6CA. Linked for RCX?\n"},
      {{rcx, "bogus", "0"}, "Fatal: bad magic number: 0xF6CA. Linked for RCX?\n"},
      {{eof, "class", "0"}, "Fatal: image of 0 bytes is too short for its magic number.\n"},
  };
  for (const auto& c : cases) {
    const auto r = dump(c.args);
    EXPECT_EQ(r.exit_status, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(DumpProgram, UnseekableAndUnreadableFilesAreOneLineFailures) {
  const auto r = dump({"/dev/stdin", "class", "0"});  // a pipe from the runner
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out.rfind("Fatal: cannot find the size of /dev/stdin: ", 0), 0u) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);

  const auto dir = dump({dir_.string(), "class", "0"});
  EXPECT_EQ(dir.exit_status, 1);
  EXPECT_EQ(dir.out, "Fatal: " + dir_.string() + " is a directory, not an image\n");
}

TEST_F(DumpProgram, RequestsOutsideTheImagePrintOneLineAndNoDump) {
  auto bytes = quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE);
  const auto whole = file("app.img", bytes);
  const auto no_methods = file("short.img", std::vector(bytes.begin(), bytes.end() - 1));
  const auto no_fields = file("shorter.img", std::vector(bytes.begin(), bytes.begin() + 58));
  const auto no_class = file("cut.img", std::vector(bytes.begin(), bytes.begin() + 30));
  const auto tiny = file("tiny.img", std::vector(bytes.begin(), bytes.begin() + 15));
  const struct {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{whole, "class", "2"}, "Fatal: class index 2 is outside 0..1.\n"},
      {{whole, "class", "-1"}, "Fatal: class index -1 is outside 0..1.\n"},
      {{whole, "class", "99999999999"}, "Fatal: class index 2147483647 is outside 0..1.\n"},
      {{no_methods, "class", "1"},
       "Fatal: method table of class 1 reaches past the end of the image (84 bytes).\n"},
      {{no_fields, "class", "1"},
       "Fatal: field table of class 1 reaches past the end of the image (58 bytes).\n"},
      {{no_class, "class", "1"},
       "Fatal: class record 1 reaches past the end of the image (30 bytes).\n"},
      {{tiny, "class", "0"},
       "Fatal: image of 15 bytes is too short for its 16-byte master record.\n"},
      {{tiny, "constant", "0"},
       "Fatal: image of 15 bytes is too short for its 16-byte master record.\n"},
  };
  for (const auto& c : cases) {
    const auto r = dump(c.args);
    EXPECT_EQ(r.exit_status, 1) << c.out;
    EXPECT_EQ(r.out, c.out);
  }
}

// Every prefix of an image, every class index around the valid ones, and random bytes behind a
// good magic: no dump may read outside the image (the sanitizer build makes that fatal), and a
// refused request yields exactly one line.
TEST(DumpBruteForce, TruncatedAndRandomImagesNeverReadOutside) {
  const auto full = quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE);
  for (std::size_t len = 0; len <= full.size(); ++len) {
    const std::vector<std::uint8_t> prefix(full.begin(), full.begin() + len);
    for (int index = -2; index <= 3; ++index) {
      const DumpText d = dump_class(prefix, index);
      if (d.ok) {
        EXPECT_EQ(d.text.rfind("* MASTER RECORD:\n", 0), 0u);
      } else {
        EXPECT_EQ(std::count(d.text.begin(), d.text.end(), '\n'), 1) << len;
      }
    }
    EXPECT_EQ(dump_constant(prefix).ok, len >= 16);
  }
  std::uint32_t seed = 7;
  for (int round = 0; round < 3000; ++round) {
    const std::size_t size = 16 + (round % 300);
    auto bytes = quarn_test::sample_image(size, ORDER_LE, ++seed);
    bytes[15] = static_cast<std::uint8_t>(round % 7);
    for (int index = 0; index <= bytes[15] + 1; ++index) {
      const DumpText d = dump_class(bytes, index);
      if (!d.ok) {
        EXPECT_EQ(std::count(d.text.begin(), d.text.end(), '\n'), 1);
      }
    }
  }
}

TEST(AtoiRules, MatchesTheCLibraryWithinRangeAndSaturatesBeyond) {
  const struct {
    const char* text;
    int value;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-7", -7},
      {"  12ab", 12},
      {"+-3", 0},
      {"--3", 0},
      {"", 0},
      {"x1", 0},
      {"\v\f\r-0", 0},
      {"2147483647", INT_MAX},
      {"-2147483648", INT_MIN},
      {"99999999999999999999", INT_MAX},
      {"-99999999999999999999", INT_MIN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(atoi_rules(c.text), c.value) << "'" << c.text << "'";
}

}  // namespace
