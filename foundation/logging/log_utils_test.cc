/*
 * Checks the logging helpers against fixed path tables, the local clock and real files in a
 * temporary folder. The path, date and formatting tests work in memory, while the file tests first
 * set up a sandbox root and then create, copy and inspect files through the public functions.
 * Expected dates are computed separately by LocalDate, and rotated names are matched by shape with
 * IsStamped because the exact second is not known.
 */
#include "foundation/logging/log_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace zizi {
namespace {

using velna::testing::ReadFile;
using velna::testing::TempDir;

// `text` is prefix + a stamp shaped "dddd-dd-dd dd-dd-dd" (d = digit) + suffix.
bool IsStamped(const std::string& text, const std::string& prefix, const std::string& suffix) {
  const std::string shape = "dddd-dd-dd dd-dd-dd";
  // The length test comes first and keeps the later compares and indexing in range.
  // "/logs/NXInstaller " (18), a stamp (19) and ".log" (4) need exactly 41 characters.
  if (text.size() != prefix.size() + shape.size() + suffix.size()) return false;
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  if (text.compare(text.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = text[prefix.size() + i];
    if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != shape[i]) return false;
  }
  return true;
}

std::string LocalDate(time_t when) {
  // Goes straight to the C library, so the expected date does not come from the code under test.
  struct tm local {};
  localtime_r(&when, &local);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
  return buffer;
}

TEST(LogUtilsTest, PathOperations) {
  struct Case {
    const char* path;
    const char* changed;  // extension changed to "trace"
    const char* removed;  // extension removed
    const char* parent;   // last component removed
    const char* name;     // last component
  };
  // The rows cover a dot in a folder name only, a bare name without a folder, a leading dot, a
  // double extension of which only the last part counts, and a parent that is the root.
  const Case cases[] = {
      {"/a/b/NXInstaller.log", "/a/b/NXInstaller.trace", "/a/b/NXInstaller", "/a/b",
       "NXInstaller.log"},
      {"/a.d/file", "/a.d/file.trace", "/a.d/file", "/a.d", "file"},
      {"ZIZI.log", "ZIZI.trace", "ZIZI", "", "ZIZI.log"},
      {"/x/.hidden", "/x/.hidden.trace", "/x/.hidden", "/x", ".hidden"},
      {"/x/y.tar.gz", "/x/y.tar.trace", "/x/y.tar", "/x", "y.tar.gz"},
      {"/top", "/top.trace", "/top", "/", "top"},
  };
  for (const Case& c : cases) {
    // The functions edit their argument in place, so each gets a fresh copy of the path.
    std::string changed = c.path, removed = c.path, parent = c.path, name;
    EXPECT_TRUE(changeFileExtension(changed, "trace"));
    EXPECT_EQ(c.changed, changed);
    EXPECT_TRUE(removeFileExtension(removed));
    EXPECT_EQ(c.removed, removed);
    EXPECT_TRUE(removeLastPathComponent(parent));
    EXPECT_EQ(c.parent, parent);
    EXPECT_TRUE(getFilePathBaseName(c.path, name));
    EXPECT_EQ(c.name, name);
  }

  // The start value shows that a failed call leaves the output alone.
  std::string extension = "unchanged";
  EXPECT_FALSE(getFileExtension("/a/b/name", extension));
  EXPECT_EQ("unchanged", extension);
  EXPECT_TRUE(getFileExtension("/a.d/b/name", extension));
  EXPECT_EQ("d/b/name", extension);  // a dot in a folder name counts here
  EXPECT_FALSE(getLastComponentExtension("/a.d/b/name", extension));

  // Both sides bring a slash, and one must remain.
  std::string joined = "/logs/";
  EXPECT_TRUE(appendPath(joined, "/NX.log"));
  EXPECT_EQ("/logs/NX.log", joined);
  std::string added = "/logs/NX";
  EXPECT_TRUE(addFileExtension(added, "log"));
  EXPECT_EQ("/logs/NX.log", added);

  EXPECT_TRUE(isFileName("NXInstaller.log"));
  EXPECT_FALSE(isFileName("sub/NXInstaller.log"));
  EXPECT_FALSE(isFileName(""));
  EXPECT_FALSE(isFileName(".."));
  EXPECT_EQ("-12", getStringFromInt(-12));
  // Starting at -1 makes the check on `major` fail unless the call really writes it.
  int major = -1, minor = -1, patch = -1;
  EXPECT_TRUE(utilGetCurrentOSVersion(major, minor, patch));
  EXPECT_GE(major, 4);  // a Linux kernel release
}

TEST(LogUtilsTest, DatesAndRotatedNames) {
  std::string today, yesterday;
  ASSERT_TRUE(getOffSetDate(today, 0));
  ASSERT_TRUE(getOffSetDate(yesterday, -1));
  const time_t now = time(nullptr);
  // Midnight may pass between getting `today` and reading `now`. Accepting the date of 5 seconds
  // earlier covers that; 86405 below is the same margin added to one day.
  EXPECT_TRUE(today == LocalDate(now) || today == LocalDate(now - 5));
  EXPECT_TRUE(yesterday == LocalDate(now - 86400) || yesterday == LocalDate(now - 86405));

  std::string path = "/logs/NXInstaller.log";
  ASSERT_TRUE(appendTimeStampToFile(path));
  EXPECT_TRUE(IsStamped(path, "/logs/NXInstaller ", ".log")) << path;
  // The only dot is in the folder name, so the stamp must end the path with nothing after it.
  std::string odd = "/logs.d/NXInstaller";
  ASSERT_TRUE(appendTimeStampToFile(odd));
  EXPECT_TRUE(IsStamped(odd, "/logs.d/NXInstaller ", "")) << odd;
}

TEST(LogUtilsTest, MessageIsCutToTheBuffer) {
  char buffer[16];
  // getLogMessage wants a pointer to a va_list, which only a variadic function can start; this
  // lambda supplies one and ends it after the call.
  auto format = [&](const char* fmt, ...) {
    va_list arguments;
    va_start(arguments, fmt);
    const int length = getLogMessage(buffer, sizeof buffer, fmt, &arguments);
    va_end(arguments);
    return length;
  };
  // Of 16 bytes 15 are offered, and the terminator takes one of them, leaving 14 characters. The
  // result is still the uncut length, 20.
  EXPECT_EQ(20, format("%s", "abcdefghijklmnopqrst"));
  EXPECT_EQ("abcdefghijklmn", std::string(buffer));  // size - 2 characters
  // Known content makes it visible that a null argument list leaves the buffer untouched.
  std::strcpy(buffer, "kept");
  EXPECT_EQ(0, getLogMessage(buffer, sizeof buffer, "%d", nullptr));
  EXPECT_STREQ("kept", buffer);
}

TEST(LogUtilsTest, FilesAndFolders) {
  // Declared before `dir`, so it is destroyed after it and outlasts the temporary files.
  velna::testing::ScopedSandboxRoot sandbox;
  TempDir dir;
  const std::string folder = dir.Path("a/b/c");
  ASSERT_TRUE(createDirectoryPath(folder));
  struct stat st {};
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(0755u, st.st_mode & 0777);
  EXPECT_TRUE(folderExitsAtPath(folder));
  EXPECT_FALSE(fileExistsAtPath(folder));

  // 10000 + 3 bytes, a size that fits into one 65536-byte buffer of CopyRange; the different
  // ending would reveal a lost tail.
  const std::string source = dir.WriteFile("a/NX.log", std::string(10000, 'x') + "end");
  long long size = 0;
  ASSERT_TRUE(getFileSize(source, size));
  EXPECT_EQ(10003, size);
  EXPECT_FALSE(getFileSize(dir.Path("missing"), size));

  std::string destination = dir.Path("a/NX copy.log");
  // The name is still free, so `destination` must come back unchanged.
  ASSERT_TRUE(copyContentOfFileToFile(source, destination, false));
  EXPECT_EQ(dir.Path("a/NX copy.log"), destination);
  EXPECT_EQ(ReadFile(source), ReadFile(destination));
  ASSERT_EQ(0, ::stat(destination.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);

  // The name is taken: the copy gets a distinct one, the first is untouched.
  std::string again = dir.Path("a/NX copy.log");
  ASSERT_TRUE(copyContentOfFileToFile(source, again, false));
  EXPECT_EQ(dir.Path("a/NX copy-1.log"), again);

  // Never below a linked folder, never from a link.
  ASSERT_EQ(0, ::symlink(dir.Path("a").c_str(), dir.Path("link").c_str()));
  // The link leads to an existing folder, so only the link check on the parent can refuse this
  // copy.
  std::string throughLink = dir.Path("link/other.log");
  EXPECT_FALSE(copyContentOfFileToFile(source, throughLink, false));
  std::string fromLink = dir.Path("a/from.log");
  ASSERT_EQ(0, ::symlink(source.c_str(), dir.Path("a/source-link").c_str()));
  // Opening the source fails before any destination is created, which is why nothing may exist at
  // `fromLink`.
  EXPECT_FALSE(copyContentOfFileToFile(dir.Path("a/source-link"), fromLink, false));
  EXPECT_FALSE(fileExistsAtPath(fromLink));
}

TEST(LogUtilsTest, LogFolderIsTheConsoleUsersOwn) {
  velna::testing::ScopedSandboxRoot sandbox;
  std::string folder, home;
  ASSERT_TRUE(getTempPath(folder));
  ASSERT_TRUE(getUserFolder(home));
  // rfind with position 0 tries only the start of the text, so a result of 0 means "begins with".
  EXPECT_EQ(0u, folder.rfind(sandbox.root(), 0)) << folder;
  EXPECT_EQ(0u, folder.rfind(home, 0)) << folder;
  EXPECT_TRUE(folderExitsAtPath(folder));
}

}  // namespace
}  // namespace zizi
