#include "foundation/ipc/system_level_mutex.h"

#include <sys/sem.h>

#include <cerrno>

#include "foundation/ipc/internal/lock_key.h"

namespace VORERaruz {
namespace {

// Opens the existing set of `id` for a look at it. 1: opened and trusted;
// 0: there is none; -1: there is one that cannot be used.
int OpenExistingSet(int id, velna::SysvSemaphoreSet& set) {
  key_t key = lockkey::KeyFor(lockkey::TemporaryKeyPath(), id);
  if (key == -1) return -1;
  if (!set.OpenExisting(key)) return errno == ENOENT ? 0 : -1;
  return lockkey::IsTrusted(set) ? 1 : -1;
}

}  // namespace

SystemLevelMutex::SystemLevelMutex(int id) : id_(id) {}

SystemLevelMutex::~SystemLevelMutex() {
  if (held_) releaseLock();
}

bool SystemLevelMutex::acquireLock() {
  if (held_) return true;
  if (!set_.attached()) {
    key_t key = lockkey::KeyFor(lockkey::TemporaryKeyPath(), id_);
    if (key == -1 || !set_.Open(key, lockkey::OptionsFor({1}))) return false;
    if (!lockkey::IsTrusted(set_)) {
      set_.Detach();
      return false;
    }
  }
  auto result = set_.Adjust(0, -1, IPC_NOWAIT | SEM_UNDO, std::nullopt);
  if (result == velna::SemResult::kDone) {
    held_ = true;
    return true;
  }
  // A set removed meanwhile is looked up afresh next time.
  if (result == velna::SemResult::kError) set_.Detach();
  return false;
}

bool SystemLevelMutex::releaseLock() {
  if (!held_) return true;
  if (!set_.attached()) return false;
  if (set_.Adjust(0, 1, SEM_UNDO, std::nullopt) != velna::SemResult::kDone) return false;
  held_ = false;
  set_.Detach();
  return true;
}

bool SystemLevelMutex::isLocked() {
  velna::SysvSemaphoreSet set;
  int opened = OpenExistingSet(id_, set);
  if (opened == 0) return false;
  if (opened < 0) return true;
  // 0: taken; -1: unreadable, which counts as taken.
  return set.GetValue(0) <= 0;
}

bool SystemLevelMutex::waitUntilReleased(std::chrono::milliseconds bound) {
  if (held_) return false;
  velna::SysvSemaphoreSet set;
  int opened = OpenExistingSet(id_, set);
  if (opened == 0) return true;
  if (opened < 0) return false;
  if (set.Adjust(0, -1, SEM_UNDO, bound) != velna::SemResult::kDone) return false;
  return set.Adjust(0, 1, SEM_UNDO, std::nullopt) == velna::SemResult::kDone;
}

bool SystemLevelMutex::IsLocked(int id) { return SystemLevelMutex(id).isLocked(); }

}  // namespace VORERaruz
