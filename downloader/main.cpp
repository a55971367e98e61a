// quarnrun: downloads a linked program image into an RCX brick running the Quarn firmware.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "downloader/download.h"
#include "downloader/image_load.h"
#include "session/options.h"
#include "session/port_choice.h"
#include "session/record.h"
#include "tower/rcx_comm.h"

// Runs one download from the command line to the last block; the connect, load and send steps end
// the process themselves on failure, so reaching the return means success.
int main(int argc, char** argv) {
  const char* progname = program_name(argc, argv);

  const Options opts = command_line_or_exit(argc, argv, QUARNRUN_COMMAND_LINE);
  if (opts.debug) rcx_debug = 1;

  const int fd = open_image_file(progname, opts.file.c_str());
  const std::string port_path = select_port(progname, opts);
  if (!opts.record.empty()) start_record(progname, "quarnrun", opts.record);
  const TowerHandle port = connect_rcx(progname, port_path.c_str());
  // The brick has answered by now, but a bad image still ends the run before the begin request
  // goes out.
  const std::vector<std::uint8_t> image = load_image_file(fd, opts.file.c_str(), progname);
  begin_download(port);
  send_image(port, image.data(), image.size());
  return 0;
}
