#pragma once

#include <pthread.h>

namespace VORERaruz {

// The object behind a ZIZI_Event_t: a flag guarded by a mutex, with a
// condition variable on the monotonic clock for the waiters.
class ZIZIEventsIntl {
 public:
  ZIZIEventsIntl() = default;
  ZIZIEventsIntl(const ZIZIEventsIntl&) = delete;
  ZIZIEventsIntl& operator=(const ZIZIEventsIntl&) = delete;

  // Initialises the mutex and the condition variable and resets the event;
  // 0 or the platform error. Call once, before anything else.
  int CreateEvntIntl();
  void ResetEvntIntl();
  void SetEvntIntl();
  // 0 signalled, 1 time-out, 2 error; see EventUtils::WaitforEvent.
  int WaitforEvntIntl(long long milliseconds);
  // Destroys the mutex and the condition variable (after CreateEvntIntl
  // succeeded).
  void CloseHandleIntl();

 private:
  pthread_mutex_t mutex_;
  pthread_cond_t condition_;
  bool notSignalled_ = true;
};

}  // namespace VORERaruz
