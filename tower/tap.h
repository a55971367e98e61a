// An observer of the tower port: a program that keeps a record of a run (every byte both ways,
// with its time, and every change of the line) sets one before rcx_open, and the port calls it
// from its dispatch, whatever the transport. With none set the port pays one test of a pointer a
// call.
#ifndef QUARN_TOWER_TAP_H
#define QUARN_TOWER_TAP_H

#include <chrono>
#include <string>

#include "tower/rcx_comm.h"

struct TowerTap {
  void* context = nullptr;
  // rcx_open has opened `path` (as given) through the transport of kind `kind` ("serial",
  // "usb-node", "usb-direct", ...; transport.h) in mode `fast`. `usb`: the port is the USB tower.
  void (*opened)(void* context, const char* path, const char* kind, int usb, int fast,
                 std::chrono::steady_clock::time_point at) = nullptr;
  // tower_write wrote `n` of `len` bytes (`bytes[0..n)` went out), returning at `at`.
  void (*wrote)(void* context, const unsigned char* bytes, int len, int n,
                std::chrono::steady_clock::time_point at) = nullptr;
  // nb_read_expect asked for `wanted` bytes (`expected` of them a frame) within `timeout_ms` from
  // `start`, and brought `bytes[0..n)` by `end`.
  void (*read)(void* context, const unsigned char* bytes, int n, int wanted, int expected,
               unsigned timeout_ms, std::chrono::steady_clock::time_point start,
               std::chrono::steady_clock::time_point end) = nullptr;
  // rcx_set_line(line) returned `result` (0, or -1 with `why`).
  void (*line)(void* context, int line, int result, const std::string& why,
               std::chrono::steady_clock::time_point at) = nullptr;
  // tower_purge dropped the input waiting.
  void (*purged)(void* context, std::chrono::steady_clock::time_point at) = nullptr;
  // rcx_close is about to give the port back.
  void (*closed)(void* context, std::chrono::steady_clock::time_point at) = nullptr;
};

// Sets the observer of every port opened from now on (null: none). The tap is copied; a member
// left null is not called. Set it before rcx_open, never while a port is open.
void rcx_set_tap(const TowerTap* tap);

#endif  // QUARN_TOWER_TAP_H
