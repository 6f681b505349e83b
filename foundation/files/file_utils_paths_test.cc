/*
 * Checks the path helpers of FileUtils, mostly with tables of inputs and expected results. The
 * purely textual helpers run on literal strings, while those that ask the file system get a
 * temporary folder with files and links, or rely on "/proc" being a mount of its own. The
 * special-path test also sets up a sandbox root and a console user, in that order, before it
 * builds its table. Some expectations pin down what stays unchanged on failure, because callers
 * can see that too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/files/file_utils.h"
#include "foundation/system/console_user.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;
using velna::testing::TempDir;

TEST(FileUtilsPathsTest, AppendPath) {
  struct {
    const char* base;
    const char* component;
    bool ok;
    const char* result;
  } cases[] = {
      {"a", "b", true, "a/b"},      {"a/", "/b", true, "a/b"}, {"a", "//", true, "a/"},
      {"/", "x/y", true, "/x/y"},   {"", "b", false, ""},      {"a", "", false, "a"},
      {"a//", "b/", true, "a//b/"},
  };
  // The base is compared after failures as well, which shows that a refused append leaves it
  // alone. The pair "a" and "//" still succeeds: nothing but the separator is added.
  for (const auto& c : cases) {
    std::string base = c.base;
    EXPECT_EQ(c.ok, FileUtils::AppendPath(base, c.component)) << c.base << " + " << c.component;
    EXPECT_EQ(c.result, base) << c.base << " + " << c.component;
  }
}

TEST(FileUtilsPathsTest, ParentDirectoryAndFileName) {
  struct {
    const char* path;
    const char* parent;
  } cases[] = {{"/a/b/", "/a"}, {"/a/b", "/a"}, {"a", "."},   {"/", "/"},
               {"/a", "/"},     {"a/b", "a"},   {"///", "/"}, {"/a//b//", "/a"}};
  // The entries "/" and "///" both give "/", the end point at which upward loops stop.
  for (const auto& c : cases) {
    std::string path = c.path;
    EXPECT_TRUE(FileUtils::GetParentDirectory(path));
    EXPECT_EQ(c.parent, path) << c.path;
  }
  std::string empty;
  EXPECT_FALSE(FileUtils::GetParentDirectory(empty));

  // The preset value shows that a path without a slash succeeds and yet leaves the output alone.
  std::string name = "kept";
  EXPECT_TRUE(FileUtils::GetFileNameFromPath("noslash", name));
  EXPECT_EQ("kept", name);
  EXPECT_TRUE(FileUtils::GetFileNameFromPath("/a/b.txt", name));
  EXPECT_EQ("b.txt", name);
  EXPECT_TRUE(FileUtils::GetFileNameFromPath("/a/", name));
  EXPECT_EQ("", name);
}

TEST(FileUtilsPathsTest, ConvertPathToOSPath) {
  // Fixes the home folder so that the "~" cases do not depend on who runs the test.
  ScopedEnv home("HOME", "/home/someone");
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\x\\y\\", "C:/x/y"}, {"/a/./b//c/", "/a/b/c"},         {"/a/b/../c", "/a/c"},
      {"/../..", "/"},          {"~/Logs", "/home/someone/Logs"}, {"~", "/home/someone"},
      {"a/../b", "a/../b"},     {"~other/x", "~other/x"},         {"/", "/"},
  };
  // The backslash case keeps "C:" as an ordinary first component, which makes the path relative.
  // Both ".." outcomes appear: resolved in "/a/b/../c", kept in "a/../b".
  for (const auto& c : cases) {
    std::string path = c.in;
    EXPECT_TRUE(FileUtils::ConvertPathToOSPath(path));
    EXPECT_EQ(c.out, path) << c.in;
  }
}

TEST(FileUtilsPathsTest, ExistenceAbsolutePathAndExistingParent) {
  TempDir dir;
  std::string file = dir.WriteFile("sub/f.txt", "x");
  // Starts as true so that the false expected after the call must have been written by it.
  bool isDirectory = true;
  EXPECT_TRUE(FileUtils::PathExists(file, isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_TRUE(FileUtils::PathExists(dir.Path("sub"), isDirectory));
  EXPECT_TRUE(isDirectory);
  // The flag is still true from the folder before, so this shows that a missing path resets it.
  EXPECT_FALSE(FileUtils::PathExists(dir.Path("missing"), isDirectory));
  EXPECT_FALSE(isDirectory);
  EXPECT_FALSE(FileUtils::PathExists(""));

  std::string absolute;
  // Compared with the real path of the file and not with its plain name, because the temporary
  // folder may itself lie below a link.
  EXPECT_TRUE(FileUtils::getAbsoluteFilePath(dir.Path("sub/../sub/f.txt"), absolute));
  std::string expected;
  ASSERT_TRUE(FileUtils::getAbsoluteFilePath(file, expected));
  EXPECT_EQ(expected, absolute);
  EXPECT_FALSE(FileUtils::getAbsoluteFilePath(dir.Path("nope"), absolute));
  // On failure the output is the input as given, and no longer the real path from the earlier
  // call.
  EXPECT_EQ(dir.Path("nope"), absolute);

  // The climb goes from "z" past "y" and "x", which do not exist, and stops at "sub".
  EXPECT_EQ(dir.Path("sub"), FileUtils::GetExistentParentDirectory(dir.Path("sub/x/y/z")));
  EXPECT_EQ(file, FileUtils::GetExistentParentDirectory(file));
  EXPECT_EQ("", FileUtils::GetExistentParentDirectory(""));
}

TEST(FileUtilsPathsTest, VolumeMountPoint) {
  std::string out;
  EXPECT_FALSE(FileUtils::GetVolumeMountPoint("", out));
  EXPECT_FALSE(FileUtils::GetVolumeMountPoint("relative", out));
  ASSERT_TRUE(FileUtils::GetVolumeMountPoint("/proc/self/status", out));
  EXPECT_EQ("/proc", out);
  // Nothing below "/proc" matches here, so the answer comes from the nearest existing ancestor,
  // "/proc" itself.
  ASSERT_TRUE(FileUtils::GetVolumeMountPoint("/proc/no/such/thing", out));
  EXPECT_EQ("/proc", out);
  EXPECT_TRUE(FileUtils::IsVolumeRoot("/"));
  EXPECT_TRUE(FileUtils::IsVolumeRoot("/proc"));
  // The comparison is textual, so a trailing slash is enough to make it fail.
  EXPECT_FALSE(FileUtils::IsVolumeRoot("/proc/"));
  EXPECT_FALSE(FileUtils::IsVolumeRoot("/proc/self"));
}

TEST(FileUtilsPathsTest, SpecialPaths) {
  std::string user = velna::testing::TestUserName();
  ScopedSandboxRoot sandbox;
  // The user is named where a name is known, else given by the effective user id as text.
  ScopedEnv console("VELNA_CONSOLE_USER", user.empty() ? std::to_string(geteuid()) : user);
  ConsoleUserInfo info;
  ASSERT_TRUE(GetConsoleUser(info));
  // Creating a folder inside the home also creates the home, so its real path can be resolved for
  // the comparison.
  velna::testing::MakeDirs(info.home + "/Desktop");
  velna::testing::MakeDirs(sandbox.Path("opt/Velna/Utilities/RQM"));
  TempDir dir;
  // A link outside the system folders that leads to one must be recognised by its target.
  std::string linkToUsr = dir.Path("usr-link");
  ASSERT_EQ(0, symlink("/usr", linkToUsr.c_str()));

  struct {
    std::string path;
    bool special;
  } cases[] = {
      {"/", true},
      {"/proc", true},
      {"/usr", true},
      {"/usr/", true},
      {"/usr/./lib/..", true},
      {"/usr/local", true},
      {"/etc", true},
      {"/var/lib", true},
      {"/opt/Velna", true},
      {"/var/lib/Velna", true},
      {linkToUsr, true},
      {info.home, true},
      {info.home + "/", true},
      {sandbox.Path("opt/Velna"), true},
      {sandbox.Path("var/lib"), true},
      {info.home + "/Desktop", false},
      {sandbox.Path("opt/Velna/Utilities/RQM"), false},
      {"/usr/share/doc", false},
      {dir.path(), false},
      {dir.Path("not-there"), false},
  };
  // The accepted cases cover other spellings, the link, the home folder and the sandbox copies of
  // system folders. The refused ones lie below such folders, or are a plain or missing path, and
  // show that protection does not extend to contents.
  for (const auto& c : cases) {
    EXPECT_EQ(c.special, FileUtils::IsOSSpecialPath(c.path)) << c.path;
  }
}

TEST(FileUtilsPathsTest, CheckFileType) {
  TempDir dir;
  std::string file = dir.WriteFile("real/f", "x");
  ASSERT_EQ(0, symlink(dir.Path("real").c_str(), dir.Path("link").c_str()));
  ASSERT_EQ(0, symlink(file.c_str(), dir.Path("flink").c_str()));
  // A link as the last component gives 1 with or without the parent check, since it is tested
  // first.
  EXPECT_EQ(1, FileUtils::CheckFileType(dir.Path("flink"), false));
  EXPECT_EQ(1, FileUtils::CheckFileType(dir.Path("flink"), true));
  EXPECT_EQ(0, FileUtils::CheckFileType(dir.Path("link/f"), false));
  EXPECT_EQ(2, FileUtils::CheckFileType(dir.Path("link/f"), true));
  // Neither "missing" nor "deeper" exists, yet the climb goes on and finds "link".
  EXPECT_EQ(2, FileUtils::CheckFileType(dir.Path("link/missing/deeper"), true));
  std::string real;
  // The real path has no links in it, so 0 is certain; the path from TempDir could pass through a
  // link of the system and give 2.
  ASSERT_TRUE(FileUtils::getAbsoluteFilePath(file, real));
  EXPECT_EQ(0, FileUtils::CheckFileType(real, true));
}

TEST(FileUtilsPathsTest, RenameExtensionWorksOnTheLastComponent) {
  struct {
    const char* path;
    const char* extension;
    const char* result;
  } cases[] = {
      {"/x.y/file", ".bak", "/x.y/file.bak"},  {"/x/file", ".bak", "/x/file.bak"},
      {"/x/a.tar.gz", ".zip", "/x/a.tar.zip"}, {"a.txt", ".log", "a.log"},
      {"/x/.profile", ".bak", "/x/.bak"},      {"", ".e", ".e"},
  };
  // "/x.y/file" has its only dot in a folder name and "/x/a.tar.gz" loses just the last extension.
  // The empty path simply becomes the extension.
  for (const auto& c : cases) {
    EXPECT_EQ(c.result, FileUtils::RenameExtension(c.path, c.extension)) << c.path;
  }
}

TEST(FileUtilsPathsTest, UniquifiedFileName) {
  TempDir dir;
  EXPECT_EQ(dir.Path("a.txt"), FileUtils::GetUniquifiedFileInDirectory(dir.path(), "a.txt"));
  dir.WriteFile("a.txt", "");
  // With both the plain name and "(1)" taken, the search must go on to "(2)".
  dir.WriteFile("a(1).txt", "");
  EXPECT_EQ(dir.Path("a(2).txt"), FileUtils::GetUniquifiedFileInDirectory(dir.path(), "a.txt"));
  dir.WriteFile("noext", "");
  EXPECT_EQ(dir.Path("noext(1)"), FileUtils::GetUniquifiedFileInDirectory(dir.path(), "noext"));
  dir.WriteFile(".profile", "");
  // The leading dot starts the extension, so the number comes before it.
  EXPECT_EQ(dir.Path("(1).profile"),
            FileUtils::GetUniquifiedFileInDirectory(dir.path(), ".profile"));
  // A dangling link takes its name too.
  ASSERT_EQ(0, symlink("/nonexistent", dir.Path("l.txt").c_str()));
  EXPECT_EQ(dir.Path("l(1).txt"), FileUtils::GetUniquifiedFileInDirectory(dir.path(), "l.txt"));
  // An empty folder is refused by AppendPath, which leaves no candidate to return.
  EXPECT_EQ("", FileUtils::GetUniquifiedFileInDirectory("", "a.txt"));
}

TEST(FileUtilsPathsTest, SetWorkingDirectory) {
  TempDir dir;
  char previous[4096];
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  EXPECT_TRUE(FileUtils::SetWorkingDirectory(dir.path()));
  EXPECT_FALSE(FileUtils::SetWorkingDirectory(dir.Path("missing")));
  // Restores the folder the process started in, so later tests are unaffected and the temporary
  // folder is no longer in use when it is removed.
  EXPECT_TRUE(FileUtils::SetWorkingDirectory(previous));
}

}  // namespace
}  // namespace VORERaruz
