/*
 * Moves simulated time by adding to atomic counters; a sleep of zero or less changes nothing.
 */
#include "testing/fake_clock.h"

namespace velna::testing {

void FakeClock::SleepMillis(int64_t millis) const {
  if (millis <= 0) return;
  slept_ += millis;
  wall_ += millis;
  monotonic_ += millis;
}

void FakeClock::Advance(int64_t millis) {
  wall_ += millis;
  monotonic_ += millis;
}

}  // namespace velna::testing
