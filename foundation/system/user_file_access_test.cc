#include "foundation/system/user_file_access.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;
using velna::testing::TestUserName;

uid_t OwnerOf(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

bool MakeFile(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(UserFileAccessTest, HomeIsComparedAsText) {
  EXPECT_TRUE(IsInHome("/home/ann", "/home/ann"));
  EXPECT_TRUE(IsInHome("/home/ann/.local/state", "/home/ann/"));
  EXPECT_FALSE(IsInHome("/home/anna/x", "/home/ann"));
  EXPECT_FALSE(IsInHome("/home", "/home/ann"));
  EXPECT_FALSE(IsInHome("/etc/x", "/"));
  EXPECT_FALSE(IsInHome("/etc/x", ""));
}

// A root thread that writes below the console user's home acts as that user:
// what it makes is the user's, a link of the user's into a root-only folder
// leads nowhere, and the process's other threads stay root.
class UserFileAccessRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    user_ = TestUserName();
    if (user_.empty()) GTEST_SKIP() << "test user velnatest missing (scripts/setup-test-env)";
    struct passwd* entry = getpwnam(user_.c_str());
    ASSERT_NE(nullptr, entry);
    uid_ = entry->pw_uid;
    ASSERT_EQ(0, chmod(sandbox_.root().c_str(), 0711));
    home_ = sandbox_.Path("home/" + user_);
    velna::testing::MakeDirs(home_);
    ASSERT_EQ(0, chown(home_.c_str(), uid_, entry->pw_gid));
    ASSERT_EQ(0, chmod(home_.c_str(), 0700));
    rootOnly_ = sandbox_.Path("root-only");
    ASSERT_EQ(0, mkdir(rootOnly_.c_str(), 0700));
    console_.emplace("VELNA_CONSOLE_USER", user_);
  }

  ScopedSandboxRoot sandbox_;
  std::optional<ScopedEnv> console_;
  std::string user_;
  uid_t uid_ = 0;
  std::string home_;
  std::string rootOnly_;
};

TEST_F(UserFileAccessRootTest, WritesBelowTheHomeAreTheUsers) {
  ASSERT_EQ(0, symlink(rootOnly_.c_str(), (home_ + "/linked").c_str()));
  {
    ScopedUserFileAccess access(home_ + "/made");
    ASSERT_TRUE(access.active());
    ASSERT_TRUE(access.usable());
    ASSERT_EQ(0, mkdir((home_ + "/made").c_str(), 0700));
    ASSERT_TRUE(MakeFile(home_ + "/made/file"));
    // Through the user's link into root's folder: refused as it is for the
    // user.
    errno = 0;
    EXPECT_NE(0, mkdir((home_ + "/linked/planted").c_str(), 0700));
    EXPECT_EQ(EACCES, errno);
    EXPECT_FALSE(MakeFile(home_ + "/linked/planted-file"));
    // A nested scope changes nothing and leaves the thread as the user.
    {
      ScopedUserFileAccess inner(home_ + "/made/inner");
      EXPECT_FALSE(inner.active());
    }
    ASSERT_TRUE(MakeFile(home_ + "/made/after-inner"));
    // A scope for a path outside the home changes nothing.
    {
      ScopedUserFileAccess none(rootOnly_ + "/x");
      EXPECT_FALSE(none.active());
    }
    // A thread started from here is the user too.
    bool rootFolderWritable = true;
    std::thread fromHere([&] {
      (void)MakeFile(home_ + "/made/from-thread");
      rootFolderWritable = MakeFile(rootOnly_ + "/by-thread");
    });
    fromHere.join();
    EXPECT_FALSE(rootFolderWritable);
  }
  EXPECT_EQ(uid_, OwnerOf(home_ + "/made"));
  EXPECT_EQ(uid_, OwnerOf(home_ + "/made/file"));
  EXPECT_EQ(uid_, OwnerOf(home_ + "/made/after-inner"));
  EXPECT_EQ(uid_, OwnerOf(home_ + "/made/from-thread"));
  EXPECT_TRUE(velna::testing::FolderEntries(rootOnly_).empty());
  // Root again once the scope is gone.
  ASSERT_TRUE(MakeFile(rootOnly_ + "/by-root"));
  EXPECT_EQ(0u, OwnerOf(rootOnly_ + "/by-root"));
}

TEST_F(UserFileAccessRootTest, OtherThreadsAndPathsOutsideTheHomeStayRoot) {
  std::atomic<int> step{0};
  bool otherMade = false;
  // Started before the scope: keeps root's identity throughout.
  std::thread other([&] {
    while (step.load() == 0) std::this_thread::yield();
    otherMade = MakeFile(rootOnly_ + "/by-other-thread");
    step.store(2);
  });
  {
    ScopedUserFileAccess access(home_ + "/x");
    ASSERT_TRUE(access.active());
    step.store(1);
    while (step.load() != 2) std::this_thread::yield();
  }
  other.join();
  EXPECT_TRUE(otherMade);
  EXPECT_EQ(0u, OwnerOf(rootOnly_ + "/by-other-thread"));

  ScopedUserFileAccess outside(rootOnly_ + "/y");
  EXPECT_FALSE(outside.active());
  ASSERT_TRUE(MakeFile(rootOnly_ + "/y"));
  ScopedEnv rootConsole("VELNA_CONSOLE_USER", "0");
  ScopedUserFileAccess asRoot(sandbox_.Path("home/root/z"));
  EXPECT_FALSE(asRoot.active());
}

// What is the user's by its origin is written as the user wherever it lies;
// what the run reads for itself is read as root again inside that scope.
TEST_F(UserFileAccessRootTest, TheConsoleUsersFilesAreTheirsOutsideTheHomeToo) {
  const std::string theirs = sandbox_.Path("srv/theirs");
  velna::testing::MakeDirs(theirs);
  ASSERT_EQ(0, chown(theirs.c_str(), uid_, 0));
  ASSERT_EQ(0, chmod(sandbox_.Path("srv").c_str(), 0755));
  const std::string secret = rootOnly_ + "/bundle";
  ASSERT_TRUE(MakeFile(secret));
  {
    ScopedUserFileAccess access(ScopedUserFileAccess::kConsoleUser);
    ASSERT_TRUE(access.active());
    ASSERT_TRUE(access.usable());
    ASSERT_TRUE(MakeFile(theirs + "/made"));
    // Root's folder outside the home: refused as it is for the user.
    errno = 0;
    EXPECT_NE(0, mkdir((rootOnly_ + "/planted").c_str(), 0700));
    EXPECT_EQ(EACCES, errno);
    EXPECT_LT(open(secret.c_str(), O_RDONLY | O_CLOEXEC), 0);
    {
      ScopedProcessFileAccess asProcess;
      EXPECT_TRUE(asProcess.active());
      int fd = open(secret.c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      if (fd >= 0) close(fd);
    }
    // The user again after it.
    EXPECT_LT(open(secret.c_str(), O_RDONLY | O_CLOEXEC), 0);
    ASSERT_TRUE(MakeFile(theirs + "/after"));
  }
  EXPECT_EQ(uid_, OwnerOf(theirs + "/made"));
  EXPECT_EQ(uid_, OwnerOf(theirs + "/after"));
  EXPECT_EQ(std::vector<std::string>{"bundle"}, velna::testing::FolderEntries(rootOnly_));
  // Outside any user scope the process scope changes nothing.
  ScopedProcessFileAccess idle;
  EXPECT_FALSE(idle.active());
  // No account for the console user: nothing is written for nobody.
  ScopedEnv nobody("VELNA_CONSOLE_USER", "velna-no-such-user");
  ScopedUserFileAccess none(ScopedUserFileAccess::kConsoleUser);
  EXPECT_FALSE(none.active());
  EXPECT_FALSE(none.usable());
}

}  // namespace
}  // namespace VORERaruz
