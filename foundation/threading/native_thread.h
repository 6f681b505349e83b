#pragma once

#include <pthread.h>

#include <atomic>
#include <memory>

namespace VORERaruz {

// The record handed to a new thread: the procedure, its argument and the stop
// flag that the owning NativeThread shares with it. Owned by the new thread,
// which frees it when the procedure returns.
struct NativeThreadData {
  void (*function)(void*) = nullptr;
  void* argument = nullptr;
  std::shared_ptr<std::atomic<bool>> stopRequested;
};

// A thread running one procedure with one argument.
//
// The object may outlive its thread and never stops it on its own: the owner
// calls waitForFinish() to join. Destroying the object forgets the thread
// (a joinable thread that is never joined keeps its resources until the
// process ends). One owner thread uses the object; the procedure runs on the
// new thread.
class NativeThread {
 public:
  // `detached` creates threads that cannot be joined.
  explicit NativeThread(bool detached);
  ~NativeThread();
  NativeThread(const NativeThread&) = delete;
  NativeThread& operator=(const NativeThread&) = delete;

  // Starts a thread running fn(arg). False when `fn` is null or the thread
  // cannot be created. On success the new handle replaces any earlier one
  // (which is not joined) and is written to `outHandle` when given.
  bool createNativeThread(void (*fn)(void*), void* arg, pthread_t* outHandle);

  // Joins the thread. With `cancel` the thread is first asked to stop: the
  // procedure sees StopRequested() turn true and is expected to return soon;
  // nothing interrupts it by force. `outCode` (when given) receives the
  // join's own result (0 on success), not a value of the procedure. True when
  // the join succeeded; the handle is then cleared. False without waiting
  // when no thread was started (outCode untouched) or the thread is detached
  // (outCode EINVAL). Blocks until the procedure returns.
  bool waitForFinish(int* outCode, bool cancel);

  // The handle of the last thread started; 0 when none.
  pthread_t getHandle() const { return started_ ? handle_ : pthread_t{}; }

  // Inside a procedure started by a NativeThread: true once the owner has
  // asked it to stop (waitForFinish with cancel). False on other threads.
  static bool StopRequested();

 private:
  bool detached_;
  bool started_ = false;
  pthread_t handle_{};
  std::shared_ptr<std::atomic<bool>> stopRequested_;
};

}  // namespace VORERaruz
