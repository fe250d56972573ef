// The few places where the operating system shows through: line endings,
// the console's encoding, Ctrl+C, and how a connection reset is reported.
#pragma once

namespace platform {

// The system's text line ending: "\r\n" on Windows, "\n" elsewhere.
const char* line_ending();

// Makes the console read and write UTF-8. Call once at the start of main.
void setup_console();

// Whether an operating-system error number from a socket call means that the
// peer reset the connection (ECONNRESET, or WSAECONNRESET on Windows).
bool is_connection_reset(long os_error);

// While an InterruptShield lives, Ctrl+C is held back; when the last one goes,
// a held-back Ctrl+C ends the program as it would have. Keeps a file write
// from being cut between truncating the file and writing it.
class InterruptShield {
 public:
  InterruptShield();
  ~InterruptShield();
  InterruptShield(const InterruptShield&) = delete;
  InterruptShield& operator=(const InterruptShield&) = delete;
};

}  // namespace platform
