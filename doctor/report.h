// What quarn-doctor found, layer by layer, and how it is told: one line a layer for people, one
// JSON object for a bug report. Pure: the walk (walk.h) fills a Report, these functions word it.
#ifndef QUARN_DOCTOR_REPORT_H
#define QUARN_DOCTOR_REPORT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One fact of a layer for the JSON object: its name and its value, already JSON (a string in
// quotes, a number, true, false or null).
using Fact = std::pair<std::string, std::string>;

std::string json_string(const std::string& text);
std::string json_number(long long n);
std::string json_bool(bool b);

struct Layer {
  std::string name;  // "port", "tower", "brick", "firmware" or "link"
  bool ok = false;
  std::string found;  // what it found, one line without its newline
  std::string hint;   // when it fails: what to do; empty when ok
  std::vector<Fact> facts;
};

// What an answer to get versions says of the brick.
enum class BrickKind {
  none,      // nothing answered
  quarn,     // the Quarn firmware, waiting for a program
  rom,       // a fresh brick's ROM: no firmware
  rom_fast,  // the ROM left at 4800 baud by a fast firmware download that was cut
  other,     // another firmware
};
// "quarn", "rom", "rom-fast", "other"; "" for none (JSON null).
const char* brick_kind_name(BrickKind kind);

// The four version words of get versions' reply: ROM major, minor, firmware major, minor.
struct Versions {
  unsigned rom_major = 0, rom_minor = 0, fw_major = 0, fw_minor = 0;
};
// The versions in the 9-byte reply payload (EA, then four big-endian words); false when `n` is not
// 9 or the first byte is not the complement of get versions.
bool decode_versions(const std::uint8_t* reply, int n, Versions& v);
// The Quarn firmware's own get versions answer: 1.0.
constexpr unsigned QUARN_FW_MAJOR = 1, QUARN_FW_MINOR = 0;
// What a brick that answers get versions with `v` runs (no firmware: rom; 1.0: quarn; else other).
BrickKind kind_from_versions(const Versions& v);

// The link check's counts.
struct LinkCounts {
  int pings = 0;      // sent
  int answered = 0;   // answered, in time or late
  int late = 0;       // answered, but after the alive ping's own wait
  int damaged = 0;    // bytes came back, never a whole answer
  int noisy = 0;      // answered with bytes before the answer that make no frame
  int foreign = 0;    // frames heard that are no answer to ours: another conversation
  int echo_lost = 0;  // a serial tower did not echo the ping whole
};
enum class LinkVerdict { good, marginal, poor };
const char* link_verdict_name(LinkVerdict v);
// Good: every ping answered in time, no noise, nothing foreign. Marginal: at least 80 % answered,
// and nothing foreign heard. Poor: less, or another conversation on the line.
LinkVerdict judge_link(const LinkCounts& c);
// What to change, for a link that is not good (empty for a good one).
std::string link_hint(const LinkCounts& c, bool usb);

struct Report {
  std::vector<Layer> layers;         // those walked, in order; the last failed unless all passed
  std::vector<std::string> skipped;  // the layers after the failed one, not walked
  BrickKind brick = BrickKind::none;
  LinkCounts link;
};

// "ok" when every layer passed; else the name of the layer that failed.
std::string verdict_of(const Report& r);
// The hint of the failed layer; empty for ok.
std::string hint_of(const Report& r);

// The text for people: one line a layer ("port      ok    ..."), a line "          -> <hint>" under
// the one that failed, "<layer> not checked" for the rest, and a last line with the verdict.
std::string human_report(const Report& r);
// The one JSON object (docs/DOCTOR.md), with a newline.
std::string json_report(const Report& r);

#endif  // QUARN_DOCTOR_REPORT_H
