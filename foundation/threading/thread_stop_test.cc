/*
 * Follows one thread through two nested stop scopes and checks which flag counts at each step.
 */
#include "foundation/threading/thread_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using VORERaruz::ThreadStopFlag;
using VORERaruz::ThreadStopRequested;
using VORERaruz::ThreadStopScope;

// A scope's flag is its own thread's; the inner of two nested scopes counts
// until it ends.
TEST(ThreadStopTest, TheInnermostScopeOfTheThreadCounts) {
  std::atomic<bool> outer{false};
  // Set from the start while outer is not, so the result of ThreadStopRequested tells which scope
  // is in force.
  std::atomic<bool> inner{true};
  EXPECT_EQ(nullptr, ThreadStopFlag());
  EXPECT_FALSE(ThreadStopRequested());
  {
    ThreadStopScope outerScope(outer);
    EXPECT_FALSE(ThreadStopRequested());
    {
      ThreadStopScope innerScope(inner);
      EXPECT_EQ(&inner, ThreadStopFlag());
      EXPECT_TRUE(ThreadStopRequested());
      bool elsewhere = true;
      // A new thread starts with a null pointer of its own, so neither scope is visible there.
      std::thread([&] { elsewhere = ThreadStopRequested() || ThreadStopFlag() != nullptr; })
          .join();
      EXPECT_FALSE(elsewhere);
    }
    EXPECT_EQ(&outer, ThreadStopFlag());
    outer = true;
    EXPECT_TRUE(ThreadStopRequested());
  }
  EXPECT_EQ(nullptr, ThreadStopFlag());
}

}  // namespace
