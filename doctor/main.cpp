// quarn-doctor: walks the road to the brick (port, tower, brick, firmware, link) and says which
// layer fails and what to do, changing nothing on the brick.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "doctor/port_probe.h"
#include "doctor/report.h"
#include "doctor/walk.h"
#include "session/options.h"
#include "session/port_choice.h"
#include "session/record.h"
#include "tower/rcx_comm.h"

namespace {

const char* const DOCTOR_OPTIONS =
    "      --tty=TTY    the tower's port, as quarnrun takes it (else RCXTTY)\n"
    "      --tty=usb    the USB tower (usb:N, usb:direct, usb:direct:N; RCXUSB)\n"
    "      --range=R    the USB tower's range on the direct path: short, medium, long\n"
    "      --pings=N    pings of the link check (1 to 1000; 20 when not given)\n"
    "      --json       one JSON object on standard output instead of the text\n"
    "      --record=F   keep every byte of the link, with its time, in the file F\n"
    "      --debug      show debug output, mostly raw bytes\n"
    "  -h, --help       display this help and exit\n"
    "      --version    output version information and exit\n";

const CommandLine DOCTOR_COMMAND_LINE = {"quarn-doctor", "",   DOCTOR_OPTIONS, false,
                                         false,          true, true,           0};

// What the report needs on every way out: the link ends the process itself on a fatal failure of
// the port (an open refused, a tower unplugged), and the report is still owed then.
struct Run {
  Report report;
  const char* layer = "port";  // the layer under way
  bool json = false;
  bool done = false;
};
Run run;

void emit() {
  run.done = true;
  const std::string text = run.json ? json_report(run.report) : human_report(run.report);
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

void fail_layer(const std::string& found, const std::string& hint) {
  Layer l;
  l.name = run.layer;
  l.found = found;
  l.hint = hint;
  run.report.layers.push_back(l);
  bool after = false;
  for (const char* name : {"port", "tower", "brick", "firmware", "link"}) {
    if (after) run.report.skipped.push_back(name);
    if (l.name == name) after = true;
  }
}

// The link ended the run with its own line on standard error: the layer under way failed there.
void on_exit() {
  if (run.done) return;
  fail_layer(std::string("the link ended the run: ") +
                 (std::string(run.layer) == "port" ? "the port would not open" : "the port failed"),
             "see the line above on standard error");
  emit();
}

int finish() {
  emit();
  return verdict_of(run.report) == "ok" ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* progname = program_name(argc, argv, DOCTOR_COMMAND_LINE);
  const Options opts = command_line_or_exit(argc, argv, DOCTOR_COMMAND_LINE);
  if (opts.json && opts.debug) {
    std::fprintf(stderr,
                 "%s: --debug and --json both want standard output: keep the bytes with "
                 "--record=FILE instead\n",
                 progname);
    return 1;
  }
  run.json = opts.json;
  if (opts.debug) rcx_debug = 1;

  PortChoice choice = port_choice_here(opts);
  // The JSON object is all standard output may carry.
  std::fputs(choice.out_notice.c_str(), opts.json ? stderr : stdout);
  std::fputs(choice.err_notice.c_str(), stderr);
  if (!choice.error.empty()) {
    fail_layer(choice.error, "name the port as quarnrun takes it (see --help)");
    return finish();
  }
  if (choice.usb) rcx_usb = 1;
  rcx_usb_range = choice.range;

  Layer port = probe_port(choice);
  const bool port_ok = port.ok;
  if (!port_ok) {
    run.report.layers.push_back(port);
    fail_layer("", "");  // only to list the layers not walked
    run.report.layers.pop_back();
    return finish();
  }
  if (!opts.record.empty()) start_record(progname, "quarn-doctor", opts.record);
  std::atexit(on_exit);
  const TowerHandle handle = rcx_open(choice.path.c_str(), 0);
  run.report.layers.push_back(port);
  walk_link(handle, opts.pings > 0 ? opts.pings : DEFAULT_PINGS, run.report, &run.layer);
  rcx_close(handle);
  return finish();
}
