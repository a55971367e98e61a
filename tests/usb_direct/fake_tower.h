// A small stand-in for the USB tower at the usbfs level, for the transport's own smoke tests: the
// real libusb finds it through umockdev, and it answers the ioctls libusb makes. It has no brick
// behind it: a test queues the bytes the tower is to hand over and reads back what was written.
#ifndef QUARN_TESTS_USB_DIRECT_FAKE_TOWER_H
#define QUARN_TESTS_USB_DIRECT_FAKE_TOWER_H

#include <cstdint>
#include <memory>
#include <vector>

struct FakeTowerControl {
  std::uint8_t request;
  std::uint16_t value;
};

class FakeTower {
 public:
  // Adds the tower (0694:0001 at bus 1 device `address`) to a new umockdev test bed and starts
  // answering its ioctls. `present` false: the test bed holds no tower at all.
  explicit FakeTower(bool present = true, int address = 4);
  ~FakeTower();

  // Bytes the tower hands to the host's input transfers, up to 8 a packet.
  void send(const std::vector<std::uint8_t>& bytes);
  // What the host wrote to the output endpoint so far.
  std::vector<std::uint8_t> written();
  // The vendor requests the host made, in order.
  std::vector<FakeTowerControl> controls();
  int discarded();  // input transfers the host cancelled
  int released();   // interface releases

  // Faults: claiming fails with this errno (EBUSY: another program holds the tower); the reply
  // to vendor request `request` carries error byte `code`; every transfer from now on fails as
  // on a device that was unplugged.
  void fail_claim(int error);
  void refuse(std::uint8_t request, std::uint8_t code);
  void unplug();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

#endif  // QUARN_TESTS_USB_DIRECT_FAKE_TOWER_H
