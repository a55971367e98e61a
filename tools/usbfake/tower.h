// The LEGO USB tower as a USB device sees it, without the USB stack: its vendor requests and their
// 4-byte replies, its settings, and its infra-red side joined to the simulated brick (rcxsim's
// Link), with the bytes that have come back over the line handed out as interrupt-in packets.
// Pure: time comes in as an argument.
#ifndef QUARN_TOOLS_USBFAKE_TOWER_H
#define QUARN_TOOLS_USBFAKE_TOWER_H

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tools/rcxsim/link.h"
#include "tools/rcxsim/rcxsim.h"

namespace usbfake {

using Bytes = std::vector<std::uint8_t>;
using rcxsim::Clock;

// Vendor requests (bRequest) and the tower's error bytes.
enum Request : std::uint8_t {
  kGetParameter = 0x01,
  kSetParameter = 0x02,
  kFlush = 0x03,
  kReset = 0x04,
  kGetTransmitSpeed = 0xEE,
  kSetTransmitSpeed = 0xEF,
  kGetReceiveSpeed = 0xF0,
  kSetReceiveSpeed = 0xF1,
  kGetCarrier = 0xF3,
  kSetCarrier = 0xF4,
  kGetCapabilities = 0xFC,
  kGetVersion = 0xFD,
};
enum TowerError : std::uint8_t {
  kOk = 0x00,
  kBadParameter = 0x01,
  kBusy = 0x02,
  kNoPower = 0x03,
  kWrongMode = 0x04,
  kBadRequest = 0xFF,
};
enum Parameter : std::uint8_t {
  kParamMode = 0x01,
  kParamRange = 0x02,
  kParamErrorDetection = 0x03,
  kParamErrorStatus = 0x04,
  kParamEndian = 0x97,
  kParamIdLed = 0x98,
  kParamErrorSignal = 0x99,
};
constexpr std::uint8_t kModeVll = 1, kModeIr = 2, kModeIrc = 4, kModeRadio = 8;
constexpr std::uint8_t kRangeShort = 1, kRangeMedium = 2, kRangeLong = 3;
// Speed codes of the speed requests.
constexpr std::uint8_t kSpeed1200 = 0x04, kSpeed2400 = 0x08, kSpeed4800 = 0x10, kSpeed9600 = 0x20,
                       kSpeed19200 = 0x40;
constexpr std::size_t kMaxPacket = 8;  // both interrupt endpoints

// The speed a code names, in baud; 0 for no speed the tower knows.
int speed_baud(std::uint8_t code);

// How the tower itself behaves beside the brick: its faults and its input endpoint's polling (the
// brick's faults are in rcxsim::Config).
struct TowerFaults {
  std::size_t packet_size = kMaxPacket;  // at most this many bytes an interrupt-in packet
  bool drop_leading_55 = false;          // the first byte of every reply, a 0x55, never arrives
  // The host controller asks the input endpoint for a packet once every this often (the
  // endpoint's polling interval), and a packet holds what had come by then; zero: at once.
  Clock::duration poll_interval{};
};

struct TowerState {
  std::uint8_t mode = kModeIr;
  std::uint8_t range = kRangeMedium;
  std::uint8_t transmit_speed = kSpeed2400;
  std::uint8_t receive_speed = kSpeed2400;
  std::uint8_t carrier_khz = 38;
  std::uint8_t error_detection = 1;
  std::uint8_t id_led = 0;
  std::uint8_t error_signal = 0;
  std::uint8_t endian = 0;
  int configuration = 1;  // 1 and 3 low power, 2 and 4 high power
};

// Counts for a report: what the host asked of the tower.
struct TowerCounts {
  int resets = 0;
  int vendor_requests = 0;
  int refused_requests = 0;  // answered with an error byte
  long bytes_from_host = 0;
  long bytes_to_host = 0;
  long packets_to_host = 0;
  int dropped_55 = 0;
};

class Tower {
 public:
  // `brick` is the simulated brick's configuration; its tower mode is forced to USB (no echo).
  Tower(const rcxsim::Config& brick, const TowerFaults& faults);

  // A vendor control-in transfer: the reply, cut to wLength as a device does.
  Bytes control(std::uint8_t request, std::uint16_t value, std::uint16_t length,
                Clock::time_point now);
  // A configuration chosen with SET_CONFIGURATION; false for one the tower does not have.
  bool set_configuration(int configuration);

  // An interrupt-out transfer: the bytes go onto the line from `now`, one after another.
  void write(const std::uint8_t* bytes, std::size_t n, Clock::time_point now);
  // The next interrupt-in packet, of at most `max` bytes, when a byte has come back by `now`.
  std::optional<Bytes> read_packet(std::size_t max, Clock::time_point now);
  // When the next byte will have come back, if any is on its way.
  std::optional<Clock::time_point> next_byte_time();

  // The host closed the device: what was on its way back is lost, and the brick forgets a partial
  // request.
  void client_closed();

  const TowerState& state() const { return state_; }
  const TowerCounts& counts() const { return counts_; }
  const rcxsim::Log& log() const { return link_.log(); }
  void set_trace(std::function<void(const std::string&)> trace) { link_.trace = std::move(trace); }

 private:
  struct Arrived {
    Clock::time_point at;
    std::uint8_t byte;
  };
  // Moves every byte the link has delivered by `now` into arrived_, each with its own time.
  void collect(Clock::time_point now);
  void clear_received(Clock::time_point now);
  Bytes reply(std::uint8_t error, std::uint8_t value);
  std::uint8_t set_parameter(std::uint8_t parameter, std::uint8_t value);
  std::optional<std::uint8_t> get_parameter(std::uint8_t parameter) const;
  // The brick hears the host only in IR mode, at its own speed both ways.
  bool line_ok() const;
  int brick_baud() const;

  rcxsim::Config config_;
  TowerFaults faults_;
  rcxsim::Link link_;
  TowerState state_;
  TowerCounts counts_;
  std::deque<Arrived> arrived_;
  std::optional<Clock::time_point> last_arrival_;  // of the last byte collected, for reply starts
  Clock::time_point last_poll_{};                  // when the last packet was handed out
  bool expect_reply_ = false;                      // the host wrote since the last byte came
};

}  // namespace usbfake

#endif  // QUARN_TOOLS_USBFAKE_TOWER_H
