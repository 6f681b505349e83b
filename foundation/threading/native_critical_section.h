#pragma once

#include <pthread.h>

#include <string>

namespace VORERaruz {

// An in-process lock. With a non-empty name it is recursive: the thread that
// holds it may enter again, balancing each enter() with a leave(). Without a
// name it is a plain mutex that must never be entered twice by one thread.
// The name is only a label: two sections with the same name are two locks.
class NativeCriticalSection {
 public:
  explicit NativeCriticalSection(const std::string& name);
  ~NativeCriticalSection();
  NativeCriticalSection(const NativeCriticalSection&) = delete;
  NativeCriticalSection& operator=(const NativeCriticalSection&) = delete;

  // Lock and unlock; the platform's result (0 on success). enter() blocks.
  int enter();
  int leave();

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool usesMutex_;
  pthread_mutex_t mutex_;
};

// Enters a critical section for the lifetime of the guard.
class AutoAcquireCriticalSection {
 public:
  explicit AutoAcquireCriticalSection(NativeCriticalSection& section) : section_(section) {
    section_.enter();
  }
  ~AutoAcquireCriticalSection() { section_.leave(); }
  AutoAcquireCriticalSection(const AutoAcquireCriticalSection&) = delete;
  AutoAcquireCriticalSection& operator=(const AutoAcquireCriticalSection&) = delete;

 private:
  NativeCriticalSection& section_;
};

}  // namespace VORERaruz
