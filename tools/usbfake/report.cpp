/*
 * Turns the state left by a finished run into the two things main writes out: the brick's contents
 * as bytes and the counts as text. Both functions only read what they are given and return a new
 * value; writing files and handling errors stay with main.
 */
#include "tools/usbfake/report.h"

namespace usbfake {

std::vector<std::uint8_t> brick_contents(const rcxsim::Log& log, rcxsim::BrickMode brick) {
  // The mode chosen at the start decides which store is read. An unfinished download gives an
  // empty result rather than a partial one, and main then still writes the --image file, with no
  // bytes in it.
  if (brick == rcxsim::BrickMode::rom)
    return log.rom.unlocked ? log.rom.firmware : std::vector<std::uint8_t>{};
  return log.download_complete ? log.image : std::vector<std::uint8_t>{};
}

std::string report_text(const Snapshot& s) {
  long unanswered = 0;  // block messages whose reply a fault took
  for (const rcxsim::BlockSeen& b : s.log.blocks)
    unanswered += b.replied ? 0 : 1;
  // Added to the same total, so unanswered_blocks covers both lists whichever brick was chosen:
  // one unreplied block in the first and two here give 3.
  for (const rcxsim::RomBlock& b : s.log.rom.blocks)
    unanswered += b.replied ? 0 : 1;
  std::string out;
  // Taking long long lets int, long and byte-sized fields share one path and print as decimal
  // numbers, a uint8_t included. Keys go out unescaped, so they must hold no '=' or newline.
  auto line = [&out](const char* key, long long value) {
    out += key;
    out += '=';
    out += std::to_string(value);
    out += '\n';
  };
  line("opens", s.usb.opens);
  line("claims", s.usb.claims);
  line("refused_claims", s.usb.refused_claims);
  line("detaches", s.usb.detaches);
  line("attaches", s.usb.attaches);
  line("configuration", s.usb.configuration);
  line("driver_bound", s.usb.driver_bound ? 1 : 0);
  line("control_transfers", s.usb.control_transfers);
  line("out_transfers", s.usb.out_transfers);
  line("in_transfers", s.usb.in_transfers);
  line("reaps", s.usb.reaps);
  line("empty_reaps", s.usb.empty_reaps);
  line("discards", s.usb.discards);
  line("unplugged", s.usb.unplugged ? 1 : 0);
  line("tower_resets", s.tower.resets);
  line("vendor_requests", s.tower.vendor_requests);
  line("refused_requests", s.tower.refused_requests);
  line("bytes_from_host", s.tower.bytes_from_host);
  line("bytes_to_host", s.tower.bytes_to_host);
  line("packets_to_host", s.tower.packets_to_host);
  line("dropped_55", s.tower.dropped_55);
  // These four are the tower's raw codes, not units: at 2400 baud transmit_speed reads 8, the
  // decimal form of kSpeed2400.
  line("mode", s.state.mode);
  line("range", s.state.range);
  line("transmit_speed", s.state.transmit_speed);
  line("receive_speed", s.state.receive_speed);
  line("requests", s.log.requests_seen);
  line("request_payload_bytes", s.log.request_payload_bytes);
  line("reply_bytes", s.log.reply_bytes);
  line("wakeup_bytes", s.log.wakeup_bytes);
  line("line_mismatch_bytes", s.log.line_mismatch_bytes);
  line("alive_pings", s.log.alive_pings);
  line("blocks_seen", s.log.blocks_seen);
  line("unanswered_blocks", unanswered);
  line("downloads_completed", s.log.downloads_completed);
  // The size of the stored image whether or not the download completed, so it need not equal the
  // size of the --image file; firmware_bytes likewise ignores the unlocked flag.
  line("image_bytes", static_cast<long long>(s.log.image.size()));
  line("rom_requests", s.log.rom.requests);
  line("rom_request_frame_bytes", s.log.rom.request_frame_bytes);
  line("rom_reply_frame_bytes", s.log.rom.reply_frame_bytes);
  line("rom_replies", s.log.rom.replies);
  line("rom_paused_gaps", s.log.rom.paused_gaps);
  line("rom_unlocked", s.log.rom.unlocked ? 1 : 0);
  line("firmware_bytes", static_cast<long long>(s.log.rom.firmware.size()));
  return out;
}

}  // namespace usbfake
