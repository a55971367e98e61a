/*
 * Turns the captured stderr and stdout of a download client into one short failure message and a
 * list of lines it does not recognise. Both streams are cut into lines by segments, then matched
 * against fixed texts, stderr first, so a failure found on stdout replaces one from stderr.
 * Matching is mostly exact: a reworded message ends up among the strange lines.
 */
#include "bench/messages.h"

#include <cctype>

namespace quarn_bench {
namespace {

const char* const kAdvice =
    ". Please make sure RCX has Quarn firmware and is in range. The firmware must be in program "
    "download mode. Turn RCX off and on if necessary.";

const char* const kStatusTexts[] = {"no error",
                                    "tower not responding",
                                    "bad ir link",
                                    "bad ir echo",
                                    "no response from rcx...",
                                    "bad response from rcx",
                                    "another conversation heard",
                                    "unknown error"};

// The lines split at newlines and carriage returns, blank ones dropped.
std::vector<std::string> segments(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  auto flush = [&] {
    // Only trailing spaces are cut, and an empty or all-space line gives npos and is dropped, so
    // "\r\n" adds no blank line. Leading spaces stay.
    std::size_t end = line.find_last_not_of(' ');
    if (end != std::string::npos) lines.push_back(line.substr(0, end + 1));
    line.clear();
  };
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      flush();
    } else {
      line.push_back(c);
    }
  }
  // Keeps a last line that has no newline after it.
  flush();
  return lines;
}

// "  0%" .. "100%": the progress line.
bool is_progress(const std::string& s) {
  std::size_t i = s.find_first_not_of(' ');
  // The npos test comes first because back() needs a non-empty string. The last test rejects a "%"
  // with no digits before it.
  if (i == std::string::npos || s.back() != '%' || i == s.size() - 1) return false;
  for (std::size_t j = i; j + 1 < s.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(s[j]))) return false;
  return true;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  // With position 0, rfind can match only at the start and does not search the rest.
  return s.rfind(prefix, 0) == 0;
}

// The begin-download failure with one of the link's status texts, advice shortened away.
std::string begin_failure(const std::string& line) {
  for (const char* lead : {"No response from RCX. Status = ", "Bad response from RCX. Status = "}) {
    if (!starts_with(line, lead)) continue;
    for (const char* status : kStatusTexts) {
      // The whole line must match, advice included; otherwise the result is empty, which
      // read_output takes as no match. Status "bad ir link" after the first lead gives "No
      // response from RCX. Status = bad ir link. (advice)".
      if (line == std::string(lead) + status + kAdvice) {
        return std::string(lead) + status + ". (advice)";
      }
    }
  }
  return {};
}

}  // namespace

Verdict read_output(const std::string& out, const std::string& err, const std::string& progname) {
  Verdict v;
  std::string failure;
  bool checksum_failed = false;
  const std::string p = progname + ": ";
  for (const std::string& line : segments(err)) {
    if (is_progress(line)) continue;
    if (line == p + "tower not responding" || line == p + "bad ir link" ||
        line == p + "no response from rcx" || line == p + "rcx is in fast mode") {
      // The program name is cut off, so "prog: bad ir link" is kept as "bad ir link". Once this is
      // set, further lines with the prefix pass as advice; before it, they count as strange.
      failure = line.substr(p.size());
    } else if (line == p + "turn rcx off then back on to use slow mode" &&
               failure == "rcx is in fast mode") {
      // The second line of the fast-mode diagnosis.
    } else if (!failure.empty() && starts_with(line, p)) {
      // What to check, after the failure's own line.
    } else {
      v.strange.push_back("stderr: " + line);
    }
  }
  for (const std::string& line : segments(out)) {
    const std::string begin = begin_failure(line);
    if (!begin.empty()) {
      // The shortened text still starts with the lead, the status and a full stop, which the test
      // for the tower's echo lines relies on.
      failure = begin;
    } else if (starts_with(failure, "Bad response from RCX. Status = bad ir echo.") &&
               starts_with(line, "the tower's echo")) {
      // What to check at the tower, after the failure's own line.
    } else if (line ==
               "Unexpected response from RCX. The RCX either doesn't have valid Quarn firmware or "
               "it is not in program-download mode. (quarnfirmdl downloads firmware).") {
      failure = "Unexpected response from RCX. (firmware advice)";
    } else if (line ==
                   "The brick answers as a fresh brick's ROM (status 6, nothing stored): it lost "
                   "its firmware, most often to low batteries; put the firmware in again with "
                   "quarnfirmdl, then the program." ||
               line ==
                   "Another tower is sending within range: move the towers apart, or wait until "
                   "the other download is done, and try again.") {
      // Keeps the part before the first colon, such as "Another tower is sending within range".
      failure = line.substr(0, line.find(':'));
    } else if (line == "Checksum failed") {
      // Sets no failure by itself; it only adds a prefix to a later "whilst downloading" line, so
      // the order of the two lines matters.
      checksum_failed = true;
    } else if (line == "Unexpected response from RCX whilst downloading: -3" ||
               line == "Unexpected response from RCX whilst downloading: -4" ||
               line == "Unexpected response from RCX whilst downloading: -5") {
      failure = checksum_failed ? "Checksum failed / " + line : line;
    } else {
      v.strange.push_back("stdout: " + line);
    }
  }
  v.failure = failure;
  // A known failure still counts as understood; a single strange line is enough to make this
  // false, and empty output leaves it true.
  v.understood = v.strange.empty();
  return v;
}

bool shows_complete(const std::string& err) {
  const std::vector<std::string> lines = segments(err);
  // Any non-blank line after the final "100%" makes this false.
  return !lines.empty() && lines.back() == "100%";
}

}  // namespace quarn_bench
