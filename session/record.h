// The record of a run: every byte that passes the tower port, both ways, with its time and the
// line it went on, as text (docs/RECORD-FORMAT.md), kept through the port's tap. rcxsim --replay
// plays the tower's and the brick's side of such a record back.
#ifndef QUARN_SESSION_RECORD_H
#define QUARN_SESSION_RECORD_H

#include <cstdio>
#include <string>

// The first line of every record, with the format's version.
extern const char* const RECORD_MAGIC;

// What one line of a record says, built by the pure functions below.
std::string record_open_line(double t, int way, int fast, const char* path);
std::string record_line_line(double t, int line);
// "w" for bytes written, "r" for bytes read (with the read's wait); `n` may be 0.
std::string record_bytes_line(char dir, double t, const unsigned char* bytes, int n,
                              unsigned timeout_ms);

// Starts the record in `path` for the program `program` (its name and version on the second
// line), before the port is opened: from here on rcx_tap writes every line as it happens, so that a
// run that ends on a fatal path keeps its record up to there. A file that cannot be created ends
// the process with "<progname>: cannot write the record <path>: <reason>" and status 1, before
// anything reaches the port. A write that fails later says so once on standard error.
void start_record(const char* progname, const char* program, const std::string& path);

#endif  // QUARN_SESSION_RECORD_H
