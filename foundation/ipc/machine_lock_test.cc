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
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/ipc/internal/lock_key.h"
#include "foundation/ipc/mxb_binary_semaphore.h"
#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/root_hold.h"
#include "foundation/ipc/semaphore_set_exit.h"
#include "foundation/ipc/system_level_mutex.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/console_user.h"
#include "foundation/system/sandbox_root.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/semaphore_set.h"
#include "testing/test_bytes.h"

namespace VORERaruz {
namespace {

using velna::testing::ChildOptions;
using velna::testing::Occurrences;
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
constexpr int kTestIds[] = {25, 26, 31, 32, 41, 42, 43, 44, 45, 46, 47, 51,
                            52, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62};

struct MachineLockTest : ::testing::Test {
  // Mutex sets are never removed by their users: the test removes what its
  // sandbox's keys made, and nothing else.
  void TearDown() override {
    for (int id : kTestIds) {
      int set = semget(ftok(lockkey::TemporaryKeyPath().c_str(), id), 0, 0);
      if (set >= 0) semctl(set, 0, IPC_RMID);
    }
  }

  // The test user's name and the options that run a child as that user or
  // as "nobody".
  struct OtherUsers {
    std::string user;
    ChildOptions asUser;
    ChildOptions asNobody;
  };

  // Opens the sandbox to other users (its key file made by root first) and
  // fills `users`.
  void OpenToOtherUsers(OtherUsers& users) {
    users.user = TestUserName();
    ASSERT_FALSE(users.user.empty());
    ASSERT_EQ(0, chmod(sandbox.root().c_str(), 0755));
    (void)lockkey::TemporaryKeyPath();
    users.asUser.runAsUser = users.user;
    users.asNobody.runAsUser = "nobody";
  }

  ScopedSandboxRoot sandbox;
  ScopedEnv consoleUser{"VELNA_CONSOLE_USER", "0"};
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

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

// Waits (at most two minutes) until the file `path` exists.
bool WaitForFile(const std::string& path) {
  for (int i = 0; i < 24000 && access(path.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return access(path.c_str(), F_OK) == 0;
}

// Holds a lock until killed, or, when args[2] names a file, until that file
// exists. args: kind ("mutex" or "lock<N>"), id, [file].
VELNA_TEST_CHILD(HoldLock) {
  const std::string kind = args.at(0);
  const int id = std::stoi(args.at(1));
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
  if (args.size() < 3) {
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
  }
  if (!WaitForFile(args[2])) return 2;
  if (mutex) mutex->releaseLock();
  if (lock) lock->releaseLock();
  printf("released\n");
  fflush(stdout);
  return 0;
}

TEST_F(MachineLockTest, HoldersInOtherProcesses) {
  // A second holder is refused, then admitted once the first lets go.
  const std::string letGo = sandbox.Path("let-go");
  auto first = StartChild("HoldLock", {"mutex", "31", letGo});
  ASSERT_TRUE(first->WaitForOutput("held"));
  SystemLevelMutex mutex(31);
  EXPECT_FALSE(mutex.acquireLock());
  (void)sandbox.dir().WriteFile("let-go", "");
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
  OtherUsers users;
  ASSERT_NO_FATAL_FAILURE(OpenToOtherUsers(users));
  const auto& [user, asUser, asStranger] = users;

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

// Takes the log-file flag; once the file args[1] exists, leaves a mark
// (the file args[0]) and gives the flag back.
VELNA_TEST_CHILD(HoldFileOperation) {
  MXBLoggingFileOperationFlag flag;
  if (!flag.createFlag() || !flag.startFileOperation()) return 1;
  printf("started\n");
  fflush(stdout);
  if (!WaitForFile(args.at(1))) return 4;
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

  const std::string letGo = sandbox.Path("let-go");
  auto child = StartChild("HoldFileOperation", {mark, letGo});
  ASSERT_TRUE(child->WaitForOutput("started"));
  MXBLoggingFileOperationFlag flag;
  ASSERT_TRUE(flag.createFlag());
  {
    MXBBinarySemaphore quick;
    ASSERT_TRUE(quick.create(root.home.c_str(), MXBLoggingFileOperationFlag::kKeyId));
    quick.setWaitBound(std::chrono::milliseconds(20));
    EXPECT_FALSE(quick.tryWait()) << "bounded wait while the child holds it";
  }
  (void)sandbox.dir().WriteFile("let-go", "");
  ASSERT_TRUE(flag.startFileOperation());
  EXPECT_EQ(0, access(mark.c_str(), F_OK)) << "taken only after the child gave it back";
  EXPECT_EQ(0, child->Wait().exitCode);
  EXPECT_TRUE(flag.endFileOperation());
  EXPECT_TRUE(flag.finalizeFlag());
  EXPECT_TRUE(flag.finalizeFlag());
  key_t key = ftok(root.home.c_str(), MXBLoggingFileOperationFlag::kKeyId);
  EXPECT_LT(semget(key, 0, 0), 0) << "the last user removed the set";
}

// Makes, hands over and touches a set of one semaphore under the key of id
// args[0], step by step (args[1...]): "make:<octal mode>" creates it (never
// initialised), "hand:<uid>" and "group:<gid>" change its owner and group,
// "value:<n>" sets its value, "touch" operates on it once (which makes this
// process its last holder), "stay" keeps the process alive until it is
// killed, "sleep" keeps it alive as other programs (it becomes a shell that
// prints "ready", then /bin/sleep, with the same process id). Prints
// "ready" once the steps before "stay" or "sleep" are done.
VELNA_TEST_CHILD(KeepSet) {
  const key_t key = ftok(lockkey::TemporaryKeyPath().c_str(), std::stoi(args.at(0)));
  int set = semget(key, 0, 0);
  for (size_t step = 1; step < args.size(); ++step) {
    const std::string& what = args[step];
    const std::string value = what.substr(what.find(':') + 1);
    if (what.rfind("make:", 0) == 0) {
      set = semget(key, 1,
                   IPC_CREAT | IPC_EXCL | static_cast<int>(std::stoul(value, nullptr, 8)));
      if (set < 0) return 2;
    } else if (what.rfind("hand:", 0) == 0 || what.rfind("group:", 0) == 0) {
      struct semid_ds ds {};
      if (!velna::testing::StatSemaphoreSet(set, &ds)) return 3;
      if (what[0] == 'h') ds.sem_perm.uid = static_cast<uid_t>(std::stoul(value));
      if (what[0] == 'g') ds.sem_perm.gid = static_cast<gid_t>(std::stoul(value));
      if (!velna::testing::ChangeSemaphoreSet(set, &ds)) return 4;
    } else if (what.rfind("value:", 0) == 0) {
      if (semctl(set, 0, SETVAL, std::stoi(value)) != 0) return 6;
    } else if (what == "touch") {
      sembuf touch[2] = {{0, 1, 0}, {0, -1, 0}};
      if (semop(set, touch, 2) != 0) return 5;
    } else if (what == "sleep") {
      // The other program says "ready" itself, once this one is gone.
      execl("/bin/sh", "sh", "-c", "echo ready; exec sleep 120", static_cast<char*>(nullptr));
      return 7;
    } else if (what == "stay") {
      printf("ready\n");
      fflush(stdout);
      std::this_thread::sleep_for(std::chrono::minutes(2));
      return 0;
    }
  }
  printf("ready\n");
  return 0;
}

const char* JudgementName(velna::SetJudgement judgement) {
  switch (judgement) {
    case velna::SetJudgement::kUse:
      return "use";
    case velna::SetJudgement::kReplace:
      return "replace";
    case velna::SetJudgement::kRefuse:
      return "refuse";
  }
  return "?";
}

// What root's run makes of a set under one of its keys, by who made it, whom
// it was handed to, its mode, its value, who last operated on it and
// whether a root run holds the lock: a set that only root, the run's user
// and its starter could change, with values that fit the lock, is the
// run's own. Any other set is another run's only while a root process
// holds a place of its key (it is then left alone), and is replaced
// otherwise, whatever process last took it: alive or gone, root's (a
// process that is root holds no place of the lock for that), the owner's
// running this installer's program (this test binary stands for it, or a
// copy of it), or a process of another program.
TEST_F(MachineLockTest, WhatRootMakesOfASetByItsMakerModeAndTheRootHold) {
  const std::string user = TestUserName();
  ASSERT_FALSE(user.empty());
  struct passwd* account = getpwnam(user.c_str());
  ASSERT_NE(nullptr, account);
  const std::string uid = std::to_string(account->pw_uid);
  const std::string gid = std::to_string(account->pw_gid);
  ASSERT_EQ(0, chmod(sandbox.root().c_str(), 0755));
  (void)lockkey::TemporaryKeyPath();
  // A copy of the program, as an update runs from the temporary folder.
  const std::string copy = sandbox.Path("copy/installer");
  velna::testing::MakeDirs(sandbox.Path("copy"));
  std::filesystem::copy_file(velna::testing::SelfExecutable(), copy);
  ASSERT_EQ(0, chmod(copy.c_str(), 0755));

  enum Holder { kNever, kAlive, kCopy, kOtherProgram, kGone };
  struct Case {
    const char* name;
    const char* maker;  // "root", "user" or "nobody"
    std::vector<std::string> make;
    const char* holder;  // who touches it last
    Holder state;
    bool rootHold;  // a root run holds a place of the key
    velna::SetJudgement expected;
  };
  using J = velna::SetJudgement;
  const std::vector<std::string> handed = {"make:600", "hand:" + uid};
  const Case cases[] = {
      {"root's own, never taken", "root", {"make:600"}, "", kNever, false, J::kUse},
      {"root's own, taken, a root run holds the lock",
       "root",
       {"make:600"},
       "root",
       kAlive,
       true,
       J::kUse},
      {"root's own, its place count raised to 2",
       "root",
       {"make:600", "value:2"},
       "root",
       kGone,
       false,
       J::kReplace},
      {"root's own, its place count raised to 2, a root run holds the lock",
       "root",
       {"make:600", "value:2"},
       "root",
       kGone,
       true,
       J::kRefuse},
      {"root's, handed to the user, the user's run holds it", "root", handed, "user", kAlive,
       false, J::kReplace},
      {"root's, handed to the user, a root process holds it", "root", handed, "root", kAlive,
       false, J::kReplace},
      {"root's, handed to the user, a root run holds the lock", "root", handed, "root", kAlive,
       true, J::kRefuse},
      {"root's, handed to the user, held by a process of another program", "root", handed,
       "user", kOtherProgram, false, J::kReplace},
      {"root's, handed to the user, its holder gone", "root", handed, "user", kGone, false,
       J::kReplace},
      {"root's, handed to the user, never taken", "root", handed, "", kNever, false,
       J::kReplace},
      {"the user's, held by the user's live run",
       "user",
       {"make:600"},
       "user",
       kAlive,
       false,
       J::kReplace},
      {"the user's, held by the user's run from a copy of the program",
       "user",
       {"make:600"},
       "user",
       kCopy,
       false,
       J::kReplace},
      {"the user's, held by the user's live run, a root run holds the lock",
       "user",
       {"make:600"},
       "user",
       kAlive,
       true,
       J::kRefuse},
      {"the user's, its planter alive as another program",
       "user",
       {"make:600"},
       "user",
       kOtherProgram,
       false,
       J::kReplace},
      {"the user's, held by the user's live run, its place count raised to 2",
       "user",
       {"make:600", "value:2"},
       "user",
       kAlive,
       false,
       J::kReplace},
      {"the user's, left by a killed run",
       "user",
       {"make:600"},
       "user",
       kGone,
       false,
       J::kReplace},
      {"the user's 0666, held by the user's live run",
       "user",
       {"make:666"},
       "user",
       kAlive,
       false,
       J::kReplace},
      {"the user's 0666, last taken by another user's live run",
       "user",
       {"make:666"},
       "nobody",
       kAlive,
       false,
       J::kReplace},
      {"the user's 0660, held by the user's live run",
       "user",
       {"make:660"},
       "user",
       kAlive,
       false,
       J::kReplace},
      {"nobody's, held by nobody's live run",
       "nobody",
       {"make:600"},
       "nobody",
       kAlive,
       false,
       J::kReplace},
      {"nobody's, never taken", "nobody", {"make:600"}, "", kNever, false, J::kReplace},
      {"made by nobody, handed to the user, held by nobody",
       "nobody",
       {"make:600", "hand:" + uid},
       "nobody",
       kAlive,
       false,
       J::kReplace},
      {"root's 0666, last taken by nobody's live run",
       "root",
       {"make:666"},
       "nobody",
       kAlive,
       false,
       J::kReplace},
      {"root's 0666, held by a live root process",
       "root",
       {"make:666"},
       "root",
       kAlive,
       false,
       J::kReplace},
      {"root's 0666, a root run holds the lock",
       "root",
       {"make:666"},
       "nobody",
       kAlive,
       true,
       J::kRefuse},
      {"root's 0660 shared with the user's group, held by the user",
       "root",
       {"make:660", "group:" + gid},
       "user",
       kAlive,
       false,
       J::kReplace},
  };
  auto as = [&](const std::string& who) {
    ChildOptions options;
    if (who == "user") options.runAsUser = user;
    if (who == "nobody") options.runAsUser = "nobody";
    return options;
  };
  const int id = 51;
  const std::string name = std::to_string(id);
  const key_t key = ftok(lockkey::TemporaryKeyPath().c_str(), id);
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> steps = {name};
    steps.insert(steps.end(), row.make.begin(), row.make.end());
    velna::testing::ChildResult made = RunChild("KeepSet", steps, as(row.maker));
    ASSERT_EQ(0, made.exitCode) << made.err;
    std::unique_ptr<velna::testing::ChildProcess> holder;
    if (row.state == kAlive || row.state == kOtherProgram) {
      holder = StartChild("KeepSet", {name, "touch", row.state == kAlive ? "stay" : "sleep"},
                          as(row.holder));
    } else if (row.state == kCopy) {
      holder = std::make_unique<velna::testing::ChildProcess>(
          copy, std::vector<std::string>{"--velna-child=KeepSet", name, "touch", "stay"},
          as(row.holder));
    } else if (row.state == kGone) {
      ASSERT_EQ(0, RunChild("KeepSet", {name, "touch"}, as(row.holder)).exitCode);
    }
    if (holder) {
      ASSERT_TRUE(holder->WaitForOutput("ready")) << holder->Wait(1000).err;
    }
    // A root run's place of the lock, held where only root can.
    RootHold hold;
    if (row.rootHold) {
      ASSERT_TRUE(hold.Take(key, 1, std::chrono::milliseconds(0)));
    }
    const int set = semget(key, 0, 0);
    struct semid_ds ds {};
    ASSERT_TRUE(velna::testing::StatSemaphoreSet(set, &ds));
    EXPECT_STREQ(JudgementName(row.expected),
                 JudgementName(lockkey::JudgeSet(set, ds, RunStarter(), {1})));

    // Root's run: a probe replaces the set it may replace (removes it and
    // finds the lock free); the others stay as they are.
    const bool locked = SystemLevelMutex::IsLocked(id);
    if (row.expected == J::kReplace) {
      EXPECT_FALSE(locked);
      EXPECT_LT(semget(key, 0, 0), 0) << "replaced";
    } else {
      EXPECT_EQ(set, semget(key, 0, 0)) << "left in place";
    }
    if (row.rootHold) {
      EXPECT_TRUE(locked) << "a root run holds it";
    }
    hold.Release();
    if (holder) {
      holder->Kill(SIGKILL);
      holder->Wait();
    }
    const int left = semget(key, 0, 0);
    if (left >= 0) semctl(left, 0, IPC_RMID);
  }
}

// The log function of the children below: each line to standard output.
int PrintLogLine(int, const char*, const char*, const char*, const char*, const char* format,
                 ...) {
  va_list arguments;
  va_start(arguments, format);
  vprintf(format, arguments);
  va_end(arguments);
  printf("\n");
  fflush(stdout);
  return 0;
}

// A set planted under a lock's key by a user who keeps the planting process
// alive as another program (value 0, as taken): no run of the installer
// holds it, so root's run replaces it and takes the lock, as a mutex and as
// a counting lock of that key; the planter's user's own run still counts it
// as taken.
TEST_F(MachineLockTest, APlanterAliveAsAnotherProgramStopsNoRootRun) {
  OtherUsers users;
  ASSERT_NO_FATAL_FAILURE(OpenToOtherUsers(users));
  const auto& [user, asUser, asNobody] = users;
  const key_t key = ftok(lockkey::TemporaryKeyPath().c_str(), 56);
  for (const char* kind : {"mutex", "lock"}) {
    SCOPED_TRACE(kind);
    auto planter = StartChild("KeepSet", {"56", "make:600", "touch", "sleep"}, asUser);
    ASSERT_TRUE(planter->WaitForOutput("ready")) << planter->Wait(1000).err;
    const int planted = semget(key, 0, 0);
    ASSERT_GE(planted, 0);
    velna::testing::ChildResult seen = RunChild("UserSeesLock", {"56"}, asUser);
    EXPECT_EQ("locked=1 acquired=0 id=" + std::to_string(planted) + "\n", seen.out);

    if (std::string(kind) == "mutex") {
      SystemLevelMutex mutex(56);
      ASSERT_TRUE(mutex.acquireLock());
      EXPECT_NE(planted, semget(key, 0, 0)) << "replaced";
      EXPECT_EQ(0u, PermOf(56).uid);
      ASSERT_TRUE(mutex.releaseLock());
    } else {
      NativeLock lock(56, 1, kLockTypeTemporary, nullptr, false);
      ASSERT_TRUE(lock.acquireLock());
      EXPECT_NE(planted, semget(key, 0, 0)) << "replaced";
      ASSERT_TRUE(lock.releaseLock());
    }
    EXPECT_FALSE(SetExists(56)) << "root's own set goes with its run";
    planter->Kill(SIGKILL);
    planter->Wait();
  }
}

// As a user: plants a set under the key of each id in args[2...] (the
// first a mutex's, of one semaphore; any other a one-holder lock's, of two),
// each taken (0), and then ends as args[0] says ("stopped", "traced" or
// "runs") with the program args[1]. See PlantSetsThenBecome.
VELNA_TEST_CHILD(PlantSetsThenBecome) {
  std::vector<velna::testing::PlantedSet> sets;
  for (size_t index = 2; index < args.size(); ++index) {
    sets.push_back({ftok(lockkey::TemporaryKeyPath().c_str(), std::stoi(args[index])),
                    index == 2 ? 1 : 2, 0});
  }
  const velna::testing::PlanterEnd end = velna::testing::PlanterEndNamed(args.at(0));
  // Never run (stopped or traced), but harmless if it were.
  const std::vector<std::string> programArgs =
      end == velna::testing::PlanterEnd::kRunsAs
          ? std::vector<std::string>{"600"}
          : std::vector<std::string>{"--velna-child=KeepSet"};
  return velna::testing::PlantSetsThenBecome(sets, end, args.at(1), programArgs);
}

// A user takes a set under a mutex's and a lock's key (taken, 0600) and
// the same process then becomes a copy of this installer's program that is
// stopped (SIGSTOP) or held by ptrace before any of its code runs, or a
// setuid-root program that waits: its process lives, runs the installer's
// bytes or runs as root, and none of that is a run. Root's run replaces
// the sets and takes the locks; nothing of either stays.
TEST_F(MachineLockTest, AUsersProcessThatBecameTheProgramOrARootProgramStopsNoRootRun) {
  OtherUsers users;
  ASSERT_NO_FATAL_FAILURE(OpenToOtherUsers(users));
  const auto& [user, asUser, asNobody] = users;
  // A copy of the installer's program, and a setuid-root program of this
  // test's own that waits.
  const velna::testing::PlanterPrograms programs =
      velna::testing::MakePlanterPrograms(sandbox.Path("programs"),
                                          velna::testing::SelfExecutable());
  const std::string& copy = programs.copy;
  const std::string& setuid = programs.setuidRoot;
  const bool setuidRuns = programs.setuidRuns;

  const key_t mutexKey = ftok(lockkey::TemporaryKeyPath().c_str(), 57);
  const key_t lockKey = ftok(lockkey::TemporaryKeyPath().c_str(), 59);
  struct Case {
    const char* how;
    const std::string& program;
  };
  for (const Case& row : {Case{"stopped", copy}, Case{"traced", copy}, Case{"runs", setuid}}) {
    SCOPED_TRACE(row.how);
    if (row.program == setuid && !setuidRuns) {
      GTEST_SKIP() << "the sandbox's volume ignores setuid bits: a root program is not "
                      "covered here";
    }
    velna::testing::ChildProcess planter(
        velna::testing::SelfExecutable(),
        {"--velna-child=PlantSetsThenBecome", row.how, row.program, "57", "59"}, asUser);
    ASSERT_TRUE(planter.WaitForOutput("planted ")) << planter.Wait(1000).exitCode;
    const velna::testing::PlantedProcess planted(planter);
    const pid_t holder = planted.pid();
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(planted.Became(velna::testing::PlanterEndNamed(row.how))) << row.how;
    const int plantedMutex = semget(mutexKey, 0, 0);
    const int plantedLock = semget(lockKey, 0, 0);
    ASSERT_GE(plantedMutex, 0);
    ASSERT_GE(plantedLock, 0);
    ASSERT_EQ(holder, semctl(plantedMutex, 0, GETPID)) << "its last holder";

    testing::internal::CaptureStdout();
    SetLogger(reinterpret_cast<void*>(&PrintLogLine), nullptr);
    {
      SystemLevelMutex mutex(57);
      EXPECT_FALSE(mutex.isLocked());
      EXPECT_TRUE(mutex.acquireLock());
      EXPECT_NE(plantedMutex, semget(mutexKey, 0, 0)) << "replaced";
      EXPECT_EQ(0u, PermOf(57).uid);
      NativeLock lock(59, 1, kLockTypeTemporary, nullptr, false);
      EXPECT_TRUE(lock.acquireLock());
      EXPECT_NE(plantedLock, semget(lockKey, 0, 0)) << "replaced";
      EXPECT_TRUE(mutex.releaseLock());
    }
    SetLogger(nullptr, nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(Contains(log, "is held by")) << log;
    EXPECT_FALSE(SetExists(57)) << "root's own sets go with its run";
    EXPECT_FALSE(SetExists(59));
  }
}

// A root run that another user started through pkexec holds the lock; its
// set is handed to that user, who frees a place in it. Another root run is
// still turned away (by the first run's hold, which only root processes
// can take), says so, and leaves the set alone; it gets the lock once the
// first run has ended.
TEST_F(MachineLockTest, RootRunsExcludeEachOtherWhateverTheSetSays) {
  OtherUsers users;
  ASSERT_NO_FATAL_FAILURE(OpenToOtherUsers(users));
  const auto& [user, asUser, asNobody] = users;
  struct passwd* account = getpwnam(user.c_str());
  ASSERT_NE(nullptr, account);
  const key_t key = ftok(lockkey::TemporaryKeyPath().c_str(), 58);
  ChildOptions startedByUser;
  startedByUser.env["PKEXEC_UID"] = std::to_string(account->pw_uid);
  auto first = StartChild("HoldLock", {"mutex", "58"}, startedByUser);
  ASSERT_TRUE(first->WaitForOutput("held")) << first->Wait(1000).err;
  const int set = semget(key, 0, 0);
  ASSERT_EQ(account->pw_uid, PermOf(58).uid);
  ASSERT_EQ(0, RunChild("KeepSet", {"58", "value:1"}, asUser).exitCode);

  testing::internal::CaptureStdout();
  SetLogger(reinterpret_cast<void*>(&PrintLogLine), nullptr);
  SystemLevelMutex other(58);
  EXPECT_FALSE(other.acquireLock());
  EXPECT_TRUE(SystemLevelMutex::IsLocked(58));
  EXPECT_FALSE(other.waitUntilReleased(std::chrono::milliseconds(50)));
  {
    NativeLock lock(58, 1, kLockTypeTemporary, nullptr, false);
    EXPECT_FALSE(lock.acquireLock(std::chrono::milliseconds(50)));
    EXPECT_TRUE(lock.isLocked());
  }
  SetLogger(nullptr, nullptr);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Contains(log, "Lock 58 is held by another run as root.")) << log;
  EXPECT_EQ(set, semget(key, 0, 0)) << "left for the run that holds it";

  first->Kill(SIGKILL);
  first->Wait();
  EXPECT_TRUE(other.waitUntilReleased(std::chrono::seconds(20)));
  EXPECT_TRUE(other.acquireLock());
  ASSERT_TRUE(other.releaseLock());
}

// Root's holds live in a folder that only root may change. When that
// folder is another user's, root cannot tell whether a root run holds a
// lock: it counts the lock as held, leaves a set it does not trust alone,
// and its log says why, once per operation: a wait looks again and again,
// and a look or a take asks at several steps.
TEST_F(MachineLockTest, HoldsThatCannotBeCheckedCountAsHeldAndTheLogSaysWhy) {
  OtherUsers users;
  ASSERT_NO_FATAL_FAILURE(OpenToOtherUsers(users));
  const auto& [user, asUser, asNobody] = users;
  struct passwd* account = getpwnam(user.c_str());
  ASSERT_NE(nullptr, account);
  const std::string folder = RootHoldFolder();
  velna::testing::MakeDirs(folder);
  ASSERT_EQ(0, chown(folder.c_str(), account->pw_uid, account->pw_gid));
  ASSERT_EQ(0, chmod(folder.c_str(), 0700));
  const key_t key = ftok(lockkey::TemporaryKeyPath().c_str(), 60);
  ASSERT_EQ(0, RunChild("KeepSet", {"60", "make:600", "touch"}, asUser).exitCode);
  const int planted = semget(key, 0, 0);
  ASSERT_GE(planted, 0);

  const std::string why = "cannot be checked in " + folder + " (Operation not permitted)";
  SystemLevelMutex mutex(60);
  std::unique_ptr<NativeLock> lock;
  const std::chrono::milliseconds wait(500);  // looked at every 10 ms
  const std::vector<std::pair<const char*, std::function<void()>>> operations = {
      {"the mutex's look", [] { EXPECT_TRUE(SystemLevelMutex::IsLocked(60)); }},
      {"the mutex's take", [&] { EXPECT_FALSE(mutex.acquireLock()); }},
      {"the mutex's wait", [&] { EXPECT_FALSE(mutex.waitUntilReleased(wait)); }},
      {"the lock's look",
       [] { EXPECT_TRUE(NativeLock::IsLocked(60, 1, kLockTypeTemporary, nullptr, false)); }},
      {"the lock's attach",
       [&] { lock = std::make_unique<NativeLock>(60, 1, kLockTypeTemporary, nullptr, false); }},
      {"the lock's wait", [&] { EXPECT_FALSE(lock->acquireLock(wait)); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    SetLogger(reinterpret_cast<void*>(&PrintLogLine), nullptr);
    operation();
    SetLogger(nullptr, nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    int lines = 0;
    for (size_t at = log.find(why); at != std::string::npos; at = log.find(why, at + 1)) ++lines;
    EXPECT_EQ(1, lines) << log;
  }
  lock.reset();
  EXPECT_EQ(planted, semget(key, 0, 0)) << "left alone";

  // Root's own folder again: the set is replaced.
  ASSERT_EQ(0, chown(folder.c_str(), 0, 0));
  EXPECT_TRUE(mutex.acquireLock());
  EXPECT_NE(planted, semget(key, 0, 0));
  ASSERT_TRUE(mutex.releaseLock());
}

// As a user: UserSeesLock, with the log lines the locks write.
VELNA_TEST_CHILD(UserSeesLockAndLogs) {
  SetLogger(reinterpret_cast<void*>(&PrintLogLine), nullptr);
  const int id = std::stoi(args.at(0));
  const bool locked = SystemLevelMutex::IsLocked(id);
  SystemLevelMutex mutex(id);
  const bool acquired = mutex.acquireLock();
  printf("locked=%d acquired=%d\n", locked ? 1 : 0, acquired ? 1 : 0);
  return 0;
}

// A run killed with SIGKILL leaves its set (its place given back). Its own
// user's next run takes it as before, root's next run replaces it, and the
// run of a user who may not even read it counts the lock as taken and says
// in its log whose set it is and who clears it. A set that another user's
// live run holds is that run's for a user's run that may not read it, and
// nothing for root's run, which replaces it.
TEST_F(MachineLockTest, ASetLeftByAKilledRunAndOneHeldByAnotherUsersRun) {
  OtherUsers users;
  ASSERT_NO_FATAL_FAILURE(OpenToOtherUsers(users));
  const auto& [user, asUser, asNobody] = users;
  const int id = 52;
  const key_t key = ftok(lockkey::TemporaryKeyPath().c_str(), id);
  auto killedRun = [&] {
    auto run = StartChild("HoldLock", {"mutex", std::to_string(id)}, asUser);
    ASSERT_TRUE(run->WaitForOutput("held")) << run->Wait(1000).err;
    run->Kill(SIGKILL);
    run->Wait();
    ASSERT_GE(semget(key, 0, 0), 0) << "SIGKILL leaves the set";
  };

  killedRun();
  velna::testing::ChildResult seen = RunChild("UserSeesLockAndLogs", {"52"}, asNobody);
  EXPECT_TRUE(Contains(seen.out, "locked=1 acquired=0")) << seen.out;
  EXPECT_TRUE(Contains(seen.out, "Lock 52: its semaphore set")) << seen.out;
  EXPECT_TRUE(Contains(seen.out, "belongs to " + user)) << seen.out;
  EXPECT_TRUE(Contains(seen.out, "a run that was killed left the set behind")) << seen.out;
  EXPECT_TRUE(Contains(seen.out, "cleared by the next run as root or as " + user)) << seen.out;

  seen = RunChild("UserSeesLockAndLogs", {"52"}, asUser);
  EXPECT_TRUE(Contains(seen.out, "locked=0 acquired=1")) << seen.out;

  killedRun();
  const int left = semget(key, 0, 0);
  SystemLevelMutex mutex(id);
  ASSERT_TRUE(mutex.acquireLock());
  EXPECT_NE(left, semget(key, 0, 0)) << "root replaced it";
  ASSERT_TRUE(mutex.releaseLock());

  // Held by the user's live run: nobody's run counts it as taken; root's
  // run replaces it, takes the lock and names no other run.
  auto live = StartChild("HoldLock", {"mutex", std::to_string(id)}, asUser);
  ASSERT_TRUE(live->WaitForOutput("held")) << live->Wait(1000).err;
  const int held = semget(key, 0, 0);
  seen = RunChild("UserSeesLockAndLogs", {"52"}, asNobody);
  EXPECT_TRUE(Contains(seen.out, "locked=1 acquired=0")) << seen.out;
  EXPECT_TRUE(Contains(seen.out, "either a run of that user holds the lock")) << seen.out;
  EXPECT_EQ(held, semget(key, 0, 0));
  testing::internal::CaptureStdout();
  SetLogger(reinterpret_cast<void*>(&PrintLogLine), nullptr);
  SystemLevelMutex other(id);
  EXPECT_FALSE(SystemLevelMutex::IsLocked(id));
  EXPECT_TRUE(other.acquireLock());
  SetLogger(nullptr, nullptr);
  const std::string rootLog = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(Contains(rootLog, "is held by")) << rootLog;
  EXPECT_NE(held, semget(key, 0, 0)) << "replaced";
  ASSERT_TRUE(other.releaseLock());
  live->Kill(SIGKILL);
  live->Wait();

  // A set of that user's that another user may read is not that user's run's
  // to use: it counts as taken.
  ASSERT_EQ(0, RunChild("KeepSet", {"52", "make:644", "touch"}, asUser).exitCode);
  seen = RunChild("UserSeesLockAndLogs", {"52"}, asNobody);
  EXPECT_TRUE(Contains(seen.out, "locked=1 acquired=0")) << seen.out;
  EXPECT_TRUE(Contains(seen.out, "of " + user)) << seen.out;
  EXPECT_TRUE(Contains(seen.out, "is not this run's to use")) << seen.out;
}

// Takes the locks a run takes (a mutex of id args[1], a lock of one holder
// of id args[2], an attachment to a lock of two holders of id args[3]) and
// never lets them go itself; then ends as args[0] says: "exit" (std::exit,
// as an error path or an exception caught in main does), "_exit" (as the
// copy whose threads are stuck does), or "wait" for a signal.
VELNA_TEST_CHILD(LocksThenEnd) {
  velna::RemoveIdleSemaphoreSetsAtExit();
  // Never destroyed: only the end of the process can give them back.
  auto* mutex = new SystemLevelMutex(std::stoi(args.at(1)));
  auto* lock = new NativeLock(std::stoi(args.at(2)), 1, kLockTypeTemporary, nullptr, false);
  auto* attached = new NativeLock(std::stoi(args.at(3)), 2, kLockTypeTemporary, nullptr, false);
  if (!mutex->acquireLock() || !lock->acquireLock() || !attached->createLock()) return 2;
  printf("held\n");
  fflush(stdout);
  if (args[0] == "exit") std::exit(3);
  if (args[0] == "_exit") {
    velna::RemoveIdleSemaphoreSets();
    _exit(4);
  }
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

// However a run's process ends short of SIGKILL, the sets of its locks go
// with it when nobody else uses them; a set that another process still
// holds or is attached to stays, and that hold is kept.
TEST_F(MachineLockTest, TheSetsOfARunGoWithItHoweverItEnds) {
  const std::vector<std::string> ids = {"53", "54", "55"};
  auto setsLeft = [&] {
    int left = 0;
    for (const std::string& id : ids) left += SetExists(std::stoi(id)) ? 1 : 0;
    return left;
  };
  struct Way {
    const char* how;
    int signal;  // sent once the locks are held (0: the child ends itself)
  };
  for (const Way& way : {Way{"exit", 0}, Way{"_exit", 0}, Way{"wait", SIGTERM},
                         Way{"wait", SIGINT}, Way{"wait", SIGHUP}}) {
    SCOPED_TRACE(std::string(way.how) + " " + std::to_string(way.signal));
    auto run = StartChild("LocksThenEnd", {way.how, ids[0], ids[1], ids[2]});
    ASSERT_TRUE(run->WaitForOutput("held")) << run->Wait(1000).err;
    if (way.signal != 0) {
      EXPECT_EQ(3, setsLeft());
      run->Kill(way.signal);
    }
    run->Wait();
    EXPECT_EQ(0, setsLeft()) << "no set of the run stays behind";
  }

  // SIGKILL cannot be seen: the sets stay (their places given back).
  auto killed = StartChild("LocksThenEnd", {"wait", ids[0], ids[1], ids[2]});
  ASSERT_TRUE(killed->WaitForOutput("held"));
  killed->Kill(SIGKILL);
  killed->Wait();
  EXPECT_EQ(3, setsLeft());
  EXPECT_FALSE(SystemLevelMutex::IsLocked(53));
  EXPECT_FALSE(NativeLock::IsLocked(54, 1, kLockTypeTemporary, nullptr, false));
  TearDown();

  // Another process holds the two-holder lock and waits for the mutex: both
  // sets stay for it, the idle one goes.
  auto run = StartChild("LocksThenEnd", {"wait", ids[0], ids[1], ids[2]});
  ASSERT_TRUE(run->WaitForOutput("held"));
  NativeLock other(55, 2, kLockTypeTemporary, nullptr, false);
  ASSERT_TRUE(other.acquireLock());
  std::thread waiter([] {
    SystemLevelMutex mutex(53);
    EXPECT_TRUE(mutex.waitUntilReleased(std::chrono::seconds(20)));
  });
  while (SetExists(53) && [] {
    const int set = semget(ftok(lockkey::TemporaryKeyPath().c_str(), 53), 0, 0);
    return semctl(set, 0, GETNCNT) == 0;
  }()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run->Kill(SIGTERM);
  run->Wait();
  waiter.join();
  EXPECT_FALSE(SetExists(54)) << "nobody else used it";
  EXPECT_TRUE(SetExists(55));
  EXPECT_TRUE(other.isLocked()) << "the other process's place is kept";
  NativeLock third(55, 2, kLockTypeTemporary, nullptr, false);
  EXPECT_TRUE(third.acquireLock());
  NativeLock fourth(55, 2, kLockTypeTemporary, nullptr, false);
  EXPECT_FALSE(fourth.acquireLock()) << "one place is still the other process's";
}

// As another user: makes a set under the key of each id in args[1...]
// whenever there is none, until the file args[0] exists (at most two
// minutes and 100000 sets).
VELNA_TEST_CHILD(RemakeSets) {
  std::vector<key_t> keys;
  for (size_t index = 1; index < args.size(); ++index) {
    keys.push_back(ftok(lockkey::TemporaryKeyPath().c_str(), std::stoi(args[index])));
  }
  return velna::testing::RemakeSetsUntil(keys, args.at(0), std::chrono::minutes(2), 100000);
}

// Three processes of a stranger make the sets of a mutex and of a counting
// lock again whenever they are missing: each time root replaces one, a new
// one is there before root can make its own. Root takes the locks all the
// same (by its hold alone when it never gets a set of its own), names the
// key and the stranger in its log when it does, and still excludes every
// other root run.
TEST_F(MachineLockTest, SetsThatAStrangerMakesAgainAndAgainStopNoRootLock) {
  OtherUsers users;
  ASSERT_NO_FATAL_FAILURE(OpenToOtherUsers(users));
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  struct passwd* account = getpwnam(stranger.c_str());
  ASSERT_NE(nullptr, account);
  ChildOptions asStranger;
  asStranger.runAsUser = stranger;
  const int mutexId = 61;
  const int lockId = 62;
  auto contestLine = [&](int id) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x",
                  static_cast<unsigned>(ftok(lockkey::TemporaryKeyPath().c_str(), id)));
    return "Lock " + std::to_string(id) + ": its semaphore set (key " + key +
           ") was made again by " + stranger + " (uid " + std::to_string(account->pw_uid) +
           ") each time this run removed it";
  };

  velna::testing::SetRemakers remakers("RemakeSets", 3, sandbox.Path("stop-remaking"),
                                       {std::to_string(mutexId), std::to_string(lockId)},
                                       asStranger);
  ASSERT_TRUE(remakers.started());
  int mutexContests = 0;
  int lockContests = 0;
  // Root gets a set of its own now and then (more often while the
  // stranger's processes wait for a processor); the rounds go on (at most
  // 1000) until each lock was taken once without one.
  for (int round = 0; round < 1000 && (mutexContests == 0 || lockContests == 0); ++round) {
    SCOPED_TRACE(round);
    // What the locks did, written down while the log is captured.
    std::string done;
    auto note = [&done](const char* what, bool value) {
      done += std::string(what) + "=" + (value ? "1 " : "0 ");
    };
    testing::internal::CaptureStdout();
    SetLogger(reinterpret_cast<void*>(&PrintLogLine), nullptr);
    {
      SystemLevelMutex mutex(mutexId);
      NativeLock lock(lockId, 1, kLockTypeTemporary, nullptr, false);
      note("mutex", mutex.acquireLock());
      note("lock", lock.acquireLock());
      note("full", mutex.tableFull() || lock.tableFull());
      // Another root run is kept out, whatever the sets under the keys.
      note("mutexLocked", SystemLevelMutex::IsLocked(mutexId));
      note("lockLocked", NativeLock::IsLocked(lockId, 1, kLockTypeTemporary, nullptr, false));
      SystemLevelMutex otherMutex(mutexId);
      NativeLock otherLock(lockId, 1, kLockTypeTemporary, nullptr, false);
      note("otherMutex", otherMutex.acquireLock());
      note("otherLock", otherLock.acquireLock());
      note("mutexReleased", mutex.releaseLock());
      note("lockReleased", lock.releaseLock());
      note("holds", RootHold::AnyHeld(ftok(lockkey::TemporaryKeyPath().c_str(), mutexId)) ||
                        RootHold::AnyHeld(ftok(lockkey::TemporaryKeyPath().c_str(), lockId)));
    }
    SetLogger(nullptr, nullptr);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(
        "mutex=1 lock=1 full=0 mutexLocked=1 lockLocked=1 otherMutex=0 otherLock=0 "
        "mutexReleased=1 lockReleased=1 holds=0 ",
        done)
        << log;
    const int mutexContested = Occurrences(log, contestLine(mutexId));
    const int lockContested = Occurrences(log, contestLine(lockId));
    EXPECT_LE(mutexContested, 1) << log;
    EXPECT_LE(lockContested, 1) << log;
    mutexContests += mutexContested;
    lockContests += lockContested;
    EXPECT_EQ(mutexContested + lockContested, Occurrences(log, "was made again by")) << log;
    EXPECT_FALSE(Contains(log, "table of semaphore sets is full")) << log;
  }
  EXPECT_GT(mutexContests, 0);
  EXPECT_GT(lockContests, 0);
  EXPECT_GT(remakers.Stop(), 0) << "the stranger made the sets again";
}

// In an IPC namespace of its own whose table of semaphore sets is full:
// what a mutex of id args[0] and a counting lock of the next id make of
// it, with the lines they log; then the same mutex once a set has gone.
VELNA_TEST_CHILD(LocksWithAFullTable) {
  std::vector<int> fillers;
  std::string why;
  if (!velna::testing::EnterIpcNamespaceWithFullTable(4, fillers, why)) {
    printf("%s\n", why.c_str());
    return velna::testing::kNoIpcNamespaceExitCode;
  }
  SetLogger(reinterpret_cast<void*>(&PrintLogLine), nullptr);
  const int id = std::stoi(args.at(0));
  SystemLevelMutex mutex(id);
  const bool mutexHeld = mutex.acquireLock();
  printf("mutex held=%d full=%d\n", mutexHeld ? 1 : 0, mutex.tableFull() ? 1 : 0);
  NativeLock lock(id + 1, 1, kLockTypeTemporary, nullptr, false);
  const bool lockHeld = lock.acquireLock();
  printf("lock held=%d full=%d\n", lockHeld ? 1 : 0, lock.tableFull() ? 1 : 0);
  if (fillers.empty() || semctl(fillers.back(), 0, IPC_RMID) != 0) return 2;
  const bool heldLater = mutex.acquireLock();
  printf("later mutex held=%d full=%d\n", heldLater ? 1 : 0, mutex.tableFull() ? 1 : 0);
  return 0;
}

// A full table of semaphore sets is no other run: no set can be made for
// the lock, the lock says so (tableFull) and the log names the full table
// rather than a holder. (The table is one of the test's own, in an IPC
// namespace that nothing else on the machine shares.)
TEST_F(MachineLockTest, AFullTableOfSetsIsNamedAsSuch) {
  const velna::testing::ChildResult result = RunChild("LocksWithAFullTable", {"63"});
  if (result.exitCode == velna::testing::kNoIpcNamespaceExitCode) GTEST_SKIP() << result.out;
  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, "mutex held=0 full=1")) << result.out;
  EXPECT_TRUE(Contains(result.out, "lock held=0 full=1")) << result.out;
  EXPECT_TRUE(Contains(result.out, "later mutex held=1 full=0")) << result.out;
  for (int id : {63, 64}) {
    char key[16];
    std::snprintf(key, sizeof key, "0x%08x",
                  static_cast<unsigned>(ftok(lockkey::TemporaryKeyPath().c_str(), id)));
    EXPECT_EQ(1,
              Occurrences(result.out, "Lock " + std::to_string(id) +
                                          ": no semaphore set can be made for it (key " + key +
                                          "): the machine's table of semaphore sets is full."))
        << result.out;
  }
  EXPECT_FALSE(Contains(result.out, "is held by")) << result.out;
  EXPECT_FALSE(Contains(result.out, "belongs to")) << result.out;
  EXPECT_FALSE(SetExists(63)) << "nothing of the namespace shows outside it";
}

}  // namespace
}  // namespace VORERaruz
