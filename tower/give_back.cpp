// The give-back registry, kept portable: plain fixed slots that a signal handler may read. A
// slot's state is written before the slot is marked used, with a fence between, so that a handler
// that sees it used sees it whole.
#include "tower/give_back.h"

#include <atomic>
#include <csignal>
#include <cstdlib>

namespace {

struct Slot {
  volatile std::sig_atomic_t used;
  PortState* state;
};
constexpr int SLOTS = 16;
Slot slots[SLOTS];
volatile std::sig_atomic_t held_signal = 0;

// exit() on a fatal path, or the end of main: every port given back, and a held signal (one that
// came while the last port was being given back) still ends the process as it would have.
void give_back_at_exit() {
  give_back_all();
  const int sig = held_signal;
  if (sig != 0) {
    held_signal = 0;
    give_back_end_as_signalled(sig);
  }
}

void install_once() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  std::atexit(give_back_at_exit);
  give_back_install_handlers();
}

}  // namespace

void give_back_register(PortState* state) {
  install_once();
  for (int i = 0; i < SLOTS; ++i) {
    if (slots[i].used) continue;
    slots[i].state = state;
    std::atomic_signal_fence(std::memory_order_release);
    slots[i].used = 1;
    state->registry_slot = i;
    return;
  }
}

void give_back_unregister(PortState* state) {
  if (state == nullptr || state->registry_slot < 0) return;
  slots[state->registry_slot].used = 0;
  std::atomic_signal_fence(std::memory_order_release);
  state->registry_slot = -1;
}

void give_back_all() {
  for (int i = SLOTS - 1; i >= 0; --i) {
    if (!slots[i].used) continue;
    std::atomic_signal_fence(std::memory_order_acquire);
    PortState* state = slots[i].state;
    // Out of the registry first: a give-back that fails its own way out (exit() inside it) must
    // not be run again by the exit it calls.
    slots[i].used = 0;
    state->registry_slot = -1;
    state->transport->give_back(state);
  }
}

bool give_back_all_in_signal() {
  bool all = true;
  for (Slot& slot : slots) {
    if (!slot.used) continue;
    std::atomic_signal_fence(std::memory_order_acquire);
    const Transport* transport = slot.state->transport;
    if (transport->give_back_in_signal != nullptr) {
      transport->give_back_in_signal(slot.state);
    } else {
      all = false;
    }
  }
  return all;
}

void give_back_hold_signal(int sig) {
  if (held_signal == 0) held_signal = sig;
}

void give_back_if_signalled() {
  const int sig = held_signal;
  if (sig == 0) return;
  held_signal = 0;
  give_back_all();
  give_back_end_as_signalled(sig);
}
