#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

#include "foundation/threading/native_thread.h"

// The worker thread of one family of helper actions (desktop application,
// product operation, product control, third party). It runs one task at a
// time: a family that is still busy refuses the next task instead of
// starting a second thread over the first one, and a finished thread is
// joined before the next one starts, so no thread is ever left unjoined.
//
// Threads: start() is called by the dispatcher (the channel's listener
// thread), finish() by the owner (run() or the destructor); both may run at
// the same time and are serialised by an internal lock. The task runs on
// the new thread.
class HelperFamilyThread {
 public:
  enum class StartResult { kStarted, kBusy, kFailed };

  HelperFamilyThread() = default;
  // Joins a thread that has ended. The owner calls finish() first: a task
  // that still runs here cannot be stopped and is left to the process's end.
  ~HelperFamilyThread();
  HelperFamilyThread(const HelperFamilyThread&) = delete;
  HelperFamilyThread& operator=(const HelperFamilyThread&) = delete;

  // Starts `task` on a new thread. A previous task that has not returned
  // yet gets `graceMillis` to do so (it may just be on its way out after its
  // reply); kBusy when it still runs then, kFailed when no thread could be
  // created.
  StartResult start(std::function<void()> task, long long graceMillis = 0);

  // True while a task runs.
  bool busy() const;

  // Waits up to `millis` (-1: without limit) for the running task to return
  // and joins its thread. True when no task runs any more.
  bool finish(long long millis);

 private:
  static void Trampoline(void* self);
  void joinLocked();

  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool busy_ = false;
  std::function<void()> task_;
  VORERaruz::NativeThread thread_{false};
};
