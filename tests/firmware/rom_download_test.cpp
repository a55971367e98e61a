// quarnfirmdl's steps against a scripted ROM on a pty: what it sends again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "firmware/rom_download.h"
#include "session/blocks.h"
#include "tests/tower/pty_fixture.h"

namespace {

Bytes framed(const std::vector<std::uint8_t>& payload) {
  Bytes frame(2 * payload.size() + 5);
  const int len = rcx_frame(payload.data(), static_cast<int>(payload.size()), 1, frame.data(),
                            static_cast<int>(frame.size()));
  frame.resize(static_cast<std::size_t>(len));
  return frame;
}

class RomDownload : public TowerTest {
 protected:
  void SetUp() override {
    TowerTest::SetUp();
    image_.bytes = {0x12, 0x34, 0x56};
    const std::vector<BlockPlan> plan = plan_blocks(image_.bytes.size(), ROM_BLOCK_SIZE);
    ASSERT_EQ(plan.size(), 1u);
    request_ = framed(build_block_message(plan[0].opcode, plan[0].number, image_.bytes.data(),
                                          static_cast<int>(image_.bytes.size())));
    named_ = static_cast<std::uint8_t>(~plan[0].opcode);
  }
  // The serial tower's echo of the block's request, then the ROM's reply with `status`.
  Bytes answer(std::uint8_t status) const {
    Bytes a = request_;
    const Bytes reply = framed({named_, status});
    a.insert(a.end(), reply.begin(), reply.end());
    return a;
  }
  FirmwareImage image_;
  Bytes request_;
  std::uint8_t named_ = 0;
};

// A block that the ROM refused for its checksum (damaged on the way) goes again, the same message,
// since the ROM does not remember a refused one.
TEST_F(RomDownload, ABlockRefusedForItsChecksumIsSentAgain) {
  Pty pty;
  RomLink link{rcx_open(pty.slave(), 0), std::chrono::steady_clock::now()};
  ScriptedTower rom(pty, request_.size(), {answer(3), answer(3), answer(0)});
  testing::internal::CaptureStderr();
  send_firmware("quarnfirmdl", link, image_);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\r  0%        \r\r100%        \r\n");
  Bytes thrice = request_;
  for (int i = 0; i < 2; ++i)
    thrice.insert(thrice.end(), request_.begin(), request_.end());
  EXPECT_EQ(rom.heard(), thrice);
  rcx_close(link.port);
}

class RomDownloadDeathTest : public RomDownload {};

// Other refusals are the ROM's verdict and end the download at once; refusals for the checksum
// end it once every try was refused.
TEST_F(RomDownloadDeathTest, RefusalsThatEndTheDownload) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    std::vector<Bytes> answers;
    std::string line;
  } cases[] = {
      {{answer(6)},
       "block 1 of 1 refused with status 6: the brick has no download in progress \\(was it "
       "switched off or reset\\?\\)"},
      {std::vector<Bytes>(ROM_ATTEMPTS, answer(3)),
       "block 1 of 1 refused with status 3: the brick found the block's checksum wrong"},
  };
  for (const Case& c : cases) {
    Pty pty;
    RomLink link{rcx_open(pty.slave(), 0), std::chrono::steady_clock::now()};
    ScriptedTower rom(pty, request_.size(), c.answers);
    EXPECT_EXIT(send_firmware("quarnfirmdl", link, image_), testing::ExitedWithCode(1),
                "\nquarnfirmdl: " + c.line);
    EXPECT_EQ(rom.heard().size(), c.answers.size() * request_.size());
    rcx_close(link.port);
  }
}

}  // namespace
