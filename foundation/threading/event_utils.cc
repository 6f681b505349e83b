/*
 * Implements auto-reset events as a flag guarded by a mutex, with a condition variable for the
 * waiters. EventUtils checks the handle for null and forwards to the ZIZIEventsIntl behind it,
 * whose methods touch the flag only under the mutex. A set clears notSignalled_ and wakes a
 * waiter; a wait puts the flag back before it returns, which is what makes the event reset itself.
 */
#include "foundation/threading/event_utils.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <memory>

#include "foundation/logging/util_log.h"
#include "foundation/threading/internal/zizi_events_intl.h"

namespace VORERaruz {
namespace {

const char kEventsComponent[] = "ZIZIEvents";
const char kIntlComponent[] = "ZIZIEventsIntl";

// The monotonic time `milliseconds` from now, saturating far in the future.
timespec DeadlineAfter(long long milliseconds) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long maxSeconds = static_cast<long long>(INT_MAX);  // ~68 years
  long long seconds = milliseconds / 1000;
  if (seconds > maxSeconds) seconds = maxSeconds;
  timespec deadline{};
  deadline.tv_sec = now.tv_sec + static_cast<time_t>(seconds);
  // The part below a second becomes nanoseconds: 1500 ms adds 1 s and 500000000 ns. If now.tv_nsec
  // is 700000000, the sum of 1200000000 is carried below into one more second and 200000000,
  // because pthread_cond_timedwait rejects a tv_nsec of a full second or more.
  deadline.tv_nsec = now.tv_nsec + static_cast<long>(milliseconds % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return deadline;
}

}  // namespace

int ZIZIEventsIntl::CreateEvntIntl() {
  int result = pthread_mutex_init(&mutex_, nullptr);
  if (result != 0) {
    UtilLog(50, kIntlComponent, "Failed to initialise the Mutex");
    return result;
  }
  pthread_condattr_t attributes;
  result = pthread_condattr_init(&attributes);
  if (result == 0) {
    // Time-outs must not stretch or shrink when the wall clock is changed.
    result = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    if (result == 0) result = pthread_cond_init(&condition_, &attributes);
    pthread_condattr_destroy(&attributes);
  }
  if (result != 0) {
    UtilLog(50, kIntlComponent, "Failed to initialise the Condition Variable");
    // The mutex is already initialised here, and CreateEvnt does not call CloseHandleIntl after a
    // failure, so it has to be undone on the spot.
    pthread_mutex_destroy(&mutex_);
    return result;
  }
  ResetEvntIntl();
  return 0;
}

void ZIZIEventsIntl::ResetEvntIntl() {
  pthread_mutex_lock(&mutex_);
  notSignalled_ = true;
  pthread_mutex_unlock(&mutex_);
}

void ZIZIEventsIntl::SetEvntIntl() {
  pthread_mutex_lock(&mutex_);
  notSignalled_ = false;
  // With nobody waiting this wakes no one, and the cleared flag alone keeps the set for the next
  // wait.
  pthread_cond_signal(&condition_);
  pthread_mutex_unlock(&mutex_);
}

int ZIZIEventsIntl::WaitforEvntIntl(long long milliseconds) {
  pthread_mutex_lock(&mutex_);
  int result = 0;
  if (notSignalled_) {
    if (milliseconds == -1) {
      while (notSignalled_ && result == 0) result = pthread_cond_wait(&condition_, &mutex_);
    } else {
      // One deadline for the whole wait, so spurious wake-ups do not extend
      // it. Other negative values time out at once.
      timespec deadline = DeadlineAfter(milliseconds < 0 ? 0 : milliseconds);
      while (notSignalled_ && result == 0) {
        result = pthread_cond_timedwait(&condition_, &mutex_, &deadline);
      }
      // A set that raced with the time-out still counts.
      if (result == ETIMEDOUT && !notSignalled_) result = 0;
    }
  }
  // Done on every outcome and still under the mutex, so one waiter consumes the signal and another
  // that wakes later finds the flag up and goes on waiting.
  notSignalled_ = true;
  pthread_mutex_unlock(&mutex_);
  if (result == 0) return 0;
  return result == ETIMEDOUT ? 1 : 2;
}

void ZIZIEventsIntl::CloseHandleIntl() {
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

ZIZI_Event_t EventUtils::CreateEvnt() {
  auto event = std::make_unique<ZIZIEventsIntl>();
  if (event->CreateEvntIntl() != 0) {
    UtilLog(40, kEventsComponent, "Failed in CreateEvnt");
    return nullptr;
  }
  // From here the caller owns the object, until DestroyEvent deletes it.
  return event.release();
}

void EventUtils::SetEvnt(ZIZI_Event_t event) {
  if (!event) {
    UtilLog(50, kEventsComponent, "NULL ZIZI_Event_t object passed in SetEvnt ");
    return;
  }
  event->SetEvntIntl();
}

int EventUtils::WaitforEvent(ZIZI_Event_t event, long long milliseconds) {
  if (!event) {
    UtilLog(50, kEventsComponent, "NULL ZIZI_Event_t object passed in WaitforEvent ");
    return 2;
  }
  return event->WaitforEvntIntl(milliseconds);
}

int EventUtils::DestroyEvent(ZIZI_Event_t event) {
  if (!event) {
    UtilLog(50, kEventsComponent, "NULL ZIZI_Event_t object passed in DestroyEvent ");
    return -1;
  }
  event->CloseHandleIntl();
  delete event;
  return 0;
}

}  // namespace VORERaruz
