// Machine-wide locks between objects, processes and users.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/ipc/internal/lock_key.h"
#include "foundation/ipc/mxb_binary_semaphore.h"
#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/system_level_mutex.h"
#include "foundation/system/console_user.h"
#include "foundation/system/sandbox_root.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/semaphore_set.h"
#include "testing/scoped_env.h"

namespace VORERaruz {
namespace {

using velna::testing::ChildOptions;
using velna::testing::RunChild;
using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;
using velna::testing::StartChild;
using velna::testing::TestUserName;

// The ids these tests lock with on their sandbox's "/tmp" key file. Each
// test has its own key file, but ftok keeps only the low bits of its inode,
// so a key may still equal one of another test running beside it: the ids
// differ from every other test's (the run logs lock with 11) so that keys
// never meet.
constexpr int kTestIds[] = {25, 26, 31, 32, 41, 42, 43, 44, 45, 46, 47};

struct MachineLockTest : ::testing::Test {
  // Mutex sets are never removed by their users: the test removes what its
  // sandbox's keys made, and nothing else.
  void TearDown() override {
    for (int id : kTestIds) {
      int set = semget(ftok(lockkey::TemporaryKeyPath().c_str(), id), 0, 0);
      if (set >= 0) semctl(set, 0, IPC_RMID);
    }
  }

  ScopedSandboxRoot sandbox;
  ScopedEnv consoleUser{"VELNA_CONSOLE_USER", "0"};
};

bool SetExists(int id) {
  key_t key = ftok(lockkey::TemporaryKeyPath().c_str(), id);
  return semget(key, 0, 0) >= 0;
}

// The permissions of the set under the key of `id` (zeros when none).
struct ipc_perm PermOf(int id) {
  struct semid_ds ds {};
  const int set = semget(ftok(lockkey::TemporaryKeyPath().c_str(), id), 0, 0);
  if (!velna::testing::StatSemaphoreSet(set, &ds)) return {};
  return ds.sem_perm;
}

TEST_F(MachineLockTest, SystemLevelMutexBetweenObjects) {
  const int id = 25;
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
  EXPECT_FALSE(SetExists(id)) << "probing creates nothing";
  SystemLevelMutex first(id), second(id);
  EXPECT_TRUE(second.waitUntilReleased(std::chrono::milliseconds(10)));
  EXPECT_TRUE(second.releaseLock()) << "nothing held, nothing to give back";

  ASSERT_TRUE(first.acquireLock());
  EXPECT_TRUE(first.acquireLock()) << "already held by this object";
  EXPECT_FALSE(second.acquireLock());
  EXPECT_TRUE(second.isLocked());
  EXPECT_TRUE(SystemLevelMutex::IsLocked(id));
  EXPECT_FALSE(second.waitUntilReleased(std::chrono::milliseconds(50)));
  EXPECT_FALSE(first.waitUntilReleased(std::chrono::milliseconds(50)));

  ASSERT_TRUE(first.releaseLock());
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
  EXPECT_TRUE(second.acquireLock());
  EXPECT_FALSE(first.acquireLock());
  {
    SystemLevelMutex third(id);
    EXPECT_FALSE(third.acquireLock());
  }
  EXPECT_TRUE(SetExists(id));

  // The set is private to its user.
  EXPECT_EQ(0600u, PermOf(id).mode & 0777u);
}

TEST_F(MachineLockTest, NativeLockPlacesAndSharingWithTheMutex) {
  const int id = 26;
  EXPECT_FALSE(NativeLock::IsLocked(id, 2, kLockTypeTemporary, nullptr, false));
  EXPECT_FALSE(SetExists(id)) << "the probe leaves no set behind";
  {
    NativeLock a(id, 2, kLockTypeTemporary, nullptr, false);
    NativeLock b(id, 2, kLockTypeTemporary, "", false);
    NativeLock c(id, 2, kLockTypeTemporary, nullptr, false);
    EXPECT_FALSE(a.isLocked());
    ASSERT_TRUE(a.acquireLock());
    EXPECT_TRUE(a.acquireLock()) << "a second acquire takes no second place";
    EXPECT_TRUE(c.isLocked());
    ASSERT_TRUE(b.acquireLock());
    EXPECT_FALSE(c.acquireLock());
    EXPECT_TRUE(NativeLock::IsLocked(id, 2, kLockTypeTemporary, nullptr, false));
    EXPECT_TRUE(a.releaseLock());
    EXPECT_TRUE(a.releaseLock());
    EXPECT_TRUE(c.acquireLock());
  }
  EXPECT_FALSE(SetExists(id)) << "the last user removes the set";

  // A count-1 lock and a mutex of the same id share one set.
  const int shared = 13;
  {
    NativeLock lock(shared, 1, kLockTypeTemporary, nullptr, false);
    ASSERT_TRUE(lock.acquireLock());
    EXPECT_TRUE(SystemLevelMutex::IsLocked(shared));
    SystemLevelMutex mutex(shared);
    EXPECT_FALSE(mutex.acquireLock());
    ASSERT_TRUE(lock.releaseLock());
    ASSERT_TRUE(mutex.acquireLock());
    NativeLock other(shared, 1, kLockTypeTemporary, nullptr, false);
    EXPECT_FALSE(other.acquireLock());
    EXPECT_TRUE(other.isLocked());
  }
  // The other way round: the mutex makes a set of one semaphore, which the
  // lock opens with the size it has.
  const int mutexFirst = 14;
  SystemLevelMutex mutex(mutexFirst);
  ASSERT_TRUE(mutex.acquireLock());
  {
    NativeLock lock(mutexFirst, 1, kLockTypeTemporary, nullptr, false);
    EXPECT_TRUE(lock.createLock());
    EXPECT_FALSE(lock.acquireLock());
    EXPECT_TRUE(lock.isLocked());
  }
  ASSERT_TRUE(mutex.releaseLock());
  NativeLock lock(mutexFirst, 1, kLockTypeTemporary, nullptr, false);
  EXPECT_TRUE(lock.acquireLock());
}

TEST_F(MachineLockTest, KeyFilesAreMadeOnceAndKept) {
  const std::string folder = lockkey::KeyFolder();
  {
    NativeLock lock(21, 1, kLockTypeTemporary, "installer.lock", false);
    ASSERT_TRUE(lock.acquireLock());
  }
  struct stat info {};
  ASSERT_EQ(0, lstat((folder + "/installer.lock").c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(0644u, info.st_mode & 07777);
  ino_t inode = info.st_ino;
  {
    NativeLock holder(21, 1, kLockTypeTemporary, "installer.lock", false);
    ASSERT_TRUE(holder.acquireLock());
    NativeLock other(21, 1, kLockTypeTemporary, "installer.lock", false);
    EXPECT_FALSE(other.acquireLock());
  }
  ASSERT_EQ(0, lstat((folder + "/installer.lock").c_str(), &info));
  EXPECT_EQ(inode, info.st_ino) << "the same key file, so the same key";

  // Refused names and planted links.
  ASSERT_EQ(0, symlink("/etc/hostname", (folder + "/planted").c_str()));
  const char* refused[] = {"../escape", "a/b", ".", "..", "planted"};
  for (const char* name : refused) {
    SCOPED_TRACE(name);
    NativeLock lock(22, 1, kLockTypeTemporary, name, false);
    EXPECT_FALSE(lock.createLock());
    EXPECT_FALSE(lock.acquireLock());
    EXPECT_TRUE(lock.isLocked()) << "an unusable lock counts as busy";
    EXPECT_TRUE(NativeLock::IsLocked(22, 1, kLockTypeTemporary, name, false));
  }
  EXPECT_NE(0, access(sandbox.Path("var/lib/Velna/escape").c_str(), F_OK));

  // A path lock keeps its key file too.
  const std::string path = sandbox.Path("own.key");
  {
    NativeLock lock(23, 1, kLockTypePath, path.c_str(), false);
    EXPECT_TRUE(lock.acquireLock());
  }
  EXPECT_EQ(0, access(path.c_str(), F_OK));
  NativeLock relative(23, 1, kLockTypePath, "relative.key", false);
  EXPECT_FALSE(relative.acquireLock());
}

// Holds a lock until killed, or for args[2] milliseconds when given.
// args: kind ("mutex" or "lock<N>"), id, [milliseconds].
VELNA_TEST_CHILD(HoldLock) {
  const std::string kind = args.at(0);
  const int id = std::stoi(args.at(1));
  const int millis = args.size() > 2 ? std::stoi(args[2]) : 30000;
  std::unique_ptr<SystemLevelMutex> mutex;
  std::unique_ptr<NativeLock> lock;
  bool held;
  if (kind == "mutex") {
    mutex = std::make_unique<SystemLevelMutex>(id);
    held = mutex->acquireLock();
  } else {
    lock = std::make_unique<NativeLock>(id, std::stoi(kind.substr(4)), kLockTypeTemporary,
                                        nullptr, false);
    held = lock->acquireLock();
  }
  printf("%s\n", held ? "held" : "refused");
  fflush(stdout);
  if (!held) return 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  if (mutex) mutex->releaseLock();
  if (lock) lock->releaseLock();
  printf("released\n");
  fflush(stdout);
  return 0;
}

TEST_F(MachineLockTest, HoldersInOtherProcesses) {
  // A second holder is refused, then admitted once the first lets go.
  auto first = StartChild("HoldLock", {"mutex", "31", "3000"});
  ASSERT_TRUE(first->WaitForOutput("held"));
  SystemLevelMutex mutex(31);
  EXPECT_FALSE(mutex.acquireLock());
  EXPECT_TRUE(mutex.waitUntilReleased(std::chrono::seconds(20)));
  EXPECT_TRUE(mutex.acquireLock());
  EXPECT_EQ(0, first->Wait().exitCode);
  ASSERT_TRUE(mutex.releaseLock());

  // A holder killed with SIGKILL gives its place back.
  auto killed = StartChild("HoldLock", {"mutex", "31"});
  ASSERT_TRUE(killed->WaitForOutput("held"));
  EXPECT_FALSE(mutex.acquireLock());
  killed->Kill(SIGKILL);
  killed->Wait();
  EXPECT_TRUE(mutex.acquireLock());

  // Two places of a count-2 lock: two processes take them, a third waits
  // for one of them to die.
  auto one = StartChild("HoldLock", {"lock2", "32"});
  auto two = StartChild("HoldLock", {"lock2", "32"});
  ASSERT_TRUE(one->WaitForOutput("held"));
  ASSERT_TRUE(two->WaitForOutput("held"));
  NativeLock third(32, 2, kLockTypeTemporary, nullptr, false);
  EXPECT_TRUE(third.isLocked());
  EXPECT_FALSE(third.acquireLock());
  one->Kill(SIGKILL);
  one->Wait();
  EXPECT_TRUE(third.acquireLock());
  two->Kill(SIGKILL);
  two->Wait();
}

// As another user: tries to take and remove the installer's locks.
// Exit code: a bit for every attempt that was not refused.
VELNA_TEST_CHILD(TryOthersLocks) {
  const int id = std::stoi(args.at(0));
  int leaks = 0;
  SystemLevelMutex mutex(id);
  if (mutex.acquireLock()) leaks |= 1;
  if (!mutex.isLocked()) leaks |= 2;
  NativeLock lock(id, 1, kLockTypeTemporary, nullptr, false);
  if (lock.acquireLock()) leaks |= 4;
  if (!lock.isLocked()) leaks |= 8;
  int set = semget(ftok(lockkey::TemporaryKeyPath().c_str(), id), 0, 0);
  if (set >= 0 && semctl(set, 0, IPC_RMID) == 0) leaks |= 16;
  if (set >= 0 && semctl(set, 0, SETVAL, 1) == 0) leaks |= 32;
  return leaks;
}

// As the console user: takes the lock that root made for it, once free.
VELNA_TEST_CHILD(TakeSharedLock) {
  SystemLevelMutex mutex(std::stoi(args.at(0)));
  if (mutex.acquireLock()) return 1;
  printf("refused\n");
  fflush(stdout);
  if (!mutex.waitUntilReleased(std::chrono::seconds(20))) return 2;
  return mutex.acquireLock() ? 0 : 3;
}

TEST_F(MachineLockTest, OtherUsersAndTheConsoleUser) {
  const std::string user = TestUserName();
  ASSERT_FALSE(user.empty());
  ASSERT_EQ(0, chmod(sandbox.root().c_str(), 0755));
  ChildOptions asUser;
  asUser.runAsUser = user;

  // Root's lock, with root as the console user: nothing for another user.
  SystemLevelMutex mutex(41);
  ASSERT_TRUE(mutex.acquireLock());
  EXPECT_EQ(0, RunChild("TryOthersLocks", {"41"}, asUser).exitCode);
  EXPECT_TRUE(SystemLevelMutex::IsLocked(41));
  ASSERT_TRUE(mutex.releaseLock());
  EXPECT_FALSE(SetExists(41)) << "the set goes with the lock: no set of root's stays behind";

  // In a root copy that this user started through pkexec, root hands its
  // sets to that user (and to nobody else), so that the user's process can
  // share them.
  struct passwd* account = getpwnam(user.c_str());
  ASSERT_NE(nullptr, account);
  ScopedEnv starter("PKEXEC_UID", std::to_string(account->pw_uid));
  SystemLevelMutex shared(42);
  ASSERT_TRUE(shared.acquireLock());
  struct ipc_perm perm = PermOf(42);
  EXPECT_EQ(account->pw_uid, perm.uid);
  EXPECT_EQ(0u, perm.cuid);
  EXPECT_EQ(0600, perm.mode & 0777);
  auto child = StartChild("TakeSharedLock", {"42"}, asUser);
  ASSERT_TRUE(child->WaitForOutput("refused"));
  ASSERT_TRUE(shared.releaseLock());
  EXPECT_EQ(0, child->Wait().exitCode);
}

// As another user: makes a set of one semaphore under the key of id args[0]
// as a stranger would. args[1]: "held" (operated on once, left at 0) or
// "never" (never operated on); args[2], when given: the uid it is handed to.
// Prints the set's id.
VELNA_TEST_CHILD(PlantSet) {
  const int id = std::stoi(args.at(0));
  const int set =
      semget(ftok(lockkey::TemporaryKeyPath().c_str(), id), 1, IPC_CREAT | IPC_EXCL | 0600);
  if (set < 0) return 2;
  if (args.at(1) == "held") {
    sembuf touch[2] = {{0, 1, 0}, {0, -1, 0}};
    if (semop(set, touch, 2) != 0) return 3;
  }
  if (args.size() > 2) {
    struct semid_ds ds {};
    if (!velna::testing::StatSemaphoreSet(set, &ds)) return 4;
    ds.sem_perm.uid = static_cast<uid_t>(std::stoul(args[2]));
    if (!velna::testing::ChangeSemaphoreSet(set, &ds)) return 5;
  }
  printf("id=%d\n", set);
  return 0;
}

// As a user: what the user's run makes of the lock of id args[0]. Prints
// whether it counts as taken, whether this process could take it, and the id
// of the set then under the key (-1: none).
VELNA_TEST_CHILD(UserSeesLock) {
  const int id = std::stoi(args.at(0));
  const bool locked = SystemLevelMutex::IsLocked(id);
  SystemLevelMutex mutex(id);
  const bool acquired = mutex.acquireLock();
  printf("locked=%d acquired=%d id=%d\n", locked ? 1 : 0, acquired ? 1 : 0,
         semget(ftok(lockkey::TemporaryKeyPath().c_str(), id), 0, 0));
  return 0;
}

std::string PlantedId(const velna::testing::ChildResult& planted) {
  const size_t at = planted.out.find("id=");
  return at == std::string::npos
             ? "?"
             : planted.out.substr(at + 3, planted.out.find('\n', at) - at - 3);
}

// A set under one of the installer's keys that a user made whom the run does
// not trust: a user's run counts it as taken and leaves it alone; root
// removes it and makes its own (an install is not stopped by a stranger).
TEST_F(MachineLockTest, AStrangersSetStopsNoRootRunAndIsLeftAloneByAUsersRun) {
  const std::string user = TestUserName();
  ASSERT_FALSE(user.empty());
  ASSERT_EQ(0, chmod(sandbox.root().c_str(), 0755));
  (void)lockkey::TemporaryKeyPath();
  ChildOptions asUser;
  asUser.runAsUser = user;
  ChildOptions asStranger;
  asStranger.runAsUser = "nobody";

  struct Case {
    int id;
    const char* state;
  };
  for (const Case& planted : {Case{43, "held"}, Case{44, "never"}}) {
    SCOPED_TRACE(planted.state);
    velna::testing::ChildResult made =
        RunChild("PlantSet", {std::to_string(planted.id), planted.state}, asStranger);
    ASSERT_EQ(0, made.exitCode) << made.err;
    velna::testing::ChildResult seen =
        RunChild("UserSeesLock", {std::to_string(planted.id)}, asUser);
    EXPECT_EQ("locked=1 acquired=0 id=" + PlantedId(made) + "\n", seen.out) << seen.err;

    // Root: the stranger's set is no lock of this run.
    EXPECT_FALSE(SystemLevelMutex::IsLocked(planted.id));
    EXPECT_FALSE(SetExists(planted.id)) << "the probe removed it and made nothing";
    ASSERT_EQ(
        0,
        RunChild("PlantSet", {std::to_string(planted.id), planted.state}, asStranger).exitCode);
    SystemLevelMutex mutex(planted.id);
    ASSERT_TRUE(mutex.acquireLock());
    struct ipc_perm perm = PermOf(planted.id);
    EXPECT_EQ(0u, perm.uid);
    EXPECT_EQ(0u, perm.cuid);
    EXPECT_EQ(0600, perm.mode & 0777);
    EXPECT_EQ(0, RunChild("TryOthersLocks", {std::to_string(planted.id)}, asUser).exitCode);
    ASSERT_TRUE(mutex.releaseLock());
    EXPECT_FALSE(SetExists(planted.id)) << "the holder's set goes with the lock";
  }

  // The same for a counting lock of that key.
  ASSERT_EQ(0, RunChild("PlantSet", {"43", "held"}, asStranger).exitCode);
  {
    NativeLock lock(43, 1, kLockTypeTemporary, nullptr, false);
    EXPECT_TRUE(lock.acquireLock());
  }
  EXPECT_FALSE(SetExists(43));

  // A set that the user made and handed to another user, never operated on:
  // the user's run could remove it, but it is not the user's any more, so it
  // is neither taken for a dead creator's nor removed.
  velna::testing::ChildResult handed = RunChild("PlantSet", {"45", "never", "65534"}, asUser);
  ASSERT_EQ(0, handed.exitCode) << handed.err;
  velna::testing::ChildResult seen = RunChild("UserSeesLock", {"45"}, asUser);
  EXPECT_EQ("locked=1 acquired=0 id=" + PlantedId(handed) + "\n", seen.out) << seen.err;
}

// The user at the screen during a root run has no hand on that run's locks,
// nor on a later run's: root's sets are root's alone (0600). A set that an
// older build left (root's, 0660 with the console user's group) is trusted by
// that user's own run while the group holds nobody else, and taken over by a
// root run.
TEST_F(MachineLockTest, AFormerConsoleUserHasNoHandOnRootsLocks) {
  const std::string user = TestUserName();
  ASSERT_FALSE(user.empty());
  ASSERT_EQ(0, chmod(sandbox.root().c_str(), 0755));
  struct passwd* account = getpwnam(user.c_str());
  ASSERT_NE(nullptr, account);
  const gid_t group = account->pw_gid;
  ChildOptions asUser;
  asUser.runAsUser = user;

  {
    ScopedEnv console("VELNA_CONSOLE_USER", user);
    SystemLevelMutex mutex(46);
    ASSERT_TRUE(mutex.acquireLock());
    struct ipc_perm perm = PermOf(46);
    EXPECT_EQ(0u, perm.uid);
    EXPECT_EQ(0600, perm.mode & 0777);
    EXPECT_EQ(0, RunChild("TryOthersLocks", {"46"}, asUser).exitCode);
    NativeLock lock(47, 1, kLockTypeTemporary, nullptr, false);
    ASSERT_TRUE(lock.acquireLock());
    EXPECT_EQ(0600, PermOf(47).mode & 0777);
    EXPECT_EQ(0, RunChild("TryOthersLocks", {"47"}, asUser).exitCode);
    ASSERT_TRUE(mutex.releaseLock());
  }
  EXPECT_FALSE(SetExists(46)) << "nothing of the run stays for the user to hold";

  // An older build's set, held by the user who was at the screen then.
  const int old =
      semget(ftok(lockkey::TemporaryKeyPath().c_str(), 46), 1, IPC_CREAT | IPC_EXCL | 0660);
  ASSERT_GE(old, 0);
  struct semid_ds ds {};
  ASSERT_TRUE(velna::testing::StatSemaphoreSet(old, &ds));
  ds.sem_perm.gid = group;
  ASSERT_TRUE(velna::testing::ChangeSemaphoreSet(old, &ds));
  sembuf free = {0, 1, 0};
  ASSERT_EQ(0, semop(old, &free, 1));
  auto holder = StartChild("HoldLock", {"mutex", "46"}, asUser);
  ASSERT_TRUE(holder->WaitForOutput("held")) << holder->Wait(1000).err;

  // A later root run is not stopped by it: it takes the key over.
  SystemLevelMutex later(46);
  ASSERT_TRUE(later.acquireLock());
  EXPECT_NE(old, semget(ftok(lockkey::TemporaryKeyPath().c_str(), 46), 0, 0));
  EXPECT_EQ(0600, PermOf(46).mode & 0777);
  EXPECT_EQ(0, RunChild("TryOthersLocks", {"46"}, asUser).exitCode);
  ASSERT_TRUE(later.releaseLock());
  holder->Kill(SIGKILL);
  holder->Wait();
}

// Takes the log-file flag, leaves a mark, gives the flag back after a moment.
VELNA_TEST_CHILD(HoldFileOperation) {
  MXBLoggingFileOperationFlag flag;
  if (!flag.createFlag() || !flag.startFileOperation()) return 1;
  printf("started\n");
  fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  FILE* mark = fopen(args.at(0).c_str(), "w");
  if (mark) fclose(mark);
  if (!flag.endFileOperation()) return 2;
  return flag.finalizeFlag() ? 0 : 3;
}

TEST_F(MachineLockTest, LogFileFlagWaitsForTheOtherProcess) {
  ConsoleUserInfo root;
  ASSERT_TRUE(GetConsoleUser(root));
  velna::testing::MakeDirs(root.home);
  const std::string mark = sandbox.Path("ended");

  auto child = StartChild("HoldFileOperation", {mark});
  ASSERT_TRUE(child->WaitForOutput("started"));
  MXBLoggingFileOperationFlag flag;
  ASSERT_TRUE(flag.createFlag());
  {
    MXBBinarySemaphore quick;
    ASSERT_TRUE(quick.create(root.home.c_str(), MXBLoggingFileOperationFlag::kKeyId));
    quick.setWaitBound(std::chrono::milliseconds(20));
    EXPECT_FALSE(quick.tryWait()) << "bounded wait while the child holds it";
  }
  ASSERT_TRUE(flag.startFileOperation());
  EXPECT_EQ(0, access(mark.c_str(), F_OK)) << "taken only after the child gave it back";
  EXPECT_EQ(0, child->Wait().exitCode);
  EXPECT_TRUE(flag.endFileOperation());
  EXPECT_TRUE(flag.finalizeFlag());
  EXPECT_TRUE(flag.finalizeFlag());
  key_t key = ftok(root.home.c_str(), MXBLoggingFileOperationFlag::kKeyId);
  EXPECT_LT(semget(key, 0, 0), 0) << "the last user removed the set";
}

}  // namespace
}  // namespace VORERaruz
