#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/base/clock.h"

namespace velna::testing {

// A clock whose time moves only when a test (or a sleep) advances it. A sleep
// advances both the monotonic and the wall time at once and returns
// immediately. Safe to use from several threads.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t wallMillis = 1'700'000'000'000, int64_t monotonicMillis = 1'000)
      : wall_(wallMillis), monotonic_(monotonicMillis) {}

  int64_t MonotonicMillis() const override { return monotonic_.load(); }
  int64_t WallMillis() const override { return wall_.load(); }
  void SleepMillis(int64_t millis) const override;

  void Advance(int64_t millis);
  // Total milliseconds slept through this clock.
  int64_t SleptMillis() const { return slept_.load(); }

 private:
  mutable std::atomic<int64_t> wall_;
  mutable std::atomic<int64_t> monotonic_;
  mutable std::atomic<int64_t> slept_{0};
};

}  // namespace velna::testing
