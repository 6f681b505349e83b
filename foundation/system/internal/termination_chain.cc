/*
 * Installs one handler for the termination signals and later hands a signal back to what was there
 * before. The saved dispositions in TerminationChain link the two steps, so the chain must outlive
 * the handler.
 */
#include "foundation/system/internal/termination_chain.h"

namespace VORERaruz::system_internal {

void InstallTerminationHandler(void (*handler)(int), TerminationChain& chain) {
  for (size_t i = 0; i < kTerminationSignalCount; ++i) {
    struct sigaction current {};
    if (sigaction(kTerminationSignals[i], nullptr, &current) != 0) continue;
    // The entry in `chain` stays unwritten for a skipped signal; the handler is not installed for
    // it either.
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    for (int other : kTerminationSignals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    // Saved before the handler goes in, since a signal may arrive right after the next call and
    // the handler then reads this entry.
    chain.previous[i] = current;
    sigaction(kTerminationSignals[i], &action, nullptr);
  }
}

void PassTerminationSignalOn(int signal, const TerminationChain& chain) {
  for (size_t i = 0; i < kTerminationSignalCount; ++i) {
    if (kTerminationSignals[i] == signal) sigaction(signal, &chain.previous[i], nullptr);
  }
  raise(signal);
}

}  // namespace VORERaruz::system_internal
