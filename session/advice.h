// What to check when the link fails in the usual ways, in the words both downloaders use: the
// failure's own line comes first, these after it.
#ifndef QUARN_SESSION_ADVICE_H
#define QUARN_SESSION_ADVICE_H

#include <string>

// Nothing came back from a serial tower on `path`: its cable, its port, its battery.
std::string tower_silent_advice(const std::string& path);

// The tower's echo of the wake-up came back, but garbled: light or another infra-red source.
extern const char* const GARBLED_ECHO_ADVICE;

// A request's echo came back short or wrong after the tower had woken: light, or a tired battery.
extern const char* const BAD_ECHO_ADVICE;

// The tower works and the brick is silent: on, close, facing the tower, out of bright light.
extern const char* const SILENT_BRICK_ADVICE;

// What follows SILENT_BRICK_ADVICE when nothing else is left to try.
extern const char* const CHANGE_BATTERIES;

// quarnrun's brick must run the Quarn firmware and wait for a program.
extern const char* const DOWNLOAD_MODE_ADVICE;

#endif  // QUARN_SESSION_ADVICE_H
