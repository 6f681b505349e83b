#pragma once

#include <sys/ipc.h>
#include <sys/types.h>

#include <chrono>
#include <string>

#include "foundation/base/scoped_fd.h"

namespace VORERaruz {

// What a root process holds besides a machine-wide lock's public semaphore
// set, so that root processes exclude each other whatever other users do
// to that set (its keys are public, and a set another user made, or was
// handed, can be given any values).
//
// Each key that root locks has a file in a folder that only root may enter
// (RootHoldFolder). A root process that holds one of a lock's places also
// holds an open-file-description write lock on one byte of that file (byte
// i for place i): it takes it right after its place in the set and lets it
// go right before it gives the place back, so a hold is never held without
// a place. A process that dies lets its hold go with its descriptors. No
// other user can open the file, so none can take or keep a hold. Processes
// that are not root take no hold (Take is true at once) and see none.
class RootHold {
 public:
  RootHold() = default;
  RootHold(const RootHold&) = delete;
  RootHold& operator=(const RootHold&) = delete;

  // Takes one of the `places` bytes of `key`, waiting at most `wait` for
  // one, and at least a moment (a process that is ending gives its place
  // back just before its byte; otherwise a root process holds a place
  // without its byte only when the set's values were changed). True at
  // once when this process is not root or this object holds one already. A
  // folder or file that is not root's alone is refused (false, logged).
  // errno is EAGAIN when root processes held every byte until the end of
  // the wait.
  [[nodiscard]] bool Take(key_t key, int places, std::chrono::milliseconds wait);
  // Lets the hold go.
  void Release() { fd_.reset(); }

  // True when a root process (this one included) holds a place of `key`,
  // and when that cannot be told (the folder or the file is not root's
  // alone, or cannot be opened or tested: logged, with why). False in a
  // process that is not root.
  static bool AnyHeld(key_t key);
  // Waits until no process holds a place of `key`, at most until
  // `deadline`; true when none does (at once in a process that is not
  // root). A hold that cannot be checked counts as held (logged once).
  static bool WaitUntilFree(key_t key, std::chrono::steady_clock::time_point deadline);

  // While one lives in a thread (nested ones count as the outermost), each
  // key whose holds cannot be checked is logged once there: one operation
  // on a lock asks at several steps (the judgement of its set, the reason of
  // a refusal, the wait that looks again and again), and says why once.
  class ReportOnce {
   public:
    ReportOnce();
    ~ReportOnce();
    ReportOnce(const ReportOnce&) = delete;
    ReportOnce& operator=(const ReportOnce&) = delete;
  };

 private:
  velna::ScopedFd fd_;
};

// The folder of the holds: /run/Velna/Locks (below the sandbox root when
// one is set), root's, 0700.
std::string RootHoldFolder();

}  // namespace VORERaruz
