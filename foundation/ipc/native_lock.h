#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "foundation/ipc/root_hold.h"
#include "foundation/ipc/sysv_semaphore.h"

namespace VORERaruz {

// Where the key file of a NativeLock lies.
enum LockType : int {
  // No name: "/tmp" itself (the key of SystemLevelMutex). With a name: the
  // key file <name> in the root-owned folder /var/lib/Velna/Locks.
  kLockTypeTemporary = 0,
  // The console user's home folder, or the key file <name> in it.
  kLockTypeUserHome = 1,
  // Any other value: the name is the absolute path of the key file.
  kLockTypePath = 2,
};

// A machine-wide counting lock: up to `maxHolders` objects, in any processes,
// hold it at once. It lives in a System V semaphore set of two semaphores,
// the free places and the number of attached objects; the last object to
// detach removes the set when nobody holds it. A process that dies releases
// its place and its attachment (undo on exit). Keys are ftok(key file, id);
// key files are made once and kept (see LockType, lock_key.h). Sets are
// created 0600 for this process's user, or for the run's starter when root
// creates them; a set that users the run does not trust could change is
// replaced by a root process unless a root run holds the lock, and makes
// the lock busy otherwise (lock_key.h: JudgeSet). A root process holds one
// of the lock's RootHold places while it holds a place (root_hold.h), so
// root processes never hold more places than the lock has, whatever the
// set's values; isLocked of a root process counts those holds too, and a
// root waiter waits out a root run's hold that keeps a set it may not use.
// When others make the set again each time a root process replaces it, so
// that it never gets one of its own, the root process holds a place by its
// RootHold alone, unless root runs hold every place (logged, with the key
// and the set's owner).
//
// One object is used by one thread. Failures are false; only a set that
// turns the caller away without being the run's own is logged, and a set
// that cannot be made because the machine's table of sets is full
// (tableFull).
class NativeLock {
 public:
  // Attaches at once (createLock()). `name` may be null. `swapSemaphores`
  // swaps the indexes of the two semaphores.
  NativeLock(int id, int maxHolders, LockType type, const char* name, bool swapSemaphores);
  // Releases a held place, detaches, and removes the set when this was the
  // last object and no place is taken.
  ~NativeLock();
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  // Takes one place without waiting. True at once when this object already
  // holds a place (it never takes a second one).
  bool acquireLock();
  // The same, waiting at most `wait` for a place to become free. A holder
  // that gives its place back while this waits hands it over at once: no
  // other process can take it in between.
  bool acquireLock(std::chrono::milliseconds wait);
  // Whether the last acquireLock() failed because no set could be made for
  // the lock: the machine's table of semaphore sets is full (ENOSPC).
  bool tableFull() const { return tableFull_; }
  // Gives the place back; true when this object held none.
  bool releaseLock();
  // True when at least one place is taken, and when the set cannot be opened
  // or read (an unusable lock counts as busy).
  bool isLocked();
  // Opens or creates the set and attaches this object; true when attached.
  bool createLock();

  // isLocked() of a temporary object, true when it cannot attach. Leaves no
  // set behind when nobody else uses the id. In a root process, a set that
  // others make again each time it is replaced leaves the answer to the
  // holds of root runs.
  static bool IsLocked(int id, int maxHolders, LockType type, const char* name,
                       bool swapSemaphores);

 private:
  int id_;
  int maxHolders_;
  std::string keyPath_;
  unsigned short lockIndex_;
  unsigned short countIndex_;
  // After an operation that failed: true (and detached) when it failed
  // because the set was removed meanwhile.
  bool ForgetRemovedSet(velna::SemResult result);
  // Takes a place (semop flags `flags`, waiting at most `wait`).
  bool take(short flags, std::optional<std::chrono::milliseconds> wait);
  // Logs why the set under the key was refused, when it was (errno EACCES).
  void reportRefusal() const;

  bool counted_ = false;  // this object is counted in the set's user count
  bool held_ = false;
  bool tableFull_ = false;
  key_t key_ = -1;  // known once createLock has made it
  velna::SysvSemaphoreSet set_;
  RootHold hold_;
};

}  // namespace VORERaruz
