#include "tools/usbfake/tower.h"

#include <algorithm>

namespace usbfake {
namespace {

constexpr std::uint8_t kVersionMajor = 1;
constexpr std::uint8_t kVersionMinor = 0;
constexpr std::uint16_t kVersionBuild = 0x0400;
constexpr std::uint8_t kAllSpeeds = kSpeed1200 | kSpeed2400 | kSpeed4800 | kSpeed9600 | kSpeed19200;

rcxsim::Config usb_brick(rcxsim::Config config) {
  config.tower = rcxsim::TowerMode::usb;
  // The kernel driver's hold is the driver's, not the tower's: the device hands bytes out as they
  // come.
  config.pacing.usb_hold_ms_50 = false;
  return config;
}

bool high_power(int configuration) {
  return configuration == 2 || configuration == 4;
}

}  // namespace

int speed_baud(std::uint8_t code) {
  switch (code) {
    case kSpeed1200:
      return 1200;
    case kSpeed2400:
      return 2400;
    case kSpeed4800:
      return 4800;
    case kSpeed9600:
      return 9600;
    case kSpeed19200:
      return 19200;
    default:
      return 0;
  }
}

Tower::Tower(const rcxsim::Config& brick, const TowerFaults& faults)
    : config_(usb_brick(brick)), faults_(faults), link_(config_) {
  faults_.packet_size = std::clamp<std::size_t>(faults_.packet_size, 1, kMaxPacket);
}

Bytes Tower::reply(std::uint8_t error, std::uint8_t value) {
  if (error != kOk) ++counts_.refused_requests;
  return {4, 0, error, value};
}

Bytes Tower::control(std::uint8_t request, std::uint16_t value, std::uint16_t length,
                     Clock::time_point now) {
  ++counts_.vendor_requests;
  const auto low = static_cast<std::uint8_t>(value & 0xFF);
  const auto high = static_cast<std::uint8_t>(value >> 8);
  Bytes r;
  switch (request) {
    case kReset:
      ++counts_.resets;
      clear_received(now);
      r = reply(kOk, 0);
      break;
    case kGetVersion:
      r = {8, 0, kOk, 0, kVersionMajor, kVersionMinor, kVersionBuild & 0xFF, kVersionBuild >> 8};
      break;
    case kSetParameter:
      r = reply(set_parameter(low, high), 0);
      break;
    case kGetParameter:
      if (auto v = get_parameter(low)) {
        r = reply(kOk, *v);
      } else {
        r = reply(kBadParameter, 0);
      }
      break;
    case kFlush:
      if (value < 1 || value > 3) {
        r = reply(kBadParameter, 0);
        break;
      }
      // What the host wrote is on the line at once, so only the receive side holds anything.
      if (value & 2) clear_received(now);
      r = reply(kOk, 0);
      break;
    case kSetTransmitSpeed:
    case kSetReceiveSpeed:
      if (value > 0xFF || speed_baud(low) == 0) {
        r = reply(kBadParameter, 0);
        break;
      }
      (request == kSetTransmitSpeed ? state_.transmit_speed : state_.receive_speed) = low;
      // A speed brings its own carrier; one's own goes after it.
      state_.carrier_khz = speed_baud(low) <= 2400 ? 38 : 76;
      r = reply(kOk, 0);
      break;
    case kGetTransmitSpeed:
      r = reply(kOk, state_.transmit_speed);
      break;
    case kGetReceiveSpeed:
      r = reply(kOk, state_.receive_speed);
      break;
    case kSetCarrier:
      if (value == 0 || value > 0xFF) {
        r = reply(kBadParameter, 0);
        break;
      }
      state_.carrier_khz = low;
      r = reply(kOk, 0);
      break;
    case kGetCarrier:
      r = reply(kOk, state_.carrier_khz);
      break;
    case kGetCapabilities:
      r = {8, 0, kOk, 0, kAllSpeeds, kAllSpeeds, 0, 0};
      break;
    default:
      r = reply(kBadRequest, 0);
      break;
  }
  if (r.size() > length) r.resize(length);
  return r;
}

std::uint8_t Tower::set_parameter(std::uint8_t parameter, std::uint8_t value) {
  switch (parameter) {
    case kParamMode:
      if (value != kModeVll && value != kModeIr && value != kModeIrc && value != kModeRadio)
        return kBadParameter;
      state_.mode = value;
      return kOk;
    case kParamRange:
      if (value < kRangeShort || value > kRangeLong) return kBadParameter;
      // Low power sends in short and medium range only.
      if (value == kRangeLong && !high_power(state_.configuration)) return kNoPower;
      state_.range = value;
      return kOk;
    case kParamErrorDetection:
      state_.error_detection = value;
      return kOk;
    case kParamEndian:
      state_.endian = value;
      return kOk;
    case kParamIdLed:
      state_.id_led = value;
      return kOk;
    case kParamErrorSignal:
      state_.error_signal = value;
      return kOk;
    default:  // the error status among them: it is read, not set
      return kBadParameter;
  }
}

std::optional<std::uint8_t> Tower::get_parameter(std::uint8_t parameter) const {
  switch (parameter) {
    case kParamMode:
      return state_.mode;
    case kParamRange:
      return state_.range;
    case kParamErrorDetection:
      return state_.error_detection;
    case kParamErrorStatus:
      return 0;
    case kParamEndian:
      return state_.endian;
    case kParamIdLed:
      return state_.id_led;
    case kParamErrorSignal:
      return state_.error_signal;
    default:
      return std::nullopt;
  }
}

bool Tower::set_configuration(int configuration) {
  if (configuration < 1 || configuration > 4) return false;
  state_.configuration = configuration;
  // Leaving high power takes long range with it.
  if (!high_power(configuration) && state_.range == kRangeLong) state_.range = kRangeMedium;
  return true;
}

int Tower::brick_baud() const {
  // The brick's own rate: a ROM that a stub moved to 4800 baud is heard there, one at a rate no
  // host has (0) by no speed the tower offers.
  return static_cast<int>(link_.brick_line().baud);
}

bool Tower::line_ok() const {
  return state_.mode == kModeIr && brick_baud() > 0 &&
         speed_baud(state_.transmit_speed) == brick_baud() &&
         speed_baud(state_.receive_speed) == brick_baud();
}

void Tower::write(const std::uint8_t* bytes, std::size_t n, Clock::time_point now) {
  if (n == 0) return;
  collect(now);
  counts_.bytes_from_host += static_cast<long>(n);
  link_.from_host(bytes, n, now, line_ok());
  expect_reply_ = true;
}

void Tower::collect(Clock::time_point now) {
  const Clock::duration per_byte = rcxsim::byte_time(config_.pacing.baud);
  auto keep = [&](Clock::time_point at, std::uint8_t byte) {
    // A reply begins after the host wrote and the line was quiet for a while.
    const bool starts_reply =
        expect_reply_ && (!last_arrival_ || at - *last_arrival_ > 2 * per_byte);
    expect_reply_ = false;
    last_arrival_ = at;
    if (starts_reply && byte == 0x55 && faults_.drop_leading_55) {
      ++counts_.dropped_55;
      return;
    }
    arrived_.push_back({at, byte});
  };
  // One due time at a time, so that each byte keeps the time it arrived at.
  while (link_.has_output() && link_.next_output_time() <= now) {
    const Clock::time_point t = link_.next_output_time();
    const Bytes due = link_.take_output(t);
    if (due.empty()) break;
    for (std::uint8_t b : due)
      keep(t, b);
  }
  for (std::uint8_t b : link_.take_output(now))
    keep(now, b);
}

std::optional<Bytes> Tower::read_packet(std::size_t max, Clock::time_point now) {
  collect(now);
  if (arrived_.empty() || max == 0) return std::nullopt;
  Clock::time_point poll = now;
  if (faults_.poll_interval > Clock::duration::zero()) {
    // The first poll after the first byte came, one packet a poll, on the controller's schedule.
    const Clock::duration i = faults_.poll_interval;
    const Clock::duration since = arrived_.front().at.time_since_epoch();
    poll = Clock::time_point((since + i - Clock::duration(1)) / i * i);
    if (poll <= last_poll_) poll = last_poll_ + i;
    if (poll > now) return std::nullopt;
    last_poll_ = poll;
  }
  std::size_t n = std::min({max, faults_.packet_size, arrived_.size()});
  while (n > 0 && arrived_[n - 1].at > poll)
    --n;
  Bytes packet;
  for (std::size_t i = 0; i < n; ++i) {
    packet.push_back(arrived_.front().byte);
    arrived_.pop_front();
  }
  counts_.bytes_to_host += static_cast<long>(n);
  ++counts_.packets_to_host;
  return packet;
}

std::optional<Clock::time_point> Tower::next_byte_time() {
  if (!arrived_.empty()) return arrived_.front().at;
  if (link_.has_output()) return link_.next_output_time();
  return std::nullopt;
}

void Tower::clear_received(Clock::time_point now) {
  // Only what has come in by now: bytes still on the line arrive afterwards, as they would.
  collect(now);
  arrived_.clear();
}

void Tower::client_closed() {
  arrived_.clear();
  link_.client_closed();
  expect_reply_ = false;
  last_arrival_.reset();
}

}  // namespace usbfake
