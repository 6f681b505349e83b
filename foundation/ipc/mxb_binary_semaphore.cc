/*
 * Builds a cross-process lock from two kernel counters. create() must succeed first, as it counts
 * this object in; tryWait() and release() then move the lock between 1 and 0, and finalize()
 * counts the object out. `held_` tells whether this object has the lock, so a repeated take or
 * release changes nothing.
 */
#include "foundation/ipc/mxb_binary_semaphore.h"

#include <sys/sem.h>

#include "foundation/ipc/internal/lock_key.h"
#include "foundation/system/console_user.h"

using VORERaruz::lockkey::CanRemove;
using VORERaruz::lockkey::KeyFor;
using VORERaruz::lockkey::OptionsFor;

MXBBinarySemaphore::~MXBBinarySemaphore() {
  release();
  finalize();
}

bool MXBBinarySemaphore::create(const char* path, int id) {
  if (set_.attached()) return true;
  if (!path) return false;
  key_t key = KeyFor(path, id);
  if (key == -1 || !set_.Open(key, OptionsFor({0, 1}))) return false;
  // Detaching on failure keeps the rule that an attached set has counted this object.
  if (set_.size() < 2 ||
      set_.Adjust(0, 1, SEM_UNDO, std::nullopt) != velna::SemResult::kDone) {
    set_.Detach();
    return false;
  }
  return true;
}

bool MXBBinarySemaphore::tryWait() {
  // Takes do not nest: after two calls, one release() frees the lock.
  if (held_) return true;
  if (!set_.attached()) return false;
  if (set_.Adjust(1, -1, SEM_UNDO, waitBound_) != velna::SemResult::kDone) return false;
  held_ = true;
  return true;
}

bool MXBBinarySemaphore::release() {
  if (!held_) return true;
  held_ = false;
  if (set_.Adjust(1, 1, SEM_UNDO, std::nullopt) != velna::SemResult::kDone) {
    held_ = true;
    return false;
  }
  return true;
}

bool MXBBinarySemaphore::finalize() {
  if (!set_.attached()) return true;
  if (held_ && !release()) return false;
  // The last user removes the set, taking the lock in the same step so that
  // nobody can use the set that is about to go.
  if (CanRemove(set_) && set_.Operate({sembuf{0, -1, IPC_NOWAIT | SEM_UNDO},
                                       sembuf{0, 0, IPC_NOWAIT}, sembuf{1, -1, IPC_NOWAIT}},
                                      std::nullopt) == velna::SemResult::kDone) {
    return set_.Remove();
  }
  // With two users attached, the combined step above would bring the count from 2 to 1, fail its
  // zero test and change nothing, so the count drops to 1 here.
  if (set_.Adjust(0, -1, IPC_NOWAIT | SEM_UNDO, std::nullopt) != velna::SemResult::kDone) {
    return false;
  }
  set_.Detach();
  return true;
}

bool MXBLoggingFileOperationFlag::createFlag() {
  VORERaruz::ConsoleUserInfo user;
  // With no home folder to key on, the set stays unopened and startFileOperation() returns false.
  if (!VORERaruz::GetConsoleUser(user) || user.home.empty()) return false;
  return semaphore_.create(user.home.c_str(), kKeyId);
}
