// Run folders against real locks of real processes.
#include "foundation/files/run_folder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/base/scoped_fd.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::ReadFile;

// Marks the folder given as its argument in use and keeps it until killed.
VELNA_TEST_CHILD(HoldRunFolder) {
  velna::ScopedFd folder(open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder || !VORERaruz::MarkRunFolder(folder.get())) return 2;
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

// Started with the use of a folder inherited; takes it over and prints how
// many descriptors of the folder it keeps.
VELNA_TEST_CHILD(AdoptRunFolder) {
  const int own = VORERaruz::AdoptRunFolder(args.at(0));
  if (own < 0) return 2;
  struct stat folder {};
  if (fstat(own, &folder) != 0) return 3;
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat info {};
    if (stat(entry.path().c_str(), &info) == 0 && info.st_ino == folder.st_ino &&
        info.st_dev == folder.st_dev) {
      ++count;
    }
  }
  const bool closeOnExec = (fcntl(own, F_GETFD) & FD_CLOEXEC) != 0;
  std::printf("descriptors %d%s\n", count, closeOnExec ? " cloexec" : "");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

// A private folder with the marker, a file, a sub-folder and a link to
// `outside` in it.
std::string MakeRunFolder(const velna::testing::TempDir& parent, const std::string& name,
                          const std::string& outside, bool marked = true) {
  const std::string folder = parent.Path(name);
  velna::testing::MakeDirs(folder + "/sub/deeper");
  EXPECT_EQ(0, chmod(folder.c_str(), 0700));
  parent.WriteFile(name + "/sub/deeper/file", "x");
  EXPECT_EQ(0, symlink(outside.c_str(), (folder + "/sub/link").c_str()));
  if (marked) parent.WriteFile(name + "/" + VORERaruz::kRunFolderMarker, "", 0600);
  return folder;
}

bool IsOfKind(const std::string& name) { return name.rfind("Kind-", 0) == 0; }

TEST(RunFolderTest, OnlyAbandonedRunFoldersOfTheOwnerAndTheKindAreRemoved) {
  velna::testing::TempDir parent;
  velna::testing::TempDir elsewhere;
  const std::string outside = elsewhere.WriteFile("keep.txt", "outside");
  const std::string dead = MakeRunFolder(parent, "Kind-dead", outside);
  const std::string live = MakeRunFolder(parent, "Kind-live", outside);
  MakeRunFolder(parent, "Kind-unmarked", outside, false);
  MakeRunFolder(parent, "Other-dead", outside);
  const std::string open = MakeRunFolder(parent, "Kind-open", outside);
  ASSERT_EQ(0, chmod(open.c_str(), 0750));
  // A link to an abandoned run folder elsewhere is not followed.
  const std::string target = MakeRunFolder(elsewhere, "Kind-target", outside);
  ASSERT_EQ(0, symlink(target.c_str(), parent.Path("Kind-link").c_str()));
  std::vector<std::string> kept = {"Kind-link", "Kind-live", "Kind-open", "Kind-unmarked",
                                   "Other-dead"};
  // Another user's abandoned run folder stays too.
  const std::string user = velna::testing::TestUserName();
  if (geteuid() == 0 && !user.empty()) {
    const std::string theirs = MakeRunFolder(parent, "Kind-theirs", outside);
    const struct passwd* entry = getpwnam(user.c_str());
    ASSERT_NE(nullptr, entry);
    ASSERT_EQ(0, lchown(theirs.c_str(), entry->pw_uid, entry->pw_gid));
    kept.push_back("Kind-theirs");
    std::sort(kept.begin(), kept.end());
  }
  std::unique_ptr<velna::testing::ChildProcess> holder =
      velna::testing::StartChild("HoldRunFolder", {live});
  ASSERT_TRUE(holder->WaitForOutput("held", 30'000)) << holder->Wait(1000).err;

  EXPECT_EQ(1, VORERaruz::RemoveAbandonedRunFolders(parent.path(), &IsOfKind, geteuid()));
  EXPECT_EQ(kept, velna::testing::FolderEntries(parent.path()));
  EXPECT_EQ("outside", ReadFile(outside));
  EXPECT_TRUE(std::filesystem::exists(target + "/sub/deeper/file"));

  // Once its process has died, the live one's folder is abandoned too.
  holder->Kill(SIGKILL);
  (void)holder->Wait(30'000);
  EXPECT_EQ(1, VORERaruz::RemoveAbandonedRunFolders(parent.path(), &IsOfKind, geteuid()));
  EXPECT_FALSE(std::filesystem::exists(live));
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_EQ("outside", ReadFile(outside));
}

// In a private mount namespace: makes the run folder "Kind-stuck" in the
// folder args[0] with files and a tmpfs mounted in it, abandons it, and
// removes the abandoned folders twice: with the volume there, then once it
// is gone. Reports how many each removed and what was left after the first.
VELNA_TEST_CHILD(RemoveAnAbandonedFolderWithAVolume) {
  const std::string parent = args.at(0);
  velna::ScopedFd inUse;
  if (!VORERaruz::MakeNamedRunFolder(parent, "Kind-stuck", &IsOfKind, inUse)) return 2;
  const std::string folder = parent + "/Kind-stuck";
  if (mkdir((folder + "/sub").c_str(), 0700) != 0 ||
      mkdir((folder + "/sub/volume").c_str(), 0700) != 0) {
    return 3;
  }
  std::ofstream(folder + "/file") << "x";
  if (!velna::testing::EnterNamespaceWithTmpfs(folder + "/sub/volume")) {
    return velna::testing::kCannotMountExitCode;
  }
  inUse.reset();
  const int first = VORERaruz::RemoveAbandonedRunFolders(parent, &IsOfKind, geteuid());
  std::string left;
  for (const std::string& name : velna::testing::FolderEntries(folder)) left += name + ";";
  if (umount2((folder + "/sub/volume").c_str(), 0) != 0) return 4;
  const int second = VORERaruz::RemoveAbandonedRunFolders(parent, &IsOfKind, geteuid());
  std::printf("first=%d\nleft=%s\nsecond=%d\n", first, left.c_str(), second);
  return 0;
}

// An abandoned run folder that cannot be removed whole (a volume mounted in
// it) keeps its marker: the clean-up after the volume has gone finds it
// and removes the rest.
TEST(RunFolderTest, AFolderRemovedOnlyInPartIsRemovedByALaterCleanUp) {
  velna::testing::TempDir parent;
  const velna::testing::MountChildResult result =
      velna::testing::RunMountChild("RemoveAnAbandonedFolderWithAVolume", {parent.path()});
  if (result.cannotMount) GTEST_SKIP() << result.reason;
  ASSERT_EQ(0, result.raw.exitCode) << result.raw.out << result.raw.err;
  EXPECT_EQ("0", result.values.at("first"));
  EXPECT_EQ(std::string(VORERaruz::kRunFolderMarker) + ";sub;", result.values.at("left"));
  EXPECT_EQ("1", result.values.at("second"));
  EXPECT_EQ(std::vector<std::string>{}, velna::testing::FolderEntries(parent.path()));
}

TEST(RunFolderTest, TheUseOfAFolderPassesToTheProgramStartedFromIt) {
  velna::testing::TempDir parent;
  const std::string folder = parent.Path("Kind-copy");
  velna::testing::MakeDirs(folder);
  ASSERT_EQ(0, chmod(folder.c_str(), 0700));
  {
    // The maker's descriptor is inherited by the program it starts.
    velna::ScopedFd maker(open(folder.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(maker);
    ASSERT_TRUE(VORERaruz::MarkRunFolder(maker.get()));
    std::unique_ptr<velna::testing::ChildProcess> copy =
        velna::testing::StartChild("AdoptRunFolder", {folder});
    maker.reset();
    ASSERT_TRUE(copy->WaitForOutput("descriptors", 30'000)) << copy->Wait(1000).err;
    EXPECT_NE(std::string::npos, copy->output().find("descriptors 1 cloexec"))
        << copy->output();
    EXPECT_EQ(0, VORERaruz::RemoveAbandonedRunFolders(parent.path(), &IsOfKind, geteuid()));
    EXPECT_TRUE(std::filesystem::exists(folder));
    copy->Kill(SIGKILL);
    (void)copy->Wait(30'000);
  }
  EXPECT_EQ(1, VORERaruz::RemoveAbandonedRunFolders(parent.path(), &IsOfKind, geteuid()));
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(RunFolderTest, AFolderBeingRemovedCannotBeTakenIntoUse) {
  velna::testing::TempDir parent;
  const std::string folder = parent.Path("Kind-busy");
  velna::testing::MakeDirs(folder);
  velna::ScopedFd cleaner(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(0, flock(cleaner.get(), LOCK_EX));
  velna::ScopedFd user(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_FALSE(VORERaruz::MarkRunFolder(user.get()));
  cleaner.reset();
  EXPECT_TRUE(VORERaruz::MarkRunFolder(user.get()));
  EXPECT_TRUE(std::filesystem::is_regular_file(folder + "/" + VORERaruz::kRunFolderMarker));
}

// A new run folder: fresh, private, marked and in use; the abandoned
// folders of its kind go first, nothing else does; a descriptor meant to be
// inherited is not close-on-exec.
TEST(RunFolderTest, AFolderIsMadeAfterTheAbandonedOnesOfItsKindAreRemoved) {
  velna::testing::TempDir parent;
  velna::testing::TempDir elsewhere;
  const std::string outside = elsewhere.WriteFile("keep.txt", "outside");
  const std::string dead = MakeRunFolder(parent, "Kind-dead01", outside);
  const std::string live = MakeRunFolder(parent, "Kind-live01", outside);
  const std::string other = MakeRunFolder(parent, "Other-dead01", outside);
  std::unique_ptr<velna::testing::ChildProcess> holder =
      velna::testing::StartChild("HoldRunFolder", {live});
  ASSERT_TRUE(holder->WaitForOutput("held", 30'000)) << holder->Wait(1000).err;
  auto isOfKind = [](const std::string& name) {
    return VORERaruz::IsTemporaryName(name, "Kind-");
  };
  for (bool inheritable : {false, true}) {
    SCOPED_TRACE(inheritable);
    velna::ScopedFd inUse;
    const std::string made =
        VORERaruz::MakeRunFolder(parent.path(), "Kind-", isOfKind, inUse, inheritable);
    ASSERT_FALSE(made.empty());
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other));
    EXPECT_TRUE(isOfKind(made.substr(parent.path().size() + 1))) << made;
    struct stat info {};
    ASSERT_EQ(0, lstat(made.c_str(), &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(0700u, info.st_mode & 07777);
    EXPECT_TRUE(std::filesystem::is_regular_file(made + "/" + VORERaruz::kRunFolderMarker));
    EXPECT_EQ(inheritable, (fcntl(inUse.get(), F_GETFD) & FD_CLOEXEC) == 0);
    // In use while the descriptor is open; abandoned once it is closed.
    EXPECT_EQ(0, VORERaruz::RemoveAbandonedRunFolders(parent.path(), isOfKind, geteuid()));
    inUse.reset();
    EXPECT_EQ(1, VORERaruz::RemoveAbandonedRunFolders(parent.path(), isOfKind, geteuid()));
    EXPECT_FALSE(std::filesystem::exists(made));
  }
  // A folder of a name of the caller's: made and marked the same way; a
  // name that is taken is never used.
  velna::ScopedFd named;
  ASSERT_TRUE(VORERaruz::MakeNamedRunFolder(parent.path(), "Kind-name01", isOfKind, named));
  EXPECT_TRUE(std::filesystem::is_regular_file(parent.Path("Kind-name01") + "/" +
                                               VORERaruz::kRunFolderMarker));
  velna::ScopedFd again;
  EXPECT_FALSE(VORERaruz::MakeNamedRunFolder(parent.path(), "Kind-name01", isOfKind, again));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_TRUE(std::filesystem::exists(parent.Path("Kind-name01")));
  EXPECT_EQ("outside", ReadFile(outside));
  holder->Kill(SIGKILL);
  (void)holder->Wait(30'000);
}

TEST(RunFolderTest, TemporaryNamesAreThePrefixAndSixLettersOrDigits) {
  EXPECT_TRUE(VORERaruz::IsTemporaryName("Kind-aZ09xY", "Kind-"));
  for (const char* name : {"Kind-", "Kind-aZ09x", "Kind-aZ09xYz", "Kind-aZ.9xY", "Kind-aZ/9xY",
                           "kind-aZ09xY", "Other-aZ09x"}) {
    EXPECT_FALSE(VORERaruz::IsTemporaryName(name, "Kind-")) << name;
  }
}

}  // namespace
