#pragma once

namespace velna {

// The semaphore sets of the machine-wide locks go with the process that
// used them last. A set opened with SysvSemaphoreOptions::removeAtExit is
// counted in a table of this process, together with what this process's
// own operations with SEM_UNDO would give back when it ends. An idle set is
// one that, once this process has ended, nobody uses: every semaphore is
// back at the set's initial values and nobody waits on it.

// Makes the end of this process remove every counted set that is then idle
// and that it may remove: at exit (also after an exception or an error
// that ends the process through exit) and when SIGTERM, SIGINT or SIGHUP
// end it (the handler sits below every handler installed later, so a signal
// that a later handler turns into an orderly end removes nothing early).
// Call once, early, from the main thread; later calls do nothing. Only
// the process that called it acts on the table (not a child it forks).
void RemoveIdleSemaphoreSetsAtExit();

// Removes now every counted set that is idle as if this process had ended:
// for a process about to end by a way that skips exit (_exit). Checked and
// taken in one semop per set, so nobody can take a place in between.
// Does nothing before RemoveIdleSemaphoreSetsAtExit or in another process.
// Async-signal-safe.
void RemoveIdleSemaphoreSets();

}  // namespace velna
