// The two platform pieces of the interrupted note: one write to standard error that a signal
// handler may make, and the handlers themselves (install_interrupted_note_handlers).
#ifndef QUARN_FIRMWARE_INTERRUPTED_PLATFORM_H
#define QUARN_FIRMWARE_INTERRUPTED_PLATFORM_H

// Writes `n` bytes of `bytes` to standard error with nothing but the system's write call.
void write_to_stderr(const char* bytes, int n);

#endif  // QUARN_FIRMWARE_INTERRUPTED_PLATFORM_H
