/*
 * Covers starting, joining, cancelling and detaching a NativeThread, then the mutual exclusion of
 * the critical sections and the native lock. The procedures report through an atomic counter
 * passed as their argument, which is how a test knows that a thread has really run.
 */
#include "foundation/threading/native_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/threading/native_critical_section.h"
#include "foundation/threading/zizi_native_lock.h"

namespace VORERaruz {
namespace {

void AddOne(void* argument) { ++*static_cast<std::atomic<int>*>(argument); }

void SpinUntilStopped(void* argument) {
  auto* loops = static_cast<std::atomic<int>*>(argument);
  while (!NativeThread::StopRequested()) {
    ++*loops;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(NativeThreadTest, RunsJoinsAndForgets) {
  std::atomic<int> counter{0};
  NativeThread thread(false);
  EXPECT_EQ(pthread_t{}, thread.getHandle());
  pthread_t handle{};
  ASSERT_TRUE(thread.createNativeThread(AddOne, &counter, &handle));
  EXPECT_EQ(handle, thread.getHandle());
  int code = -1;
  EXPECT_TRUE(thread.waitForFinish(&code, false));
  EXPECT_EQ(0, code);
  EXPECT_EQ(1, counter.load());
  EXPECT_EQ(pthread_t{}, thread.getHandle());
  // Joined once: nothing is left to wait for.
  code = 77;
  // The 77 has to survive, since waitForFinish returns before it writes the code when no thread is
  // started.
  EXPECT_FALSE(thread.waitForFinish(&code, false));
  EXPECT_EQ(77, code);
}

TEST(NativeThreadTest, NeverStartedOrRefused) {
  NativeThread thread(false);
  int code = 77;
  EXPECT_FALSE(thread.waitForFinish(&code, false));
  EXPECT_FALSE(thread.waitForFinish(&code, true));
  EXPECT_EQ(77, code);
  pthread_t handle{};
  // A null procedure is refused before any state changes, so the object still counts as never
  // started.
  EXPECT_FALSE(thread.createNativeThread(nullptr, nullptr, &handle));
  EXPECT_EQ(pthread_t{}, thread.getHandle());
  EXPECT_FALSE(thread.waitForFinish(&code, false));
  EXPECT_EQ(77, code);
  // This thread was not started by a NativeThread, so its thread-local flag pointer is null.
  EXPECT_FALSE(NativeThread::StopRequested());
}

TEST(NativeThreadTest, CancelAsksTheProcedureToStopThenJoins) {
  std::atomic<int> loops{0};
  NativeThread thread(false);
  ASSERT_TRUE(thread.createNativeThread(SpinUntilStopped, &loops, nullptr));
  while (loops.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int code = -1;
  // The loop above has seen the procedure running, and it ends only when StopRequested turns true,
  // so this join returns only because of the cancel.
  EXPECT_TRUE(thread.waitForFinish(&code, true));
  EXPECT_EQ(0, code);
  EXPECT_EQ(pthread_t{}, thread.getHandle());
}

TEST(NativeThreadTest, DetachedThreadIsNotJoined) {
  // The detached thread writes to this local and cannot be joined, so the loop at the end waits
  // for the increment before the test returns.
  std::atomic<int> counter{0};
  NativeThread thread(true);
  ASSERT_TRUE(thread.createNativeThread(AddOne, &counter, nullptr));
  int code = 0;
  EXPECT_FALSE(thread.waitForFinish(&code, false));
  EXPECT_EQ(EINVAL, code);
  while (counter.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(NativeCriticalSectionTest, NamedSectionIsReentrantAndFreeAfterBalancedLeaves) {
  NativeCriticalSection section("edt.test.section");
  EXPECT_EQ(0, section.enter());
  EXPECT_EQ(0, section.enter());
  EXPECT_EQ(0, section.leave());
  EXPECT_EQ(0, section.leave());
  bool entered = false;
  // A recursive mutex is released only when every enter has been matched, so this thread would
  // block forever if one leave were missing.
  std::thread other([&] {
    AutoAcquireCriticalSection guard(section);
    entered = true;
  });
  other.join();
  EXPECT_TRUE(entered);
}

TEST(NativeCriticalSectionTest, SectionsAndLocksExcludeOtherThreads) {
  NativeCriticalSection plain("");
  NativeCriticalSection named("edt.test.counter");
  ZIZI_NativeLock::NativeLock lock;
  // These are plain longs on purpose of the check: each is protected only by its own lock, and
  // lost updates would leave it below 3 threads x 20000 rounds = 60000.
  long plainCount = 0, namedCount = 0, lockCount = 0;
  auto work = [&] {
    for (int i = 0; i < 20000; ++i) {
      {
        AutoAcquireCriticalSection guard(plain);
        ++plainCount;
      }
      {
        AutoAcquireCriticalSection guard(named);
        ++namedCount;
      }
      lock.acquireLock();
      ++lockCount;
      lock.freeLock();
    }
  };
  std::thread a(work), b(work), c(work);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(60000, plainCount);
  EXPECT_EQ(60000, namedCount);
  EXPECT_EQ(60000, lockCount);
}

}  // namespace
}  // namespace VORERaruz
