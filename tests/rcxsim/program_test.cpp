// The rcxsim program, run as a child process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "client.h"
#include "run_process.h"
#include "running.h"

namespace {

using rcxsim_test::block_message;
using rcxsim_test::Bytes;
using rcxsim_test::Client;
using rcxsim_test::complement_frame;
using rcxsim_test::Mode;
using rcxsim_test::read_file;
using rcxsim_test::Running;
using rcxsim_test::sample_data;
using rcxsim_test::temp_dir;

// A whole download as the host makes it over a serial tower, checking each echo and reply.
void download(const std::string& path, const Bytes& image) {
  Client c(path, Mode::slow);
  ASSERT_TRUE(c.ok()) << c.error();
  auto exchange = [&](const Bytes& payload, const Bytes& reply) {
    const Bytes frame = complement_frame(payload);
    c.write(frame);
    ASSERT_EQ(c.read_exactly(frame.size()), frame);
    ASSERT_EQ(c.read_exactly(complement_frame(reply).size()), complement_frame(reply));
  };
  exchange({0x10}, {0xEF});
  exchange({0x12, 0xCA, 0xF6}, {0xED, 0xCA, 0xF6});
  std::uint8_t opcode = 0x45;
  std::uint16_t number = 0;
  for (std::size_t sent = 0; sent < image.size();) {
    const std::size_t n = image.size() - sent > 100 ? 100 : image.size() - sent;
    number = image.size() - sent > 100 ? static_cast<std::uint16_t>(number + 1) : 0;
    exchange(block_message(opcode, number, Bytes(image.begin() + sent, image.begin() + sent + n)),
             {static_cast<std::uint8_t>(~opcode), 0x00});
    opcode ^= 0x08;
    sent += n;
  }
}

TEST(Program, HelpAndBadOptions) {
  quarn_test::ProcessResult help = quarn_test::run_process({RCXSIM_PATH, "--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_EQ(help.out.rfind("Usage: ", 0), 0u);
  EXPECT_NE(help.out.find("--once"), std::string::npos);

  for (std::vector<std::string> bad :
       {std::vector<std::string>{"--tower", "wifi"}, {"--nonsense"}, {"--baud"}}) {
    bad.insert(bad.begin(), RCXSIM_PATH);
    quarn_test::ProcessResult r = quarn_test::run_process(bad);
    EXPECT_EQ(r.exit_status, 1) << bad[1];
    EXPECT_EQ(r.out, "");
    // One line saying what is wrong, and the hint.
    const std::string program = RCXSIM_PATH;
    EXPECT_EQ(r.err.rfind(program + ": ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nTry '" + program + " --help' for more information.\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
  }
}

TEST(Program, UnwritableOutputIsRefusedAtStart) {
  quarn_test::ProcessResult r =
      quarn_test::run_process({RCXSIM_PATH, "--once", "--image-out", "/no/such/dir/image.bin"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");  // no slave path: nothing to connect to
  EXPECT_EQ(r.err, std::string(RCXSIM_PATH) +
                       ": cannot write /no/such/dir/image.bin: No such file or directory\n");
}

TEST(Program, OnceServesOneDownloadAndWritesItsFiles) {
  const std::string dir = temp_dir();
  Running sim({"--once", "--image-out", dir + "/image.bin", "--log-out=" + dir + "/blocks.txt"});
  ASSERT_EQ(sim.first_line().rfind("/dev/pts/", 0), 0u) << sim.first_line();
  const Bytes image = sample_data(201, 4);
  download(sim.first_line(), image);
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_EQ(read_file(dir + "/image.bin"), image);
  const Bytes summary = read_file(dir + "/blocks.txt");
  EXPECT_EQ(std::string(summary.begin(), summary.end()),
            "block opcode=0x45 number=1 length=100 ok retrans=0\n"
            "block opcode=0x4D number=2 length=100 ok retrans=0\n"
            "block opcode=0x45 number=0 length=1 ok retrans=0\n");
  std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(Program, OutputFilesAreEmptiedAtStart) {
  const std::string dir = temp_dir();
  const std::string image = dir + "/image.bin", blocks = dir + "/blocks.txt";
  for (const std::string& path : {image, blocks}) {
    std::ofstream(path) << "an earlier run's record";
  }
  Running sim({"--once", "--image-out", image, "--log-out", blocks});
  ASSERT_EQ(sim.first_line().rfind("/dev/pts/", 0), 0u) << sim.first_line();
  // A download that never comes leaves nothing that could be compared as its image.
  EXPECT_EQ(read_file(image), Bytes{});
  EXPECT_EQ(read_file(blocks), Bytes{});
  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(), 1);
  EXPECT_EQ(read_file(image), Bytes{});
  std::system(("rm -rf '" + dir + "'").c_str());
}

// A record that cannot be written when the time comes ends the run with a message at once, even
// without --once: serving on would give later downloads no record at all.
TEST(Program, FailedWriteLaterEndsTheRunWithAMessage) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  for (const char* option : {"--image-out", "--log-out"}) {
    SCOPED_TRACE(option);
    Running sim({option, "/dev/full"});
    ASSERT_EQ(sim.first_line().rfind("/dev/pts/", 0), 0u) << sim.first_line();
    Client c(sim.first_line(), Mode::slow);
    ASSERT_TRUE(c.ok()) << c.error();
    // The only block of a download: the block line and the image are both due now.
    const Bytes block = complement_frame(block_message(0x45, 0, sample_data(20)));
    c.write(block);
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_EQ(sim.err(),
              std::string(RCXSIM_PATH) + ": cannot write /dev/full: No space left on device\n");
  }
}

TEST(Program, SignalEndsItCleanly) {
  const std::string dir = temp_dir();
  {
    // Serving on after a download, until told to stop; the image is written on completion.
    Running sim({"--image-out", dir + "/image.bin"});
    download(sim.first_line(), sample_data(30));
    for (int i = 0; i < 500 && read_file(dir + "/image.bin").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_file(dir + "/image.bin"), sample_data(30));
    sim.signal(SIGTERM);
    EXPECT_EQ(sim.wait(), 0);
  }
  {
    // --once stopped in the middle of a download: the job was not done, and the image so far is
    // written at exit.
    Running sim({"--once", "--image-out", dir + "/part.bin"});
    Client c(sim.first_line(), Mode::slow);
    ASSERT_TRUE(c.ok()) << c.error();
    const Bytes block = complement_frame(block_message(0x45, 1, sample_data(100, 5)));
    c.write(block);
    EXPECT_EQ(c.read_exactly(block.size() + 9).size(), block.size() + 9);  // echo and reply
    sim.signal(SIGINT);
    EXPECT_EQ(sim.wait(), 1);
    EXPECT_EQ(read_file(dir + "/part.bin"), sample_data(100, 5));
  }
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
