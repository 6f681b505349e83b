#include "workflows/package_download/download_slot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "workflows/package_download/download_slot_testutil.h"

namespace {

using velna::testing::TempDir;
using velna::workflow_testing::HoldAsAnotherUser;
using velna::workflow_testing::HoldInAnotherProcess;
using velna::workflow_testing::MakeSharedStickyFolder;
using velna::workflow_testing::OpenFolder;
using velna::workflow_testing::OthersHold;

// Whatever is at the lock's name before a run takes it: taken, never
// followed or waited on; a second run is turned away while the first holds
// it and takes it once the first has let it go, which removes the lock.
TEST(DownloadSlotTest, TakesTheNameWhateverIsThereAndTurnsAwayASecondHolder) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "not to be touched");
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
  };
  const Case cases[] = {
      {"nothing", [](const std::string&) { return 0; }},
      {"a lock file left by a killed run",
       [](const std::string& path) { return ::close(::creat(path.c_str(), 0644)); }},
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600); }},
      {"a link to another file",
       [&victim](const std::string& path) { return ::symlink(victim.c_str(), path.c_str()); }},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "n" + std::to_string(++number);
    const std::string lock = dir.Path(DownloadSlot::LockFileName(name));
    ASSERT_EQ(c.make(lock), 0);
    DownloadSlot first;
    ASSERT_EQ(first.take(OpenFolder(dir.path()).get(), name, geteuid()),
              DownloadSlot::Take::kTaken);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.name(), name);
    struct stat info {};
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Only its owner can open it.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    DownloadSlot second;
    EXPECT_EQ(second.take(OpenFolder(dir.path()).get(), name, geteuid()),
              DownloadSlot::Take::kHeld);
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_NE(::access(lock.c_str(), F_OK), 0);
    EXPECT_EQ(second.take(OpenFolder(dir.path()).get(), name, geteuid()),
              DownloadSlot::Take::kTaken);
    second.release();
    EXPECT_EQ(velna::testing::ReadFile(victim), "not to be touched");
  }
}

// What a later run may take over (and remove when it lets go) is only a
// lock file that a run left: an empty regular file of the run's own user
// that no live process holds. Nothing else at a lock's name is taken,
// followed, opened so that it blocks, made or removed.
TEST(DownloadSlotTest, OnlyALockLeftByARunThatEndedIsTakenOver) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "");
  std::unique_ptr<velna::testing::ChildProcess> live;
  struct Case {
    const char* what;
    std::function<void(const std::string& lock, const std::string& name)> make;
    bool takenOver;
  };
  std::vector<Case> cases = {
      {"left by a killed run",
       [&dir](const std::string&, const std::string& name) {
         auto killed = HoldInAnotherProcess(dir.path(), name);
         killed->Kill(SIGKILL);
         (void)killed->Wait(60'000);
       },
       true},
      {"held by a live run",
       [&dir, &live](const std::string&, const std::string& name) {
         live = HoldInAnotherProcess(dir.path(), name);
       },
       false},
      {"a link to an empty file",
       [&victim](const std::string& lock, const std::string&) {
         ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
       },
       false},
      {"a FIFO",
       [](const std::string& lock, const std::string&) {
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       false},
      {"a file with content",
       [&dir](const std::string&, const std::string& name) {
         dir.WriteFile(DownloadSlot::LockFileName(name), "kept");
       },
       false},
      {"a second name of an empty file of the writer's",
       [&victim](const std::string& lock, const std::string&) {
         ASSERT_EQ(::link(victim.c_str(), lock.c_str()), 0);
       },
       false},
      {"nothing", [](const std::string&, const std::string&) {}, false},
  };
  const std::string user = velna::testing::TestUserName();
  if (geteuid() == 0 && !user.empty()) {
    cases.push_back({"another user's, left by a killed run",
                     [&dir, &user](const std::string& lock, const std::string& name) {
                       dir.WriteFile(DownloadSlot::LockFileName(name), "");
                       const struct passwd* entry = getpwnam(user.c_str());
                       ASSERT_NE(entry, nullptr);
                       ASSERT_EQ(::lchown(lock.c_str(), entry->pw_uid, entry->pw_gid), 0);
                     },
                     false});
  }
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "left" + std::to_string(++number);
    const std::string lock = dir.Path(DownloadSlot::LockFileName(name));
    c.make(lock, name);
    struct stat before {};
    const bool there = ::lstat(lock.c_str(), &before) == 0;
    DownloadSlot later;
    const DownloadSlot::Take taken =
        later.takeLeft(OpenFolder(dir.path()).get(), name, geteuid());
    EXPECT_EQ(taken, c.takenOver ? DownloadSlot::Take::kTaken : DownloadSlot::Take::kHeld);
    EXPECT_EQ(later.held(), c.takenOver);
    later.release();
    struct stat after {};
    const bool still = ::lstat(lock.c_str(), &after) == 0;
    EXPECT_EQ(still, there && !c.takenOver);
    if (still) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
    }
    live.reset();
  }
  EXPECT_EQ(velna::testing::ReadFile(victim), "");
  struct stat info {};
  ASSERT_EQ(::lstat(victim.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
}

// Another user's entry at a lock's name is no lock of the writer's runs,
// whatever it is and however it is held: the name is passed over and the
// entry stays as it is, never followed or opened so that it blocks. Root's
// lock file counts as a root run's for a writer who is not root, who
// cannot look into it.
TEST(DownloadSlotTest, AnotherUsersEntryAtTheLocksNameIsPassedOverAndLeftAsItIs) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (geteuid() != 0 || stranger.empty()) {
    GTEST_SKIP() << "needs root and the second test user velnatest2";
  }
  const struct passwd* account = getpwnam(stranger.c_str());
  ASSERT_NE(account, nullptr);
  const uid_t uid = account->pw_uid;
  const gid_t gid = account->pw_gid;
  TempDir dir;
  const std::string folder = MakeSharedStickyFolder(dir.path(), "shared");
  ASSERT_FALSE(folder.empty());
  const std::string victim = dir.WriteFile("victim", "not to be touched", 0600);
  auto theirs = [uid, gid](const std::string& path) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
  };
  std::vector<std::unique_ptr<velna::testing::ChildProcess>> holders;
  struct Case {
    const char* what;
    std::function<void(const std::string& lock)> make;
  };
  const Case cases[] = {
      {"their lock file, held with a shared flock",
       [&](const std::string& lock) {
         holders.push_back(HoldAsAnotherUser(stranger, {lock}, OthersHold::kSharedFlock));
       }},
      {"their lock file, held with a read lock",
       [&](const std::string& lock) {
         holders.push_back(HoldAsAnotherUser(stranger, {lock}, OthersHold::kReadLock));
       }},
      {"their lock file, held by nobody",
       [&](const std::string& lock) {
         ASSERT_EQ(::close(::creat(lock.c_str(), 0600)), 0);
         theirs(lock);
       }},
      {"their link to the writer's file",
       [&](const std::string& lock) {
         ASSERT_EQ(::symlink(victim.c_str(), lock.c_str()), 0);
         theirs(lock);
       }},
      {"their FIFO",
       [&](const std::string& lock) {
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
         theirs(lock);
       }},
      {"their folder",
       [&](const std::string& lock) {
         ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0);
         theirs(lock);
       }},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "n" + std::to_string(++number);
    const std::string lock = folder + "/" + DownloadSlot::LockFileName(name);
    c.make(lock);
    struct stat before {};
    ASSERT_EQ(::lstat(lock.c_str(), &before), 0);
    ASSERT_EQ(before.st_uid, uid);
    DownloadSlot slot;
    EXPECT_EQ(slot.take(OpenFolder(folder).get(), name, geteuid()),
              DownloadSlot::Take::kPassed);
    EXPECT_FALSE(slot.held());
    slot.release();
    struct stat after {};
    ASSERT_EQ(::lstat(lock.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, uid);
  }
  EXPECT_EQ(velna::testing::ReadFile(victim), "not to be touched");

  // Root's lock file, for a writer who is not root.
  const std::string rootLock = folder + "/" + DownloadSlot::LockFileName("root");
  ASSERT_EQ(::close(::creat(rootLock.c_str(), 0600)), 0);
  DownloadSlot slot;
  EXPECT_EQ(slot.take(OpenFolder(folder).get(), "root", uid), DownloadSlot::Take::kHeld);
  EXPECT_EQ(::access(rootLock.c_str(), F_OK), 0);
}

// A lock file of the writer's that others can open (as runs left them
// before lock files were private) is no lock: held by another user with a
// shared flock, a run still takes it and puts a private one in its place;
// held with a read lock (which keeps the run's write lock out), its name is
// passed over and the file stays. The lock file that a run makes, and
// leaves when it is killed, no other user can open at all: the next run
// takes it.
TEST(DownloadSlotTest, ALockFileOthersCanOpenCountsForNothing) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (geteuid() != 0 || stranger.empty()) {
    GTEST_SKIP() << "needs root and the second test user velnatest2";
  }
  TempDir dir;
  const std::string folder = MakeSharedStickyFolder(dir.path(), "shared");
  ASSERT_FALSE(folder.empty());
  auto openToOthers = [&folder](const std::string& name) {
    const std::string lock = folder + "/" + DownloadSlot::LockFileName(name);
    EXPECT_EQ(::close(::creat(lock.c_str(), 0644)), 0);
    EXPECT_EQ(::chmod(lock.c_str(), 0644), 0);
    return lock;
  };
  std::vector<std::string> refused;

  const std::string flocked = openToOthers("flocked");
  auto flocker = HoldAsAnotherUser(stranger, {flocked}, OthersHold::kSharedFlock, &refused);
  ASSERT_TRUE(refused.empty());
  struct stat before {};
  ASSERT_EQ(::lstat(flocked.c_str(), &before), 0);
  DownloadSlot slot;
  ASSERT_EQ(slot.take(OpenFolder(folder).get(), "flocked", geteuid()),
            DownloadSlot::Take::kTaken);
  struct stat after {};
  ASSERT_EQ(::lstat(flocked.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_TRUE(S_ISREG(after.st_mode));
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  auto prober = HoldAsAnotherUser(stranger, {flocked}, OthersHold::kSharedFlock, &refused);
  EXPECT_EQ(refused, std::vector<std::string>{flocked});
  slot.release();

  const std::string readLocked = openToOthers("read");
  auto reader = HoldAsAnotherUser(stranger, {readLocked}, OthersHold::kReadLock, &refused);
  ASSERT_TRUE(refused.empty());
  ASSERT_EQ(::lstat(readLocked.c_str(), &before), 0);
  DownloadSlot passed;
  EXPECT_EQ(passed.take(OpenFolder(folder).get(), "read", geteuid()),
            DownloadSlot::Take::kPassed);
  EXPECT_FALSE(passed.held());
  ASSERT_EQ(::lstat(readLocked.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  auto killed = HoldInAnotherProcess(folder, "killed");
  killed->Kill(SIGKILL);
  (void)killed->Wait(60'000);
  const std::string left = folder + "/" + DownloadSlot::LockFileName("killed");
  auto late = HoldAsAnotherUser(stranger, {left}, OthersHold::kSharedFlock, &refused);
  EXPECT_EQ(refused, std::vector<std::string>{left});
  DownloadSlot next;
  EXPECT_EQ(next.take(OpenFolder(folder).get(), "killed", geteuid()),
            DownloadSlot::Take::kTaken);
}

// A second name at the lock's name of a file that lies elsewhere (a hard
// link, made by whoever could), the writer's own file or not, is no lock:
// the name is passed over, and the file is neither locked nor removed.
TEST(DownloadSlotTest, ASecondNameOfAFileAtTheLocksNameIsPassedOver) {
  TempDir dir;
  const std::string victim = dir.WriteFile("elsewhere/victim", "", 0600);
  const std::string lock = dir.Path(DownloadSlot::LockFileName("n"));
  ASSERT_EQ(::link(victim.c_str(), lock.c_str()), 0);
  DownloadSlot slot;
  EXPECT_EQ(slot.take(OpenFolder(dir.path()).get(), "n", geteuid()),
            DownloadSlot::Take::kPassed);
  EXPECT_FALSE(slot.held());
  slot.release();
  struct stat info {};
  ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
  EXPECT_EQ(info.st_nlink, 2u);
  // Nobody holds the file: a lock of this test's own is taken at once.
  velna::ScopedFd fd(::open(victim.c_str(), O_RDWR | O_CLOEXEC));
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  EXPECT_EQ(::fcntl(fd.get(), F_OFD_SETLK, &whole), 0);
}

TEST(DownloadSlotTest, AFolderThatCannotBeWrittenFails) {
  DownloadSlot slot;
  EXPECT_EQ(slot.take(OpenFolder("/proc/self").get(), "n", geteuid()),
            DownloadSlot::Take::kFailed);
  EXPECT_FALSE(slot.held());
}

}  // namespace
