#include "shared/platform.h"

#include <winsock2.h>
#include <windows.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<int> shield_depth{0};
std::atomic<bool> interrupt_pending{false};

// Runs on a thread of its own. Returning FALSE lets the default handler end
// the process at once.
BOOL WINAPI on_console_control(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  if (shield_depth.load() == 0) return FALSE;
  interrupt_pending = true;
  return TRUE;
}

}  // namespace

const char* line_ending() { return "\r\n"; }

void setup_console() {
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);
  SetConsoleCtrlHandler(on_console_control, TRUE);
}

bool is_connection_reset(long os_error) { return os_error == WSAECONNRESET; }

InterruptShield::InterruptShield() { ++shield_depth; }

InterruptShield::~InterruptShield() {
  if (--shield_depth == 0 && interrupt_pending) {
    ExitProcess(STATUS_CONTROL_C_EXIT);
  }
}

}  // namespace platform
