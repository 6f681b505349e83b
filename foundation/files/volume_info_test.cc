/*
 * Exercises path text, folder queries, volume lookup and recursive permission changes against real
 * temporary folders. Several checks preset the output with a value the call must either replace or
 * leave alone, which separates a negative answer from a failed query. The last test needs root to
 * prepare files of two owners, then does the permission change in a child process that runs as the
 * test user and reports through its exit code.
 */
#include "foundation/files/volume_info.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "foundation/files/file_path.h"
#include "foundation/files/file_utils.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::TempDir;

// lstat reads the mode of a link itself, and the mask drops the file type bits. A missing file
// gives 0, which none of the tests expects, so it shows as a mismatch.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// The clean-up happens on construction: trailing slashes go, but the root keeps its own, so "//"
// ends as "/". The text ":x0D" becomes a carriage return, and relative or empty text stays as it
// is.
TEST(FilePathTest, Normalises) {
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"/Applications/", "/Applications"},
      {"/", "/"},
      {"", ""},
      {"/a/b//", "/a/b"},
      {"//", "/"},
      {"/a/Icon:x0D", "/a/Icon\r"},
      {"rel/x", "rel/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, FilePath(c.text).string()) << c.text;
}

// The join gets a single slash however many the parts bring, but a trailing slash of the appended
// part stays: "/a" and "//b/" give "/a/b/". An empty path starts from the current directory.
TEST(FilePathTest, AppendAndParent) {
  EXPECT_EQ("/a/b", FilePath("/a").append("/b").string());
  EXPECT_EQ("/b", FilePath("/").append("b").string());
  EXPECT_EQ("/a/b/", FilePath("/a").append("//b/").string());
  EXPECT_EQ("/a/x\r", FilePath("/a").append("x:x0D").string());
  EXPECT_EQ(FilePath::currentDirectory().string() + "/b", FilePath().append("b").string());

  struct Case {
    std::string path;
    std::string parent;
  } cases[] = {{"/a/b", "/a"}, {"/a", "/"}, {"/", "/"}, {"a", "."}, {"/a/b/c", "/a/b"}};
  for (const Case& c : cases) EXPECT_EQ(c.parent, FilePath(c.path).parent().string()) << c.path;
  // With 5001 characters the path is beyond Linux's PATH_MAX of 4096, and parent() must throw
  // instead of giving a shortened answer.
  EXPECT_THROW(FilePath("/" + std::string(5000, 'x')).parent(), std::runtime_error);

  FilePath copy;
  copy = FilePath("/x/y/");
  EXPECT_EQ("/x/y", copy.string());
}

TEST(FilePathTest, IsDirectoryAndListing) {
  TempDir dir;
  dir.WriteFile("x", "1");
  dir.WriteFile(".hidden", "2");
  ASSERT_EQ(0, symlink(dir.path().c_str(), dir.Path("link").c_str()));
  bool result = false;
  EXPECT_TRUE(isDirectory(FilePath(dir.path()), result));
  EXPECT_TRUE(result);
  EXPECT_TRUE(isDirectory(FilePath(dir.Path("link")), result));
  EXPECT_FALSE(result);  // the link itself is not a folder
  EXPECT_TRUE(isDirectory(FilePath(dir.Path("x")), result));
  EXPECT_FALSE(result);
  // The preset true must survive, since a failed query returns false and leaves `result` alone.
  result = true;
  EXPECT_FALSE(isDirectory(FilePath(dir.Path("missing")), result));
  EXPECT_TRUE(result);

  // The first call fails and must keep this entry. The second succeeds and must replace the list,
  // as "/keep" is not among the names expected below.
  std::vector<FilePath> entries{FilePath("/keep")};
  EXPECT_FALSE(listDirectory(FilePath(dir.Path("missing")), entries));
  ASSERT_EQ(1u, entries.size());
  // The trailing slash must not show up doubled in the entries' paths.
  EXPECT_TRUE(listDirectory(FilePath(dir.path() + "/"), entries));
  std::vector<std::string> names;
  for (const FilePath& entry : entries) names.push_back(entry.string());
  // A folder is listed in no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{dir.Path(".hidden"), dir.Path("link"), dir.Path("x")}),
            names);
}

TEST(VolumeInfoTest, FindsTheVolumeOfMissingAndOddPaths) {
  TempDir dir;
  dir.WriteFile("file.txt", "x");
  std::string expected;
  // The expected mount point is looked up, not written down, because the temporary folder may lie
  // on whatever volume the machine uses.
  ASSERT_TRUE(VORERaruz::FileUtils::GetVolumeMountPoint(dir.path(), expected));

  // Covers both ways up: not/yet/created climbs over missing folders to the temporary folder,
  // file.txt/x/y climbs until it meets the file, which lies on the same volume.
  for (const std::string& path : {dir.Path("not/yet/created"), dir.Path("file.txt/x/y"),
                                  dir.path(), dir.Path("file.txt")}) {
    VolumeInfo volume{FilePath(path)};
    EXPECT_EQ(expected, volume.mountPoint().string()) << path;
  }
  VolumeInfo root{FilePath("/")};
  EXPECT_EQ("/", root.mountPoint().string());

  // /proc is a volume of its own: the longest mount point wins.
  VolumeInfo proc{FilePath("/proc/self/not-there")};
  EXPECT_EQ("/proc", proc.mountPoint().string());

  for (const std::string& bad : {std::string("tmp/x"), std::string("")}) {
    try {
      VolumeInfo volume{FilePath(bad)};
      // Reached only when the constructor did not throw; without this line a missing exception
      // would pass unnoticed.
      ADD_FAILURE() << "no exception for '" << bad << "'";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ("Unable to locate volume for path. Please verify that path " + bad +
                    " is a valid path. Please ensure that if any intermediate directories "
                    "exist, they are valid directories and not files/symlinks",
                error.what());
    }
  }
}

TEST(VolumeInfoTest, FreeSpaceMatchesTheFileSystem) {
  TempDir dir;
  VolumeInfo volume{FilePath(dir.Path("later"))};
  uint64_t bytes = 0;
  ASSERT_TRUE(volume.getFreeSpace(bytes));
  struct statvfs info {};
  ASSERT_EQ(0, statvfs(volume.mountPoint().string().c_str(), &info));
  uint64_t now = static_cast<uint64_t>(info.f_frsize) * info.f_bavail;
  uint64_t slack = 64ull * 1024 * 1024;  // other tests write meanwhile
  // The slack is added on either side and not subtracted: the values are unsigned, and `now -
  // slack` would wrap to a huge number on a volume with less than 64 MiB free.
  EXPECT_LE(bytes, now + slack);
  EXPECT_GE(bytes + slack, now);
  // Free space is a whole number of fragments, so a remainder would mean that the wrong unit was
  // used.
  EXPECT_EQ(0u, bytes % info.f_frsize);
}

// Both halves start from true, so the first shows that a successful call writes false, and the
// second that a failed one writes nothing.
TEST(FilePathTest, CaseSensitivityAnswersAsThePlatformDecides) {
  TempDir dir;
  bool caseSensitive = true;
  EXPECT_TRUE(isPathOnCaseSensitiveVolume(caseSensitive, dir.path()));
  EXPECT_FALSE(caseSensitive);
  caseSensitive = true;
  EXPECT_FALSE(isPathOnCaseSensitiveVolume(caseSensitive, dir.Path("missing")));
  EXPECT_TRUE(caseSensitive);
}

TEST(ChangePermissionsTest, WalksTheTreeWithoutFollowingLinks) {
  TempDir dir;
  TempDir outside;
  // The files outside start with 0600. Had the walk followed a link, they would show 0750 like the
  // files in the tree.
  std::string target = outside.WriteFile("target", "secret", 0600);
  velna::testing::MakeDirs(outside.Path("outdir"));
  dir.WriteFile("tree/a", "1", 0600);
  dir.WriteFile("tree/sub/b", "2", 0600);
  ASSERT_EQ(0, chmod(dir.Path("tree/sub").c_str(), 0700));
  ASSERT_EQ(0, symlink(target.c_str(), dir.Path("tree/link").c_str()));
  ASSERT_EQ(0, symlink(outside.Path("outdir").c_str(), dir.Path("tree/dirlink").c_str()));
  outside.WriteFile("outdir/c", "3", 0600);

  // The same mode goes to files and folders alike, the top folder included.
  EXPECT_TRUE(changePermissionsRecursively(FilePath(dir.Path("tree")), 0750, true));
  for (const char* path : {"tree", "tree/a", "tree/sub", "tree/sub/b"}) {
    EXPECT_EQ(0750u, ModeOf(dir.Path(path))) << path;
  }
  EXPECT_EQ(0600u, ModeOf(target));
  EXPECT_EQ(0600u, ModeOf(outside.Path("outdir/c")));

  // Without recursion only the folder itself changes.
  EXPECT_TRUE(changePermissionsRecursively(FilePath(dir.Path("tree")), 0700, false));
  EXPECT_EQ(0700u, ModeOf(dir.Path("tree")));
  EXPECT_EQ(0750u, ModeOf(dir.Path("tree/a")));
  EXPECT_FALSE(changePermissionsRecursively(FilePath(dir.Path("missing")), 0700, true));
}

// The returned number becomes the child's exit code: 0 when the whole tree was changed, 1 when
// something failed.
VELNA_TEST_CHILD(ChangePermissionsAsUser) {
  return changePermissionsRecursively(FilePath(args.at(0)), 0750, true) ? 0 : 1;
}

// A mode can be changed by the file's owner or by root, so as the test user the change fails on
// t/2-root, which stays root's. The other two must still be changed, while the call as a whole
// reports failure.
TEST(ChangePermissionsTest, KeepsGoingAfterAFailure) {
  std::string user = velna::testing::TestUserName();
  if (geteuid() != 0 || user.empty()) GTEST_SKIP() << "needs root and the test user";
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  TempDir dir;
  // Lets the child, running as the test user, pass through the temporary folder to reach the tree.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  std::vector<std::string> files = {"t/1", "t/2-root", "t/3"};
  for (const std::string& file : files) dir.WriteFile(file, "x", 0600);
  for (const std::string& path : {dir.Path("t"), dir.Path("t/1"), dir.Path("t/3")}) {
    ASSERT_EQ(0, chown(path.c_str(), entry->pw_uid, entry->pw_gid));
  }
  velna::testing::ChildOptions options;
  options.runAsUser = user;
  auto result = velna::testing::RunChild("ChangePermissionsAsUser", {dir.Path("t")}, options);
  EXPECT_EQ(1, result.exitCode) << result.err;
  EXPECT_EQ(0750u, ModeOf(dir.Path("t/1")));
  EXPECT_EQ(0750u, ModeOf(dir.Path("t/3")));
  EXPECT_EQ(0600u, ModeOf(dir.Path("t/2-root")));
}

}  // namespace
