#include "foundation/logging/binary_lock.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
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

// As another user: makes the set of a log file's lock before the run does
// and leaves its lock taken (args[0]: the log file). With args[1] "sleep"
// the process stays alive as other programs (a shell that prints
// "planted", then /bin/sleep, with the same process id) until it is killed;
// otherwise it ends.
VELNA_TEST_CHILD(PlantLogLock) {
  const int set = semget(ftok(args.at(0).c_str(), 11), 2, IPC_CREAT | IPC_EXCL | 0600);
  if (set < 0) return 2;
  // Operated on once, so that it looks initialised; semaphore 1 stays 0.
  sembuf touch[2] = {{0, 1, 0}, {0, -1, 0}};
  if (semop(set, touch, 2) != 0) return 3;
  if (args.size() > 1 && args[1] == "sleep") {
    // The other program says "planted" itself, once this one is gone.
    execl("/bin/sh", "sh", "-c", "echo planted; exec sleep 120", static_cast<char*>(nullptr));
    return 4;
  }
  printf("planted\n");
  fflush(stdout);
  return 0;
}

// The log's lock judges a set found under its key as the machine-wide locks
// do: one that another user planted does not make root's writer wait (root
// replaces it), whether its planter has ended or stays alive as a program
// that is not the installer.
TEST(BinaryLockTest, APlantedSetMakesNoRootWriterWait) {
  const std::string user = velna::testing::TestUserName();
  if (user.empty() || geteuid() != 0) GTEST_SKIP() << "needs root and the test user";
  for (const char* planter : {"ended", "sleep"}) {
    SCOPED_TRACE(planter);
    velna::testing::TempDir dir;
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
    const std::string path = dir.WriteFile("NX.log", "");
    velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user);
    velna::testing::ChildOptions asNobody;
    asNobody.runAsUser = "nobody";
    velna::testing::ChildProcess planting(velna::testing::SelfExecutable(),
                                          {"--velna-child=PlantLogLock", path, planter},
                                          asNobody);
    ASSERT_TRUE(planting.WaitForOutput("planted")) << planting.Wait(1000).err;
    if (std::string(planter) == "ended") {
      ASSERT_EQ(0, planting.Wait().exitCode);
    }
    const int planted = semget(ftok(path.c_str(), 11), 0, 0);
    ASSERT_GE(planted, 0);
    struct SetsRemoved {
      std::string path;
      ~SetsRemoved() {
        const int set = semget(ftok(path.c_str(), 11), 0, 0);
        if (set >= 0) semctl(set, 0, IPC_RMID);
      }
    } removed{path};

    BinaryLock lock;
    ASSERT_TRUE(lock.create(path, 11));
    EXPECT_NE(planted, lock.semaphoreSetId()) << "replaced";
    EXPECT_TRUE(lock.wait(2s)) << "the planted lock, taken, would have made it wait in vain";
    EXPECT_TRUE(lock.release());

    // Root's set is handed to the console user (whose file it is), never
    // through a group.
    struct semid_ds ds {};
    union {
      int val;
      struct semid_ds* buf;
    } arg;
    arg.buf = &ds;
    ASSERT_EQ(0, semctl(lock.semaphoreSetId(), 0, IPC_STAT, arg));
    EXPECT_EQ(0u, ds.sem_perm.cuid);
    EXPECT_EQ(getpwnam(user.c_str())->pw_uid, ds.sem_perm.uid);
    EXPECT_EQ(0600, ds.sem_perm.mode & 0777);
    EXPECT_TRUE(lock.finalize());
    EXPECT_FALSE(SetExists(path));
    planting.Kill(SIGKILL);
    planting.Wait();
  }
}

}  // namespace
}  // namespace zizi
