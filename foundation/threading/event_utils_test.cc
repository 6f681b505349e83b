/*
 * Exercises the events through the public EventUtils calls: how sets and waits pair up, how long a
 * timed wait lasts, wake-ups from another thread, and null handles. The fixture gives each of its
 * tests a fresh event and checks that destroying it succeeds. The null-handle test needs no event
 * and instead captures the log lines in g_lines.
 */
#include "foundation/threading/event_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <thread>

#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace {

using Clock = std::chrono::steady_clock;

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string g_lines;

// SetLogger takes this as a void pointer, so the compiler cannot check the parameter list against
// what the logger calls.
int RecordLine(int level, const char*, const char* component, const char*, const char*,
               const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char buffer[1024];
  vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  g_lines += std::to_string(level) + " " + component + ": " + buffer + "\n";
  return 0;
}

class EventUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    event_ = EventUtils::CreateEvnt();
    ASSERT_NE(nullptr, event_);
  }
  void TearDown() override { EXPECT_EQ(0, EventUtils::DestroyEvent(event_)); }

  ZIZI_Event_t event_ = nullptr;
};

TEST_F(EventUtilsTest, AutoResetTable) {
  struct Case {
    const char* what;
    int setsBefore;       // SetEvnt calls before the waits
    long long firstWait;  // milliseconds
    int firstResult;
    int secondResult;  // of a second WaitforEvent(event, 0)
  };
  const Case cases[] = {
      {"unsignalled, zero wait", 0, 0, 1, 1},      {"unsignalled, short wait", 0, 30, 1, 1},
      {"set before the wait is kept", 1, 0, 0, 1}, {"set before a blocking wait", 1, -1, 0, 1},
      {"two sets release one wait", 2, 0, 0, 1},   {"two sets, timed wait", 2, 1000, 0, 1},
  };
  // The rows share one event. That works because a wait leaves it unsignalled whatever its result,
  // so no set leaks into the next row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.setsBefore; ++i) EventUtils::SetEvnt(event_);
    EXPECT_EQ(c.firstResult, EventUtils::WaitforEvent(event_, c.firstWait));
    EXPECT_EQ(c.secondResult, EventUtils::WaitforEvent(event_, 0));
  }
}

TEST_F(EventUtilsTest, TimedWaitLastsAtLeastItsInterval) {
  auto start = Clock::now();
  EXPECT_EQ(1, EventUtils::WaitforEvent(event_, 120));
  // MillisSince rounds down, so a wait of 119.9 ms would count as 119 and fail.
  EXPECT_GE(MillisSince(start), 120);
}

TEST_F(EventUtilsTest, SetFromAnotherThreadReleasesOneWaiter) {
  for (long long timeout : {-1LL, 10000LL}) {
    SCOPED_TRACE(timeout);
    std::thread setter([this] {
      // The delay gives the main thread time to block first; if it does not, the set is kept and
      // the wait still returns 0.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EventUtils::SetEvnt(event_);
    });
    EXPECT_EQ(0, EventUtils::WaitforEvent(event_, timeout));
    setter.join();
  }

  // Two waiters, one set: exactly one of them is released.
  int released = 0, timedOut = 0;
  std::thread first(
      [&] { (EventUtils::WaitforEvent(event_, 400) == 0 ? released : timedOut)++; });
  // Adding 10 here and 1 in the other thread shows who got the signal: the total is 11 either way,
  // and released is 1 or 10. If both were released it would be 11, and 0 if neither was.
  std::thread second(
      [&] { (EventUtils::WaitforEvent(event_, 400) == 0 ? released : timedOut) += 10; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EventUtils::SetEvnt(event_);
  first.join();
  second.join();
  EXPECT_EQ(11, released + timedOut);
  EXPECT_TRUE(released == 1 || released == 10) << released;
}

TEST(EventUtilsNullTest, NullHandlesAreLoggedAndRefused) {
  g_lines.clear();
  SetLogger(reinterpret_cast<void*>(&RecordLine), nullptr);
  EventUtils::SetEvnt(nullptr);
  EXPECT_EQ(2, EventUtils::WaitforEvent(nullptr, 0));
  EXPECT_EQ(-1, EventUtils::DestroyEvent(nullptr));
  // Unhooks the recorder before the result is compared.
  SetLogger(nullptr, nullptr);
  EXPECT_EQ(
      "50 ZIZIEvents: NULL ZIZI_Event_t object passed in SetEvnt \n"
      "50 ZIZIEvents: NULL ZIZI_Event_t object passed in WaitforEvent \n"
      "50 ZIZIEvents: NULL ZIZI_Event_t object passed in DestroyEvent \n",
      g_lines);
}

}  // namespace
}  // namespace VORERaruz
