// Removal of trees holding an entry that cannot go, and of folders that
// cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/files/run_folder.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/small_stack.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::TempDir;

// How deep the entry that cannot go lies, and the folders of the tree:
// the tree itself, the chain down to that entry, and beside each folder of
// the chain above it a file and a folder "side/a/b" holding a file, so
// that every pass over the chain removes something.
constexpr int kStuckDepth = 12;
constexpr long kFoldersInTree = 1 + kStuckDepth + 3 * kStuckDepth;

std::string StuckFolder(const std::string& tree) {
  std::string path = tree;
  for (int level = 0; level < kStuckDepth; ++level) path += "/d";
  return path;
}

// Every path under `root`, relative to `base`, sorted.
std::string PathsUnder(const std::string& base, const std::string& root) {
  std::vector<std::string> paths;
  std::error_code error;
  if (std::filesystem::symlink_status(root, error).type() != std::filesystem::file_type::none &&
      !error) {
    paths.push_back(std::filesystem::relative(root, base).string());
  }
  for (auto it = std::filesystem::recursive_directory_iterator(
           root, std::filesystem::directory_options::skip_permission_denied, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    paths.push_back(std::filesystem::relative(it->path(), base).string());
  }
  std::sort(paths.begin(), paths.end());
  std::string joined;
  for (const std::string& path : paths) joined += path + ";";
  return joined;
}

bool WriteSmallFile(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// In the folder args[0]: makes the tree "tree" whose entry at kStuckDepth
// cannot go: a folder this user may not write (args[1] "read-only"), a
// tmpfs mounted there in a private mount namespace ("mount"), or the folder
// "shared" of args[0], on the same volume, bind-mounted there ("bind").
// Removes the tree and reports what the removal returned and did, what is
// left, and whether the file written into the stuck folder is still there.
VELNA_TEST_CHILD(RemoveTreeWithAStuckEntry) {
  const std::string base = args.at(0);
  const std::string tree = base + "/tree";
  const std::string stuck = StuckFolder(tree);
  std::string folder = tree;
  for (int level = 0; level <= kStuckDepth; ++level) {
    if (mkdir(folder.c_str(), 0755) != 0) return 2;
    if (level < kStuckDepth &&
        (!WriteSmallFile(folder + "/file") || mkdir((folder + "/side").c_str(), 0755) != 0 ||
         mkdir((folder + "/side/a").c_str(), 0755) != 0 ||
         mkdir((folder + "/side/a/b").c_str(), 0755) != 0 ||
         !WriteSmallFile(folder + "/side/a/b/file"))) {
      return 3;
    }
    folder += "/d";
  }
  if (args.at(1) == "mount") {
    if (!velna::testing::EnterNamespaceWithTmpfs(stuck)) {
      return velna::testing::kCannotMountExitCode;
    }
  }
  if (args[1] == "bind") {
    std::string why;
    if (mkdir((base + "/shared").c_str(), 0755) != 0) return 6;
    if (!velna::testing::EnterPrivateMountNamespace(why) ||
        !velna::testing::BindMount(base + "/shared", stuck, false, why)) {
      std::printf("%s\n", why.c_str());
      return velna::testing::kCannotMountExitCode;
    }
  }
  if (!WriteSmallFile(stuck + "/kept")) return 4;
  if (args[1] == "read-only" && chmod(stuck.c_str(), 0555) != 0) return 5;
  TreeRemovalCounts counts;
  errno = 0;
  const bool removed = RemoveTreeAt(AT_FDCWD, tree.c_str(), kTreeRemovalMaxDepth, &counts);
  const int error = errno;
  std::printf("removed=%d\nerror=%d\nentered=%ld\npasses=%ld\nleft=%s\nkept=%d\n",
              removed ? 1 : 0, error, counts.foldersEntered, counts.passes,
              PathsUnder(base, tree).c_str(), access((stuck + "/kept").c_str(), F_OK) == 0);
  (void)chmod(stuck.c_str(), 0755);
  return 0;
}

// A tree whose entry twelve folders down cannot go (a folder its user may
// not write, as that user; a mount point, as root in a mount namespace of
// its own, of another volume or a bind mount of a folder of the same one,
// which is never entered: what it shows keeps its files): everything else
// goes, the result is false with the error met there (EXDEV for a mount
// point), and each folder is entered once and read in at most two passes
// (a removal that walked the stuck chain again on each pass of each folder
// above it would read some 8^12 folders, which never ends in the child's
// time).
TEST(TreeRemovalTest, AStuckEntryDeepDownCostsOnePassMoreOverEachFolderAbove) {
  struct Case {
    const char* kind;
    int error;
    long entered;  // the stuck folder is entered only when it is no mount point
  } cases[] = {{"read-only", EACCES, kFoldersInTree},
               {"mount", EXDEV, kFoldersInTree - 1},
               {"bind", EXDEV, kFoldersInTree - 1}};
  const bool root = geteuid() == 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    TempDir dir;
    const std::string base = dir.Path("base");
    velna::testing::MakeDirs(base);
    velna::testing::ChildOptions options;
    if (root && std::string(c.kind) == "read-only") {
      // Root writes anywhere: the folder is read-only to a user.
      velna::testing::TestUserAccount user;
      if (!velna::testing::FindTestUser(user)) {
        std::printf("test user velnatest missing: the read-only case is left out\n");
        continue;
      }
      ASSERT_EQ(0, chmod(dir.path().c_str(), 0711));
      ASSERT_EQ(0, chown(base.c_str(), user.uid, user.gid));
      options.runAsUser = user.name;
    }
    velna::testing::MountChildResult result =
        velna::testing::RunMountChild("RemoveTreeWithAStuckEntry", {base, c.kind}, options);
    if (result.cannotMount) {
      std::printf("cannot mount here (%s): the mount case is left out\n",
                  result.reason.c_str());
      continue;
    }
    ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
    std::map<std::string, std::string>& values = result.values;
    EXPECT_EQ("0", values["removed"]);
    EXPECT_EQ(std::to_string(c.error), values["error"]);
    EXPECT_EQ(std::to_string(c.entered), values["entered"]);
    EXPECT_LE(std::stol(values["passes"]), 2 * kFoldersInTree);
    // Left: the chain down to the stuck folder, and what it holds.
    std::string left = "tree;";
    std::string chain = "tree";
    for (int level = 0; level < kStuckDepth; ++level) {
      chain += "/d";
      left += chain + ";";
    }
    left += chain + "/kept;";
    EXPECT_EQ(left, values["left"]);
    EXPECT_EQ("1", values["kept"]);
  }
}

// Makes every getdents64 of this process fail with EIO from now on.
bool FailFolderReads() {
#if defined(__x86_64__)
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getdents64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// With every folder read failing: empties the folder args[0] and removes
// the tree args[1], and reports what each returned and errno. Ends at once
// (the process's own clean-up would read folders too).
VELNA_TEST_CHILD(RemoveWhileFolderReadsFail) {
  velna::ScopedFd folder(open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return 2;
  if (!FailFolderReads()) {
    std::printf("no seccomp filter here\n");
    std::fflush(stdout);
    _exit(velna::testing::kCannotMountExitCode);
  }
  errno = 0;
  const bool emptied = RemoveTreeContents(folder.get());
  const int contentsError = errno;
  errno = 0;
  const bool removed = RemoveTreeAt(AT_FDCWD, args.at(1).c_str());
  const int treeError = errno;
  std::printf("emptied=%d\ncontentsError=%d\nremoved=%d\ntreeError=%d\n", emptied ? 1 : 0,
              contentsError, removed ? 1 : 0, treeError);
  std::fflush(stdout);
  _exit(0);
}

// A folder whose listing fails is not empty: the removal says so, with the
// read's error, and what it could not list stays.
TEST(TreeRemovalTest, AFolderThatCannotBeReadIsNotTakenAsEmpty) {
  TempDir dir;
  dir.WriteFile("folder/sub/file", "x");
  dir.WriteFile("tree/sub/file", "x");
  velna::testing::MountChildResult result = velna::testing::RunMountChild(
      "RemoveWhileFolderReadsFail", {dir.Path("folder"), dir.Path("tree")});
  if (result.cannotMount) GTEST_SKIP() << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  std::map<std::string, std::string>& values = result.values;
  EXPECT_EQ("0", values["emptied"]);
  EXPECT_EQ(std::to_string(EIO), values["contentsError"]);
  EXPECT_EQ("0", values["removed"]);
  EXPECT_EQ(std::to_string(EIO), values["treeError"]);
  EXPECT_EQ("x", velna::testing::ReadFile(dir.Path("folder/sub/file")));
  EXPECT_EQ("x", velna::testing::ReadFile(dir.Path("tree/sub/file")));
}

// A removal bounded in depth enters no folder at the bound: the deeper
// part stays, with ELOOP, and everything above it goes.
TEST(TreeRemovalTest, ARemovalEntersNoFolderAtItsDepthBound) {
  TempDir dir;
  std::string chain = "tree";
  for (int level = 0; level < 6; ++level) {
    dir.WriteFile(chain + "/file", "x");
    chain += "/d";
  }
  dir.WriteFile(chain + "/file", "x");
  const std::string deeper = PathsUnder(dir.path(), dir.Path("tree/d/d/d"));
  TreeRemovalCounts counts;
  errno = 0;
  EXPECT_FALSE(RemoveTreeAt(AT_FDCWD, dir.Path("tree").c_str(), 3, &counts));
  EXPECT_EQ(ELOOP, errno);
  EXPECT_EQ(3, counts.foldersEntered);
  EXPECT_EQ("tree;tree/d;tree/d/d;" + deeper, PathsUnder(dir.path(), dir.Path("tree")));
}

// In a private mount namespace, in the folder args[0]: bind-mounts the
// folder "shared" (holding "file") on the folder "tree", then gives the
// mount point itself to each removal and reports what each returned, errno
// and whether "shared/file" stayed.
VELNA_TEST_CHILD(RemoveAMountPointItself) {
  const std::string base = args.at(0);
  std::string why;
  if (!velna::testing::EnterPrivateMountNamespace(why) ||
      !velna::testing::BindMount(base + "/shared", base + "/tree", false, why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kCannotMountExitCode;
  }
  velna::ScopedFd parent(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  velna::ScopedFd tree(open((base + "/tree").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid() || !tree.valid()) return 2;
  const auto report = [&](const char* name, bool result) {
    const int error = errno;
    std::printf("%s=%d,%d,%d\n", name, result ? 1 : 0, error,
                access((base + "/shared/file").c_str(), F_OK) == 0);
  };
  errno = 0;
  report("path", RemoveTreeAt(AT_FDCWD, (base + "/tree").c_str()));
  errno = 0;
  report("entry", RemoveTreeAt(parent.get(), "tree"));
  errno = 0;
  report("handler", RemoveTreeAtInSignalHandler(parent.get(), "tree"));
  errno = 0;
  report("contents", RemoveTreeContents(tree.get()));
  return 0;
}

// A mount point given to a removal (its path, its entry in the folder
// above, the folder itself to be emptied) is left whole: the removal fails
// with EBUSY, which the log's reason names as such, and what the mount
// shows keeps its files.
TEST(TreeRemovalTest, AMountPointGivenToARemovalIsLeftWhole) {
  TempDir dir;
  dir.WriteFile("shared/file", "x");
  velna::testing::MakeDirs(dir.Path("tree"));
  velna::testing::MountChildResult result =
      velna::testing::RunMountChild("RemoveAMountPointItself", {dir.path()});
  if (result.cannotMount) GTEST_SKIP() << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  const std::string refused = "0," + std::to_string(EBUSY) + ",1";
  for (const char* removal : {"path", "entry", "handler", "contents"}) {
    EXPECT_EQ(refused, result.values[removal]) << removal;
  }
  EXPECT_EQ("x", velna::testing::ReadFile(dir.Path("shared/file")));
  EXPECT_EQ("it is a mount point itself, and stays whole", RemovalErrorText(EBUSY));
  EXPECT_EQ("a mount point inside it stays, with everything under it", RemovalErrorText(EXDEV));
}

// In a private mount namespace, in the folder args[0]: the tree "tree"
// (a file, and "data/deep" holding a file) with a squashfs image of a
// folder mounted by squashfuse at "tree/<args[1]>" ("" mounts it on "tree"
// itself), whose daemon is then stopped: nothing on that mount answers. Each
// removal (args[2]: "tree", "handler" or "contents") is given "tree";
// reports what it returned, errno and what is left. A removal that asks the
// mount anything waits for as long as the daemon is stopped: the child's
// bound ends it. What is left is looked at once the mount is gone.
VELNA_TEST_CHILD(RemoveATreeOverAStoppedMount) {
  const std::string base = args.at(0);
  const std::string tree = base + "/tree";
  const std::string at = args.at(1).empty() ? tree : tree + "/" + args[1];
  velna::testing::MakeDirs(base + "/image/sub");
  velna::testing::MakeDirs(tree + "/data/deep");
  velna::testing::MakeDirs(at);
  if (!WriteSmallFile(base + "/image/sub/file") || !WriteSmallFile(tree + "/file") ||
      !WriteSmallFile(tree + "/data/deep/file")) {
    return 2;
  }
  std::string why;
  velna::testing::StoppableFuseMount mount;
  if (!velna::testing::EnterPrivateMountNamespace(why) ||
      !mount.Mount(base + "/image", base + "/image.sqfs", at, why) || !mount.Stop(why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kCannotMountExitCode;
  }
  errno = 0;
  bool removed = false;
  if (args.at(2) == "tree") {
    removed = RemoveTreeAt(AT_FDCWD, tree.c_str());
  } else if (args[2] == "handler") {
    removed = RemoveTreeAtInSignalHandler(AT_FDCWD, tree.c_str());
  } else {
    velna::ScopedFd folder(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    removed = folder.valid() && RemoveTreeContents(folder.get());
  }
  const int error = errno;
  // What is left, once the mount is gone.
  mount.End();
  std::string left;
  for (const char* path : {"tree", "tree/file", "tree/data", "tree/data/deep",
                           "tree/data/deep/file", "tree/data/fz"}) {
    if (faccessat(AT_FDCWD, (base + "/" + path).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0) {
      left += std::string(path) + ";";
    }
  }
  std::printf("removed=%d\nerror=%d\nleft=%s\n", removed ? 1 : 0, error, left.c_str());
  return 0;
}

// A mount whose file system answers nothing (a stopped FUSE daemon) inside
// a tree, or as the tree itself, keeps no removal waiting: it is refused
// without being opened, everything else goes, and the removal fails at
// once with EXDEV (inside) or EBUSY (the tree itself), whichever removal
// takes it (the signal handler's too); emptying the folder above such a
// tree leaves the mount's chain alone. Were the mount opened or asked, the
// removal would wait until the child's bound killed it.
TEST(TreeRemovalTest, AMountWhoseFileSystemAnswersNothingKeepsNoRemovalWaiting) {
  // What the mount on the tree itself hid.
  constexpr const char* kHidden =
      "tree;tree/file;tree/data;tree/data/deep;tree/data/deep/file;";
  struct Case {
    const char* at;
    const char* removal;
    int error;
    const char* left;
  } cases[] = {{"data/fz", "tree", EXDEV, "tree;tree/data;tree/data/fz;"},
               {"data/fz", "handler", EXDEV, "tree;tree/data;tree/data/fz;"},
               {"data/fz", "contents", EXDEV, "tree;tree/data;tree/data/fz;"},
               {"", "tree", EBUSY, kHidden},
               {"", "handler", EBUSY, kHidden},
               {"", "contents", EXDEV, kHidden}};
  if (geteuid() != 0) GTEST_SKIP() << "a FUSE mount in a namespace of its own needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.at) + " " + c.removal);
    TempDir dir;
    velna::testing::MountChildResult result = velna::testing::RunMountChild(
        "RemoveATreeOverAStoppedMount", {dir.path(), c.at, c.removal}, {}, 120'000);
    if (result.cannotMount) GTEST_SKIP() << result.reason;
    ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
    EXPECT_EQ("0", result.values["removed"]);
    EXPECT_EQ(std::to_string(c.error), result.values["error"]);
    EXPECT_EQ(c.left, result.values["left"]);
  }
}

// Mounts on the folder `folder` a fresh ext2 volume whose folders give no
// entry's type (made without the "filetype" feature: every listed entry is
// DT_UNKNOWN), its image at `image`.
bool MountUntypedVolume(const std::string& image, const std::string& folder, std::string& why) {
  const velna::testing::ChildResult made = velna::testing::RunProgram(
      "/usr/sbin/mkfs.ext2", {"-q", "-F", "-O", "^filetype", image, "4M"}, {}, 60'000);
  const velna::testing::ChildResult mounted =
      made.exitCode == 0 ? velna::testing::RunProgram("/usr/bin/mount",
                                                      {"-o", "loop", image, folder}, {}, 60'000)
                         : made;
  why = mounted.out + mounted.err;
  return mounted.exitCode == 0;
}

// In a private mount namespace, in the folder args[0]: a run folder "run"
// (its marker, a file, a folder holding a file, and a tmpfs mounted at
// "run/sub/volume"), removed by the removal args[1]; reports the result,
// errno and what is left. With args[2] "untyped", args[0] is first given
// a volume whose listings give no entry's type.
VELNA_TEST_CHILD(RemoveARunFolderWithAVolume) {
  const std::string base = args.at(0);
  const std::string run = base + "/run";
  if (args.size() > 2 && args[2] == "untyped") {
    std::string why;
    if (!velna::testing::EnterPrivateMountNamespace(why) ||
        !MountUntypedVolume(base + ".img", base, why)) {
      std::printf("cannot mount an ext2 volume here: %s\n", why.c_str());
      return velna::testing::kCannotMountExitCode;
    }
  }
  if (mkdir(run.c_str(), 0700) != 0 || mkdir((run + "/sub").c_str(), 0700) != 0 ||
      mkdir((run + "/sub/volume").c_str(), 0700) != 0 ||
      mkdir((run + "/other").c_str(), 0700) != 0 ||
      !WriteSmallFile(run + "/" + kRunFolderMarker) || !WriteSmallFile(run + "/file") ||
      !WriteSmallFile(run + "/other/file") || !WriteSmallFile(run + "/sub/file")) {
    return 2;
  }
  if (!velna::testing::EnterNamespaceWithTmpfs(run + "/sub/volume")) {
    return velna::testing::kCannotMountExitCode;
  }
  errno = 0;
  bool removed = false;
  if (args.at(1) == "tree") {
    removed = RemoveTreeAt(AT_FDCWD, run.c_str());
  } else if (args[1] == "handler") {
    removed = RemoveTreeAtInSignalHandler(AT_FDCWD, run.c_str());
  } else {
    velna::ScopedFd folder(open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    removed = folder.valid() && RemoveTreeContents(folder.get());
  }
  const int error = errno;
  std::printf("removed=%d\nerror=%d\nleft=%s\n", removed ? 1 : 0, error,
              PathsUnder(base, run).c_str());
  return 0;
}

// A run folder that cannot be removed whole keeps its marker, whatever
// removal takes it (the signal handler's too), so that a later run still
// knows it as a run folder and removes the rest; also on a file system
// whose listings do not give the marker's type.
TEST(TreeRemovalTest, ARunFolderKeepsItsMarkerUntilEverythingElseHasGone) {
  for (const char* volume : {"typed", "untyped"}) {
    for (const char* removal : {"tree", "handler", "contents"}) {
      SCOPED_TRACE(std::string(volume) + " " + removal);
      TempDir dir;
      velna::testing::MakeDirs(dir.Path("base"));
      velna::testing::MountChildResult result = velna::testing::RunMountChild(
          "RemoveARunFolderWithAVolume", {dir.Path("base"), removal, volume});
      if (result.cannotMount) {
        std::printf("%s: the case is left out\n", result.reason.c_str());
        continue;
      }
      ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
      EXPECT_EQ("0", result.values["removed"]);
      EXPECT_EQ(std::to_string(EXDEV), result.values["error"]);
      EXPECT_EQ("run;run/" + std::string(kRunFolderMarker) + ";run/sub;run/sub/volume;",
                result.values["left"]);
    }
  }
}

// On a tmpfs mounted on the folder args[0] (thousands of folders come and
// go there at memory's speed): makes a chain of args[1] folders (a file in
// the deepest) and removes it on a thread whose stack is 256 KiB; reports
// the result, errno and whether anything is left.
VELNA_TEST_CHILD(RemoveADeepTreeOnASmallStack) {
  const int depth = std::stoi(args.at(1));
  if (!velna::testing::EnterNamespaceWithTmpfs(args.at(0))) {
    return velna::testing::kCannotMountExitCode;
  }
  // A descriptor for each level of the walk.
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 ||
      files.rlim_max < static_cast<rlim_t>(depth) + 64) {
    std::printf("the descriptor limit is too low here\n");
    return velna::testing::kCannotMountExitCode;
  }
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return 2;
  velna::ScopedFd base(open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid() || mkdirat(base.get(), "deep", 0755) != 0) return 3;
  velna::ScopedFd folder(openat(base.get(), "deep", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 1; level < depth && folder.valid(); ++level) {
    if (mkdirat(folder.get(), "d", 0755) != 0) return 4;
    folder = velna::ScopedFd(openat(folder.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!folder.valid()) return 5;
  const int file = openat(folder.get(), "file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (file < 0) return 6;
  close(file);
  folder.reset();
  bool removed = false;
  int error = 0;
  if (!velna::testing::RunOnStackOf(256 * 1024, [&] {
        errno = 0;
        removed = RemoveTreeAt(base.get(), "deep");
        error = errno;
      })) {
    return 7;
  }
  std::printf("removed=%d\nerror=%d\nleft=%d\n", removed ? 1 : 0, error,
              faccessat(base.get(), "deep", F_OK, AT_SYMLINK_NOFOLLOW) == 0);
  return 0;
}

// A tree 4000 folders deep, within the default depth bound, is removed
// whole on a thread with a small stack: the walk's levels do not lie on
// that stack.
TEST(TreeRemovalTest, ADeepTreeIsRemovedOnASmallStack) {
  TempDir dir;
  velna::testing::MountChildResult result =
      velna::testing::RunMountChild("RemoveADeepTreeOnASmallStack", {dir.path(), "4000"});
  if (result.cannotMount) GTEST_SKIP() << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  EXPECT_EQ("1", result.values["removed"]) << result.values["error"];
  EXPECT_EQ("0", result.values["left"]);
}

}  // namespace
}  // namespace VORERaruz
