#include "foundation/ipc/native_lock.h"

#include <sys/sem.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "foundation/ipc/internal/lock_key.h"
#include "foundation/system/console_user.h"

namespace VORERaruz {
namespace {

// The largest value a System V semaphore holds.
constexpr int kMaxSemaphoreValue = 32767;

using Millis = std::chrono::milliseconds;

// The key file of a lock, or empty when the name is refused.
std::string KeyPathFor(LockType type, const std::string& name, uid_t* owner) {
  *owner = static_cast<uid_t>(-1);
  switch (type) {
    case kLockTypeTemporary:
      if (name.empty()) return lockkey::TemporaryKeyPath();
      return lockkey::IsPlainFileName(name) ? lockkey::KeyFolder() + "/" + name : "";
    case kLockTypeUserHome: {
      ConsoleUserInfo user;
      if (!GetConsoleUser(user) || user.home.empty()) return "";
      *owner = user.uid;
      if (name.empty()) return user.home;
      return lockkey::IsPlainFileName(name) ? user.home + "/" + name : "";
    }
    default:
      return name;
  }
}

}  // namespace

NativeLock::NativeLock(int id, int maxHolders, LockType type, const char* name,
                       bool swapSemaphores)
    : id_(id),
      maxHolders_(maxHolders),
      lockIndex_(swapSemaphores ? 1 : 0),
      countIndex_(swapSemaphores ? 0 : 1) {
  std::string text = name ? name : "";
  uid_t owner;
  keyPath_ = KeyPathFor(type, text, &owner);
  // Key files are made once and kept: a key that changed while the lock is
  // in use would split its users over two sets.
  bool inKeyFolder = type == kLockTypeTemporary && !text.empty();
  if (!keyPath_.empty() && !lockkey::EnsureKeyFile(keyPath_, inKeyFolder, owner)) {
    keyPath_.clear();
  }
  createLock();
}

NativeLock::~NativeLock() {
  if (held_) releaseLock();
  if (!set_.attached()) return;
  if (counted_) {
    // Detach, and when this was the last user and every place is free, take
    // all places in the same atomic step so that nobody can acquire the set
    // that is about to go. Only a process allowed to remove the set tries.
    if (lockkey::CanRemove(set_)) {
      auto last = set_.Operate(
          {sembuf{countIndex_, -1, IPC_NOWAIT | SEM_UNDO}, sembuf{countIndex_, 0, IPC_NOWAIT},
           sembuf{lockIndex_, static_cast<short>(-maxHolders_), IPC_NOWAIT}},
          std::nullopt);
      if (last == velna::SemResult::kDone) {
        (void)set_.Remove();
        return;
      }
    }
    (void)set_.Adjust(countIndex_, -1, IPC_NOWAIT | SEM_UNDO, std::nullopt);
  }
  set_.Detach();
}

bool NativeLock::createLock() {
  if (set_.attached()) return true;
  // errno tells the caller why (EACCES: the set under the key was refused).
  errno = EINVAL;
  if (keyPath_.empty() || maxHolders_ < 1 || maxHolders_ > kMaxSemaphoreValue) return false;
  key_ = lockkey::KeyFor(keyPath_, id_);
  if (key_ == -1) return false;
  std::vector<unsigned short> values(2);
  values[lockIndex_] = static_cast<unsigned short>(maxHolders_);
  values[countIndex_] = 0;
  if (!set_.Open(key_, lockkey::OptionsFor(values))) return false;
  // A set made by a SystemLevelMutex of the same id has one semaphore: it is
  // shared as it is, without a user count (and never removed).
  if (set_.size() < 2) {
    if (lockIndex_ != 0) {
      set_.Detach();
      return false;
    }
    counted_ = false;
    return true;
  }
  if (set_.Adjust(countIndex_, 1, SEM_UNDO, std::nullopt) != velna::SemResult::kDone) {
    set_.Detach();
    return false;
  }
  counted_ = true;
  return true;
}

bool NativeLock::acquireLock() { return take(IPC_NOWAIT, std::nullopt); }

bool NativeLock::acquireLock(std::chrono::milliseconds wait) { return take(0, wait); }

bool NativeLock::take(short flags, std::optional<std::chrono::milliseconds> wait) {
  if (held_) return true;
  tableFull_ = false;
  const RootHold::ReportOnce once;
  const auto deadline = std::chrono::steady_clock::now() + wait.value_or(Millis(0));
  for (int round = 0; round < 2; ++round) {
    if (!createLock()) {
      const int error = errno;
      // A set refused while a root run holds the lock: that run's end is
      // waited for, then the set is looked at again.
      if (error == EACCES && wait && key_ != -1 && RootHold::AnyHeld(key_) &&
          RootHold::WaitUntilFree(key_, deadline)) {
        continue;
      }
      if (error == EAGAIN && key_ != -1) {
        // Others made the set again at every round: for root that is no
        // refusal while root runs leave a place free.
        held_ = lockkey::TakeContestedLock(id_, key_, maxHolders_, wait.value_or(Millis(0)),
                                           set_.replacedOwner(), hold_);
        return held_;
      }
      tableFull_ = error == ENOSPC;
      errno = error;
      reportRefusal();
      return false;
    }
    auto result = set_.Adjust(lockIndex_, -1, static_cast<short>(flags | SEM_UNDO), wait);
    if (result == velna::SemResult::kDone) {
      const auto left = std::max(Millis(0), std::chrono::duration_cast<Millis>(
                                                deadline - std::chrono::steady_clock::now()));
      if (!hold_.Take(key_, maxHolders_, left)) {
        // Root runs hold every place (the set's values were changed), or
        // the hold's file is not root's alone (logged).
        const bool rootHeld = errno == EAGAIN;
        (void)set_.Adjust(lockIndex_, 1, SEM_UNDO, std::nullopt);
        if (rootHeld) lockkey::ReportRootHold(id_);
        return false;
      }
      held_ = true;
      return true;
    }
    if (!ForgetRemovedSet(result)) return false;
  }
  return false;
}

void NativeLock::reportRefusal() const {
  if (key_ == -1) return;
  if (errno == EACCES) lockkey::ReportRefusedSet(id_, key_);
  if (errno == ENOSPC) lockkey::ReportTableFull(id_, key_);
}

bool NativeLock::ForgetRemovedSet(velna::SemResult result) {
  // A SystemLevelMutex of the same id removes its one-semaphore set when it
  // lets go; the set is then looked up (or made) afresh.
  if (result != velna::SemResult::kError || (errno != EIDRM && errno != EINVAL)) return false;
  set_.Detach();
  counted_ = false;
  return true;
}

bool NativeLock::releaseLock() {
  if (!held_) return true;
  // The hold goes first: no root process holds it without a place.
  hold_.Release();
  if (!set_.attached()) {
    // Held by the hold alone (its set was contested): nothing more to give.
    held_ = false;
    return true;
  }
  if (set_.Adjust(lockIndex_, 1, SEM_UNDO, std::nullopt) != velna::SemResult::kDone) {
    return false;
  }
  held_ = false;
  return true;
}

bool NativeLock::isLocked() {
  if (!set_.attached()) return true;
  const RootHold::ReportOnce once;
  if (RootHold::AnyHeld(key_)) return true;
  int value = set_.GetValue(lockIndex_);
  return value < 0 || value < maxHolders_;
}

bool NativeLock::IsLocked(int id, int maxHolders, LockType type, const char* name,
                          bool swapSemaphores) {
  const RootHold::ReportOnce once;
  NativeLock probe(id, maxHolders, type, name, swapSemaphores);
  if (!probe.createLock()) {
    // Others make the set again each time root replaces it: only the holds
    // of root runs tell whether the lock is taken.
    if (errno == EAGAIN && probe.key_ != -1 && geteuid() == 0) {
      return RootHold::AnyHeld(probe.key_);
    }
    probe.reportRefusal();
    return true;
  }
  return probe.isLocked();
}

}  // namespace VORERaruz
