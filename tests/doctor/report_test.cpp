// The doctor's pure parts: what get versions says, how a link is judged, and the JSON's strings;
// and the record's lines, which rcxsim --replay reads back.
#include <gtest/gtest.h>

#include "doctor/report.h"
#include "session/record.h"
#include "tower/rcx_comm.h"

namespace {

TEST(DoctorReport, GetVersionsTellsWhatRunsOnTheBrick) {
  struct Case {
    std::vector<std::uint8_t> reply;
    bool decodes;
    BrickKind kind;
  };
  // The reply is a first byte and four two-byte words, high byte first: the ROM's major and minor,
  // then the firmware's. In the 3.9 case the last four bytes, 00 03 00 09, give major 3 and minor
  // 9.
  const std::vector<Case> cases = {
      // EA, ROM 3.1, firmware 0.0: a fresh brick.
      {{0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, true, BrickKind::rom},
      // The toggled form's answer, firmware 1.0: ours.
      {{0xE2, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}, true, BrickKind::quarn},
      // Firmware 3.9: another one.
      {{0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x03, 0x00, 0x09}, true, BrickKind::other},
      // A minor of 0x0100 is not 1.0: the words are big-endian.
      {{0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}, true, BrickKind::other},
      // Not get versions' answer, or short.
      {{0xEF, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, false, BrickKind::none},
      {{0xEA, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00}, false, BrickKind::none},
  };
  for (const Case& c : cases) {
    Versions v;
    const bool ok = decode_versions(c.reply.data(), static_cast<int>(c.reply.size()), v);
    EXPECT_EQ(ok, c.decodes);
    // A refused reply leaves no versions to judge, so the kind none in those rows is not compared.
    if (ok) {
      EXPECT_EQ(kind_from_versions(v), c.kind);
    }
  }
}

TEST(DoctorReport, ALinkIsGoodOnlyWhenEveryPingCameBackCleanly) {
  struct Case {
    LinkCounts counts;
    LinkVerdict verdict;
    const char* gist;
  };
  // With the other counts at zero, 20 pings are good at 20 answers, marginal at 19 and at 16
  // (80%), and poor at 15 (75%). The later rows show that a full 20 of 20 can still be lowered by
  // the other counts.
  const std::vector<Case> cases = {
      {{20, 20, 0, 0, 0, 0, 0}, LinkVerdict::good, ""},
      {{20, 19, 0, 0, 0, 0, 0}, LinkVerdict::marginal, "closer"},
      {{20, 16, 0, 0, 0, 0, 0}, LinkVerdict::marginal, "closer"},
      {{20, 15, 0, 0, 0, 0, 0}, LinkVerdict::poor, "closer"},
      {{20, 20, 3, 0, 0, 0, 0}, LinkVerdict::marginal, "batteries"},
      {{20, 20, 0, 0, 4, 0, 0}, LinkVerdict::marginal, "sunlight"},
      {{20, 19, 0, 1, 0, 0, 0}, LinkVerdict::marginal, "sunlight"},
      // Another conversation can make a stranger's frame look like the brick's: never good.
      {{20, 20, 0, 0, 0, 1, 0}, LinkVerdict::poor, "another tower"},
      {{20, 20, 0, 0, 0, 0, 1}, LinkVerdict::marginal, "tower's battery"},
      {{0, 0, 0, 0, 0, 0, 0}, LinkVerdict::poor, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(judge_link(c.counts), c.verdict) << c.counts.answered << "/" << c.counts.pings;
    const std::string hint = link_hint(c.counts, false);
    if (c.verdict == LinkVerdict::good) {
      EXPECT_EQ(hint, "");
    } else {
      // An empty gist is found in any string, so the row with no pings sets no wording for its
      // hint.
      EXPECT_NE(hint.find(c.gist), std::string::npos) << hint;
    }
  }
}

TEST(DoctorReport, JsonStringsEscapeWhatJsonForbids) {
  EXPECT_EQ(json_string("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u0001\"");
  EXPECT_EQ(json_string("/dev/ttyS0"), "\"/dev/ttyS0\"");
}

TEST(DoctorReport, TheVerdictIsTheFirstLayerThatFailed) {
  Report r;
  EXPECT_EQ(verdict_of(r), "port");  // nothing walked: not even the port passed
  r.layers.push_back({"port", true, "fine", "", {}});
  r.layers.push_back({"tower", false, "silent", "a battery", {}});
  r.skipped = {"brick", "firmware", "link"};
  EXPECT_EQ(verdict_of(r), "tower");
  EXPECT_EQ(hint_of(r), "a battery");
  const std::string text = human_report(r);
  EXPECT_NE(text.find("tower:    FAILED  silent\n          -> a battery\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("link:     not checked\n"), std::string::npos) << text;
  // find() giving 0 means the JSON starts with this text, so the order of the first members is
  // fixed too; with no brick reached, its member is null and not left out.
  EXPECT_EQ(json_report(r).find("{\"verdict\": \"tower\", \"brick\": null, \"pings\": 0"), 0u);
}

TEST(RecordLines, SayTheLineTheBytesAndTheirTime) {
  const unsigned char bytes[] = {0x55, 0xFF, 0x00, 0x10, 0xEF};
  // A write has no wait, so the last argument, 0, does not show; the read below prints its 50 even
  // with no bytes, since the parser refuses a read without it.
  EXPECT_EQ(record_bytes_line('w', 1.5, bytes, 5, 0), "w 1.500000 55 ff 00 10 ef\n");
  EXPECT_EQ(record_bytes_line('r', 0.000001, bytes, 0, 50), "r 0.000001 50\n");
  EXPECT_EQ(record_open_line(0, 0, 0, "/dev/ttyUSB0"),
            "open 0.000000 serial slow 2400 8O1 complement /dev/ttyUSB0\n");
  EXPECT_EQ(record_open_line(0, 0, 1, "/dev/ttyUSB0"),
            "open 0.000000 serial fast 4800 8N1 plain /dev/ttyUSB0\n");
  EXPECT_EQ(record_open_line(0, 1, 0, "/dev/usb/legousbtower0"),
            "open 0.000000 usb-node slow 2400 8O1 complement /dev/usb/legousbtower0\n");
  // rom-fast shares 4800 and plain with the fast line above but keeps odd parity, 8O1 against 8N1.
  EXPECT_EQ(record_line_line(2, RCX_LINE_ROM_FAST), "line 2.000000 rom-fast 4800 8O1 plain\n");
}

}  // namespace
