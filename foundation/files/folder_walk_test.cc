#include "foundation/files/folder_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::TempDir;

// The walk reaches the deepest folder that exists and names the rest; a
// link is followed only as the rule allows (here: this test's links are
// root's when it runs as root, anybody's otherwise).
TEST(FolderWalkTest, TheWalkNamesWhatIsMissingAndFollowsLinksByTheRule) {
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("real/sub"));
  ASSERT_EQ(0, symlink(dir.Path("real").c_str(), dir.Path("link").c_str()));
  dir.WriteFile("file", "x");
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    std::string path;
    LinkRule rule;
    bool walked;
    std::vector<std::string> missing;
    std::string reached;  // the folder reached, when walked
  } cases[] = {
      {"a folder", dir.Path("real/sub"), LinkRule::kFollowAny, true, {}, dir.Path("real/sub")},
      {"missing folders",
       dir.Path("real/new/../x"),
       LinkRule::kFollowAny,
       true,
       {"new", "..", "x"},
       dir.Path("real")},
      {"through a link",
       dir.Path("link/sub/new"),
       LinkRule::kFollowAny,
       true,
       {"new"},
       dir.Path("real/sub")},
      {"through a link, root's only",
       dir.Path("link/sub"),
       LinkRule::kFollowRootOnly,
       root,
       {},
       dir.Path("real/sub")},
      {"a file on the way", dir.Path("file/sub"), LinkRule::kFollowAny, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velna::ScopedFd folder;
    std::vector<std::string> missing;
    std::string why;
    EXPECT_EQ(c.walked, WalkToFolder(c.path, {.links = c.rule}, folder, missing, &why)) << why;
    if (!c.walked) continue;
    EXPECT_EQ(c.missing, missing);
    struct stat reached {};
    struct stat expected {};
    ASSERT_EQ(0, fstat(folder.get(), &reached));
    ASSERT_EQ(0, stat(c.reached.c_str(), &expected));
    EXPECT_EQ(expected.st_ino, reached.st_ino);
  }
}

// In a mount namespace of its own: mounts a FUSE file system of the user
// of uid args[0] (gid args[1]) on args[2], without allow_other, so
// that only that user may look into it (no server needs to answer: the
// kernel refuses everybody else before it asks one); then walks to args[3]
// through it and reports how the walk ended.
VELNA_TEST_CHILD(WalkThroughAnotherUsersFuseMount) {
  std::string why;
  if (!velna::testing::EnterPrivateMountNamespace(why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kCannotMountExitCode;
  }
  velna::ScopedFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  const std::string options = "fd=" + std::to_string(device.get()) +
                              ",rootmode=40000,user_id=" + args.at(0) +
                              ",group_id=" + args.at(1);
  if (!device.valid() || mount("velna-test", args.at(2).c_str(), "fuse.velnatest",
                               MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    std::printf("cannot mount a FUSE file system: %s\n", std::strerror(errno));
    return velna::testing::kCannotMountExitCode;
  }
  velna::ScopedFd folder;
  std::vector<std::string> missing;
  errno = 0;
  const bool walked = WalkToFolder(args.at(3), {}, folder, missing, &why);
  std::printf("walked=%d\nerror=%d\nwhy=%s\n", walked ? 1 : 0, errno, why.c_str());
  (void)umount2(args[2].c_str(), MNT_DETACH);
  return 0;
}

// A FUSE mount of another user on the way refuses even root a look at it:
// the walk ends with that error (EACCES), not with "Not a directory".
TEST(FolderWalkTest, AMountRootMayNotLookIntoEndsTheWalkWithItsOwnError) {
  velna::testing::TestUserAccount user;
  if (geteuid() != 0 || !velna::testing::FindTestUser(user)) {
    GTEST_SKIP() << "needs root and the test user velnatest";
  }
  TempDir dir;
  const std::string mountPoint = dir.Path("mnt");
  velna::testing::MakeDirs(mountPoint);
  const velna::testing::MountChildResult result = velna::testing::RunMountChild(
      "WalkThroughAnotherUsersFuseMount",
      {std::to_string(user.uid), std::to_string(user.gid), mountPoint, mountPoint + "/sub"});
  if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  EXPECT_EQ("0", result.values.at("walked"));
  EXPECT_EQ(std::to_string(EACCES), result.values.at("error")) << result.values.at("why");
}

// A walk that makes what is missing makes each folder with its mode and
// walks into it; no link is followed with kFollowNone, and a folder that
// `accept` refuses ends the walk; ".." after a folder it made is refused.
TEST(FolderWalkTest, AWalkMakesTheMissingFoldersAndChecksEachFolder) {
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("real"));
  ASSERT_EQ(0, symlink(dir.Path("real").c_str(), dir.Path("link").c_str()));
  const mode_t mask = umask(022);
  std::vector<std::pair<ino_t, bool>> entered;
  const WalkRules making{.makeMissing = true,
                         .folderMode = 0755,
                         .lastMode = 0700,
                         .accept = [&](const struct stat& info, bool last) {
                           entered.emplace_back(info.st_ino, last);
                           return true;
                         }};
  velna::ScopedFd folder;
  std::vector<std::string> missing;
  std::string why;
  ASSERT_TRUE(WalkToFolder(dir.Path("real/a/b"), making, folder, missing, &why)) << why;
  EXPECT_TRUE(missing.empty());
  struct stat a {};
  struct stat b {};
  struct stat reached {};
  ASSERT_EQ(0, stat(dir.Path("real/a").c_str(), &a));
  ASSERT_EQ(0, stat(dir.Path("real/a/b").c_str(), &b));
  ASSERT_EQ(0, fstat(folder.get(), &reached));
  EXPECT_EQ(0755u, a.st_mode & 07777);
  EXPECT_EQ(0700u, b.st_mode & 07777);
  EXPECT_EQ(b.st_ino, reached.st_ino);
  ASSERT_GE(entered.size(), 2u);
  EXPECT_EQ(std::make_pair(a.st_ino, false), entered[entered.size() - 2]);
  EXPECT_EQ(std::make_pair(b.st_ino, true), entered.back());
  umask(mask);

  struct Case {
    const char* name;
    std::string path;
    WalkRules rules;
    int error;
  } cases[] = {
      {"a link, none followed", dir.Path("link/a"), {.links = LinkRule::kFollowNone}, ELOOP},
      {"a folder refused",
       dir.Path("real/a"),
       {.accept = [](const struct stat& info, bool) { return !S_ISDIR(info.st_mode); }},
       EPERM},
      {"\"..\" after a made folder", dir.Path("real/c/../d"), {.makeMissing = true}, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_FALSE(WalkToFolder(c.path, c.rules, folder, missing, &why));
    EXPECT_EQ(c.error, errno) << why;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.Path("real/d")));
}

// A tree is removed relative to its folder, however deep; a link in it
// goes, what it leads to stays; a name with nothing there counts as
// removed.
TEST(FolderWalkTest, ATreeIsRemovedRelativeToItsFolderWithoutFollowingLinks) {
  TempDir dir;
  dir.WriteFile("kept/file", "kept");
  dir.WriteFile("tree/a/b/c", "x");
  ASSERT_EQ(0, symlink(dir.Path("kept").c_str(), dir.Path("tree/a/link").c_str()));
  std::string deep = "tree/deep";
  for (int level = 0; level < 40; ++level) deep += "/d";
  dir.WriteFile(deep + "/file", "x");
  velna::ScopedFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  EXPECT_TRUE(RemoveTreeAt(folder.get(), "tree"));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("tree")));
  EXPECT_EQ("kept", velna::testing::ReadFile(dir.Path("kept/file")));
  EXPECT_TRUE(RemoveTreeAt(folder.get(), "tree"));
  EXPECT_TRUE(RemoveTreeAt(AT_FDCWD, dir.Path("kept/file").c_str()));
  EXPECT_FALSE(std::filesystem::exists(dir.Path("kept/file")));
}

// A folder of another volume in a tree stays with what it holds, and so do
// the folders above it, with the error met; the rest goes. The volume is
// mounted in a mount namespace of a child process of its own.
TEST(FolderWalkTest, AnotherVolumeInATreeIsNotEntered) {
  TempDir dir;
  dir.WriteFile("tree/open/file", "x");
  velna::testing::MakeDirs(dir.Path("tree/volume"));
  const std::string volume = dir.Path("tree/volume");
  const std::string inside = volume + "/file";
  const std::string tree = dir.Path("tree");
  const std::string open = dir.Path("tree/open");
  constexpr int kNoNamespace = 77;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if ((unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=64k") != 0) {
      _exit(kNoNamespace);
    }
    const int file = ::open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0) _exit(kNoNamespace);
    close(file);
    errno = 0;
    const bool removed = RemoveTreeAt(AT_FDCWD, tree.c_str());
    const int error = errno;
    struct stat info {};
    _exit(removed                            ? 1
          : error != EXDEV                   ? 2
          : stat(inside.c_str(), &info) != 0 ? 3
          : stat(open.c_str(), &info) == 0   ? 4
                                             : 0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(0, WEXITSTATUS(status));

  // Without the volume, only the tree's content goes with RemoveTreeContents.
  dir.WriteFile("tree/open/file", "x");
  velna::ScopedFd folder(::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  EXPECT_TRUE(RemoveTreeContents(folder.get()));
  EXPECT_TRUE(std::filesystem::is_empty(tree));
}

}  // namespace
}  // namespace VORERaruz
