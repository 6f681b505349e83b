/*
 * Checks the file functions against real files in temporary folders, and the number and quota
 * helpers with tables of cases. The central tests put links, FIFOs, hard links and another user's
 * files at the names the engine works on, and then verify both the refusal and that the entry and
 * its bytes are unchanged. The test with a second user needs root and skips itself otherwise. The
 * last test covers the mapping from errno to the engine's error codes.
 */
#include "download_engine/files/file_utils.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "download_engine/errors/file_error_codes.h"
#include "download_engine/files/dle_file_handle.h"
#include "testing/fake_clock.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::ReadFile;
using velna::testing::TempDir;

TEST(FileUtilsTest, ParseDecimalAndNumbers) {
  struct Case {
    const char* text;
    size_t count;
    uint64_t value;
  };
  // The last row is the largest 64-bit value, which must pass through without loss. " 12" shows
  // that leading blanks are refused and not skipped.
  const Case cases[] = {{"12a", 3, 0}, {"", 0, 0},       {"123", 3, 123}, {"123", 2, 12},
                        {" 12", 3, 0}, {"18446744073709551615", 20, 18446744073709551615ull}};
  for (const Case& c : cases) {
    // A start value that no row expects, so a call that fails to write its output is caught.
    uint64_t out = 99;
    parseDecimal(c.text, c.count, out);
    EXPECT_EQ(out, c.value) << c.text;
  }
  uint64_t number = 0;
  stringToNumber("42abc", number);
  EXPECT_EQ(number, 42u);
  std::string text;
  numberToString(10485760, text);
  EXPECT_EQ(text, "10485760");
}

TEST(FileUtilsTest, QuotaDecisionTable) {
  struct Case {
    QuotaRecord record;
    int result;
    uint64_t available;
  };
  const uint64_t MiB = 1048576;
  const Case cases[] = {
      {{0, 100 * MiB, 10 * MiB}, 1, 90 * MiB},  // soft 0: the hard limit counts
      {{50 * MiB, 100 * MiB, 10 * MiB}, 1, 40 * MiB},
      {{50 * MiB, 100 * MiB, 60 * MiB}, 1, 0},  // over the soft limit
      {{0, 0, 10 * MiB}, 0, 0},                 // no limit configured
  };
  for (const Case& c : cases) {
    // Starts at 7 so that the rows expecting 0 prove that the function clears the output.
    uint64_t available = 7;
    EXPECT_EQ(quotaAvailableFromRecord(c.record, available), c.result);
    EXPECT_EQ(available, c.available);
  }
}

TEST(FileUtilsTest, DiskSpaceOfTheVolume) {
  TempDir dir;
  // Starts as true so that the check below proves the call resets it.
  bool quota = true;
  // Neither the file nor its folder exists, so this passes only if the space query climbs to the
  // nearest existing folder.
  EXPECT_TRUE(hasEnoughDiskSpace(dir.Path("not-yet/file"), 1, quota));
  EXPECT_FALSE(quota);
  struct statvfs volume;
  ASSERT_EQ(statvfs(dir.path().c_str(), &volume), 0);
  const uint64_t freeBytes = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
  // Far more than the volume holds.
  EXPECT_FALSE(hasEnoughDiskSpace(dir.path(), freeBytes * 4 + (1ull << 40), quota));
  uint64_t available = 5;
  // Whether quotas are active depends on the machine, so both 0 and 1 pass; only the error result
  // -1 fails.
  EXPECT_GE(util_GetQuotaSize(dir.path(), available), 0);
}

TEST(FileUtilsTest, CreateLocalFileReplacesALinkWithoutFollowingIt) {
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "keep");
  const std::string path = dir.Path("new");
  // The link at the target name points to a file with content, which would be emptied if the
  // create followed the link.
  ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
  int64_t error = 0;
  ASSERT_TRUE(createLocalFile(path, error));
  EXPECT_EQ(ReadFile(victim), "keep");
  struct stat info;
  ASSERT_EQ(lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // Holds under a umask such as 022, which takes none of these bits away.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_EQ(info.st_size, 0);

  // The missing folder gets past the removal step, where ENOENT counts as success, so the error
  // comes from the open.
  EXPECT_FALSE(createLocalFile(dir.Path("no/such/folder/f"), error));
  EXPECT_EQ(error, ENOENT);
}

// The engine works only on entries of its own at its names: another user's
// file, link or FIFO at the partial file's or the resume record's name is
// never resumed, opened for writing, replaced or removed; the writer's own
// are.
TEST(FileUtilsTest, AnotherUsersEntriesAreNeitherUsedNorReplacedNorRemoved) {
  const std::string user = velna::testing::TestUserName();
  // Only root may give an entry to another user, which the lchown below does.
  if (geteuid() != 0 || user.empty()) GTEST_SKIP() << "needs root and the test user";
  const struct passwd* account = getpwnam(user.c_str());
  ASSERT_NE(account, nullptr);
  TempDir dir;
  const std::string victim = dir.WriteFile("victim", "not to be touched");
  struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
    bool regular;
  };
  const Case cases[] = {
      {"a file",
       [&dir](const std::string& path) {
         // WriteFile takes a name relative to the temporary folder, so the folder and its slash
         // are cut off again.
         return dir.WriteFile(path.substr(dir.path().size() + 1), "theirs").empty() ? -1 : 0;
       },
       true},
      {"a link",
       [&victim](const std::string& path) { return symlink(victim.c_str(), path.c_str()); },
       false},
      {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600); }, false},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case makes the same kind of entry twice, so that the owner is the only difference
    // between the two.
    const std::string mine = dir.Path("mine" + std::to_string(++number));
    const std::string theirs = dir.Path("theirs" + std::to_string(number));
    ASSERT_EQ(c.make(mine), 0);
    ASSERT_EQ(c.make(theirs), 0);
    // lchown changes the link itself; chown would follow it and give the victim away instead.
    ASSERT_EQ(lchown(theirs.c_str(), account->pw_uid, account->pw_gid), 0);
    struct stat before;
    ASSERT_EQ(lstat(theirs.c_str(), &before), 0);

    EXPECT_EQ(ownRegularFileAtPath(mine), c.regular);
    EXPECT_FALSE(ownRegularFileAtPath(theirs));
    DLEFileHandle file;
    EXPECT_EQ(file.open(mine), c.regular);
    file.close();
    // A link or a FIFO is refused even when it is the writer's own, so only the plain file can
    // show that the owner decides.
    if (c.regular) {
      EXPECT_FALSE(file.open(theirs));
    }
    int64_t code = 0;
    EXPECT_FALSE(createLocalFile(theirs, code));
    // EPERM comes from the ownership check in the removal step, before any create is tried.
    EXPECT_EQ(code, EPERM);
    EXPECT_FALSE(deleteFile(theirs, code));
    EXPECT_FALSE(removeOwnEntry(theirs));
    struct stat after;
    ASSERT_EQ(lstat(theirs.c_str(), &after), 0);
    // The same inode number shows that the entry was not deleted and made anew.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, account->pw_uid);

    // The writer's own link or FIFO is replaced by a regular file, which is why the next check
    // holds in all the cases.
    ASSERT_TRUE(createLocalFile(mine, code));
    EXPECT_TRUE(ownRegularFileAtPath(mine));
    EXPECT_TRUE(removeOwnEntry(mine));
    EXPECT_FALSE(fileExistsAtPath(mine));
  }
  // Both links of the second case pointed here, so this shows that no call wrote through them.
  EXPECT_EQ(ReadFile(victim), "not to be touched");
  // The counter is raised before its first use, so "theirs1" belongs to the plain file case.
  EXPECT_EQ(ReadFile(dir.Path("theirs1")), "theirs");
}

// A second name of a file (a hard link someone made at the partial file's
// name to a file that lies elsewhere, the writer's own or not) is never the
// download's: it is not resumed, opened for writing, sized, replaced or
// removed, and the file it names keeps its bytes.
TEST(FileUtilsTest, ASecondNameOfAFileIsNeitherUsedNorSizedNorRemoved) {
  TempDir dir;
  const std::string victim = dir.WriteFile("elsewhere/victim", "not to be touched", 0600);
  const std::string partial = dir.Path("download.rqmdownload");
  // Both names now share one inode with a link count of 2. The file is regular and the writer's,
  // so the count alone must cause the refusals below.
  ASSERT_EQ(link(victim.c_str(), partial.c_str()), 0);

  EXPECT_TRUE(fileExistsAtPath(partial));
  EXPECT_FALSE(ownRegularFileAtPath(partial));
  velna::testing::FakeClock clock;
  DLEFileHandle file(clock);
  EXPECT_FALSE(file.open(partial));
  int64_t code = 0;
  // A failed sizing also tries to remove the entry. That attempt must be refused as well, or the
  // checks on the partial file further down would fail.
  EXPECT_FALSE(setFileLength(partial, code, 4096));
  EXPECT_FALSE(createLocalFile(partial, code));
  EXPECT_EQ(code, EPERM);
  EXPECT_FALSE(deleteFile(partial, code));
  EXPECT_FALSE(removeOwnEntry(partial));

  struct stat info;
  ASSERT_EQ(lstat(partial.c_str(), &info), 0);
  // Still 2, so none of the calls removed a name.
  EXPECT_EQ(info.st_nlink, 2u);
  EXPECT_EQ(ReadFile(victim), "not to be touched");
  // Once it is the file's only name, the file is the writer's own again.
  ASSERT_EQ(unlink(victim.c_str()), 0);
  EXPECT_TRUE(ownRegularFileAtPath(partial));
  EXPECT_TRUE(file.open(partial));
}

TEST(FileUtilsTest, SetFileLengthAndDelete) {
  TempDir dir;
  const std::string path = dir.WriteFile("f", "abc");
  int64_t code = 0;
  // Grows the file from 3 bytes to 1048576; the later call cuts it to 2, which keeps the first two
  // bytes "ab".
  ASSERT_TRUE(setFileLength(path, code, 1 << 20));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 1 << 20);
  ASSERT_TRUE(setFileLength(path, code, 2));
  EXPECT_EQ(ReadFile(path), "ab");

  // Sizing opens without O_CREAT, so a missing file gives ENOENT, which maps to the invalid path
  // code.
  EXPECT_FALSE(setFileLength(dir.Path("missing"), code, 10));
  EXPECT_EQ(code, kFileErrInvalidPath);

  ASSERT_TRUE(deleteFile(path, code));
  EXPECT_FALSE(fileExistsAtPath(path));
  EXPECT_TRUE(deleteFile(path, code));  // missing counts as success
  EXPECT_FALSE(deleteFile("", code));
  // The engine's own code for an empty path, not an errno value.
  EXPECT_EQ(code, -80);
}

TEST(FileUtilsTest, FoldersRenameAndAtomicWrite) {
  TempDir dir;
  int64_t code = 0;
  const std::string folder = dir.Path("a/b/c");
  // None of the three folders exists yet, so each level has to be created in turn.
  ASSERT_TRUE(createDirectoryAtPath(folder, code));
  EXPECT_TRUE(directoryExistsAtPath(folder));
  struct stat info;
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  ASSERT_TRUE(writeDataToFile(folder + "/f", "payload"));
  EXPECT_EQ(ReadFile(folder + "/f"), "payload");
  ASSERT_TRUE(renameFile(folder + "/g", folder + "/f", code));
  EXPECT_EQ(ReadFile(folder + "/g"), "payload");
  // The file was renamed to "g" just before, so the source "f" is missing.
  EXPECT_FALSE(renameFile(folder + "/h", folder + "/f", code));
  EXPECT_EQ(code, ENOENT);
  // An empty name is refused before rename is called.
  EXPECT_FALSE(renameFile("", folder + "/g", code));

  // The tree still holds "b/c/g", so the removal has to work on folders that are not empty.
  ASSERT_TRUE(removeItemAtPath(dir.Path("a"), code));
  EXPECT_FALSE(directoryExistsAtPath(dir.Path("a")));
  EXPECT_FALSE(writeDataToFile("", "x"));
}

TEST(FileErrorCodesTest, ErrnoTable) {
  TempDir dir;
  struct Case {
    int error;
    int64_t code;
  };
  const Case cases[] = {
      {EACCES, kFileErrAccessDenied}, {EPERM, kFileErrAccessDenied},
      {EROFS, kFileErrAccessDenied},  {ENOENT, kFileErrInvalidPath},
      {ENOTDIR, kFileErrInvalidPath}, {ENAMETOOLONG, kFileErrInvalidPath},
      {ELOOP, kFileErrInvalidPath},   {EISDIR, kFileErrInvalidPath},
      {ENOSPC, kFileErrDiskFull},     {EDQUOT, kFileErrDiskFull},
      {EFBIG, kFileErrDiskFull},      {EIO, kFileErrOther},
  };
  // The length of 1 byte fits the volume, so EIO keeps its general code here. With the huge length
  // after the loop the same errno turns into a full disk, which shows that the length takes part
  // in the decision.
  for (const Case& c : cases) {
    EXPECT_EQ(fileErrorCodeForErrno(c.error, dir.path(), 1), c.code) << c.error;
  }
  // An error without a row of its own on a full volume is a full disk.
  EXPECT_EQ(fileErrorCodeForErrno(EIO, dir.path(), UINT64_MAX / 2), kFileErrDiskFull);
}

}  // namespace
