#pragma once

#include <chrono>

#include "foundation/ipc/root_hold.h"
#include "foundation/ipc/sysv_semaphore.h"

namespace VORERaruz {

// A machine-wide mutex on one System V semaphore (1 = free, 0 = taken) whose
// key is ftok("/tmp", id) ("/tmp" below the sandbox root when one is set).
// It excludes other processes and other objects of the same id, also in this
// process; a process that dies holding it releases it (undo on exit). The set
// is created 0600 for this process's user, or for the run's starter when
// root creates it (lock_key.h: OptionsFor); a set that users the run does
// not trust could change, or whose values do not fit, is replaced when the
// process is root and no root run holds the lock, and counts as held
// otherwise (lock_key.h: JudgeSet).
// A root process also holds the lock's RootHold while it holds the mutex,
// so that no two root processes hold it at once whatever the set says;
// isLocked and waitUntilReleased of a root process count those holds too.
// The holder removes the set when it lets go and nobody waits on it; a
// process that finds the set removed under it looks
// again. A NativeLock of count 1 with the same id and no name uses the same
// set and the same hold.
// When others make the set again each time a root process replaces it,
// so that it never gets one of its own, the root process holds the lock by
// its RootHold alone, unless a root run holds it (logged, with the key and
// the set's owner).
//
// One object is used by one thread. Failures are false; only a set that
// turns the caller away without being the run's own is logged (a root run
// holds the lock, or the set cannot be judged or used), and a set that
// cannot be made because the machine's table of sets is full (tableFull).
class SystemLevelMutex {
 public:
  // Bound of waitUntilReleased() unless the caller gives one.
  static constexpr std::chrono::milliseconds kDefaultReleaseWait = std::chrono::hours(1);

  explicit SystemLevelMutex(int id);
  // Releases the mutex when this object holds it.
  virtual ~SystemLevelMutex();
  SystemLevelMutex(const SystemLevelMutex&) = delete;
  SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

  // Takes the mutex without waiting; true at once when this object holds it.
  virtual bool acquireLock();
  // Whether the last acquireLock() failed because no set could be made for
  // the lock: the machine's table of semaphore sets is full (ENOSPC).
  bool tableFull() const { return tableFull_; }
  // Gives the mutex back; true when this object did not hold it.
  virtual bool releaseLock();
  // Whether anybody holds the mutex of this id. Creates nothing; a set that
  // cannot be read, or that is no run's and this process may not replace,
  // counts as held (root removes such a set and finds the mutex free unless
  // a root run holds it).
  virtual bool isLocked();
  // Blocks until the mutex of this id is free (without keeping it), at most
  // `bound`. True when it is free (or was never created); false on time-out,
  // on error, and at once when this object holds it.
  virtual bool waitUntilReleased(std::chrono::milliseconds bound = kDefaultReleaseWait);

  // isLocked() of a temporary object.
  static bool IsLocked(int id);

 private:
  int id_;
  velna::SysvSemaphoreSet set_;
  RootHold hold_;
  bool held_ = false;
  bool tableFull_ = false;
};

}  // namespace VORERaruz
