#include "tests/usb_direct/fake_tower.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* DEVICE_NODE = "/dev/bus/usb/001/00";

// Device, configuration, interface and the two interrupt endpoints, as the tower describes itself
// (one configuration here: the smoke tests need no other).
std::uint8_t DESCRIPTORS[] = {
    // device: USB 1.1, vendor class, 8-byte control packets, 0694:0001, one configuration
    0x12, 0x01, 0x10, 0x01, 0xFF, 0x00, 0x00, 0x08, 0x94, 0x06, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02,
    0x00, 0x01,
    // configuration 1: 32 bytes in all, one interface, bus powered, 100 mA
    0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32,
    // interface 0: two endpoints, vendor class
    0x09, 0x04, 0x00, 0x00, 0x02, 0xFF, 0x00, 0x00, 0x00,
    // endpoint 0x81 in, interrupt, 8 bytes, every 10 ms
    0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0A,
    // endpoint 0x02 out, interrupt, 8 bytes, every 10 ms
    0x07, 0x05, 0x02, 0x03, 0x08, 0x00, 0x0A};

}  // namespace

struct FakeTower::State {
  std::mutex m;
  UMockdevTestbed* bed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string root;  // the test bed's directory
  std::string node;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  std::deque<std::uint8_t> to_send;
  std::vector<std::uint8_t> written;
  std::vector<FakeTowerControl> controls;
  std::deque<UMockdevIoctlData*> finished;  // URBs ready to be reaped
  std::deque<UMockdevIoctlData*> waiting;   // input URBs with no bytes yet
  std::map<std::uint8_t, std::uint8_t> refusals;
  int claim_error = 0;
  bool gone = false;
  int discards = 0;
  int releases = 0;

  // Gives waiting input URBs what there is to send. Called with the lock held.
  void fill_waiting() {
    while (!waiting.empty() && !to_send.empty()) {
      UMockdevIoctlData* urb_data = waiting.front();
      waiting.pop_front();
      auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
      GError* error = nullptr;
      UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
          urb_data, offsetof(usbdevfs_urb, buffer), urb->buffer_length, &error);
      int n = 0;
      std::uint8_t packet[8];
      while (n < urb->buffer_length && n < 8 && !to_send.empty()) {
        packet[n++] = to_send.front();
        to_send.pop_front();
      }
      umockdev_ioctl_data_update(buffer, 0, packet, n);
      urb->actual_length = n;
      urb->status = 0;
      g_object_unref(buffer);
      finished.push_back(urb_data);
    }
  }

  bool handle(UMockdevIoctlClient* client) {
    std::lock_guard<std::mutex> lock(m);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    GError* error = nullptr;
    switch (request) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, 4, &error);
        std::uint8_t none[4] = {0, 0, 0, 0};
        umockdev_ioctl_data_update(caps, 0, none, 4);
        g_object_unref(caps);
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
      }
      case USBDEVFS_GETDRIVER:
      case USBDEVFS_IOCTL:  // a driver's own request (disconnect, connect): no driver is bound
        umockdev_ioctl_client_complete(client, -1, ENODATA);
        return true;
      case USBDEVFS_CLAIMINTERFACE:
        umockdev_ioctl_client_complete(client, claim_error ? -1 : 0, claim_error);
        return true;
      case USBDEVFS_RELEASEINTERFACE:
        ++releases;
        umockdev_ioctl_client_complete(client, 0, 0);
        return true;
      case USBDEVFS_SUBMITURB:
        return submit(client, arg);
      case USBDEVFS_REAPURBNDELAY: {
        fill_waiting();
        if (finished.empty()) {
          umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
          return true;
        }
        UMockdevIoctlData* urb_data = finished.front();
        finished.pop_front();
        // The argument points to where libusb wants the address of the finished URB.
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), &error);
        umockdev_ioctl_data_set_ptr(slot, 0, urb_data);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(slot);
        g_object_unref(urb_data);
        return true;
      }
      case USBDEVFS_DISCARDURB: {
        const unsigned long address = *reinterpret_cast<unsigned long*>(arg->data);
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
          if ((*it)->client_addr != address) continue;
          reinterpret_cast<usbdevfs_urb*>((*it)->data)->status = -ENOENT;
          finished.push_back(*it);
          waiting.erase(it);
          ++discards;
          umockdev_ioctl_client_complete(client, 0, 0);
          return true;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
      }
      default:
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return true;
    }
  }

  bool submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    if (gone) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return true;
    }
    GError* error = nullptr;
    UMockdevIoctlData* urb_data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), &error);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data->data);
    if (urb->endpoint == 0x81) {
      waiting.push_back(urb_data);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    UMockdevIoctlData* buffer = umockdev_ioctl_data_resolve(
        urb_data, offsetof(usbdevfs_urb, buffer), urb->buffer_length, &error);
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
      const std::uint8_t* setup = buffer->data;
      const std::uint8_t req = setup[1];
      controls.push_back({req, static_cast<std::uint16_t>(setup[2] | setup[3] << 8)});
      auto refused = refusals.find(req);
      std::uint8_t reply[4] = {4, 0, refused == refusals.end() ? std::uint8_t{0} : refused->second,
                               0};
      umockdev_ioctl_data_update(buffer, 8, reply, 4);
      urb->actual_length = 4;
    } else {
      written.insert(written.end(), buffer->data, buffer->data + urb->buffer_length);
      urb->actual_length = urb->buffer_length;
    }
    urb->status = 0;
    g_object_unref(buffer);
    finished.push_back(urb_data);
    umockdev_ioctl_client_complete(client, 0, 0);
    return true;
  }
};

namespace {

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<FakeTower::State*>(self)->handle(client);
}

// The test beds still in use. A death test's child ends by exit() inside the link, past every
// destructor, so their directories are removed at exit as well.
std::mutex beds_m;
std::vector<std::string> live_beds;

void remove_bed_dir(const std::string& root) {
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
}

void remove_live_beds() {
  std::lock_guard<std::mutex> lock(beds_m);
  for (const std::string& root : live_beds)
    remove_bed_dir(root);
}

void track_bed(const std::string& root) {
  std::lock_guard<std::mutex> lock(beds_m);
  static const bool registered = std::atexit(remove_live_beds) == 0;
  (void)registered;
  live_beds.push_back(root);
}

void untrack_bed(const std::string& root) {
  std::lock_guard<std::mutex> lock(beds_m);
  std::erase(live_beds, root);
}

}  // namespace

FakeTower::FakeTower(bool present, int address) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.bed = umockdev_testbed_new();
  gchar* bed_root = umockdev_testbed_get_root_dir(s.bed);
  s.root = bed_root;
  g_free(bed_root);
  track_bed(s.root);
  if (!present) return;
  s.node = DEVICE_NODE + std::to_string(address);
  const std::string devnum = std::to_string(address);
  gchar* sys = umockdev_testbed_add_device(
      s.bed, "usb", ("1-" + devnum).c_str(), nullptr,
      // attributes
      "busnum", "1\n", "devnum", (devnum + "\n").c_str(), "speed", "12\n", "bConfigurationValue",
      "1\n", "bNumConfigurations", "1\n", "dev", "189:3\n", "idVendor", "0694\n", "idProduct",
      "0001\n", nullptr,
      // properties
      "DEVNAME", s.node.c_str(), "DEVTYPE", "usb_device", "BUSNUM", "001", "DEVNUM",
      ("00" + devnum).c_str(), nullptr);
  umockdev_testbed_set_attribute_binary(s.bed, sys, "descriptors", DESCRIPTORS, sizeof DESCRIPTORS);
  g_free(sys);
  // The node itself: the test bed's /dev, which the preload library puts in place of the real one.
  gchar* root = umockdev_testbed_get_root_dir(s.bed);
  const std::string node_file = std::string(root) + s.node;
  g_free(root);
  g_mkdir_with_parents(node_file.substr(0, node_file.rfind('/')).c_str(), 0755);
  g_file_set_contents(node_file.c_str(), "", 0, nullptr);

  // The handler answers in the main context of the thread that attached it: a thread of its own,
  // since the test's thread is inside libusb while the tower must answer.
  s.context = g_main_context_new();
  s.loop = g_main_loop_new(s.context, FALSE);
  std::mutex ready_m;
  std::condition_variable ready;
  bool attached = false;
  s.thread = std::thread([&s, &ready_m, &ready, &attached] {
    g_main_context_push_thread_default(s.context);
    s.handler = umockdev_ioctl_base_new();
    g_signal_connect(s.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &s);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(s.bed, s.node.c_str(), s.handler, &error)) {
      std::fprintf(stderr, "fake tower: %s\n", error->message);
      std::abort();
    }
    {
      std::lock_guard<std::mutex> lock(ready_m);
      attached = true;
    }
    ready.notify_one();
    g_main_loop_run(s.loop);
    g_main_context_pop_thread_default(s.context);
  });
  std::unique_lock<std::mutex> lock(ready_m);
  ready.wait(lock, [&] { return attached; });
}

FakeTower::~FakeTower() {
  State& s = *state_;
  if (s.loop != nullptr) {
    g_main_loop_quit(s.loop);
    s.thread.join();
    umockdev_testbed_detach_ioctl(s.bed, s.node.c_str(), nullptr);
    g_object_unref(s.handler);
    g_main_loop_unref(s.loop);
    g_main_context_unref(s.context);
  }
  g_object_unref(s.bed);
  // Nothing of a test's may stay in /tmp, whatever the test bed left of its directory.
  untrack_bed(s.root);
  remove_bed_dir(s.root);
}

void FakeTower::send(const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->to_send.insert(state_->to_send.end(), bytes.begin(), bytes.end());
}

std::vector<std::uint8_t> FakeTower::written() {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->written;
}

std::vector<FakeTowerControl> FakeTower::controls() {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->controls;
}

int FakeTower::discarded() {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->discards;
}

int FakeTower::released() {
  std::lock_guard<std::mutex> lock(state_->m);
  return state_->releases;
}

void FakeTower::fail_claim(int error) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->claim_error = error;
}

void FakeTower::refuse(std::uint8_t request, std::uint8_t code) {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->refusals[request] = code;
}

void FakeTower::unplug() {
  std::lock_guard<std::mutex> lock(state_->m);
  state_->gone = true;
  // As the kernel does: the transfers under way end with "no device".
  for (UMockdevIoctlData* urb_data : state_->waiting) {
    reinterpret_cast<usbdevfs_urb*>(urb_data->data)->status = -ENODEV;
    state_->finished.push_back(urb_data);
  }
  state_->waiting.clear();
}
