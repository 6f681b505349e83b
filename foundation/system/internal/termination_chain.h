#pragma once

#include <signal.h>

#include <cerrno>
#include <cstddef>

namespace VORERaruz::system_internal {

// The signals that end an installer's process and whose handlers chain:
// each handler does its part, then hands the signal on to the disposition
// it replaced (in the end the default action, which ends the process).
inline constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};
inline constexpr size_t kTerminationSignalCount =
    sizeof kTerminationSignals / sizeof kTerminationSignals[0];

// What one handler replaced, in the order of kTerminationSignals.
struct TerminationChain {
  struct sigaction previous[kTerminationSignalCount];
};

// Installs `handler` for each termination signal that is not ignored (an
// ignored one stays ignored), with all of them blocked while it runs, and
// keeps what it replaces in `chain`. Call once per handler.
void InstallTerminationHandler(void (*handler)(int), TerminationChain& chain);

// Puts back what `chain` replaced for `signal` and raises the signal again;
// it reaches that disposition once the running handler returns.
// Async-signal-safe.
void PassTerminationSignalOn(int signal, const TerminationChain& chain);

// A handler for InstallTerminationHandler that runs `cleanUp` (which must be
// async-signal-safe) with errno kept as it was, then passes the signal on
// along `chain`. Async-signal-safe.
template <void (*cleanUp)(), TerminationChain* chain>
void CleanUpThenPassOn(int signal) {
  const int savedErrno = errno;
  cleanUp();
  errno = savedErrno;
  PassTerminationSignalOn(signal, *chain);
}

}  // namespace VORERaruz::system_internal
