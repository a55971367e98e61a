// quarnfirmdl: puts a firmware file into a fresh RCX brick through its ROM.
#include <cstdio>

#include "firmware/fast_mode.h"
#include "firmware/fast_plan.h"
#include "firmware/firmware_file.h"
#include "firmware/interrupted.h"
#include "firmware/rom_download.h"
#include "session/options.h"
#include "session/port_choice.h"
#include "session/record.h"
#include "tower/rcx_comm.h"

namespace {

const char* const FIRMDL_OPTIONS =
    "      --debug      show debug output, mostly raw bytes\n"
    "  -f, --fast       download at 4800 baud through a stub of our own (ROM 3.1;\n"
    "                   the normal download follows where it cannot serve)\n"
    "      --tty=TTY    assume tower connected to TTY\n"
    "      --tty=usb    assume tower connected to usb (usb:N for the N-th tower;\n"
    "                   usb:direct, usb:direct:N through libusb)\n"
    "      --range=R    the USB tower's range through libusb: short, medium, long\n"
    "      --record=F   keep every byte of the link, with its time, in the file F\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n"
    "      --           end the options (for a file name that begins with -)\n";

const CommandLine FIRMDL_COMMAND_LINE = {
    "quarnfirmdl", "firmware.srec", FIRMDL_OPTIONS, false, true, true};

// With --fast, an image with long runs of zeros goes in more blocks on the fast line; whether the
// fast line serves is known only later, so both counts are said when they differ.
void describe(const char* filename, const FirmwareImage& image, bool fast) {
  const std::size_t size = image.bytes.size();
  const std::size_t blocks = (size + ROM_BLOCK_SIZE - 1) / ROM_BLOCK_SIZE;
  std::printf("%s: %zu bytes at 0x8000-0x%04zX, entry 0x%04X, %zu blocks", filename, size,
              FIRMWARE_BASE + size - 1, unsigned{image.entry}, blocks);
  const std::size_t fast_blocks = fast ? plan_fast_blocks(image.bytes, ROM_BLOCK_SIZE).size() : 0;
  if (fast && fast_blocks != blocks) std::printf(" (%zu on the fast line)", fast_blocks);
  std::printf("\n");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* progname = program_name(argc, argv, FIRMDL_COMMAND_LINE);

  const Options opts = command_line_or_exit(argc, argv, FIRMDL_COMMAND_LINE);
  if (opts.debug) rcx_debug = 1;

  const FirmwareImage image = load_firmware_file(progname, opts.file.c_str());
  describe(opts.file.c_str(), image, opts.fast);
  const std::string port_path = select_port(progname, opts);
  if (!opts.record.empty()) start_record(progname, "quarnfirmdl", opts.record);
  RomLink link = reach_rom(progname, port_path.c_str(), opts.fast);
  // Once the old firmware is deleted, a run ended by a signal says what the brick holds.
  install_interrupted_note_handlers();
  BrickVersions had = ask_versions(progname, link);
  if (opts.fast && !link.fast) had = send_fast_stub(progname, link, had);
  delete_firmware(progname, link, had);
  start_download(progname, link, image);
  send_firmware(progname, link, image);
  unlock_firmware(progname, link);
  check_new_firmware(progname, link);
  rcx_close(link.port);
  std::printf("Firmware unlocked: the brick runs it now.\n");
  return 0;
}
