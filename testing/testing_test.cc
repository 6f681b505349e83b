/*
 * Tries out the shared test helpers: temporary folders, a sandbox root, semaphore sets, child
 * processes, and a clock that tests move by hand. The two child procedures come first and run when
 * the ChildProcessTest cases start them by name. Cases about clean-up keep a path or an id outside
 * an inner block, so they can look again once the helper's destructor has run.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/fake_clock.h"
#include "foundation/ipc/internal/lock_key.h"
#include "foundation/ipc/sysv_semaphore.h"
#include "foundation/logging/log_target_default.h"
#include "testing/sandbox.h"
#include "testing/semaphore_set.h"
#include "testing/temp_dir.h"

namespace velna::testing {
namespace {

VELNA_TEST_CHILD(EchoArgs) {
  for (const auto& a : args) printf("%s\n", a.c_str());
  const char* value = getenv("VELNA_CHILD_VALUE");
  fprintf(stderr, "env=%s\n", value ? value : "");
  return 3;
}

VELNA_TEST_CHILD(Sleeper) {
  printf("ready\n");
  // Output to a pipe or file is held in a buffer, so without the flush "ready" would stay there
  // while pause() blocks, and the waiting test would time out.
  fflush(stdout);
  pause();
  return 0;
}

TEST(TempDirTest, CreatesPrivateFolderAndRemovesItWithContent) {
  std::string path;
  {
    TempDir dir;
    path = dir.path();
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    std::string file = dir.WriteFile("a/b/c.txt", "hello");
    EXPECT_EQ("hello", ReadFile(file));
    // Without write permission on a/b an ordinary user cannot unlink c.txt, so the removal at the
    // end of the block only works if the folder's mode is dealt with first.
    ASSERT_EQ(0, chmod(dir.Path("a/b").c_str(), 0500));
  }
  EXPECT_NE(0, access(path.c_str(), F_OK));
}

TEST(SandboxTest, SetsAndRestoresTheSandboxRoot) {
  ScopedEnv clear("VELNA_SANDBOX_ROOT", std::nullopt);
  {
    ScopedSandboxRoot sandbox;
    ASSERT_NE(nullptr, getenv("VELNA_SANDBOX_ROOT"));
    EXPECT_EQ(sandbox.root(), getenv("VELNA_SANDBOX_ROOT"));
  }
  EXPECT_EQ(nullptr, getenv("VELNA_SANDBOX_ROOT"));
}

// Sets that the locks of a sandbox leave in the kernel (a process killed
// while it held one) go with the sandbox: the log lock of a log file in it,
// and the machine-wide locks keyed by its temporary key file and its
// lock-key folder. A set under any other key stays.
TEST(SandboxTest, RemovesTheSemaphoreSetsOfItsOwnLocks) {
  TempDir outside;
  const std::string otherLog = outside.WriteFile("other.log", "");
  auto makeSet = [](const std::string& path, int id) {
    // A failed key gives -1, the same as a failed semget, so one check for id >= 0 covers both.
    const key_t key = velna::SysvSemaphoreSet::MakeKey(path, id);
    return key == -1 ? -1 : semget(key, 2, IPC_CREAT | 0600);
  };
  const int kept = makeSet(otherLog, zizi::LogTargetDefault::kLockProjectId);
  ASSERT_GE(kept, 0);
  std::vector<int> own;
  {
    ScopedSandboxRoot sandbox;
    const std::string log = sandbox.Path("home/u/.local/state/run.log");
    ASSERT_EQ(0, system(("mkdir -p '" + sandbox.Path("home/u/.local/state") + "'").c_str()));
    FILE* file = fopen(log.c_str(), "w");
    ASSERT_NE(nullptr, file);
    fclose(file);
    ASSERT_TRUE(VORERaruz::lockkey::EnsureKeyFile(
        VORERaruz::lockkey::KeyFolder() + "/named", true));
    own = {makeSet(log, zizi::LogTargetDefault::kLockProjectId),
           makeSet(VORERaruz::lockkey::TemporaryKeyPath(), 19791198),
           makeSet(VORERaruz::lockkey::TemporaryKeyPath(), 36875944),
           makeSet(VORERaruz::lockkey::KeyFolder() + "/named", 7)};
    for (int id : own) ASSERT_GE(id, 0);
  }
  struct semid_ds info {};
  for (int id : own) EXPECT_FALSE(StatSemaphoreSet(id, &info)) << "set " << id << " stayed";
  EXPECT_TRUE(StatSemaphoreSet(kept, &info));
  // System V sets outlive the process that made them, so this one is removed by hand.
  EXPECT_EQ(0, semctl(kept, 0, IPC_RMID));
}

TEST(FakeClockTest, SleepAdvancesTimeWithoutWaiting) {
  FakeClock clock(5000, 100);
  clock.SleepMillis(250);
  clock.Advance(50);
  // 100 + 250 + 50 = 400, and the wall clock moves along, 5000 + 300 = 5300; Advance does not
  // count as sleep, so SleptMillis stays at 250.
  EXPECT_EQ(400, clock.MonotonicMillis());
  EXPECT_EQ(5300, clock.WallMillis());
  EXPECT_EQ(250, clock.SleptMillis());
}

TEST(ChildProcessTest, RunsAProcedureWithArgumentsEnvironmentAndExitCode) {
  ChildOptions options;
  options.env["VELNA_CHILD_VALUE"] = "42";
  ChildResult result = RunChild("EchoArgs", {"one", "two"}, options);
  EXPECT_EQ(3, result.exitCode);
  EXPECT_EQ("one\ntwo\n", result.out);
  EXPECT_EQ("env=42\n", result.err);
}

TEST(ChildProcessTest, WaitsForOutputAndReportsTheKillingSignal) {
  auto child = StartChild("Sleeper");
  ASSERT_TRUE(child->WaitForOutput("ready"));
  child->Kill(SIGKILL);
  ChildResult result = child->Wait();
  // A child ended by a signal has no exit code, which shows as -1.
  EXPECT_EQ(SIGKILL, result.signal);
  EXPECT_EQ(-1, result.exitCode);
}

}  // namespace
}  // namespace velna::testing
