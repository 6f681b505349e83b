#pragma once

#include <chrono>
#include <string>

#include "foundation/ipc/sysv_semaphore.h"

namespace zizi {

// A lock shared by every process and thread that writes one log file: a
// System V semaphore set of two semaphores (0: number of attached users,
// 1: the lock, 1 free / 0 held) found through ftok(path of the log file, id).
//
// The set is created 0600 by the first process. When root creates it for a
// console user who is not root, it is handed to that user (owner, still
// 0600) so that the user's own process can attach. A set found under the key
// is judged as every machine-wide lock's (foundation/ipc/internal/
// lock_key.h), with the console user trusted besides: one that somebody else
// planted is never waited on (root replaces it, another process writes
// without the lock). Both the user count and the lock are changed with
// SEM_UNDO, so a process that dies gives back its lock and its attachment,
// and the process removes the set when it ends and nobody else uses it.
// Waits are bounded.
//
// Threading: one thread at a time per object (the log target serialises its
// writers with its own mutex before taking this lock). A thread that holds
// the lock and waits again times out; it does not block for ever.
class BinaryLock {
 public:
  static constexpr std::chrono::milliseconds kDefaultWaitBound{2000};

  BinaryLock() = default;
  // Detaches like finalize().
  ~BinaryLock();
  BinaryLock(const BinaryLock&) = delete;
  BinaryLock& operator=(const BinaryLock&) = delete;

  // Attaches to (or creates) the set for ftok(path, projectId) and counts
  // this object as a user. The file must exist. True when already attached.
  [[nodiscard]] bool create(const std::string& path, int projectId);

  // Takes the lock, waiting at most the wait bound (or `bound`). False when
  // not attached, on time-out, or when the set went away.
  [[nodiscard]] bool wait();
  [[nodiscard]] bool wait(std::chrono::milliseconds bound);

  // Gives the lock back; false when this object does not hold it.
  [[nodiscard]] bool release();

  // Detaches; removes the set when this was the last user.
  bool finalize();

  bool attached() const { return set_.attached(); }
  bool held() const { return held_; }
  int semaphoreSetId() const { return set_.id(); }

  void setWaitBound(std::chrono::milliseconds bound) { waitBound_ = bound; }
  std::chrono::milliseconds waitBound() const { return waitBound_; }

 private:
  velna::SysvSemaphoreSet set_;
  bool held_ = false;
  std::chrono::milliseconds waitBound_ = kDefaultWaitBound;
};

}  // namespace zizi
