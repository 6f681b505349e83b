#include "ui/webview/webview_module.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testing/temp_dir.h"

namespace {

using VORERaruz::UIUtils::OpenWebViewModule;

// The module is loaded only when it is a regular file of the executable's
// owner that nobody else may change.
TEST(WebViewModuleTest, OnlyARegularFileOfTheOwnerWritableByItAloneIsOpened) {
  const passwd* other = getpwnam("velnatest");
  if (geteuid() != 0 || other == nullptr) GTEST_SKIP() << "needs root and the user velnatest";
  velna::testing::TempDir dir;
  const std::string good = dir.WriteFile("good.so", "elf");
  struct Case {
    const char* name;
    mode_t mode;         // 0: not a file of its own (link, folder, missing)
    bool otherOwner;     // owned by velnatest instead of the executable's owner
    const char* reason;  // empty: opened
  };
  const Case cases[] = {
      {"owner.so", 0755, false, ""},
      {"read-only.so", 0500, false, ""},
      {"group-writable.so", 0775, false, "writable by others than its owner"},
      {"world-writable.so", 0757, false, "writable by others than its owner"},
      {"other-owner.so", 0755, true, "not owned by the executable's owner"},
      {"link.so", 0, false, "Too many levels of symbolic links"},
      {"folder.so", 0, false, "not a regular file"},
      {"missing.so", 0, false, "No such file or directory"},
  };
  ASSERT_EQ(0, symlink(good.c_str(), dir.Path("link.so").c_str()));
  ASSERT_EQ(0, mkdir(dir.Path("folder.so").c_str(), 0755));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Path(c.name);
    if (c.mode != 0) {
      dir.WriteFile(c.name, "elf");
      ASSERT_EQ(0, chmod(path.c_str(), c.mode));
      if (c.otherOwner) {
        ASSERT_EQ(0, chown(path.c_str(), other->pw_uid, other->pw_gid));
      }
    }
    std::string reason;
    const int fd = OpenWebViewModule(path, geteuid(), reason);
    EXPECT_EQ(std::string(c.reason), reason);
    EXPECT_EQ(fd >= 0, reason.empty());
    if (fd >= 0) {
      EXPECT_NE(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
      close(fd);
    }
  }
}

}  // namespace
