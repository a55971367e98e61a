#include "session/port_choice.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "tower/rcx_comm.h"

namespace {

bool equals_in_any_case(const std::string& text, std::size_t from, const char* word) {
  std::size_t i = 0;
  for (; word[i] != '\0'; ++i) {
    if (from + i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[from + i])) != word[i]) return false;
  }
  return from + i == text.size();
}

bool begins_in_any_case(const std::string& text, const char* prefix) {
  for (std::size_t i = 0; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// A tower number: decimal, from 1, no sign or leading zero; 0 when `text` is not one.
int tower_number(const std::string& text, std::size_t from) {
  if (from >= text.size() || text[from] < '1' || text[from] > '9') return 0;
  int n = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9' || n > 9999) return 0;
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// The USB forms of the port text.
struct UsbForm {
  bool usb = false;     // one of the forms below
  bool valid = false;   // false: begins with "usb:" but is none of them
  bool direct = false;  // usb:direct[:N]
  bool plain = false;   // "usb" alone
  int number = 1;
};

UsbForm usb_form(const std::string& text) {
  UsbForm f;
  if (equals_in_any_case(text, 0, "usb")) {
    f.usb = f.valid = f.plain = true;
    return f;
  }
  if (!begins_in_any_case(text, "usb:")) return f;
  f.usb = true;
  if (equals_in_any_case(text, 4, "direct")) {
    f.valid = f.direct = true;
  } else if (begins_in_any_case(text.substr(4), "direct:")) {
    f.number = tower_number(text, 11);
    f.valid = f.direct = f.number != 0;
  } else {
    f.number = tower_number(text, 4);
    f.valid = f.number != 0;
  }
  return f;
}

const char* range_name(int range) {
  switch (range) {
    case RCX_RANGE_SHORT:
      return "short";
    case RCX_RANGE_MEDIUM:
      return "medium";
    case RCX_RANGE_LONG:
      return "long";
  }
  return "?";
}

// Fills c.path (and c.direct) for the USB form `f` of `text`, or c.error.
void choose_usb(PortChoice& c, const UsbForm& f, const std::string& text, const UsbSystem& usb) {
  if (!f.valid) {
    c.error = "invalid tty: " + text + " (usb, usb:N, usb:direct or usb:direct:N)";
    return;
  }
  c.usb = true;
  if (!f.direct) {
    if (f.plain && usb.rcxusb != nullptr) {
      c.path = usb.rcxusb;
      return;
    }
    const std::vector<std::string> nodes =
        usb.kernel_nodes != nullptr ? usb.kernel_nodes() : std::vector<std::string>{};
    if (!nodes.empty()) {
      if (static_cast<std::size_t>(f.number) <= nodes.size()) {
        c.path = nodes[static_cast<std::size_t>(f.number) - 1];
      } else {
        c.error = text + ": only " + std::to_string(nodes.size()) + " USB tower kernel node" +
                  (nodes.size() == 1 ? "" : "s") +
                  " found (usb:direct:N counts the towers libusb sees)";
      }
      return;
    }
  }
  c.direct = true;
  c.path = rcx_usb_direct_port(f.number);
}

}  // namespace

PortChoice choose_port(const PortRequest& request, const char* default_port, const UsbSystem& usb) {
  PortChoice c;
  if (request.tty) {
    c.path = *request.tty;
  } else if (request.rcxtty != nullptr) {
    c.path = request.rcxtty;
  } else {
    c.path = default_port;
    c.out_notice = std::string("RCXTTY not defined. Using: ") + default_port + "\n";
  }
  const UsbForm form = usb_form(c.path);
  if (form.usb) {
    if (request.debug) c.err_notice = "USB IR Tower mode.\n";
    const std::string text = c.path;
    choose_usb(c, form, text, usb);
    if (!c.error.empty()) return c;
  }

  std::string source = "--range";
  c.range = request.range;
  if (c.range == 0 && request.rcxrange != nullptr && request.rcxrange[0] != '\0') {
    source = "RCXRANGE";
    c.range = range_from_name(request.rcxrange);
    if (c.range == 0) {
      c.error = std::string("invalid RCXRANGE: ") + request.rcxrange + " (short, medium or long)";
      return c;
    }
  }
  // Only the direct path can set the range; elsewhere the tower's own (medium on the USB tower,
  // the switch on the serial one) is all there is, and a request for another must not pass
  // unheard.
  if (c.range != 0 && c.range != RCX_RANGE_MEDIUM && !c.direct) {
    c.error = source + "=" + range_name(c.range) + " needs the USB tower's direct path (" +
              "--tty=usb:direct): " + c.path + " cannot set the range";
  } else if (c.range != 0 && !c.direct && request.debug) {
    c.err_notice += "Range: " + c.path + " cannot set it; the tower's own stays.\n";
  }
  return c;
}

PortChoice port_choice_here(const Options& options) {
  PortRequest request;
  request.tty = options.tty;
  request.rcxtty = std::getenv("RCXTTY");
  request.range = options.range;
  request.rcxrange = std::getenv("RCXRANGE");
  request.debug = options.debug;
  UsbSystem usb;
  const char* rcxusb = std::getenv("RCXUSB");
  if (rcxusb != nullptr && rcxusb[0] != '\0') usb.rcxusb = rcxusb;
  usb.kernel_nodes = rcx_usb_kernel_nodes;

  PortChoice c = choose_port(request, rcx_default_port(), usb);
  // A USB tower's own device node, named as the port, is the USB tower too.
  if (!c.usb && rcx_names_usb_tower(c.path.c_str())) {
    c.usb = true;
    if (options.debug) c.err_notice = "USB IR Tower mode.\n" + c.err_notice;
  }
  return c;
}

std::string select_port(const char* progname, const Options& options) {
  const PortChoice c = port_choice_here(options);
  std::fputs(c.out_notice.c_str(), stdout);
  std::fputs(c.err_notice.c_str(), stderr);
  if (!c.error.empty()) {
    std::fprintf(stderr, "%s: %s\n", progname, c.error.c_str());
    std::exit(1);
  }
  if (c.usb) rcx_usb = 1;
  rcx_usb_range = c.range;
  return c.path;
}
