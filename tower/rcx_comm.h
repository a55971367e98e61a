// The link between the host and the RCX brick: the tower port, the packet codec, the request
// exchange and the link checks. A reader of the downloader needs nothing but this header.
//
// Every fatal failure of the port itself (open, line settings, a serial read, a write that does not
// complete) prints the system's error code and ends the process with exit status 1 inside these
// functions; everything else is reported by a negative RcxStatus.
#ifndef QUARN_TOWER_RCX_COMM_H
#define QUARN_TOWER_RCX_COMM_H

#include <cstdint>
#include <string>
#include <vector>

struct PortState;

// The open tower: a file descriptor on POSIX, a HANDLE on Windows, held as an integer so that no
// platform header leaks out of the port, and what the link keeps about that port between calls
// (its kind, the line time it still owes, the settings to give back). rcx_open makes the state and
// rcx_close frees it; a copy names the same port and state, and is not to be used once the port is
// closed. A handle made without a state (state null) is taken as the kind rcx_usb says.
struct TowerHandle {
  std::intptr_t os;
  PortState* state = nullptr;
};

// Result of the link. 0 and above are byte counts; the negative values are the codes below.
using RcxStatus = int;
constexpr RcxStatus RCX_OK = 0;
constexpr RcxStatus RCX_TOWER_NOT_RESPONDING = -1;
constexpr RcxStatus RCX_BAD_LINK = -2;
constexpr RcxStatus RCX_BAD_ECHO = -3;
constexpr RcxStatus RCX_NO_RESPONSE = -4;
constexpr RcxStatus RCX_BAD_RESPONSE = -5;
// A request that is not ours was heard while we waited for the reply: another host talks to its
// brick within range, and whatever reply came in that attempt may be its brick's.
constexpr RcxStatus RCX_OTHER_CONVERSATION = -6;

// Process-wide flags, 0 at start, written only by the downloader before the port is opened.
// rcx_debug nonzero turns on every trace of the link (all on standard output). rcx_usb == 1 means
// the handle is the USB tower: no line settings, polled reads, no echo.
extern int rcx_debug;
extern int rcx_usb;

// The USB tower's infra-red range, set by the direct path only (a kernel node cannot set it):
// written by the downloader before the port is opened; 0 sets the tower's default, medium.
constexpr int RCX_RANGE_SHORT = 1;
constexpr int RCX_RANGE_MEDIUM = 2;
constexpr int RCX_RANGE_LONG = 3;
extern int rcx_usb_range;

// Fixed sizes of the link's buffers.
constexpr int RCX_BUFFER_SIZE = 4096;
constexpr int RCX_MAX_PAYLOAD = 255;

// ---- Tower port -----------------------------------------------------------------------------

// Opens `path` in slow mode (fast == 0: 2400 baud, 8 data bits, odd parity checked, one stop bit)
// or fast mode (fast != 0: 4800 baud, 8N1). The port is the USB tower when rcx_usb is set or the
// path names a USB tower node (rcx_names_usb_tower); the USB tower gets no line settings. A serial
// port is taken for this process alone (on POSIX an exclusive advisory lock and TIOCEXCL, cleared
// again only when this run set it) and its settings are given back by rcx_close and at every exit
// of the process, a fatal signal's (SIGPIPE included) too. With rcx_debug set prints
// "mode = slow|fast", "Using usb" (USB only) and the platform line first.
// Does not return on failure, each with one line on standard error and exit status 1:
// "Error %lu: Opening %s"; "Opening %s: a regular file, not a tower port" (or "a directory",
// "a FIFO", "a socket", "a block device": on POSIX a port, serial or USB, must be a character
// device, which is checked on the descriptor opened; on Windows also "a pipe", and for LEGO's
// driver "the null device", "the console"), before a byte is written; on Linux "Opening %s: not a
// USB tower node (a tty device)" when the USB tower's node is no device of the tower's driver (its
// sysfs entry says what it is), before a byte is written; "Error %lu:
// Opening %s: the port is busy (another program is using it)"; the line-settings errors
// "Error %lu: GetCommState" and "Error %lu: SetCommState".
TowerHandle rcx_open(const char* path, int fast);

// The lines an open port can be set to with rcx_set_line.
constexpr int RCX_LINE_SLOW = 0;      // 2400 baud, 8 data bits, odd parity checked, 1 stop bit
constexpr int RCX_LINE_FAST = 1;      // 4800 baud, 8N1: rcx_open's fast mode
constexpr int RCX_LINE_ROM_FAST = 2;  // 4800 baud, odd parity checked: the ROM's line after a stub

// Changes the line of an open port to `line` (RCX_LINE_*), once what was written has gone out, and
// drops the input waiting. A serial port gets the line's speed and parity; the direct USB path
// sends the tower its transmit and receive speed requests (its parity is always odd, so
// RCX_LINE_FAST is refused there); the USB tower's kernel node cannot set a speed at all. Returns
// 0 when done; else -1, with `why` (when not null) set to one phrase without a newline: "the USB
// tower's kernel node cannot change its speed", "Error 22: SetCommState", "the tower refused to
// set the transmit speed (error 1: bad parameter)". Prints nothing, never exits.
int rcx_set_line(TowerHandle port, int line, std::string* why);
// The kernel's node on POSIX, LEGO's own driver on Windows: neither can set the tower's speed.
#ifdef _WIN32
inline constexpr char RCX_FIXED_SPEED[] = "LEGO's USB tower driver cannot change the tower's speed";
#else
inline constexpr char RCX_FIXED_SPEED[] = "the USB tower's kernel node cannot change its speed";
#endif

// Nonzero when rcx_set_line can change the port's speed: a serial port or the direct USB path, not
// the USB tower's kernel node.
int rcx_port_sets_speed(TowerHandle port);

// Nonzero when `path`, or on POSIX the file it resolves to, is named as a node of the LEGO USB
// tower's driver ("legousbtowerN" on Linux, "legotowerN" on Windows).
int rcx_names_usb_tower(const char* path);

// Nonzero when the open port is the USB tower (no echo, no wake-up).
int rcx_port_is_usb(TowerHandle port);

// The port used when neither --tty nor RCXTTY names one: "/dev/ttyS0" on POSIX, "com1" on
// Windows.
const char* rcx_default_port();

// The device path of the USB tower: the value of RCXUSB when it is set; else on Linux the first of
// /dev/usb/legousbtower0..15 that exists, or /dev/usb/legousbtower0 when none does (so that an
// open error names a sensible path); on Windows "\\.\legotower1".
std::string rcx_usb_device_path();

// The port text that opens the `number`-th USB tower (from 1; towers in the order of their bus and
// address) directly through libusb, without a kernel driver: "usb:direct:<number>". rcx_open
// takes it as a path and sets the tower to rcx_usb_range; its "Using usb" trace names the way the
// tower is reached: "Using usb (libusb, bus <b> device <d>)", and for a kernel node "Using usb
// (kernel node <path>)". Beyond the port's own failures, the direct path's are one line each: no
// tower found, access denied, busy, a request the tower refused, no libusb in this build. Its
// nb_read passes bytes up as they come, each wait lasting the time-out plus the line time still
// owed for what was written, waiting on libusb's events without polling.
std::string rcx_usb_direct_port(int number);

// The nodes of the USB tower's kernel driver that "usb" takes before the direct path, in order:
// on POSIX those of /dev/usb/legousbtower0..15 that exist and that this user may open for reading
// and writing; on Windows LEGO's driver's device. When there are none, "usb" takes the direct
// path (so a port may return none to have the direct path tried first).
std::vector<std::string> rcx_usb_kernel_nodes();

// Gives a serial port its settings back, releases the port and frees the handle's state. Failures
// are ignored.
void rcx_close(TowerHandle port);

// Reads up to `wanted` bytes into `buf` (which must hold `wanted` bytes), waiting at most
// `timeout_ms` for each piece. Serial tower: gathers pieces until `wanted` are in or one wait
// brings nothing; between pieces it may pause for part of the time all but the last missing byte
// need at the rate the frame's bytes came in (at most `timeout_ms`), so that it wakes as the last
// one arrives, and a frame that stops short ends the read within two time-outs of its last byte.
// USB tower: polls; every piece starts the time-out afresh, and the first read after it may wait up
// to 250 ms (the Linux driver holds bytes until 50 ms of silence), so a wait on nothing lasts about
// max(timeout_ms, 250 ms). Returns the count stored, 0..wanted; wanted <= 0 reads nothing and
// returns 0. A serial read error ends the process, and so does a tower that has gone away
// (unplugged: a hang-up, or a read that fails as on a vanished device): "Error %lu: Lost the tower
// at %s (unplugged?)" and exit status 1.
int nb_read(TowerHandle port, unsigned char* buf, int wanted, unsigned timeout_ms);

// nb_read for a caller that expects a frame of `expected` bytes but takes up to `wanted`: the
// serial read paces itself for the bytes still missing from `expected` only (none once that many
// are in), so a read that may bring more than it expects waits no longer for it.
int nb_read_expect(TowerHandle port, unsigned char* buf, int wanted, int expected,
                   unsigned timeout_ms);

// Writes all `len` bytes, retrying interrupted and short writes and waiting for room (at most
// 1 s + 10 ms a byte at a time). Returns the count written (0 when nothing was); callers treat any
// other count than `len` as fatal. A tower that has gone away ends the process as in nb_read.
int tower_write(TowerHandle port, const unsigned char* bytes, int len);

// Drops every received byte not yet read. Output is never purged. Failures are ignored.
void tower_purge(TowerHandle port);

// Timer on the monotonic clock, which a change of the system's time of day does not move.
struct TimerRecord {
  std::int64_t sec;
  std::int64_t usec;
};
// Stores the current monotonic time in `timer`; returns 0.0.
double timer_start(TimerRecord* timer);
// Seconds since timer_start on the same record (never negative).
float timer_elapsed(const TimerRecord* timer);

// Prints "Error %lu: %s\n" with the system's last error code and `label` on standard error.
void print_last_error(const char* label);

// Dumps `len` bytes on standard output, 16 to a line: "[prefix ]%04x: " then "%02x " per byte with
// one more space after every 4th. A null prefix prints no prefix and no space. Returns `len`.
int hexdump(const char* prefix, const unsigned char* bytes, int len);

// ---- Packet codec ---------------------------------------------------------------------------

// Builds the frame of `len` payload bytes in `out` (capacity `out_cap`): complement framing
// (55 FF 00, each byte and its complement, checksum and its complement; 2*len + 5 bytes) when
// `complement` is nonzero, else plain framing (FF, the bytes, the checksum; len + 2 bytes).
// Returns the frame length, or -1 when len is negative or the frame does not fit `out_cap`.
int rcx_frame(const unsigned char* payload, int len, int complement, unsigned char* out,
              int out_cap);

// Decodes a reply of `n` raw bytes in the framing chosen by `complement`, storing at most
// `capacity` payload bytes in `buf` (further payload bytes still count in the checksum).
// Returns the count stored, RCX_NO_RESPONSE when n == 0, or RCX_BAD_RESPONSE. Never reads outside
// raw[0..n) nor writes outside buf[0..capacity). Prints nothing. Plain framing tries three
// readings (checksum last; one trailing byte; complemented opcode); a lone byte after the header
// is never taken as a payload byte that is its own checksum.
RcxStatus rcx_decode(const unsigned char* raw, int n, unsigned char* buf, int capacity,
                     int complement);

// The length of the complete complement frame that `raw[0..n)` begins with (header, pairs of a
// byte and its complement, ending with the first pair that holds the checksum of the bytes before
// it), or 0 when the bytes do not begin with one (yet). Frames that arrive back to back are told
// apart by it. Never reads outside raw[0..n).
int rcx_frame_length(const unsigned char* raw, int n);

// How many frames that are not the answer one receive drops at most: a line that keeps bringing
// them must not hold the read for ever, nor, once the dropping stops, leave one of them to be
// taken for the answer.
constexpr int RCX_MAX_DROPS = 16;

// Nonzero when `opcode` begins a request of the RCX protocol as a host speaks it (the program
// download's and the ROM's, in both forms of each opcode), never a reply: a reply begins with the
// complement of its request's opcode, and none of those is in the set.
int rcx_is_request_opcode(int opcode);

// What a receive knows beyond its bytes.
struct RcxScanContext {
  // The request waited on (its payload), or null: then no frame tells of another conversation.
  const unsigned char* request = nullptr;
  int request_len = 0;
  // raw[quiet_from..) came after a pause of the line; 0 when the only pause is the start.
  int quiet_from = 0;
};

// What rcx_scan_reply made of the bytes a receive has gathered.
struct RcxReplyScan {
  // The answer's payload count (stored in the caller's buffer); RCX_BAD_RESPONSE once
  // RCX_MAX_DROPS frames were dropped; RCX_OTHER_CONVERSATION once a request frame that is not
  // the request waited on came before any answer (then begin..end is that frame); else
  // RCX_NO_RESPONSE: no answer (yet).
  RcxStatus status;
  int begin, end;  // the answer's frame: raw[begin..end), its header's 0x55 possibly lost
  int pending;     // where the bytes still under way begin (a frame or a header not yet whole)
  int drops;       // complete frames before it that are not the answer
  int skipped;     // bytes that make no frame (noise, a damaged frame)
};

// Finds the answer in raw[0..n): the first frame in the framing chosen by `complement` whose first
// payload byte is `first` (0..255; -1 takes any frame that decodes), after a header 55 FF 00 or,
// its 0x55 lost, FF 00 (not right after a 0x55). A header without its 0x55 counts only where a
// reply can begin: before any whole header was seen, or after a pause (`context->quiet_from`) that
// came after the last one; never inside a frame whose header was seen, decoded or not, since a
// frame's data, sent with their complements, can spell a whole reply after "FF 00". Bytes before a
// header are skipped, and so is a header whose frame does not decode; a complete frame that is not
// the answer is dropped, except that with a request in `context` (null: none) a complete request
// frame (rcx_is_request_opcode) other than that request's own ends the scan with
// RCX_OTHER_CONVERSATION. A
// complement frame ends with the first pair that holds the checksum of the bytes before it (for
// the answer: the frame of `capacity` payload bytes when there is one, else the longest); a plain
// frame ends where the next header begins. `more_may_come` nonzero: bytes may still be on their
// way, so a frame that may grow is left pending rather than decided (a plain frame at the end of
// the bytes is decided then only when it is the answer with `capacity` payload bytes). Looks at the
// first RCX_BUFFER_SIZE bytes at most. Stores at most `capacity` payload bytes in `buf`; never
// reads outside raw[0..n). Pure.
RcxReplyScan rcx_scan_reply(const unsigned char* raw, int n, int first, unsigned char* buf,
                            int capacity, int complement, int more_may_come,
                            const RcxScanContext* context = nullptr);

// Frames and writes one request, then (serial tower only) reads its echo for 100 ms. Returns `len`,
// or RCX_BAD_ECHO (input purged) when fewer echo bytes than frame bytes came back. A write that
// does not complete ends the process. A negative length or a payload longer than RCX_MAX_PAYLOAD
// returns RCX_BAD_ECHO without sending anything.
RcxStatus rcx_send(TowerHandle port, const unsigned char* payload, int len, int complement);

// Reads and decodes one reply, the first frame that decodes, whatever it names. Bytes before a
// header (55 FF 00, or FF 00 whose 0x55 was lost) are skipped. Complement mode asks for the
// 2*capacity + 5 bytes of a frame of the expected length, so that such a reply ends the read; a
// longer one is read to its end. Plain mode asks likewise for the capacity + 4 bytes of a frame of
// the expected length, and ends once such a frame is in; any other frame is read until the line
// falls silent (one that keeps its opcode's complement, as the ROM's unlock reply in fast mode
// does, comes a byte later); a plain frame ends at the next header. Returns the payload count
// stored (at most `capacity`), RCX_NO_RESPONSE when nothing came, or RCX_BAD_RESPONSE.
RcxStatus rcx_recv(TowerHandle port, unsigned char* buf, int capacity, int timeout_ms,
                   int complement);

// ---- Request exchange and link checks -------------------------------------------------------

// Sends `req` and reads its reply, up to `attempts` times without pause. Returns the payload count
// of the first attempt that got its answer, else the failure of the last attempt (RCX_BAD_ECHO,
// RCX_NO_RESPONSE, RCX_BAD_RESPONSE or RCX_OTHER_CONVERSATION); with 0 attempts, 0.
// Each attempt first drops the input already waiting: it belongs to no request of this attempt.
// A frame is the answer only when its first payload byte is the complement of the request's
// opcode, as every reply of the brick's firmware and of its ROM is. Any other complete frame (a
// late reply to an earlier request, another RCX's message, an empty frame, the request itself
// handed back) is dropped and reading goes on within the same time-out; bytes that make no frame
// are skipped. An attempt that had to drop 16 frames fails with RCX_BAD_RESPONSE. A request frame
// that is not this request (complement framing), heard before the answer, means that another host
// talks to its brick in range, whose reply would name this request too: no reply of that attempt
// counts; it reads on until the line falls silent (so that the other brick's reply goes with it),
// at most as long as an attempt takes otherwise, and fails with RCX_OTHER_CONVERSATION; the next
// attempt repeats the request as it was (a retried block keeps its opcode, so the brick never
// stores it twice). A request of length 0 has no opcode for a reply to name: its answer is the
// first frame that decodes.
RcxStatus sendrecv(TowerHandle port, const unsigned char* req, int len, unsigned char* reply,
                   int capacity, int timeout_ms, int attempts, int complement);

// sendrecv for a request whose reply must hold at least `min_reply` payload bytes: a shorter one
// counts as RCX_BAD_RESPONSE for its attempt and is tried again.
RcxStatus sendrecv_expect(TowerHandle port, const unsigned char* req, int len, unsigned char* reply,
                          int capacity, int min_reply, int timeout_ms, int attempts,
                          int complement);

// The text of a status; "unknown error" for any value without one. Never null.
const char* rcx_strerror(RcxStatus status);

// Wakes a serial tower and tests its echo of 10 FE 10 FE until it comes back alone or
// `timeout_ms` has passed (at least one try). Each try reads the pattern's four bytes, waiting at
// most 50 ms for each piece; they count as alone when nothing else waits behind them. RCX_OK,
// RCX_TOWER_NOT_RESPONDING (nothing ever came back) or RCX_BAD_LINK (bytes came back, never the
// pattern alone).
RcxStatus rcx_wakeup_tower(TowerHandle port, int timeout_ms);

// Pings the brick with the alive request 0x10 (1 reply byte, 50 ms, 5 attempts). 1 when it
// answered: a reply whose payload byte is 0xEF, the complement of 0x10; else 0.
int rcx_is_alive(TowerHandle port, int complement);

#endif  // QUARN_TOWER_RCX_COMM_H
