/*
 * Runs FileUtils' file and folder operations on real files in a fresh temporary folder per test,
 * checking the returned value, what is left on disk and the lines logged. Failing calls matter as
 * much as working ones: files that would have been replaced must stay intact and temporary files
 * must not remain. A UtilLogRecorder has to exist before the call whose lines it checks; it shows
 * them as "level|text", and Clear drops the earlier ones. Ownership is changed only when the test
 * runs as root.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "testing/util_log_recorder.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::ReadFile;
using velna::testing::TempDir;

// Reads the mode of the path itself, not of a link's target, with the setuid, setgid and sticky
// bits. A missing path gives 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(FileUtilsOperationsTest, CreateDirectoryWithParents) {
  TempDir dir;
  VORERaruz::testing::UtilLogRecorder log;
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(dir.Path("a/b/c"), false));
  EXPECT_EQ(0755u, ModeOf(dir.Path("a")));
  EXPECT_EQ(0755u, ModeOf(dir.Path("a/b/c")));
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPath(dir.Path("a/b/c"), false));  // exists: fine
  EXPECT_TRUE(log.LevelTextLines().empty());

  dir.WriteFile("file", "x");
  // A plain file fails both as a parent and as the folder itself; only an existing folder counts
  // as already made.
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(dir.Path("file/sub"), nullptr, false));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(dir.Path("file"), nullptr, false));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx("", nullptr, false));
  EXPECT_TRUE(
      log.Contains("50|Failed to create directory at path ex " + dir.Path("file/sub") + " "));
}

// A folder is never made through one of /proc's links to a process's
// folders, which would lead into the maker's own working folder.
TEST(FileUtilsOperationsTest, CreateDirectoryNeverPassesProcsLinks) {
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("work"));
  ASSERT_EQ(0, symlink("/proc/self/cwd", dir.Path("dl").c_str()));
  ASSERT_EQ(0, symlink(dir.Path("work").c_str(), dir.Path("plain").c_str()));
  // The working folder belongs to the whole process, so the destructor puts it back even when an
  // ASSERT returns early. Declared after dir, it is destroyed first, so the process has left the
  // temporary folder before dir's own destructor runs.
  struct WorkingFolder {
    std::filesystem::path before = std::filesystem::current_path();
    ~WorkingFolder() { std::filesystem::current_path(before); }
  } restore;
  // From here on /proc/self/cwd leads to work, so a folder made through it would show up as
  // work/sub.
  std::filesystem::current_path(dir.Path("work"));
  // dl reaches the /proc link through an ordinary link; the next call names it directly.
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx(dir.Path("dl/sub"), nullptr, false));
  EXPECT_FALSE(FileUtils::CreateDirectoryAtPathEx("/proc/self/cwd/sub", nullptr, false));
  EXPECT_TRUE(velna::testing::FolderEntries(dir.Path("work")).empty());
  // Other links still lead where they say.
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPathEx(dir.Path("plain/sub"), nullptr, false));
  EXPECT_TRUE(std::filesystem::is_directory(dir.Path("work/sub")));
}

TEST(FileUtilsOperationsTest, CreateDirectoryTakesOwnerOfTheExistingParent) {
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("owned"));
  std::string user = velna::testing::TestUserName();
  uid_t uid = getuid();
  gid_t gid = getgid();
  // Only root may give a folder to another user. Otherwise owned keeps the test's own uid and gid,
  // and the checks below compare with those.
  if (geteuid() == 0 && !user.empty()) {
    struct stat info {};
    struct passwd* entry = getpwnam(user.c_str());
    ASSERT_NE(nullptr, entry);
    ASSERT_EQ(0, chown(dir.Path("owned").c_str(), entry->pw_uid, entry->pw_gid));
    ASSERT_EQ(0, stat(dir.Path("owned").c_str(), &info));
    uid = info.st_uid;
    gid = info.st_gid;
  }
  VORERaruz::testing::UtilLogRecorder log;
  EXPECT_TRUE(FileUtils::CreateDirectoryAtPathEx(dir.Path("owned/x/y"), nullptr, true));
  struct stat info {};
  ASSERT_EQ(0, stat(dir.Path("owned/x/y").c_str(), &info));
  EXPECT_EQ(0775u, info.st_mode & 07777);
  EXPECT_EQ(uid, info.st_uid);
  EXPECT_EQ(gid, info.st_gid);
  // owned is logged rather than owned/x, because the parent is looked up before the folders are
  // made.
  EXPECT_TRUE(log.Contains(
      "30| shouldSetPermission is true, parent folder found  =  " + dir.Path("owned") + " "));
  EXPECT_TRUE(log.Contains("30|shouldSetPermission is true,owner =" + std::to_string(uid) +
                           ",group =" + std::to_string(gid)));
}

// Sorted, since readdir promises no order. A folder that cannot be opened gives an empty list, the
// same as an empty folder.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  while (dir) {
    struct dirent* entry = readdir(dir.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileUtilsOperationsTest, RenamePath) {
  TempDir dir;
  dir.WriteFile("a", "1");
  VORERaruz::testing::UtilLogRecorder log;
  EXPECT_TRUE(FileUtils::RenamePathToPath(dir.Path("a"), dir.Path("b"), false));
  EXPECT_EQ("1", ReadFile(dir.Path("b")));
  // a has just been renamed away, so rename fails with ENOENT, which is 2.
  EXPECT_FALSE(FileUtils::RenamePathToPath(dir.Path("a"), dir.Path("c"), false));
  EXPECT_TRUE(
      log.Contains("50|Failed to rename Error code (2:No such file or directory) the "
                   "directory from " +
                   dir.Path("a") + " to " + dir.Path("c") + "."));
}

TEST(FileUtilsOperationsTest, CreateFileWithContent) {
  TempDir dir;
  // The length is given because a literal alone would end at the NUL; the five bytes are a, NUL,
  // b, newline and c.
  const std::string content("a\0b\nc", 5);
  EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(dir.Path("f"), content));
  EXPECT_EQ(content, ReadFile(dir.Path("f")));
  EXPECT_EQ(0644u, ModeOf(dir.Path("f")));
  // Replacing keeps the mode of the file replaced.
  ASSERT_EQ(0, chmod(dir.Path("f").c_str(), 0600));
  EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(dir.Path("f"), "new"));
  EXPECT_EQ("new", ReadFile(dir.Path("f")));
  EXPECT_EQ(0600u, ModeOf(dir.Path("f")));
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath("", "x"));
  // The missing parent folder is not created on the caller's behalf.
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(dir.Path("missing/f"), "x"));

  // A link at the path is removed, its target left alone; a linked parent
  // folder is refused unless links are allowed.
  std::string target = dir.WriteFile("target", "keep");
  ASSERT_EQ(0, symlink(target.c_str(), dir.Path("link").c_str()));
  EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(dir.Path("link"), "mine"));
  EXPECT_EQ("keep", ReadFile(target));
  // 0 means that no link is left at the path: the new content is in a plain file.
  EXPECT_EQ(0, FileUtils::CheckFileType(dir.Path("link"), false));
  velna::testing::MakeDirs(dir.Path("real"));
  ASSERT_EQ(0, symlink(dir.Path("real").c_str(), dir.Path("linked").c_str()));
  EXPECT_FALSE(FileUtils::CreateFileWithContentAtPath(dir.Path("linked/f"), "x"));
  // The refusal comes before the temporary file is made, so the real folder stays empty.
  EXPECT_TRUE(Names(dir.Path("real")).empty());
  EXPECT_TRUE(FileUtils::CreateFileWithContentAtPath(dir.Path("linked/f"), "x", nullptr, true));
  EXPECT_EQ("x", ReadFile(dir.Path("real/f")));
  // No temporary files are left behind.
  EXPECT_EQ((std::vector<std::string>{"f", "link", "linked", "real", "target"}),
            Names(dir.path()));
}

TEST(FileUtilsOperationsTest, DeleteFile) {
  TempDir dir;
  EXPECT_TRUE(FileUtils::DeleteFileAtPath(dir.Path("missing")));
  dir.WriteFile("f", "x");
  EXPECT_TRUE(FileUtils::DeleteFileAtPath(dir.Path("f")));
  EXPECT_FALSE(FileUtils::PathExists(dir.Path("f")));
  ASSERT_EQ(0, symlink("/nonexistent", dir.Path("dangling").c_str()));
  EXPECT_TRUE(FileUtils::DeleteFileAtPath(dir.Path("dangling")));
  // 0 shows that the link itself is gone, not just that its target is missing.
  EXPECT_EQ(0, FileUtils::CheckFileType(dir.Path("dangling"), false));
  velna::testing::MakeDirs(dir.Path("empty"));
  EXPECT_TRUE(FileUtils::DeleteFileAtPath(dir.Path("empty")));
  dir.WriteFile("full/x", "");
  EXPECT_FALSE(FileUtils::DeleteFileAtPath(dir.Path("full")));
  EXPECT_TRUE(FileUtils::PathExists(dir.Path("full/x")));
}

TEST(FileUtilsOperationsTest, LoadContent) {
  TempDir dir;
  // Lengths are explicit so that NUL bytes stay in. "\0h\0\xe9" is 00 68 00 E9, big-endian for
  // U+0068 and U+00E9, and becomes h, C3 A9; it reaches the UTF-16 attempt because the final E9 is
  // an unfinished UTF-8 sequence. FF FE 00 is invalid UTF-8 and, with three bytes, no UTF-16
  // either.
  struct {
    std::string bytes;
    bool ok;
    std::string text;
  } cases[] = {
      {"plain \xc3\xa9t\xc3\xa9", true, "plain \xc3\xa9t\xc3\xa9"},
      {std::string("cut\0here", 8), true, "cut"},
      {std::string("\xff\xfe"
                   "h\0i\0",
                   6),
       true, "hi"},                                      // UTF-16LE with mark
      {std::string("\xfe\xff\0h\0i", 6), true, "hi"},    // UTF-16BE with mark
      {std::string("\0h\0\xe9", 4), true, "h\xc3\xa9"},  // big-endian by default
      {std::string("\xff\xfe\x00", 3), false, ""},       // neither
      {"", true, ""},
  };
  for (const auto& c : cases) {
    std::string path = dir.WriteFile("f", c.bytes);
    // A failed load must leave this value; a file without content succeeds and clears it.
    std::string out = "old";
    EXPECT_EQ(c.ok, FileUtils::LoadContentOfFileAtPath(path, out)) << c.text;
    EXPECT_EQ(c.ok ? c.text : "old", out);
  }
  std::string out;
  EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(dir.Path("missing"), out));
  EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(dir.path(), out));
  // A FIFO with no writer is refused at once instead of blocking the reader.
  std::string fifo = dir.Path("config.xml");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_FALSE(FileUtils::LoadContentOfFileAtPath(fifo, out));
}

TEST(FileUtilsOperationsTest, FileSize) {
  TempDir dir;
  unsigned long long size = 99;
  EXPECT_TRUE(FileUtils::GetFileSize(dir.WriteFile("f", "12345"), size));
  EXPECT_EQ(5u, size);
  // Set again so that the 0 below can only come from the failed call.
  size = 99;
  EXPECT_FALSE(FileUtils::GetFileSize(dir.Path("missing"), size));
  EXPECT_EQ(0u, size);
  EXPECT_TRUE(FileUtils::FlushFileBuffers(dir.Path("f")));
}

TEST(FileUtilsOperationsTest, FilePathsWithExtension) {
  TempDir dir;
  dir.WriteFile("a.xml", "");
  dir.WriteFile("b.txt", "");
  dir.WriteFile(".xml", "");
  dir.WriteFile("sub/c.xml", "");
  dir.WriteFile("d.xml/e.xml", "");
  // The link points to a folder, so it is listed under its own name, but link.xml/c.xml must not
  // appear.
  ASSERT_EQ(0, symlink(dir.Path("sub").c_str(), dir.Path("link.xml").c_str()));
  for (const char* extension : {"xml", ".xml"}) {
    std::vector<std::string> flat;
    EXPECT_TRUE(FileUtils::GetFilePathsWithExtensionAtPath(dir.path(), extension, flat, false));
    std::sort(flat.begin(), flat.end());
    // .xml has nothing before the extension and d.xml is a folder, so neither is in the flat list.
    EXPECT_EQ((std::vector<std::string>{dir.Path("a.xml"), dir.Path("link.xml")}), flat);

    // The entry already there has to survive, as results are appended.
    std::vector<std::string> deep = {"kept"};
    EXPECT_TRUE(FileUtils::GetFilePathsWithExtensionAtPath(dir.path(), extension, deep, true));
    std::sort(deep.begin(), deep.end());
    EXPECT_EQ(
        (std::vector<std::string>{dir.Path("a.xml"), dir.Path("d.xml"), dir.Path("d.xml/e.xml"),
                                  dir.Path("link.xml"), dir.Path("sub/c.xml"), "kept"}),
        deep);
  }
  std::vector<std::string> none;
  // A missing folder is not an error: the call succeeds and finds nothing.
  EXPECT_TRUE(
      FileUtils::GetFilePathsWithExtensionAtPath(dir.Path("missing"), "xml", none, true));
  EXPECT_TRUE(none.empty());
}

TEST(FileUtilsOperationsTest, CopyFile) {
  TempDir dir;
  VORERaruz::testing::UtilLogRecorder log;
  // 0750 differs from the usual 0644 and 0755, so the check below shows that the mode was copied
  // with the content.
  std::string src = dir.WriteFile("src.txt", "source", 0750);
  EXPECT_TRUE(FileUtils::CopyFileFromSourceToDestination(src, dir.Path("new/dst.txt"), false,
                                                         false, false));
  EXPECT_EQ("source", ReadFile(dir.Path("new/dst.txt")));
  EXPECT_EQ(0750u, ModeOf(dir.Path("new/dst.txt")));

  // Without overwrite an existing file stays; with it, it is replaced.
  dir.WriteFile("old.txt", "old");
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(src, dir.Path("old.txt"), false,
                                                          false, false));
  EXPECT_EQ("old", ReadFile(dir.Path("old.txt")));
  EXPECT_TRUE(log.Contains("50|Error Failed to copy src file '" + src + "' to dst file '" +
                           dir.Path("old.txt") + "'."));
  EXPECT_TRUE(
      FileUtils::CopyFileFromSourceToDestination(src, dir.Path("old.txt"), true, false, false));
  EXPECT_EQ("source", ReadFile(dir.Path("old.txt")));

  // A copy that fails leaves the file it would have replaced intact.
  ASSERT_EQ(0, mkfifo(dir.Path("fifo").c_str(), 0600));
  // Overwriting is allowed here, so old.txt survives only if it is not removed before the source
  // proves readable.
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(dir.Path("fifo"), dir.Path("old.txt"),
                                                          true, false, false));
  EXPECT_EQ("source", ReadFile(dir.Path("old.txt")));
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(
      dir.Path("missing"), dir.Path("old.txt"), true, false, false));
  EXPECT_EQ("source", ReadFile(dir.Path("old.txt")));

  // A non-empty folder in the way is not removed.
  dir.WriteFile("busy/x", "");
  log.Clear();
  EXPECT_FALSE(
      FileUtils::CopyFileFromSourceToDestination(src, dir.Path("busy"), true, false, false));
  EXPECT_TRUE(log.Contains("50|Unable to delete destination file '" + dir.Path("busy") + "'."));

  // The folder is made when missing, and the copy keeps the last part of the source path as its
  // name.
  EXPECT_TRUE(FileUtils::CopyFileToDirectory(src, dir.Path("into"), false, false, false));
  EXPECT_EQ("source", ReadFile(dir.Path("into/src.txt")));
  EXPECT_FALSE(FileUtils::CopyFileToDirectory("src.txt", dir.Path("into"), true, false, false));

  // Nothing temporary is left anywhere.
  for (const std::string& name : Names(dir.path())) EXPECT_NE('.', name[0]) << name;
}

TEST(FileUtilsOperationsTest, CopyFolder) {
  TempDir dir;
  dir.WriteFile("App.app/Contents/MacOS/App", "elf", 0755);
  dir.WriteFile("App.app/Contents/Resources/Config.xml", "<c/>", 0644);
  // The link's target is relative, so in the copy it leads to the copied Config.xml; the checks
  // below want it kept as a link (1) that can be read through.
  ASSERT_EQ(0, symlink("Resources/Config.xml", dir.Path("App.app/Contents/cfg").c_str()));
  std::string copy = dir.Path("out/App.app");
  EXPECT_TRUE(FileUtils::CopyFileFromSourceToDestination(dir.Path("App.app"), copy, true, false,
                                                         false));
  EXPECT_EQ("elf", ReadFile(copy + "/Contents/MacOS/App"));
  EXPECT_EQ(0755u, ModeOf(copy + "/Contents/MacOS/App"));
  EXPECT_EQ(1, FileUtils::CheckFileType(copy + "/Contents/cfg", false));
  EXPECT_EQ("<c/>", ReadFile(copy + "/Contents/cfg"));
  // An existing folder is not overwritten, even with overwrite set.
  EXPECT_FALSE(FileUtils::CopyFileFromSourceToDestination(dir.Path("App.app"), copy, true,
                                                          false, false));
  // Neither the finished copy nor the refused one leaves a temporary folder beside the target.
  EXPECT_EQ((std::vector<std::string>{"App.app"}), Names(dir.Path("out")));

  // The folder copy merges into an existing folder and replaces files.
  dir.WriteFile("merge/Contents/MacOS/App", "stale");
  dir.WriteFile("merge/other", "kept");
  // MacOS/App exists on both sides and is replaced; other has no counterpart in the source and
  // stays.
  EXPECT_TRUE(FileUtils::utilCopySrcFolderToDstFolder(dir.Path("App.app"), dir.Path("merge")));
  EXPECT_EQ("elf", ReadFile(dir.Path("merge/Contents/MacOS/App")));
  EXPECT_EQ("kept", ReadFile(dir.Path("merge/other")));
  // The source has to be a folder, and merge/other is a file.
  EXPECT_FALSE(FileUtils::utilCopySrcFolderToDstFolder(dir.Path("merge/other"), dir.Path("x")));
}

TEST(FileUtilsOperationsTest, DeleteDirectory) {
  TempDir dir;
  VORERaruz::testing::UtilLogRecorder log;
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath("", true, false));
  // Recursion is switched on, so the refusal has to come from the path being special, not from the
  // folder having content.
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath("/usr", true, false));
  EXPECT_TRUE(log.Contains("40|Directory to delete: /usr is a special path, skipping."));
  EXPECT_TRUE(FileUtils::PathExists("/usr"));

  dir.WriteFile("tree/a/b", "x");
  std::string outside = dir.WriteFile("outside/keep", "keep");
  // Deleting the tree must remove this link without following it, or outside/keep would be lost.
  ASSERT_EQ(0, symlink(dir.Path("outside").c_str(), dir.Path("tree/a/link").c_str()));
  log.Clear();
  // Without recursion a folder with content is refused, and without a log line, unlike the missing
  // path further down.
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(dir.Path("tree"), false, false));
  EXPECT_TRUE(log.LevelTextLines().empty());
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(dir.Path("tree"), true, false, nullptr, true));
  EXPECT_FALSE(FileUtils::PathExists(dir.Path("tree")));
  EXPECT_EQ("keep", ReadFile(outside));
  EXPECT_TRUE(log.Contains("30|Successfully deleted directory from path: " + dir.Path("tree") +
                           ". Recursive: 1"));

  log.Clear();
  EXPECT_FALSE(FileUtils::DeleteDirectoryAtPath(dir.Path("missing"), false, false));
  EXPECT_TRUE(log.Contains("40|Failed to remove file. Error: No such file or directory"));
  velna::testing::MakeDirs(dir.Path("empty"));
  EXPECT_TRUE(FileUtils::DeleteDirectoryAtPath(dir.Path("empty"), false, false));
}

}  // namespace
}  // namespace VORERaruz
