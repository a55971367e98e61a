// The pseudo-terminal the simulator serves on: a thin layer over the POSIX calls, so termios stays
// out of everything else. Portable POSIX: it runs on Linux, macOS and the BSDs alike. macOS cannot
// poll() a character device, so every wait is a pselect(), and a client's hang-up is told by what
// a read of the master returns (EIO on Linux, end of file elsewhere) rather than by POLLHUP.
#ifndef QUARN_TOOLS_RCXSIM_PTY_H
#define QUARN_TOOLS_RCXSIM_PTY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/rcxsim/rcxsim.h"

namespace rcxsim {

// The speed of the neutral mode the slave is put in between clients.
constexpr unsigned kNeutralBaud = 9600;

// A blocking read of the slave in the neutral mode: returns at once with what is there (serial
// towers), or waits up to 200 ms for a first byte, as a read of the Linux USB tower driver's node
// does (USB). The slave's VMIN is 0 either way; a client that opened it non-blocking never waits.
enum class SlaveRead { at_once, usb_driver };
constexpr int kUsbDriverReadTenths = 2;
SlaveRead slave_read_for(TowerMode tower);

// Opens a pty pair, master non-blocking, and puts the slave in the neutral mode. Fills `master`
// and `slave_path`; false with errno set on failure.
bool open_pty(int& master, std::string& slave_path, SlaveRead read = SlaveRead::at_once);

// Neutral mode: 9600 baud, 8 data bits, no parity, raw, VMIN = 0, VTIME 0 or 2 (tenths of a second)
// by `read`. Done through the master, which changes the slave's settings. A slave already in it is
// left alone (a request that changes nothing can fail). False with errno set on failure.
bool set_neutral(int master, SlaveRead read = SlaveRead::at_once);

// Sets how long a blocking read of the slave waits for its first byte, in tenths of a second (1 to
// 255), keeping every other setting. False with errno set on failure.
bool set_read_wait(int master, int tenths);

// The slave's settings as the client left them, read through the master.
LineSettings read_line_settings(int master);

// Reads from the non-blocking master what the client wrote, up to about `limit` bytes, and appends
// it to `into`. True when the read found no slave descriptor open (after whatever the last client
// wrote before it went). Never true before the slave was first opened.
bool read_master(int master, std::size_t limit, std::vector<std::uint8_t>& into);

// A pipe whose ends are non-blocking and closed on exec; false with errno set.
bool open_pipe(int& read_end, int& write_end);

struct Ready {
  bool wake = false;      // `wake` is readable
  bool readable = false;  // `fd` is readable (or hung up)
  bool writable = false;
};
// Waits until `wake` is readable, or `fd` (when not -1) is readable or, with `want_write`,
// writable, or `timeout` passed (no timeout: no limit). -1 with errno set on failure, EINTR
// included.
int wait_ready(int wake, int fd, bool want_write, std::optional<std::chrono::nanoseconds> timeout,
               Ready& ready);

// Drops every byte queued on its way to the client.
void drop_queued(int master);

}  // namespace rcxsim

#endif  // QUARN_TOOLS_RCXSIM_PTY_H
