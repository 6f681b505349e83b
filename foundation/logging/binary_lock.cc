#include "foundation/logging/binary_lock.h"

#include <errno.h>
#include <sys/sem.h>
#include <unistd.h>

#include "foundation/ipc/internal/lock_key.h"
#include "foundation/system/console_user.h"

namespace zizi {
namespace {

constexpr int kUsers = 0;
constexpr int kLock = 1;

// The lock of a log file is shared with the user whose file it is (the
// console user), whom root hands a set it makes, and judged like every
// machine-wide lock: a set that somebody else planted under the key, or
// whose lock was given more than one place, is neither waited on nor used
// (root replaces it). It takes no root hold: the file is that user's own,
// and the lock only orders the lines written into it.
velna::SysvSemaphoreOptions LockOptions() {
  VORERaruz::ConsoleUserInfo user;
  const uid_t partner = VORERaruz::GetConsoleUser(user) ? user.uid : static_cast<uid_t>(-1);
  return VORERaruz::lockkey::OptionsFor({0, 1}, partner);
}

}  // namespace

BinaryLock::~BinaryLock() { finalize(); }

bool BinaryLock::create(const std::string& path, int projectId) {
  if (set_.attached()) return true;
  const key_t key = velna::SysvSemaphoreSet::MakeKey(path, projectId);
  if (key == -1) return false;
  const velna::SysvSemaphoreOptions options = LockOptions();
  // The last user of a set may remove it between our look-up and our
  // attachment; then the set is made again.
  for (int round = 0; round < 3; ++round) {
    if (!set_.Open(key, options)) return false;
    if (set_.size() < 2) {
      set_.Detach();
      errno = EINVAL;
      return false;
    }
    if (set_.Adjust(kUsers, 1, IPC_NOWAIT | SEM_UNDO, std::nullopt) ==
        velna::SemResult::kDone) {
      return true;
    }
    set_.Detach();
  }
  return false;
}

bool BinaryLock::wait() { return wait(waitBound_); }

bool BinaryLock::wait(std::chrono::milliseconds bound) {
  if (!set_.attached() || held_) return false;
  if (set_.Adjust(kLock, -1, SEM_UNDO, bound) != velna::SemResult::kDone) return false;
  held_ = true;
  return true;
}

bool BinaryLock::release() {
  if (!set_.attached() || !held_) return false;
  // Retried on interruption inside Adjust; a failure here means the set is gone.
  const bool ok =
      set_.Adjust(kLock, 1, SEM_UNDO, std::chrono::seconds(1)) == velna::SemResult::kDone;
  held_ = false;
  return ok;
}

bool BinaryLock::finalize() {
  if (!set_.attached()) return true;
  if (held_) {
    (void)release();
  }
  if (set_.Adjust(kUsers, -1, IPC_NOWAIT | SEM_UNDO, std::nullopt) != velna::SemResult::kDone) {
    set_.Detach();
    return false;
  }
  // Others still attached, or another run's set that this process only
  // shared: it stays.
  if (set_.GetValue(kUsers) != 0 || !VORERaruz::lockkey::CanRemove(set_)) {
    set_.Detach();
    return true;
  }
  return set_.Remove();
}

}  // namespace zizi
