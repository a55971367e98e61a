// A small libusb client of the tower, for testing the fake without the tool set's transport: it
// finds 0694:0001, claims it, runs the vendor requests and the IR exchanges its arguments name, and
// prints what it got, one line each.
//
//   usbfake-client [--detach | --detach-only] [--config N] [--claim-config N] STEP...
// Steps: "request:RR:VVVV" (a vendor request, bRequest and wValue in hex: prints its reply),
// "send:HEX" (an interrupt-out write), "read:MS" (interrupt-in packets until MS ms pass without
// one: prints the bytes, and the packet sizes).
// Exit status: 0, 2 no tower, 3 the tower busy, 4 the tower gone mid-run, 1 anything else.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int status_of(int libusb_error) {
  switch (libusb_error) {
    case LIBUSB_ERROR_NO_DEVICE:
      return 4;
    case LIBUSB_ERROR_BUSY:
      return 3;
    default:
      return 1;
  }
}

std::string hex(const unsigned char* b, int n) {
  std::string s;
  char h[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(h, sizeof h, i ? " %02x" : "%02x", b[i]);
    s += h;
  }
  return s;
}

int run(libusb_device_handle* h, const std::string& step) {
  if (step.rfind("request:", 0) == 0) {
    const unsigned request = std::strtoul(step.c_str() + 8, nullptr, 16);
    const char* colon = std::strchr(step.c_str() + 8, ':');
    const unsigned value = colon ? std::strtoul(colon + 1, nullptr, 16) : 0;
    unsigned char reply[8] = {};
    const int n =
        libusb_control_transfer(h, 0xC0, static_cast<std::uint8_t>(request),
                                static_cast<std::uint16_t>(value), 0, reply, sizeof reply, 1000);
    if (n < 0) {
      std::printf("request %02x failed: %s\n", request, libusb_error_name(n));
      return status_of(n);
    }
    std::printf("request %02x: %s\n", request, hex(reply, n).c_str());
    return 0;
  }
  if (step.rfind("send:", 0) == 0) {
    std::vector<unsigned char> bytes;
    for (std::size_t i = 5; i + 1 < step.size(); i += 2)
      bytes.push_back(
          static_cast<unsigned char>(std::strtoul(step.substr(i, 2).c_str(), nullptr, 16)));
    int done = 0;
    const int r = libusb_interrupt_transfer(h, 0x02, bytes.data(), static_cast<int>(bytes.size()),
                                            &done, 1000);
    if (r != 0) {
      std::printf("send failed: %s\n", libusb_error_name(r));
      return status_of(r);
    }
    std::printf("sent %d\n", done);
    return 0;
  }
  if (step.rfind("read:", 0) == 0) {
    const int quiet_ms = std::atoi(step.c_str() + 5);
    std::string bytes, sizes;
    for (;;) {
      unsigned char packet[8];
      int n = 0;
      const int r = libusb_interrupt_transfer(h, 0x81, packet, sizeof packet, &n, quiet_ms);
      if (r == LIBUSB_ERROR_TIMEOUT && n == 0) break;
      if (r != 0 && r != LIBUSB_ERROR_TIMEOUT) {
        std::printf("read failed: %s\n", libusb_error_name(r));
        return status_of(r);
      }
      if (!bytes.empty()) bytes += ' ';
      bytes += hex(packet, n);
      sizes += (sizes.empty() ? "" : ",") + std::to_string(n);
    }
    std::printf("read: %s\npackets: %s\n", bytes.c_str(), sizes.c_str());
    return 0;
  }
  std::printf("unknown step %s\n", step.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  bool detach = false;
  bool detach_only = false;  // detach the driver by hand and never attach it again
  int config = 0;
  int claim_config = 0;  // asked for while the interface is claimed
  int i = 1;
  for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
    if (std::strcmp(argv[i], "--detach") == 0) {
      detach = true;
    } else if (std::strcmp(argv[i], "--detach-only") == 0) {
      detach_only = true;
    } else if (std::strcmp(argv[i], "--config") == 0 && i + 1 < argc) {
      config = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--claim-config") == 0 && i + 1 < argc) {
      claim_config = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usbfake-client: bad option %s\n", argv[i]);
      return 1;
    }
  }
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 1;
  libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, 0x0694, 0x0001);
  if (!h) {
    std::printf("no tower\n");
    libusb_exit(ctx);
    return 2;
  }
  int status = 0;
  if (config) {
    const int r = libusb_set_configuration(h, config);
    std::printf("configuration %d: %s\n", config, libusb_error_name(r));
  }
  if (detach) libusb_set_auto_detach_kernel_driver(h, 1);
  if (detach_only)
    std::printf("detach: %s\n", libusb_error_name(libusb_detach_kernel_driver(h, 0)));
  std::printf("driver active: %d\n", libusb_kernel_driver_active(h, 0));
  const int claimed = libusb_claim_interface(h, 0);
  if (claimed != 0) {
    std::printf("claim failed: %s\n", libusb_error_name(claimed));
    status = status_of(claimed);
  } else {
    std::printf("claimed\n");
    if (claim_config) {
      const int r = libusb_set_configuration(h, claim_config);
      std::printf("configuration %d while claimed: %s\n", claim_config, libusb_error_name(r));
    }
    for (int k = i; k < argc && status == 0; ++k)
      status = run(h, argv[k]);
    const int released = libusb_release_interface(h, 0);
    if (status == 0 && released != 0) std::printf("release: %s\n", libusb_error_name(released));
  }
  libusb_close(h);
  libusb_exit(ctx);
  return status;
}
