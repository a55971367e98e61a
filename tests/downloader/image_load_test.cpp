/*
 * Runs the image loader on real files in a temporary directory made afresh for each fixture test.
 * A test writes bytes to a file, opens it and hands the descriptor to the reader, then checks
 * either the returned image or the failure's text and its output stream. Opening has its own test,
 * because a failed open ends the process instead of returning a failure.
 */
#include "downloader/image_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/image_builder.h"

namespace {

class ImageLoad : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quarnrun-load-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so whatever a test creates there must be listed in
    // files_.
    for (const auto& f : files_)
      unlink(f.c_str());
    rmdir(dir_.c_str());
  }
  std::string file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const std::string path = dir_ + "/" + name;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_TRUE(quarn_test::write_file(path, bytes));
    files_.push_back(path);
    return path;
  }
  LoadResult load(const std::string& path, int flags = O_RDONLY) {
    const int fd = open(path.c_str(), flags);
    EXPECT_GE(fd, 0) << path;
    LoadResult r = read_image(fd, path.c_str(), "quarnrun");
    close(fd);
    return r;
  }
  std::string dir_;
  std::vector<std::string> files_;
};

const char kMagicMsg[] = "Magic number is not right. Linker used was for emulation only?\n";

// Two bytes, just enough for the magic number, and 65535 are the accepted extremes; 65536 is
// refused in the next test.
TEST_F(ImageLoad, AcceptsImagesUpToTheLimitByteForByte) {
  for (std::size_t size : {2u, 100u, 65535u}) {
    const auto bytes = quarn_test::sample_image(size, ORDER_BE, 7);
    const LoadResult r = load(file("ok" + std::to_string(size), bytes));
    // The streamed text is evaluated only if the check fails, so an empty failure is not
    // dereferenced on success.
    EXPECT_FALSE(r.failure) << size << ": " << r.failure->text;
    EXPECT_EQ(r.image, bytes) << size;
  }
}

// Files too short to hold the magic number get the same message as a wrong one; half_magic has the
// right first byte and a wrong second.
TEST_F(ImageLoad, RefusesBadImagesOnStandardOutput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  const Case cases[] = {
      {"huge", quarn_test::sample_image(65536, ORDER_BE), "Huge file: 65536 bytes\n"},
      {"empty", {}, kMagicMsg},
      {"one_byte", {0xCA}, kMagicMsg},
      {"emulator", quarn_test::sample_image(300, ORDER_LE), kMagicMsg},
      {"half_magic", {0xCA, 0x00, 0x01}, kMagicMsg},
  };
  for (const Case& c : cases) {
    const LoadResult r = load(file(c.name, c.bytes));
    ASSERT_TRUE(r.failure) << c.name;
    EXPECT_FALSE(r.failure->to_stderr) << c.name;
    EXPECT_EQ(r.failure->text, c.message) << c.name;
  }
}

TEST_F(ImageLoad, ReadFailureReportsBytesRead) {
  // A descriptor open for writing only: the seek works, the read fails.
  const std::string path = file("wronly", quarn_test::sample_image(50, ORDER_BE));
  const LoadResult r = load(path, O_WRONLY);
  ASSERT_TRUE(r.failure);
  EXPECT_FALSE(r.failure->to_stderr);
  EXPECT_EQ(r.failure->text, "Unexpected EOF in " + path + ". Read only 0 bytes.\n");
  EXPECT_TRUE(r.image.empty());
}

TEST_F(ImageLoad, FilesWithoutASizeAreRefusedInOneLine) {
  // A FIFO opened the way quarnrun opens its image: the open must not wait for a writer.
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  files_.push_back(fifo);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {fifo, "quarnrun: cannot find the size of " + fifo + ": not a regular file\n"},
      {"/dev/zero", "quarnrun: cannot find the size of /dev/zero: not a regular file\n"},
      {"/dev/null", "quarnrun: cannot find the size of /dev/null: not a regular file\n"},
      {dir_, "quarnrun: cannot find the size of " + dir_ + ": not a regular file\n"},
  };
  for (const Case& c : cases) {
    // Needs no check of the descriptor: a failed open would have ended the process.
    const int fd = open_image_file("quarnrun", c.path.c_str());
    const LoadResult r = read_image(fd, c.path.c_str(), "quarnrun");
    close(fd);
    ASSERT_TRUE(r.failure) << c.path;
    EXPECT_TRUE(r.failure->to_stderr) << c.path;
    EXPECT_EQ(r.failure->text, c.message);
  }
}

TEST_F(ImageLoad, SizeCheckPrintsLargeSizesInFull) {
  EXPECT_FALSE(check_image_size(65535));
  // A size cut to 32 bits would print 705032704 instead.
  ASSERT_TRUE(check_image_size(5000000000LL));
  EXPECT_EQ(check_image_size(5000000000LL)->text, "Huge file: 5000000000 bytes\n");
}

// The open runs in a child process, so its exit with status 1 does not end the test program.
TEST(ImageOpen, MissingFileEndsWithMessageOnStandardError) {
  EXPECT_EXIT(open_image_file("./quarnrun", "/no/such/image.img"), testing::ExitedWithCode(1),
              "^\\./quarnrun: failed to open file /no/such/image.img\n$");
}

}  // namespace
