/*
 * Backs the process-wide clock with std::chrono: intervals come from steady_clock and timestamps
 * from system_clock, both cut to whole milliseconds.
 */
#include "foundation/base/clock.h"

#include <thread>

namespace velna {
namespace {

class RealClock final : public Clock {
 public:
  int64_t MonotonicMillis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  int64_t WallMillis() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  void SleepMillis(int64_t millis) const override {
    if (millis > 0) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  }
};

}  // namespace

const Clock& SystemClock() {
  // Built on the first call; C++ makes this initialisation thread-safe.
  static const RealClock clock;
  return clock;
}

}  // namespace velna
