#include "doctor/walk.h"

#include <chrono>
#include <string>
#include <thread>

#include "session/reach.h"

namespace {

// The ROM wants a pause after its reply before the next request; the doctor is in no hurry, so
// every request keeps it, whoever answers.
void rom_pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

const unsigned char VERSIONS_REQUEST[] = {DOCTOR_VERSIONS, 0x01, 0x03, 0x05, 0x07, 0x0B};

std::string versions_text(const Versions& v) {
  return std::to_string(v.rom_major) + "." + std::to_string(v.rom_minor);
}
std::string firmware_text(const Versions& v) {
  return std::to_string(v.fw_major) + "." + std::to_string(v.fw_minor);
}

const char* const LAYERS[] = {"port", "tower", "brick", "firmware", "link"};

void skip_after(Report& r, const std::string& failed) {
  bool after = false;
  for (const char* name : LAYERS) {
    if (after) r.skipped.push_back(name);
    if (failed == name) after = true;
  }
}

Layer tower_layer(TowerHandle port) {
  Layer l;
  l.name = "tower";
  if (rcx_port_is_usb(port)) {
    l.ok = true;
    // The direct path's open sent the tower its reset, mode and speed requests, and would have
    // ended the run had the tower refused one; a kernel node takes no request of the tower's own.
    l.found = rcx_port_sets_speed(port)
                  ? "the USB tower answered its reset, mode, range and speed requests"
                  : "the USB tower's driver has it (a kernel node takes no request of the tower's "
                    "own: the brick's answer tells the rest)";
    l.facts.push_back({"echo", "null"});
    return l;
  }
  const RcxStatus s = rcx_wakeup_tower(port, WAKEUP_LIMIT_MS);
  l.facts.push_back({"wakeup", json_string(s == RCX_OK ? "ok" : rcx_strerror(s))});
  if (s == RCX_OK) {
    l.ok = true;
    l.found = "the serial tower echoes the wake-up";
    return l;
  }
  if (s == RCX_TOWER_NOT_RESPONDING) {
    l.found = "nothing comes back from the serial tower (tower not responding)";
    l.hint =
        "put a fresh 9 V battery in the tower, check that its cable is in the port named "
        "(and the USB-serial adapter, if any, in the computer), and that it is a tower at all";
  } else {
    l.found = "bytes come back from the serial tower, never its echo (bad ir link)";
    l.hint =
        "check that the port is the tower's and not another device's, and the tower's "
        "battery; a USB-serial adapter must do 2400 baud with odd parity";
  }
  return l;
}

// One ping of the link check, read by hand so that what came besides the answer is seen.
bool ping_once(TowerHandle port, LinkCounts& c) {
  ++c.pings;
  const unsigned char req[] = {DOCTOR_ALIVE};
  tower_purge(port);
  if (rcx_send(port, req, 1, 1) < 0) {
    ++c.echo_lost;
    return false;
  }
  constexpr unsigned ON_TIME_MS = 50;  // the alive ping's own wait for each piece
  constexpr int ANSWER_BYTES = 7;      // 55 FF 00 EF 10 EF 10
  constexpr auto LATE_LIMIT = std::chrono::milliseconds(600);
  unsigned char raw[RCX_BUFFER_SIZE];
  unsigned char payload[RCX_MAX_PAYLOAD];
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  bool silence = false;  // a wait of the ping's own length brought nothing before the answer
  RcxReplyScan scan{};
  while (n < RCX_BUFFER_SIZE) {
    // Asks for what the frame under way still lacks, so that a USB read ends with the answer.
    const int under_way = n - scan.pending;
    const int want = under_way < ANSWER_BYTES ? ANSWER_BYTES - under_way : 1;
    const int got = nb_read(port, raw + n, want, ON_TIME_MS);
    if (got == 0) silence = true;
    n += got;
    scan = rcx_scan_reply(raw, n, 0xEF, payload, 1, 1, 1);
    if (scan.status >= 1) break;
    if (std::chrono::steady_clock::now() - start > LATE_LIMIT) break;
  }
  // A USB read waits out its first piece whole, so a late answer there shows only in its time: the
  // ping's wait, the Linux driver's 50 ms hold and the answer's line time, with room to spare.
  constexpr auto USB_ON_TIME = std::chrono::milliseconds(150);
  if (std::chrono::steady_clock::now() - start > USB_ON_TIME) silence = true;
  if (scan.status < 1) scan = rcx_scan_reply(raw, n, 0xEF, payload, 1, 1, 0);
  // An answer behind a frame that is not ours may be the other conversation's: it names our
  // request as well, so it is not taken for the brick's.
  if (scan.drops > 0) {
    ++c.foreign;
    return false;
  }
  if (scan.status >= 1) {
    ++c.answered;
    if (silence) ++c.late;
    if (scan.skipped > 0) ++c.noisy;
  } else if (scan.skipped > 0 || scan.pending < n) {
    ++c.damaged;  // bytes that make no whole frame: a frame damaged on its way
  }
  return scan.status >= 1;
}
// The brick's answer to the alive ping, slow and then on the fast lines: which line it answered
// on (-1: none).
int find_brick(TowerHandle port, std::string& tried) {
  // As the alive ping tries, but read the link check's way, so that an answer behind noise or a
  // stranger's frame still counts as the brick's.
  LinkCounts c;
  for (int i = 0; i < 5; ++i) {
    if (ping_once(port, c)) return RCX_LINE_SLOW;
  }
  tried = "at 2400 baud";
  if (!rcx_port_sets_speed(port)) {
    tried += " (this port cannot try 4800 baud)";
    return -1;
  }
  // The ROM left fast by a stub keeps odd parity; a brick left in fast mode talks 8N1.
  for (int line : {RCX_LINE_ROM_FAST, RCX_LINE_FAST}) {
    if (rcx_set_line(port, line, nullptr) == 0 && rcx_is_alive(port, 0)) return line;
  }
  tried += " nor at 4800 baud";
  return -1;
}

Layer brick_layer(TowerHandle port, int& line) {
  Layer l;
  l.name = "brick";
  std::string tried;
  line = find_brick(port, tried);
  l.facts.push_back({"line", line < 0                    ? "null"
                             : line == RCX_LINE_SLOW     ? json_string("slow")
                             : line == RCX_LINE_ROM_FAST ? json_string("rom-fast")
                                                         : json_string("fast")});
  if (line >= 0) {
    l.ok = true;
    l.found = line == RCX_LINE_SLOW ? "the brick answers the alive ping at 2400 baud"
                                    : "the brick answers the alive ping, but only at 4800 baud";
    return l;
  }
  l.found = "no answer to the alive ping " + tried;
  l.hint =
      "switch the brick on (its display shows a figure), check its batteries, and put it a "
      "few centimetres to a metre in front of the tower, its infra-red window facing it, out "
      "of sunlight";
  if (rcx_port_is_usb(port) && !rcx_port_sets_speed(port))
    l.hint +=
        "; through the kernel node a dead USB tower looks the same (its green light shows "
        "when it sends), and a brick left at 4800 baud by a cut quarnfirmdl --fast cannot "
        "be heard: switch the brick off and on, or try --tty=usb:direct";
  return l;
}

void battery_fact(TowerHandle port, int complement, Layer& l) {
  rom_pause();
  const unsigned char req[] = {DOCTOR_BATTERY};
  unsigned char reply[8];
  const RcxStatus n = sendrecv_expect(port, req, 1, reply, sizeof reply, 3, 100, 1, complement);
  if (n >= 3) {
    const int mv = reply[1] | reply[2] << 8;
    l.facts.push_back({"battery_mv", json_number(mv)});
    l.found += ", batteries at " + std::to_string(mv / 1000) + "." +
               std::to_string(mv % 1000 / 100) + " V";
  }
}

Layer firmware_layer(TowerHandle port, int line, BrickKind& kind) {
  Layer l;
  l.name = "firmware";
  const int complement = line == RCX_LINE_SLOW ? 1 : 0;
  rom_pause();
  unsigned char reply[16];
  const RcxStatus n =
      sendrecv_expect(port, VERSIONS_REQUEST, 6, reply, sizeof reply, 9, 150, 3, complement);
  Versions v;
  const bool versions = n >= 9 && decode_versions(reply, 9, v);
  if (versions) {
    l.facts.push_back({"rom", json_string(versions_text(v))});
    l.facts.push_back({"firmware_version", json_string(firmware_text(v))});
    kind = kind_from_versions(v);
  } else {
    // The Quarn firmware waiting for a program answers the ping and its download, nothing else.
    l.facts.push_back({"rom", "null"});
    l.facts.push_back({"firmware_version", "null"});
    kind = BrickKind::quarn;
  }
  if (line != RCX_LINE_SLOW && kind == BrickKind::rom) kind = BrickKind::rom_fast;
  l.facts.push_back({"kind", json_string(brick_kind_name(kind))});

  switch (kind) {
    case BrickKind::quarn:
      if (line == RCX_LINE_SLOW) {
        l.ok = true;
        l.found = "the Quarn firmware waits for a program (ready for quarnrun)";
        battery_fact(port, complement, l);
      } else {
        l.found = "the brick talks at 4800 baud in plain frames only: it was left in fast mode";
        l.hint = "switch the brick off and on: programs go in at 2400 baud";
      }
      break;
    case BrickKind::rom:
      l.found = "the brick's ROM " + versions_text(v) + " answers: there is no firmware";
      l.hint =
          "put the firmware in: quarnfirmdl quarn.srec (about 2 minutes 45 seconds; with "
          "--fast under a minute)";
      break;
    case BrickKind::rom_fast:
      l.found = "the brick's ROM " + versions_text(v) +
                " answers at 4800 baud: a fast firmware download (quarnfirmdl --fast) was cut";
      l.hint =
          "run quarnfirmdl --fast quarn.srec again (it goes on at 4800 baud), or switch the "
          "brick off and on for a download at 2400 baud";
      break;
    case BrickKind::other:
      l.found =
          "another firmware answers: firmware " + firmware_text(v) + " on ROM " + versions_text(v);
      l.hint = "quarnfirmdl quarn.srec deletes it first and puts the Quarn firmware in";
      battery_fact(port, complement, l);
      break;
    case BrickKind::none:
      break;
  }
  return l;
}

Layer link_layer(TowerHandle port, int pings, LinkCounts& c) {
  Layer l;
  l.name = "link";
  for (int i = 0; i < pings; ++i) {
    ping_once(port, c);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const LinkVerdict v = judge_link(c);
  l.ok = v == LinkVerdict::good;
  l.found = std::to_string(c.answered) + " of " + std::to_string(c.pings) + " pings answered";
  if (c.late > 0) l.found += ", " + std::to_string(c.late) + " late";
  if (c.damaged > 0) l.found += ", " + std::to_string(c.damaged) + " damaged";
  if (c.noisy > 0) l.found += ", " + std::to_string(c.noisy) + " with noise before them";
  if (c.foreign > 0) l.found += ", another conversation heard";
  if (c.echo_lost > 0) l.found += ", " + std::to_string(c.echo_lost) + " not echoed";
  l.found += std::string(": ") + link_verdict_name(v);
  l.hint = link_hint(c, rcx_port_is_usb(port) != 0);
  l.facts.push_back({"verdict", json_string(link_verdict_name(v))});
  l.facts.push_back({"pings", json_number(c.pings)});
  l.facts.push_back({"answered", json_number(c.answered)});
  l.facts.push_back({"late", json_number(c.late)});
  l.facts.push_back({"damaged", json_number(c.damaged)});
  l.facts.push_back({"noisy", json_number(c.noisy)});
  l.facts.push_back({"other_conversation", json_bool(c.foreign > 0)});
  l.facts.push_back({"echo_lost", json_number(c.echo_lost)});
  return l;
}

bool add(Report& r, Layer l) {
  const bool ok = l.ok;
  const std::string name = l.name;
  r.layers.push_back(std::move(l));
  if (!ok) skip_after(r, name);
  return ok;
}

}  // namespace

void walk_link(TowerHandle port, int pings, Report& r, const char** layer) {
  *layer = "tower";
  if (!add(r, tower_layer(port))) return;
  *layer = "brick";
  int line = -1;
  if (!add(r, brick_layer(port, line))) return;
  *layer = "firmware";
  if (!add(r, firmware_layer(port, line, r.brick))) return;
  *layer = "link";
  add(r, link_layer(port, pings, r.link));
}
