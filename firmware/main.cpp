// quarnfirmdl: puts a firmware file into a fresh RCX brick through its ROM.
#include <cstdio>

#include "firmware/firmware_file.h"
#include "firmware/rom_download.h"
#include "session/options.h"
#include "session/port_choice.h"
#include "tower/rcx_comm.h"

namespace {

const char* const FIRMDL_OPTIONS =
    "      --debug      show debug output, mostly raw bytes\n"
    "      --tty=TTY    assume tower connected to TTY\n"
    "      --tty=usb    assume tower connected to usb\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n";

const CommandLine FIRMDL_COMMAND_LINE = {"quarnfirmdl", "firmware.srec", FIRMDL_OPTIONS, false};

void describe(const char* filename, const FirmwareImage& image) {
  const std::size_t size = image.bytes.size();
  std::printf("%s: %zu bytes at 0x8000-0x%04zX, entry 0x%04X, %zu blocks\n", filename, size,
              FIRMWARE_BASE + size - 1, unsigned{image.entry},
              (size + ROM_BLOCK_SIZE - 1) / ROM_BLOCK_SIZE);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const char* progname = program_name(argc, argv, FIRMDL_COMMAND_LINE);

  const Options opts = command_line_or_exit(argc, argv, FIRMDL_COMMAND_LINE);
  if (opts.debug) rcx_debug = 1;

  const FirmwareImage image = load_firmware_file(progname, opts.file.c_str());
  describe(opts.file.c_str(), image);
  const std::string port_path = select_port(progname, opts);
  RomLink link = reach_rom(progname, port_path.c_str());
  const BrickVersions had = ask_versions(progname, link);
  delete_firmware(progname, link, had);
  start_download(progname, link, image);
  send_firmware(progname, link, image);
  unlock_firmware(progname, link);
  rcx_close(link.port);
  std::printf("Firmware unlocked: the brick runs it now.\n");
  return 0;
}
