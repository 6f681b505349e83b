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
using velna::workflow_testing::HoldInAnotherProcess;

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
    ASSERT_EQ(first.take(dir.path(), name), DownloadSlot::Take::kTaken);
    EXPECT_TRUE(first.held());
    EXPECT_EQ(first.name(), name);
    struct stat info {};
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    DownloadSlot second;
    EXPECT_EQ(second.take(dir.path(), name), DownloadSlot::Take::kHeld);
    EXPECT_FALSE(second.held());
    first.release();
    EXPECT_NE(::access(lock.c_str(), F_OK), 0);
    EXPECT_EQ(second.take(dir.path(), name), DownloadSlot::Take::kTaken);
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
    const DownloadSlot::Take taken = later.takeLeft(dir.path(), name, geteuid());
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

TEST(DownloadSlotTest, AFolderThatCannotBeWrittenFails) {
  DownloadSlot slot;
  EXPECT_EQ(slot.take("/proc/self", "n"), DownloadSlot::Take::kFailed);
  EXPECT_FALSE(slot.held());
}

}  // namespace
