#pragma once

#include <pthread.h>

namespace ZIZI_NativeLock {

// A plain in-process mutex (not recursive). acquireLock() blocks until held;
// the thread that acquired it calls freeLock().
class NativeLock {
 public:
  NativeLock() { pthread_mutex_init(&mutex_, nullptr); }
  ~NativeLock() { pthread_mutex_destroy(&mutex_); }
  NativeLock(const NativeLock&) = delete;
  NativeLock& operator=(const NativeLock&) = delete;

  void acquireLock() { pthread_mutex_lock(&mutex_); }
  void freeLock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace ZIZI_NativeLock
