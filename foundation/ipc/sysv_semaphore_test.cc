/*
 * Tests the semaphore set handle against real kernel sets, with child processes as the other users
 * of a set. Each test makes a key from a file in its own temporary directory, and a guard removes
 * whatever set is left under that key. The children receive the key as an argument and report
 * through their output and exit code, where a different number stands for each step that failed.
 * Between them the tests cover creation races, bounded waits, undo after a kill, replacement of
 * abandoned sets, the judge callback and sharing with a second user.
 */
#include "foundation/ipc/sysv_semaphore.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/semaphore_set.h"
#include "testing/temp_dir.h"

namespace velna {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::RunChild;
using testing::StartChild;
using testing::TempDir;

// Removes whatever set a test left behind for its key.
class KeyGuard {
 public:
  // ftok needs an existing file, so the key file is written before the key is made from it.
  KeyGuard(const TempDir& dir, int projectId) {
    const std::string path = dir.WriteFile("key", "");
    key_ = SysvSemaphoreSet::MakeKey(path, projectId);
  }
  // Looks the set up by key, not by a remembered id, because children create sets and Open may
  // replace them. When the test has already removed the set, semget fails and nothing is done.
  ~KeyGuard() {
    const int id = ::semget(key_, 0, 0);
    if (id >= 0) ::semctl(id, 0, IPC_RMID);
  }
  key_t key() const { return key_; }
  std::string arg() const { return std::to_string(key_); }

 private:
  key_t key_ = -1;
};

struct semid_ds StatOf(int id) {
  struct semid_ds ds {};
  EXPECT_TRUE(velna::testing::StatSemaphoreSet(id, &ds));
  return ds;
}

key_t KeyArg(const std::vector<std::string>& args) {
  return static_cast<key_t>(std::stol(args.at(0)));
}

// Opens the set (initial value 100) and takes one away, without undo.
VELNA_TEST_CHILD(SemOpenAndDecrement) {
  SysvSemaphoreSet set;
  SysvSemaphoreOptions options;
  options.initialValues = {100};
  if (!set.Open(KeyArg(args), options)) return 2;
  // Without SEM_UNDO the decrement outlasts this child, so the parent can still count it after the
  // child has exited.
  if (set.Adjust(0, -1, 0, 5s) != SemResult::kDone) return 3;
  std::cout << (set.created() ? "created" : "attached") << std::endl;
  return 0;
}

// Takes the lock with undo and holds it until killed.
VELNA_TEST_CHILD(SemHoldForever) {
  SysvSemaphoreSet set;
  SysvSemaphoreOptions options;
  options.initialValues = {1};
  if (!set.Open(KeyArg(args), options)) return 2;
  // SEM_UNDO makes the kernel add the one back when this process ends, even by a kill; the
  // parent's test rests on that.
  if (set.Adjust(0, -1, SEM_UNDO, 5s) != SemResult::kDone) return 3;
  // Printed only after the semaphore is taken, and flushed by endl, so a parent that has seen it
  // knows the lock is held.
  std::cout << "held" << std::endl;
  std::this_thread::sleep_for(60s);
  return 0;
}

// Attaches to an existing set and takes and gives back semaphore 0.
VELNA_TEST_CHILD(SemUseExisting) {
  SysvSemaphoreSet set;
  if (!set.OpenExisting(KeyArg(args))) return 2;
  if (set.Adjust(0, -1, SEM_UNDO, 5s) != SemResult::kDone) return 3;
  if (set.Adjust(0, 1, SEM_UNDO, 5s) != SemResult::kDone) return 4;
  return 0;
}

TEST(SysvSemaphoreTest, CreatorInitialisesOthersAttachWithExistingSize) {
  TempDir dir;
  KeyGuard guard(dir, 7);
  SysvSemaphoreOptions options;
  options.initialValues = {0, 1};
  options.mode = 0666;  // asked for, but never granted to everyone

  SysvSemaphoreSet first;
  ASSERT_TRUE(first.Open(guard.key(), options));
  EXPECT_TRUE(first.created());
  EXPECT_EQ(2, first.size());
  EXPECT_EQ(0, first.GetValue(0));
  EXPECT_EQ(1, first.GetValue(1));
  // Create masks the mode with 0770, so the 0666 asked for becomes 0660.
  EXPECT_EQ(0660, StatOf(first.id()).sem_perm.mode & 0777);

  SysvSemaphoreOptions other;
  // Three values against a set of two: an opener that attaches takes the size from the kernel and
  // ignores its own initial values.
  other.initialValues = {5, 5, 5};
  SysvSemaphoreSet second;
  ASSERT_TRUE(second.Open(guard.key(), other));
  EXPECT_FALSE(second.created());
  EXPECT_EQ(first.id(), second.id());
  EXPECT_EQ(2, second.size());
  EXPECT_EQ(1, second.GetValue(1));  // values untouched by the second opener
  EXPECT_EQ(SemResult::kError, second.Adjust(2, 1, 0, 1s));  // no such semaphore

  ASSERT_TRUE(second.Remove());
  EXPECT_FALSE(second.attached());
  SysvSemaphoreSet third;
  EXPECT_FALSE(third.OpenExisting(guard.key()));
}

TEST(SysvSemaphoreTest, OpenExistingNeverCreates) {
  TempDir dir;
  KeyGuard guard(dir, 8);
  SysvSemaphoreSet set;
  EXPECT_FALSE(set.OpenExisting(guard.key()));
  // Checked before the semget below, which would overwrite errno.
  EXPECT_EQ(ENOENT, errno);
  EXPECT_LT(::semget(guard.key(), 0, 0), 0);
  EXPECT_EQ(-1, SysvSemaphoreSet::MakeKey(dir.Path("missing"), 1));
  // A key of -1, as MakeKey returns for a missing file, is turned down before any set is looked
  // up.
  EXPECT_FALSE(set.Open(-1, SysvSemaphoreOptions{}));
  EXPECT_EQ(SemResult::kError, set.Adjust(0, 1, 0, 1s));
  EXPECT_EQ(-1, set.GetValue(0));
}

// Eight children open the same key at once. Exclusive creation lets one of them make the set, and
// the others must wait for its values before they decrement.
TEST(SysvSemaphoreTest, ProcessesRacingToCreateInitialiseOnce) {
  TempDir dir;
  KeyGuard guard(dir, 9);
  constexpr int kChildren = 8;
  std::vector<std::unique_ptr<testing::ChildProcess>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(StartChild("SemOpenAndDecrement", {guard.arg()}));
  }
  int created = 0;
  for (auto& child : children) {
    testing::ChildResult result = child->Wait();
    ASSERT_EQ(0, result.exitCode) << result.err;
    if (result.out.find("created") != std::string::npos) ++created;
  }
  EXPECT_EQ(1, created);
  SysvSemaphoreSet set;
  ASSERT_TRUE(set.OpenExisting(guard.key()));
  // All children have exited by now, so the value is 100 - 8 = 92. A second initialisation would
  // have wiped out earlier decrements and left a higher value.
  EXPECT_EQ(100 - kChildren, set.GetValue(0));
}

TEST(SysvSemaphoreTest, WaitsAreBounded) {
  TempDir dir;
  KeyGuard guard(dir, 10);
  SysvSemaphoreOptions options;
  options.initialValues = {0};
  SysvSemaphoreSet set;
  ASSERT_TRUE(set.Open(guard.key(), options));

  const auto start = std::chrono::steady_clock::now();
  // The value is 0 and nobody raises it, so the decrement can only end by its timeout.
  EXPECT_EQ(SemResult::kTimedOut, set.Adjust(0, -1, SEM_UNDO, 200ms));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound leaves some slack under the 200 ms asked for; the upper one is wide so that a
  // slow machine does not fail the test.
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 10s);

  // With a timeout given, the kernel reports EAGAIN both for a time-out and for IPC_NOWAIT. The
  // flag decides that this is kWouldBlock, not kTimedOut.
  EXPECT_EQ(SemResult::kWouldBlock, set.Adjust(0, -1, IPC_NOWAIT, 1s));
  // Raises the value to 1 first: the next decrement has no time bound and would otherwise wait for
  // ever.
  EXPECT_EQ(SemResult::kDone, set.Adjust(0, 1, 0, std::nullopt));
  EXPECT_EQ(SemResult::kDone, set.Adjust(0, -1, 0, std::nullopt));
}

TEST(SysvSemaphoreTest, HolderKilledGivesTheLockBack) {
  TempDir dir;
  KeyGuard guard(dir, 14);
  auto holder = StartChild("SemHoldForever", {guard.arg()});
  ASSERT_TRUE(holder->WaitForOutput("held"));

  SysvSemaphoreSet set;
  ASSERT_TRUE(set.OpenExisting(guard.key()));
  // The value is 0 while the child lives, which shows that the lock was really taken before the
  // kill.
  EXPECT_EQ(SemResult::kWouldBlock, set.Adjust(0, -1, IPC_NOWAIT | SEM_UNDO, std::nullopt));
  holder->Kill(SIGKILL);
  holder->Wait();
  // Succeeds only because the kernel undid the dead child's decrement; no process gave the lock
  // back.
  EXPECT_EQ(SemResult::kDone, set.Adjust(0, -1, SEM_UNDO, 10s));
  EXPECT_EQ(SemResult::kDone, set.Adjust(0, 1, SEM_UNDO, 10s));
}

TEST(SysvSemaphoreTest, SetLeftUninitialisedByADeadCreatorIsReplaced) {
  TempDir dir;
  KeyGuard guard(dir, 12);
  // A creator that died between creating and initialising.
  const int stale = ::semget(guard.key(), 1, IPC_CREAT | IPC_EXCL | 0600);
  // No semop has run on this set, so its sem_otime is still 0, which is how an attaching process
  // recognises an uninitialised set.
  ASSERT_GE(stale, 0);

  SysvSemaphoreOptions options;
  options.initialValues = {1};
  // Open waits this long for the missing creator before it removes the set, so a short bound keeps
  // the test quick.
  options.initWait = 50ms;
  SysvSemaphoreSet set;
  ASSERT_TRUE(set.Open(guard.key(), options));
  EXPECT_TRUE(set.created());
  EXPECT_NE(stale, set.id());
  EXPECT_EQ(1, set.GetValue(0));
}

// What the judge makes of a set decides what Open and OpenExisting do with
// it (here: one of mode 0640, as a stranger's, that was never initialised):
// a refused set is neither waited on, nor removed as a dead creator's, nor
// used; only a set to replace is removed (and made afresh by Open).
TEST(SysvSemaphoreTest, TheJudgementDecidesWhatIsDoneWithAFoundSet) {
  TempDir dir;
  KeyGuard guard(dir, 15);
  const int foreign = ::semget(guard.key(), 1, IPC_CREAT | IPC_EXCL | 0640);
  ASSERT_GE(foreign, 0);
  SetJudgement judgement = SetJudgement::kRefuse;
  int judged = -1;
  SysvSemaphoreOptions options;
  options.initialValues = {1};
  options.initWait = 50ms;
  options.judge = [&](int id, const struct semid_ds& ds) {
    judged = id;
    // `judgement` is captured by reference, so assigning to it below changes what later calls
    // answer for the 0640 set. A set of mode 0600, as Open makes here, is judged kUse whatever the
    // variable says.
    return (ds.sem_perm.mode & 0777) == 0600 ? SetJudgement::kUse : judgement;
  };

  SysvSemaphoreSet set;
  EXPECT_FALSE(set.Open(guard.key(), options));
  // EACCES, not ETIMEDOUT, shows that the refusal came before the wait for initialisation.
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ(foreign, judged);
  EXPECT_FALSE(set.OpenExisting(guard.key(), options));
  EXPECT_EQ(EACCES, errno);
  EXPECT_EQ(foreign, ::semget(guard.key(), 0, 0)) << "never operated on, yet not removed";

  judgement = SetJudgement::kReplace;
  EXPECT_FALSE(set.OpenExisting(guard.key(), options));
  EXPECT_EQ(ENOENT, errno) << "removed, and nothing made in its place";
  EXPECT_LT(::semget(guard.key(), 0, 0), 0);

  const int again = ::semget(guard.key(), 1, IPC_CREAT | IPC_EXCL | 0640);
  ASSERT_GE(again, 0);
  // The first round judges the 0640 set and removes it; the next finds nothing under the key and
  // creates a set with the default mode 0600.
  ASSERT_TRUE(set.Open(guard.key(), options));
  EXPECT_TRUE(set.created());
  EXPECT_NE(again, set.id());
  EXPECT_EQ(0600, StatOf(set.id()).sem_perm.mode & 0777);
  EXPECT_EQ(1, set.GetValue(0));
  EXPECT_EQ(0, set.Waiters(0));

  // An initialised set found under the key and judged the process's own is
  // used as it is.
  const int made = set.id();
  SysvSemaphoreSet other;
  // Attaches without waiting out `initWait`, because creating the set ended with a semop that set
  // its sem_otime.
  ASSERT_TRUE(other.OpenExisting(guard.key(), options));
  EXPECT_EQ(made, other.id());
  EXPECT_FALSE(other.created());
}

TEST(SysvSemaphoreTest, SetHandedToAnotherUserCanBeSharedWithIt) {
  const std::string user = testing::TestUserName();
  // Root is needed both to give the set to another user and to run the child as that user.
  if (user.empty() || geteuid() != 0) GTEST_SKIP() << "needs root and the test user";
  struct passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(nullptr, pw);

  TempDir dir;
  KeyGuard guard(dir, 13);
  SysvSemaphoreOptions options;
  options.initialValues = {1};
  options.mode = 0660;
  options.owner = pw->pw_uid;
  options.group = pw->pw_gid;
  SysvSemaphoreSet set;
  ASSERT_TRUE(set.Open(guard.key(), options));
  const struct semid_ds ds = StatOf(set.id());
  EXPECT_EQ(pw->pw_uid, ds.sem_perm.uid);
  EXPECT_EQ(pw->pw_gid, ds.sem_perm.gid);
  EXPECT_EQ(0660, ds.sem_perm.mode & 0777);

  ChildOptions asUser;
  asUser.runAsUser = user;
  // The child changes the value as the other user, so this checks the right to alter the set as
  // well as to read it.
  testing::ChildResult result = RunChild("SemUseExisting", {guard.arg()}, asUser);
  EXPECT_EQ(0, result.exitCode) << result.err;

  // Without the hand-over the other user is kept out.
  ASSERT_TRUE(set.Remove());
  // The default options leave the owner alone and use mode 0600, so the new set stays with root.
  SysvSemaphoreOptions privateSet;
  privateSet.initialValues = {1};
  ASSERT_TRUE(set.Open(guard.key(), privateSet));
  result = RunChild("SemUseExisting", {guard.arg()}, asUser);
  // Exit code 2 means that OpenExisting itself failed, before the child tried any operation on the
  // semaphore.
  EXPECT_EQ(2, result.exitCode);
}

}  // namespace
}  // namespace velna
