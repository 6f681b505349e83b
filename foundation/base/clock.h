#pragma once

#include <chrono>
#include <cstdint>

namespace velna {

// Source of time for code that waits, times out or stamps records. Production
// code uses SystemClock(); tests inject a fake so that nothing sleeps for real.
// Implementations must be safe to call from any thread.
class Clock {
 public:
  virtual ~Clock() = default;

  // Milliseconds on a monotonic clock (never jumps with the wall clock).
  virtual int64_t MonotonicMillis() const = 0;

  // Milliseconds since 1970-01-01 UTC.
  virtual int64_t WallMillis() const = 0;

  // Blocks the calling thread for `millis` milliseconds (a fake advances
  // its own time instead).
  virtual void SleepMillis(int64_t millis) const = 0;
};

// The real clock, shared by the whole process.
const Clock& SystemClock();

}  // namespace velna
