#pragma once

#include <chrono>

#include "foundation/ipc/sysv_semaphore.h"

// A machine-wide binary semaphore of the preferences store, on a System V set
// of two semaphores: index 0 counts the attached objects, index 1 is the lock
// (1 = free). The last object to finalize removes the set. A process that
// dies releases the lock and its attachment (undo on exit).
//
// One object is used by one thread. Nothing is logged; failures are false.
class MXBBinarySemaphore {
 public:
  // Bound of tryWait() unless set otherwise.
  static constexpr std::chrono::milliseconds kDefaultWaitBound = std::chrono::seconds(30);

  MXBBinarySemaphore() = default;
  // Releases a held lock and finalizes.
  ~MXBBinarySemaphore();
  MXBBinarySemaphore(const MXBBinarySemaphore&) = delete;
  MXBBinarySemaphore& operator=(const MXBBinarySemaphore&) = delete;

  // Opens or creates the set of ftok(path, id) and attaches. `path` must
  // exist. True at once when already open.
  bool create(const char* path, int id);
  // Takes the lock, waiting while another object holds it, at most the wait
  // bound. True when taken.
  bool tryWait();
  // Gives the lock back; true when this object did not hold it.
  bool release();
  // Detaches; the last object removes the set when the lock is free. True
  // when nothing was open.
  bool finalize();

  void setWaitBound(std::chrono::milliseconds bound) { waitBound_ = bound; }

 private:
  velna::SysvSemaphoreSet set_;
  bool held_ = false;
  std::chrono::milliseconds waitBound_ = kDefaultWaitBound;
};

// The cross-process lock around writes to the preferences store's log file:
// one MXBBinarySemaphore keyed on the console user's home folder.
class MXBLoggingFileOperationFlag {
 public:
  static constexpr int kKeyId = 0x7FFFFF9B;

  bool createFlag();
  bool startFileOperation() { return semaphore_.tryWait(); }
  bool endFileOperation() { return semaphore_.release(); }
  bool finalizeFlag() { return semaphore_.finalize(); }

  MXBBinarySemaphore& semaphore() { return semaphore_; }

 private:
  MXBBinarySemaphore semaphore_;
};
