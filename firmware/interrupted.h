// What a quarnfirmdl that is ended by a signal (Ctrl-C, a kill) says when it had already deleted
// the brick's old firmware: the brick holds no firmware now, and running quarnfirmdl again puts
// one in. Without it an interrupted run leaves a brick that quarnrun cannot use, and no word why.
//
// The note is composed when it is armed, so that the signal path only writes bytes that are ready.
#ifndef QUARN_FIRMWARE_INTERRUPTED_H
#define QUARN_FIRMWARE_INTERRUPTED_H

// From the delete on, until the new firmware is unlocked, the note stands. `progname` names the
// program in it. Arming again only renames it.
void arm_interrupted_note(const char* progname);
void disarm_interrupted_note();

// Writes the note on standard error, on a line of its own, when it is armed; nothing otherwise.
// Async-signal-safe: a fatal signal's handler may call it (one write of bytes made beforehand).
void write_interrupted_note();

// Makes the fatal signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE; on Windows the console's
// Ctrl-C, Ctrl-Break and close) write the note first and then go on as they did before: to the
// handler that was there (the port's, which gives it back), or to the default that ends the
// process. Call it once the port is open, so that its handlers are the ones handed on to.
void install_interrupted_note_handlers();

// The note's text for `progname`, with its newlines: what write_interrupted_note writes.
const char* interrupted_note_text();

#endif  // QUARN_FIRMWARE_INTERRUPTED_H
