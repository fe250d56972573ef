#include "shared/platform.h"

#include <cerrno>
#include <csignal>

namespace platform {
namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

int shield_depth = 0;  // the programs have one thread

}  // namespace

const char* line_ending() { return "\n"; }

void setup_console() {}

bool is_connection_reset(long os_error) { return os_error == ECONNRESET; }

// Blocking the signals leaves them pending; unblocking delivers them with
// their default action, which ends the process.
InterruptShield::InterruptShield() {
  if (shield_depth++ == 0) {
    const sigset_t set = interrupt_signals();
    sigprocmask(SIG_BLOCK, &set, nullptr);
  }
}

InterruptShield::~InterruptShield() {
  if (--shield_depth == 0) {
    const sigset_t set = interrupt_signals();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace platform
