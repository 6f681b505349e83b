#include "foundation/ipc/system_level_mutex.h"

#include <sys/sem.h>

#include <cerrno>

#include "foundation/ipc/internal/lock_key.h"

namespace VORERaruz {
namespace {

// Rounds of a look-up that found the set removed under it: its last holder
// removes it when it lets go (see releaseLock), and a waiter looks again.
constexpr int kRounds = 4;

bool Gone(int error) { return error == EIDRM || error == EINVAL; }

key_t KeyOf(int id) { return lockkey::KeyFor(lockkey::TemporaryKeyPath(), id); }

// Opens the existing set of `key` for a look at it. 1: opened (used or
// shared); 0: there is none (or root removed a set that is no run's); -1:
// there is one that cannot be used.
int OpenExistingSet(int id, key_t key, velna::SysvSemaphoreSet& set) {
  if (key == -1) return -1;
  if (!set.OpenExisting(key, lockkey::OptionsFor({1}))) {
    if (errno == ENOENT) return 0;
    if (errno == EACCES) lockkey::ReportRefusedSet(id, key);
    return -1;
  }
  return 1;
}

// Gives a held mutex back. A mutex's own set (one semaphore) goes with it
// when this process may remove it and nobody waits on it, so that no set of a finished run stays behind for
// whoever it was handed to; otherwise the semaphore is raised again (a
// NativeLock's set is removed by its last user).
bool GiveBack(velna::SysvSemaphoreSet& set) {
  if (set.size() == 1 && lockkey::CanRemove(set) && set.Waiters(0) == 0) return set.Remove();
  return set.Adjust(0, 1, SEM_UNDO, std::nullopt) == velna::SemResult::kDone;
}

}  // namespace

SystemLevelMutex::SystemLevelMutex(int id) : id_(id) {}

SystemLevelMutex::~SystemLevelMutex() {
  if (held_) releaseLock();
}

bool SystemLevelMutex::acquireLock() {
  if (held_) return true;
  tableFull_ = false;
  const RootHold::ReportOnce once;
  const key_t key = KeyOf(id_);
  if (key == -1) return false;
  for (int round = 0; round < kRounds; ++round) {
    if (!set_.attached() && !set_.Open(key, lockkey::OptionsFor({1}))) {
      const int error = errno;
      if (error == EAGAIN) {
        // Others made the set again at every round: for root that is no
        // refusal while no root run holds the lock.
        held_ = lockkey::TakeContestedLock(id_, key, 1, std::chrono::milliseconds(0),
                                           set_.replacedOwner(), hold_);
        return held_;
      }
      if (error == EACCES) lockkey::ReportRefusedSet(id_, key);
      if (error == ENOSPC) {
        tableFull_ = true;
        lockkey::ReportTableFull(id_, key);
      }
      return false;
    }
    auto result = set_.Adjust(0, -1, IPC_NOWAIT | SEM_UNDO, std::nullopt);
    if (result == velna::SemResult::kDone) {
      if (!hold_.Take(key, 1, std::chrono::milliseconds(0))) {
        // Another root run holds it (the set's value was changed), or the
        // hold's file is not root's alone (logged).
        const bool rootHeld = errno == EAGAIN;
        (void)set_.Adjust(0, 1, SEM_UNDO, std::nullopt);
        if (rootHeld) lockkey::ReportRootHold(id_);
        return false;
      }
      held_ = true;
      return true;
    }
    if (result != velna::SemResult::kError) return false;
    // A set removed meanwhile is looked up afresh.
    const bool gone = Gone(errno);
    set_.Detach();
    if (!gone) return false;
  }
  return false;
}

bool SystemLevelMutex::releaseLock() {
  if (!held_) return true;
  // The hold goes first: no root process holds it without a place.
  hold_.Release();
  if (!set_.attached()) {
    // Held by the hold alone (its set was contested): nothing more to give.
    held_ = false;
    return true;
  }
  if (!GiveBack(set_)) return false;
  held_ = false;
  set_.Detach();
  return true;
}

bool SystemLevelMutex::isLocked() {
  const RootHold::ReportOnce once;
  const key_t key = KeyOf(id_);
  if (RootHold::AnyHeld(key)) return true;
  for (int round = 0; round < kRounds; ++round) {
    velna::SysvSemaphoreSet set;
    int opened = OpenExistingSet(id_, key, set);
    if (opened == 0) return false;
    if (opened < 0) return true;
    // 0: taken; -1: unreadable, which counts as taken.
    const int value = set.GetValue(0);
    if (value < 0 && Gone(errno)) continue;
    return value <= 0;
  }
  return true;
}

bool SystemLevelMutex::waitUntilReleased(std::chrono::milliseconds bound) {
  if (held_) return false;
  const RootHold::ReportOnce once;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  const key_t key = KeyOf(id_);
  for (int round = 0; round < kRounds; ++round) {
    velna::SysvSemaphoreSet set;
    int opened = OpenExistingSet(id_, key, set);
    if (opened == 0) return RootHold::WaitUntilFree(key, deadline);
    if (opened < 0) {
      // Refused because a root run holds the lock: its end is waited for.
      if (!RootHold::AnyHeld(key) || !RootHold::WaitUntilFree(key, deadline)) return false;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left < std::chrono::milliseconds(0)) left = std::chrono::milliseconds(0);
    auto result = set.Adjust(0, -1, SEM_UNDO, left);
    if (result == velna::SemResult::kDone) {
      return GiveBack(set) && RootHold::WaitUntilFree(key, deadline);
    }
    if (result == velna::SemResult::kError && Gone(errno)) continue;
    return false;
  }
  return false;
}

bool SystemLevelMutex::IsLocked(int id) { return SystemLevelMutex(id).isLocked(); }

}  // namespace VORERaruz
