// quarnrun: downloads a linked program image into an RCX brick running the Quarn firmware.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "downloader/download.h"
#include "downloader/image_load.h"
#include "downloader/options.h"
#include "downloader/port_choice.h"
#include "tower/rcx_comm.h"

int main(int argc, char** argv) {
  const char* progname = program_name(argc, argv);

  const ParseResult parsed = parse_options(argc, argv);
  if (!parsed.ok) {
    std::fputs(parsed.error.c_str(), stderr);
    return 1;
  }
  const Options& opts = parsed.options;
  if (opts.debug) rcx_debug = 1;
  if (opts.help) {
    std::fputs(usage_line(progname).c_str(), stderr);
    std::fputs(USAGE_OPTIONS, stderr);
    return 1;
  }

  const int fd = open_image_file(progname, opts.file.c_str());
  const std::string port_path = select_port(opts.tty, opts.debug);
  const TowerHandle port = connect_rcx(progname, port_path.c_str());
  const std::vector<std::uint8_t> image = load_image_file(fd, opts.file.c_str(), progname);
  begin_download(port);
  send_image(port, image.data(), image.size());
  return 0;
}
