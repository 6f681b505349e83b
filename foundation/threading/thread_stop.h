#pragma once

#include <atomic>

namespace VORERaruz {

// A stop flag for the waits of one thread: while a scope lives, the waits
// of its thread that honour it (the HTTP connector's requests, the product
// catalog's download) end as soon as `stop` turns true, and later ones do
// not begin. Another thread sets the flag (a cancel). Scopes nest; the
// innermost one counts. `stop` must outlive the scope.
class ThreadStopScope {
 public:
  explicit ThreadStopScope(const std::atomic<bool>& stop);
  ~ThreadStopScope();
  ThreadStopScope(const ThreadStopScope&) = delete;
  ThreadStopScope& operator=(const ThreadStopScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// The calling thread's stop flag (null when no scope lives on it).
const std::atomic<bool>* ThreadStopFlag();

// True when the calling thread's stop flag is set.
bool ThreadStopRequested();

}  // namespace VORERaruz
