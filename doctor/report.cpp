/*
 * Turns raw results into judgements and a finished Report into text. Version bytes become a brick
 * kind, and ping counts become a verdict from which the advice follows. Both report forms take
 * their verdict and hint from the first failed layer, so the text and the JSON cannot disagree.
 * Nothing here does any input or output; the strings are returned to the caller.
 */
#include "doctor/report.h"

#include <cstdio>

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string json_number(long long n) {
  return std::to_string(n);
}

std::string json_bool(bool b) {
  return b ? "true" : "false";
}

const char* brick_kind_name(BrickKind kind) {
  switch (kind) {
    case BrickKind::quarn:
      return "quarn";
    case BrickKind::rom:
      return "rom";
    case BrickKind::rom_fast:
      return "rom-fast";
    case BrickKind::other:
      return "other";
    case BrickKind::none:
      // No kind gives an empty name, which json_report writes as null.
      break;
  }
  return "";
}

// The length is tested before the first byte is read, and `v` is written only on success, so a
// refused reply leaves the caller's values as they were.
bool decode_versions(const std::uint8_t* reply, int n, Versions& v) {
  // 0xEA answers get versions 0x15, 0xE2 its toggled form 0x1D.
  if (n != 9 || (reply[0] != 0xEA && reply[0] != 0xE2)) return false;
  // High byte first: the bytes 01 02 give 1 * 256 + 2 = 258. The words start at 1, 3, 5 and 7,
  // after the reply's first byte.
  auto word = [reply](int i) { return unsigned{reply[i]} << 8 | reply[i + 1]; };
  v.rom_major = word(1);
  v.rom_minor = word(3);
  v.fw_major = word(5);
  v.fw_minor = word(7);
  return true;
}

// The ROM version plays no part. rom_fast is not given here, because the versions do not show the
// line speed; firmware_layer in walk.cpp changes rom to it when the answer came on a fast line.
BrickKind kind_from_versions(const Versions& v) {
  if (v.fw_major == 0 && v.fw_minor == 0) return BrickKind::rom;
  if (v.fw_major == QUARN_FW_MAJOR && v.fw_minor == QUARN_FW_MINOR) return BrickKind::quarn;
  return BrickKind::other;
}

const char* link_verdict_name(LinkVerdict v) {
  switch (v) {
    case LinkVerdict::good:
      return "good";
    case LinkVerdict::marginal:
      return "marginal";
    case LinkVerdict::poor:
      break;
  }
  return "poor";
}

LinkVerdict judge_link(const LinkCounts& c) {
  // Without this, a check that sent no pings would have all its counts equal to zero and be judged
  // good.
  if (c.pings <= 0) return LinkVerdict::poor;
  if (c.foreign > 0) return LinkVerdict::poor;
  if (c.answered == c.pings && c.late == 0 && c.noisy == 0 && c.damaged == 0 && c.echo_lost == 0)
    return LinkVerdict::good;
  // Four fifths in whole numbers, without rounding: of 10 pings, 8 answered gives 40 >= 40 and is
  // marginal, 7 gives 35 and is poor. A link with all pings answered but one of them late also
  // ends here, as marginal.
  return c.answered * 5 >= c.pings * 4 ? LinkVerdict::marginal : LinkVerdict::poor;
}

std::string link_hint(const LinkCounts& c, bool usb) {
  if (judge_link(c) == LinkVerdict::good) return {};
  std::string hint;
  auto add = [&hint](const std::string& s) { hint += (hint.empty() ? "" : "; ") + s; };
  if (c.foreign > 0)
    add("another tower, RCX or remote is talking in the room: switch it off or take the brick "
        "away from it, since its frames can be taken for the brick's");
  if (c.noisy > 0 || c.damaged > 0)
    add("light disturbs the infra-red: shade the tower and the brick from sunlight and lamps "
        "(fluorescent and energy-saving ones above all)");
  if (c.late > 0)
    add("the brick answers after the ping's 50 ms wait: check the brick's batteries, and that "
        "nothing else keeps it busy");
  // The pings another conversation answered are not lost: moving the brick would not bring them.
  const int lost = c.pings - c.answered - c.foreign;
  // With 10 pings, 7 answered and 1 foreign, 2 are lost. A ping whose echo failed is never counted
  // as answered, so it brings this advice as well as the one on the tower's battery.
  if (lost > 0) {
    std::string s =
        "bring the brick closer (a few centimetres to a metre) with its window facing "
        "the tower";
    s += usb ? ", or set the range to long (--range=long on the direct path)"
             : ", set the tower's range switch to long, and check the brick's batteries";
    add(s);
  }
  if (c.echo_lost > 0) add("the tower did not echo every ping: check the tower's battery");
  return hint;
}

// Layers stand in the order walked, so the first failure is the one that counts. A report without
// layers gives "port", since not even the first was passed.
std::string verdict_of(const Report& r) {
  for (const Layer& l : r.layers)
    if (!l.ok) return l.name;
  return r.layers.empty() ? "port" : "ok";
}

std::string hint_of(const Report& r) {
  for (const Layer& l : r.layers)
    if (!l.ok) return l.hint;
  return {};
}

std::string human_report(const Report& r) {
  std::string out;
  for (const Layer& l : r.layers) {
    std::string name = l.name + ":";
    // Pads the name to a fixed column; the longest, "firmware:", has 9 characters and keeps one
    // space. A name of 10 or more would run into the status or be cut.
    name.resize(10, ' ');
    out += name + (l.ok ? "ok      " : "FAILED  ") + l.found + "\n";
    if (!l.ok && !l.hint.empty()) out += "          -> " + l.hint + "\n";
  }
  for (const std::string& s : r.skipped) {
    std::string name = s + ":";
    name.resize(10, ' ');
    out += name + "not checked\n";
  }
  const std::string verdict = verdict_of(r);
  if (verdict == "ok")
    out += "verdict:  ready: the brick waits for a program over a good link (quarnrun)\n";
  else
    out += "verdict:  the " + verdict + " layer fails\n";
  return out;
}

std::string json_report(const Report& r) {
  const char* brick = brick_kind_name(r.brick);
  std::string out = "{\"verdict\": " + json_string(verdict_of(r));
  // brick is an unquoted null when no kind was found, so a reader can tell it from a name.
  out += ", \"brick\": " + (brick[0] == '\0' ? std::string("null") : json_string(brick));
  out += ", \"pings\": " + json_number(r.link.pings);
  out += ", \"answered\": " + json_number(r.link.answered);
  out += ", \"hint\": " + json_string(hint_of(r));
  out += ", \"layers\": [";
  for (std::size_t i = 0; i < r.layers.size(); ++i) {
    const Layer& l = r.layers[i];
    out += i == 0 ? "" : ", ";
    out += "{\"layer\": " + json_string(l.name) + ", \"ok\": " + json_bool(l.ok) +
           ", \"found\": " + json_string(l.found) + ", \"hint\": " + json_string(l.hint);
    // Facts become members of the layer's own object, beside "layer", "ok", "found" and "hint", so
    // their names must differ from those. The value goes in as it stands: the pair errno and 13
    // gives "errno": 13, and text must have been through json_string already.
    for (const Fact& f : l.facts)
      out += ", " + json_string(f.first) + ": " + f.second;
    out += "}";
  }
  return out + "]}\n";
}
