// The few places where the operating system shows through: line endings, the
// console, stops (Ctrl+C, a closed window, signals), replacing a file, and how
// a connection reset is reported, and TCP sockets for a server.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TypedLines;

namespace platform {

// The system's text line ending: "\r\n" on Windows, "\n" elsewhere.
const char* line_ending();

// Prepares the console and the handling of stops. Call once at the start of
// main. On Windows any stop (Ctrl+C, Ctrl+Break, closing the window, logoff,
// shutdown) ends the program, but only once a replace_file under way is done.
// On POSIX SIGINT, SIGTERM and SIGHUP still end it by the signal, after
// removing a temporary file that replace_file left half-written, and SIGPIPE
// is ignored, so that writing to a closed pipe fails as a write.
void setup_console();

// Writes UTF-8 `text` to standard output (write_error: the error stream) at
// once and unbuffered. A Windows console gets it as UTF-16; a pipe or file
// gets the bytes as they are. write_output throws std::runtime_error when
// standard output is gone; write_error cannot report its own failure.
void write_output(std::string_view text);
void write_error(std::string_view text);

// Reads one line from standard input into *line, without its line break, as
// UTF-8. Returns false at the end of input with nothing read. Ctrl+C at a
// console ends the program here; it never passes for an answer.
bool read_line(std::string* line);

// Starts reading the lines the operator types at the running console into
// `lines`, on a thread of its own, and returns true; returns false and reads
// nothing when standard input is not a terminal (on Windows: a console),
// e.g. a pipe, a file or a service's null device. Call once, after the last
// prompt. Lines come without their line break, as UTF-8 (a Windows console
// is read as UTF-16, so typed letters arrive as typed). The end of input
// (Ctrl+D; on Windows Ctrl+Z and Enter) closes `lines` and does nothing
// else; Ctrl+C ends the program as ever. The reading thread never takes a
// stop signal meant for the program. It is stopped and joined as the
// program ends; on Windows, where a console read cannot be cut short, it is
// left to end with the process, and touches nothing but `lines` meanwhile.
// A POSIX program put in the background keeps running: the terminal is
// read again once it is back in the foreground.
bool read_typed_lines(std::shared_ptr<TypedLines> lines);

// Call as the program ends, whatever its status. A program alone on its
// console (on Windows: started by a double click) asks for Enter first, so
// that the window stays open for its last line (taken from read_typed_lines'
// thread when it reads the console). Elsewhere it does nothing.
void hold_window_open();

// `unix_seconds` in the local time zone; nothing when the system cannot
// convert it.
std::optional<std::tm> local_time(long long unix_seconds);

// Whether an operating-system error number from a socket call means that the
// peer reset the connection (ECONNRESET, or WSAECONNRESET on Windows).
bool is_connection_reset(long os_error);
// Whether such a number means that nothing listened at the port
// (ECONNREFUSED), that no route leads to the network or the host
// (ENETUNREACH, EHOSTUNREACH), or that connecting timed out (ETIMEDOUT), or
// their Windows Sockets equivalents.
bool is_connection_refused(long os_error);
bool is_unreachable(long os_error);
bool is_timed_out(long os_error);

// Which links in a file's place read_file goes through.
enum class Links {
  kAny,      // a file the operator named: wherever it leads
  kAsWrite,  // a file the program stores: only those replace_file follows
};

// Permission bits for anyone but the owner (POSIX group and other bits):
// how far a copy of a file's text may be readable.
inline constexpr unsigned OTHERS_ANY = 077;
inline constexpr unsigned OTHERS_NONE = 0;

// The whole content of the regular file at `path`, or nullopt when nothing is
// there. Throws std::runtime_error naming the file when it cannot be read, is
// not a regular file (a directory, a device, a FIFO: never waited on), holds
// more than `max_bytes`, or, with Links::kAsWrite, is a link that
// replace_file would replace rather than follow (on POSIX one of anyone
// else's, on Windows any) or, on POSIX, a file owned by anyone but the user
// running the program or root (one planted in a folder others can write to).
// When `others_access` is given, it is set to what a copy of the text may
// allow others: the file's own group and other bits when it is the user's,
// OTHERS_NONE when it is anyone else's (on Windows always OTHERS_ANY: new
// files take their folder's permissions there).
std::optional<std::string> read_file(const std::string& path, size_t max_bytes, Links links,
                                     unsigned* others_access = nullptr);

// Makes the file at `path` hold exactly `content`: written whole to a new file
// beside it, flushed to the disk, then put in its place in one step, so that
// no stop (not even a power loss) leaves the file cut. The new file gets a
// random name and is created exclusively, never through a link. On POSIX a
// link that belongs to the user running the program is followed (the file it
// names is replaced); a link of anyone else's is replaced itself. The file's
// permissions are kept when it belongs to that user; a file of anyone else's
// gives way to one with the permissions of a new file. A target that is not
// a regular file is refused. On Windows a link is replaced itself. A reader
// holding the file open does not make it fail; on Windows, where such a
// reader (or anything else that refuses the
// replacement as access denied) blocks it, the file is then rewritten in
// place, through a link to the file it names, with every stop held back, so
// only a power loss or a failing disk could cut it there. Throws
// std::runtime_error naming the file when the file cannot be written.
// On POSIX the file's group and other bits, kept or new, are limited to
// `others_access`, so that a copy of a private text stays private.
void replace_file(const std::string& path, const std::string& content,
                  unsigned others_access = OTHERS_ANY);

// What claim_folder found.
enum class FolderClaim {
  kClaimed,    // this process holds the lock until it ends
  kTaken,      // another process holds it
  kUnchecked,  // the folder cannot hold one (read-only, no locks); *why says so
};

// Takes the lock on the file `lock_name` in the working directory, created
// when missing, without waiting. The system lets go of it when the process
// ends, however it ends (a kill, a crash, a closed window), so it never
// outlives the process. The file stays; it holds nothing.
FolderClaim claim_folder(const std::string& lock_name, std::string* why);

// Whether users other than the one running the program (and root) can put
// files into the working directory. On Windows always false: see
// platform_windows.cc.
bool folder_open_to_others();

// A TCP socket of a server (a listener or a connection), closed when
// destroyed. Every socket from here is non-blocking: each call does what it
// can at once, and wait_sockets is where a caller waits.
class Socket {
 public:
  Socket() = default;
  explicit Socket(std::intptr_t handle) : handle_(handle) {}
  ~Socket();
  Socket(Socket&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool valid() const { return handle_ != -1; }
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// Listens on `host` (an address or a name; IPv6 without brackets; empty: every
// address) and `port` (0: any free port) with no other program able to share
// the port. Sets *bound_port. Returns an invalid Socket when it cannot.
Socket listen_tcp(const std::string& host, int port, int* bound_port);

// The next connection waiting on `listener`, or an invalid Socket when none
// waits or none can be taken now (e.g. out of descriptors). Sets
// *peer_address to the peer's address as text ("192.0.2.7", "2001:db8::1";
// an IPv4 peer of a dual-stack IPv6 listener as "::ffff:192.0.2.7").
Socket accept_connection(const Socket& listener, std::string* peer_address);

struct SocketWait {
  const Socket* socket;
  bool for_write = false;  // else for reading (data, the end, or an error)
  bool ready = false;      // set by wait_sockets
};
// Waits up to `timeout` for any socket in `waits` to be ready, and marks the
// ones that are.
void wait_sockets(std::vector<SocketWait>& waits, std::chrono::milliseconds timeout);

// What one receive_some or send_some did.
struct Transfer {
  enum class Status {
    kMoved,       // `bytes` went (at least one, unless `size` was 0)
    kNothingYet,  // nothing can go now: wait_sockets says when
    kEnded,       // receive_some: the peer has sent all it will
    kFailed,      // an error such as a reset: the connection is done
  };
  Status status;
  size_t bytes = 0;
};

// Reads up to `size` bytes of what has come.
Transfer receive_some(const Socket& socket, char* data, size_t size);

// Writes what fits at once. Never raises a signal for a connection the peer
// closed (that is kFailed).
Transfer send_some(const Socket& socket, const char* data, size_t size);

// Makes closing the socket reset the connection (RST) instead of ending it.
bool reset_on_close(const Socket& socket);

}  // namespace platform
