#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "foundation/files/file_utils.h"
#include "foundation/files/log_capture_testutil.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(FileUtilsOperationsTest, CreateDirectoryWithParents) {
  TempDir dir;
  LogCapture log;
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(dir.Path("a/b/c"), false));
  EXPECT_EQ(0755u, ModeOf(dir.Path("a")));
  EXPECT_EQ(0755u, ModeOf(dir.Path("a/b/c")));
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(dir.Path("a/b/c"), false));  // exists: fine
  EXPECT_TRUE(log.lines().empty());

  dir.WriteFile("file", "x");
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(dir.Path("file/sub"), nullptr, false));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(dir.Path("file"), nullptr, false));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx("", nullptr, false));
  EXPECT_TRUE(
      log.Contains("50|Failed to create directory at path ex " + dir.Path("file/sub") + " "));
}

TEST(FileUtilsOperationsTest, CreateDirectoryTakesOwnerOfTheExistingParent) {
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("owned"));
  std::string user = velna::testing::TestUserName();
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (geteuid() == 0 && !user.empty()) {
    struct stat info {};
    struct passwd* entry = getpwnam(user.c_str());
    ASSERT_NE(nullptr, entry);
    ASSERT_EQ(0, chown(dir.Path("owned").c_str(), entry->pw_uid, entry->pw_gid));
    ASSERT_EQ(0, stat(dir.Path("owned").c_str(), &info));
    uid = info.st_uid;
    gid = info.st_gid;
  }
  LogCapture log;
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPathEx(dir.Path("owned/x/y"), nullptr, true));
  struct stat info {};
  ASSERT_EQ(0, stat(dir.Path("owned/x/y").c_str(), &info));
  EXPECT_EQ(0775u, info.st_mode & 07777);
  EXPECT_EQ(uid, info.st_uid);
  EXPECT_EQ(gid, info.st_gid);
  EXPECT_TRUE(log.Contains("30| shouldSetPermission is true, parent folder found  =  " +
                           dir.Path("owned") + " "));
  EXPECT_TRUE(log.Contains("30|shouldSetPermission is true,owner =" + std::to_string(uid) +
                           ",group =" + std::to_string(gid)));
}

}  // namespace
}  // namespace VORERaruz
