#include "foundation/logging/binary_lock.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <chrono>
#include <string>

#include "testing/temp_dir.h"

namespace zizi {
namespace {

using namespace std::chrono_literals;

bool SetExists(const std::string& path) { return semget(ftok(path.c_str(), 11), 0, 0) >= 0; }

TEST(BinaryLockTest, MissingFileGivesNoLockAndEveryWaitFails) {
  velna::testing::TempDir dir;
  BinaryLock lock;
  EXPECT_FALSE(lock.create(dir.Path("missing.log"), 11));
  EXPECT_FALSE(lock.wait(10ms));
  EXPECT_FALSE(lock.release());
  EXPECT_TRUE(lock.finalize());
}

TEST(BinaryLockTest, LastUserRemovesTheSet) {
  velna::testing::TempDir dir;
  const std::string path = dir.WriteFile("NX.log", "");
  BinaryLock first, second;
  ASSERT_TRUE(first.create(path, 11));
  ASSERT_TRUE(first.create(path, 11));  // a second create counts no second user
  ASSERT_TRUE(second.create(path, 11));
  EXPECT_EQ(first.semaphoreSetId(), second.semaphoreSetId());

  EXPECT_TRUE(first.finalize());
  EXPECT_TRUE(SetExists(path));
  EXPECT_TRUE(second.finalize());
  EXPECT_FALSE(SetExists(path));
}

TEST(BinaryLockTest, OneHolderAtATimeAndNoSelfDeadlock) {
  velna::testing::TempDir dir;
  const std::string path = dir.WriteFile("NX.log", "");
  BinaryLock first, second;
  ASSERT_TRUE(first.create(path, 11));
  ASSERT_TRUE(second.create(path, 11));
  ASSERT_TRUE(first.wait(1s));
  EXPECT_FALSE(first.wait(1s));     // already held by this object: refused at once
  EXPECT_FALSE(second.wait(50ms));  // held elsewhere: times out
  EXPECT_FALSE(second.release());   // not held: nothing is given back
  EXPECT_TRUE(first.release());
  EXPECT_TRUE(second.wait(1s));
  EXPECT_TRUE(second.release());
}

}  // namespace
}  // namespace zizi
