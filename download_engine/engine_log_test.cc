#include "download_engine/engine_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/files/file_utils.h"
#include "foundation/system/console_user.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"

namespace {

using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;

TEST(EngineLogTest, FolderIsCreatedPrivateToItsUserAndNeverThroughALink) {
  ScopedSandboxRoot sandbox;
  const std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "the test user is missing";
  ScopedEnv consoleUser("VELNA_CONSOLE_USER", user);
  std::string base;
  ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserLogFolder, base));

  // A link planted in place of a folder is refused, not followed.
  const std::string elsewhere = sandbox.Path("elsewhere");
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(symlink(elsewhere.c_str(), (base + "/Vorella").c_str()), 0);
  std::string folder;
  EXPECT_FALSE(dle::EngineLogFolder(folder));
  struct stat info;
  EXPECT_NE(stat((elsewhere + "/ZEP").c_str(), &info), 0);
  ASSERT_EQ(unlink((base + "/Vorella").c_str()), 0);

  ASSERT_TRUE(dle::EngineLogFolder(folder));
  EXPECT_EQ(folder, base + "/Vorella/ZEP/VelnaDownload");
  VORERaruz::ConsoleUserInfo owner;
  ASSERT_TRUE(VORERaruz::GetConsoleUser(owner));
  for (const std::string& path :
       {base + "/Vorella", base + "/Vorella/ZEP", base + "/Vorella/ZEP/VelnaDownload"}) {
    ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    EXPECT_EQ(info.st_mode & 07777, 0755u) << path;
    if (geteuid() == 0) {
      EXPECT_EQ(info.st_uid, owner.uid) << path;
    }
  }
}

}  // namespace
