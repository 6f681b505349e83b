#include "download_engine/engine_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "download_engine/dle_api.h"
#include "foundation/files/file_utils.h"
#include "foundation/system/console_user.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;

TEST(EngineLogTest, FolderIsCreatedPrivateToItsUserAndNeverThroughALink) {
  ScopedSandboxRoot sandbox;
  const std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "the test user is missing";
  ScopedEnv consoleUser("VELNA_CONSOLE_USER", user);
  std::string base;
  ASSERT_TRUE(
      VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserLogFolder, base));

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

TEST(EngineLogTest, LinesGoToDlmLogBetweenLibraryReferenceAndRelease) {
  ScopedSandboxRoot sandbox;
  const std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "the test user is missing";
  ScopedEnv consoleUser("VELNA_CONSOLE_USER", user);
  // Any engine log line of an earlier test in this process set the logger up
  // lazily, in that test's sandbox root: start from none.
  dle::ReleaseEngineLogger();
  DLELibRef* ref = nullptr;
  ASSERT_EQ(createDLELibRef(&ref), 0);
  EXPECT_TRUE(dle::EngineLoggerIsSetUp());
  dle::LogInfo("engine line %d", 42);
  dle::LogTrace("below the level");
  ASSERT_EQ(releaseDLELibRef(&ref), 0);
  EXPECT_FALSE(dle::EngineLoggerIsSetUp());
  std::string folder;
  ASSERT_TRUE(dle::EngineLogFolder(folder));
  const std::string text = velna::testing::ReadFile(folder + "/DLM.log");
  EXPECT_NE(text.find("*******************start of Download****************"),
            std::string::npos);
  EXPECT_NE(text.find("GDE Version is 4.0.0.159"), std::string::npos);
  EXPECT_NE(text.find("engine line 42"), std::string::npos);
  EXPECT_EQ(text.find("below the level"), std::string::npos);
  EXPECT_NE(text.find("*******************End****************"), std::string::npos);
}

}  // namespace
