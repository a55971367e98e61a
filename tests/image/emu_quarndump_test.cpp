// emu-quarndump run as a program: its output byte for byte, its exit statuses and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "image/dump.h"
#include "image/image.h"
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

// The command line, each case with its exit status and both streams: the help and the version on
// standard output, usage errors on standard error (the usage, or for an option out of place the
// line that says so), load failures and dumps on standard output.
TEST_F(DumpProgram, CommandLineGoesToItsStreamWithItsStatus) {
  const auto bytes = quarn_test::build_image(quarn_test::two_class_layout(), ORDER_LE);
  const auto good = file("app.img", bytes);
  file("-app.img", bytes);
  const auto rcx =
      file("rcx.img", quarn_test::build_image(quarn_test::two_class_layout(), ORDER_BE));
  const auto eof = file("eof.img", {});
  const std::string usage =
      "Use: " + kDump + " <path> class <index>\n" + "     " + kDump + " <path> constant <index>\n";
  const std::string help = usage + "Prints the master record of the emulator";
  const std::string version = "emu-quarndump (Quarn) " QUARN_VERSION "\n";
  const std::string dump1 = std::string(kMaster) + "* CLASS 1:\n";
  const auto after = [&](const std::string& option) {
    return kDump + ": option " + option + " after the file name " + good +
           ": put the options before the file name\n";
  };
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // out is a prefix of standard output when it is the help or a dump
  } cases[] = {
      {{"--help"}, 0, help, ""},
      {{"-h"}, 0, help, ""},
      {{"--help", "/no/such/file", "bogus"}, 0, help, ""},  // nothing else is looked at
      {{"--version"}, 0, version, ""},
      {{}, 1, "", usage},
      {{good, "class"}, 1, "", usage},
      {{good, "class", "1", "extra"}, 1, "", usage},
      {{"/no/such/file", "class", "0", "x"}, 1, "", usage},  // counted before any file is opened
      {{good, "class", "1", "--help"}, 1, "", after("--help")},
      {{good, "--version"}, 1, "", after("--version")},
      {{good, "class", "-h"}, 1, "", after("-h")},
      {{"--bogus", good, "class", "1"}, 1, "", kDump + ": unrecognized option --bogus\n"},
      {{"-app.img", "class", "1"}, 1, "", kDump + ": unrecognized option -app.img\n"},
      {{"--", "-app.img", "class", "1"}, 0, dump1, ""},
      {{good, "class", "-1"}, 1, "Fatal: class index -1 is outside 0..1.\n", ""},  // an index
      {{good, "class", "1"}, 0, dump1, ""},
      {{"/no/such/file", "bogus", "0"}, 1, "Unable to open /no/such/file\n", ""},
      {{good, "bogus", "0"}, 1, "", usage},  // the file is loaded first, then the subcommand
      {{good, "Class", "0"}, 1, "", usage},
      {{rcx, "class", "0"}, 1, "Fatal: bad magic number: 0xF6CA. Linked for RCX?\n", ""},
      {{rcx, "bogus", "0"}, 1, "Fatal: bad magic number: 0xF6CA. Linked for RCX?\n", ""},
      {{eof, "class", "0"}, 1, "Fatal: image of 0 bytes is too short for its magic number.\n", ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args)
      shown += " '" + arg + "'";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv = {kDump};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    quarn_test::ProcessOptions in_dir;
    in_dir.cwd = dir_.string();
    const auto r = run_process(argv, in_dir);
    EXPECT_EQ(r.exit_status, c.status);
    if (c.out == help || c.out == dump1) {
      EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.err, c.err);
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

// A class whose method table begins at the greatest position and holds 255 methods: its last
// record ends at the furthest byte any record can reach.
quarn_test::ImageLayout furthest_layout() {
  quarn_test::ImageLayout layout;
  layout.master = {IMAGE_MAGIC, 1, 2, 3, 4, 1};
  quarn_test::ClassLayout far;
  far.record = {9, 0xFFFF, 0xFF00, 255, 255, 0, 0x01};
  far.fields.at = 0xFF00;
  for (int j = 0; j < 255; ++j)
    far.fields.entries.push_back(static_cast<std::uint8_t>(255 - j));
  far.methods.at = 0xFFFF;
  for (std::uint16_t j = 0; j < 255; ++j)
    far.methods.methods.push_back({static_cast<std::uint16_t>(1000 + j), j, 0xFFFF});
  quarn_test::ClassLayout near;
  near.record = {2, 40, 36, 2, 1, 0, 0x08};
  near.fields = {36, {7, 8}};
  near.methods = {40, {{11, 12, 13}}};
  layout.classes = {far, near};
  return layout;
}

// The program reads only what the records can reach, and prints for each file what a dump of
// all its bytes prints: images cut just short of that reach, ending on it, and going past it
// (with a filler or with random bytes behind the records), for every class and "constant".
TEST_F(DumpProgram, OutputIsThatOfTheWholeFile) {
  const auto furthest = quarn_test::build_image(furthest_layout(), ORDER_LE);
  ASSERT_EQ(furthest.size(), IMAGE_REACH);
  auto padded = quarn_test::two_class_layout();
  padded.size = IMAGE_REACH + 5000;
  padded.filler = 0x5A;
  auto random = quarn_test::sample_image(IMAGE_REACH * 2, ORDER_LE, 11);
  random[15] = 40;  // forty classes of random records, tables anywhere in the first 64 KB
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } images[] = {
      {"cut.img", std::vector(furthest.begin(), furthest.end() - 1)},
      {"furthest.img", furthest},
      {"beyond.img",
       [&] {
         auto b = furthest;
         b.resize(IMAGE_REACH + 1, 0xEE);
         return b;
       }()},
      {"padded.img", quarn_test::build_image(padded, ORDER_LE)},
      {"random.img", random},
  };
  for (const auto& image : images) {
    const auto path = file(image.name, image.bytes);
    const int last = image.bytes[15];
    for (int index = 0; index <= last + 1; ++index) {
      SCOPED_TRACE(std::string(image.name) + " class " + std::to_string(index));
      const DumpText whole = dump_class(image.bytes, index);
      const auto r = dump({path, "class", std::to_string(index)});
      EXPECT_EQ(r.out, whole.text);
      EXPECT_EQ(r.exit_status, whole.ok ? 0 : 1);
    }
    EXPECT_EQ(dump({path, "constant", "0"}).out, dump_constant(image.bytes).text) << image.name;
  }
  // The cut image fails where the whole one dumps, so the cases above can tell the two apart.
  EXPECT_FALSE(dump_class(images[0].bytes, 0).ok);
  EXPECT_TRUE(dump_class(furthest, 0).ok);
}

// A sparse file of 6 GiB whose first bytes hold an image dumps as the image alone, in an address
// space of 256 MiB: the program reads the part the records reach, not the whole file.
TEST_F(DumpProgram, AFileOfGigabytesDumpsAsItsImageInLittleMemory) {
  const auto bytes = quarn_test::build_image(furthest_layout(), ORDER_LE);
  const auto small = file("small.img", bytes);
  const auto huge = file("huge.img", bytes);
  std::error_code ec;
  fs::resize_file(huge, std::uintmax_t{6} << 30, ec);
  if (ec) GTEST_SKIP() << "no sparse file of 6 GiB here: " << ec.message();

  const std::string expected = dump_class(bytes, 0).text;
  ASSERT_NE(expected.find("  # METHOD 254:\n    signature     : 1254\n"), std::string::npos);
  for (const auto& path : {small, huge}) {
    SCOPED_TRACE(path);
    // The sanitizers reserve terabytes of address space for themselves: no limit can hold there.
#if defined(__SANITIZE_ADDRESS__)
    const char* limit = "";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    const char* limit = "";
#else
    const char* limit = "ulimit -v 262144 || exit 99; ";
#endif
#else
    const char* limit = "ulimit -v 262144 || exit 99; ";
#endif
    const auto r = run_process(
        {"/bin/sh", "-c", std::string(limit) + "exec \"$0\" \"$@\"", kDump, path, "class", "0"});
    if (r.exit_status == 99) GTEST_SKIP() << "this shell cannot limit the address space";
    EXPECT_EQ(r.exit_status, 0) << r.out;
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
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
