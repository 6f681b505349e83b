/*
 * Tests the helpers on real temporary folders, and the store's logger by the file it writes. Tests
 * that depend on users and their folders work with the test user's account entry and skip
 * themselves when there is none. The logger exists once per process and its level flags cannot be
 * cleared again, so its scenario runs in a child process, which prints the path of the log file
 * for the parent to read.
 */
#include "foundation/prefs_util/prefs_util.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/logging/log_target_default.h"
#include "foundation/prefs_util/prefs_logger.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::TempDir;

TEST(PrefsUtilTest, Strings) {
  // Starts non-empty, so that the later null input is seen to clear the text and not just leave
  // it.
  std::string out = "x";
  EXPECT_TRUE(utilGetStringFromNativeString("caf\xc3\xa9", out));
  EXPECT_EQ("caf\xc3\xa9", out);
  EXPECT_TRUE(utilGetStringFromNativeString(nullptr, out));
  EXPECT_EQ("", out);
  EXPECT_TRUE(utilGetNativeStringFromString("abc", out));
  EXPECT_EQ("abc", out);
  EXPECT_TRUE(utilGetNativeStringFromArray("def", out));
  EXPECT_EQ("def", out);
  EXPECT_TRUE(utilGetNativeStringFromInt(-42, out));
  EXPECT_EQ("-42", out);
}

TEST(PrefsUtilTest, Base64) {
  // Data of one to six bytes covers two, one and no padding characters, after no full group and
  // after one. The bytes of the last case all have the top bit set, which would show up any sign
  // extension.
  struct Case {
    std::string data;
    std::string expected;
  } cases[] = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("a\0b", 3), "YQBi"},  // every byte of the length, NUL included
      {"\xff\xfe\xfd", "//79"},
  };
  for (const Case& c : cases) {
    // The prefix has to survive, since the encoder appends where the string helpers replace.
    std::string out = "prefix:";
    EXPECT_TRUE(utilEncodeDataInBase64(c.data.data(), static_cast<int>(c.data.size()), out));
    EXPECT_EQ("prefix:" + c.expected, out);
  }
  std::string out = "kept";
  EXPECT_FALSE(utilEncodeDataInBase64(nullptr, 3, out));
  EXPECT_FALSE(utilEncodeDataInBase64("abc", 0, out));
  EXPECT_FALSE(utilEncodeDataInBase64("abc", -1, out));
  // Three refused calls must not have cleared or extended the text.
  EXPECT_EQ("kept", out);
}

TEST(PrefsUtilTest, FilesAndPaths) {
  TempDir dir;
  std::string file = dir.WriteFile("file", "x");
  EXPECT_TRUE(utilFileExitsAtPath(file));
  EXPECT_FALSE(utilFileExitsAtPath(dir.path()));
  EXPECT_FALSE(utilFileExitsAtPath(dir.Path("missing")));
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(dir.path()));  // a folder stays
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(dir.Path("missing")));
  struct stat info {};
  // Deleting a folder's path gave true above, so only this check shows that the folder is still
  // there.
  EXPECT_EQ(0, stat(dir.path().c_str(), &info));
  EXPECT_TRUE(utilDeleteFileIfExitsAtPath(file));
  EXPECT_NE(0, stat(file.c_str(), &info));

  struct Case {
    std::string path;
    std::string expected;
    bool result;
  } cases[] = {
      {"/a/b/c", "/a/b", true}, {"/a", "/", true}, {"a", "", true},
      {"/", "/", false},        {"", "", false},
  };
  for (const Case& c : cases) {
    // The path is changed in place, so each case works on a copy and the original stays available
    // for the failure message.
    std::string path = c.path;
    EXPECT_EQ(c.result, utilRemoveFileSpec(path)) << c.path;
    EXPECT_EQ(c.expected, path) << c.path;
  }

  // Set to true first, because the success case has to be seen writing false.
  bool caseSensitive = true;
  EXPECT_TRUE(utilIsDriveCaseSensitive(dir.path(), caseSensitive));
  EXPECT_FALSE(caseSensitive);
  // Set to true again, so that the failing call can be seen to leave the flag alone.
  caseSensitive = true;
  EXPECT_FALSE(utilIsDriveCaseSensitive(dir.Path("missing/x"), caseSensitive));
  EXPECT_TRUE(caseSensitive);
}

// Uses lstat, so a link would report its own mode. The mask drops the file type and keeps the
// permission and special bits; a path that cannot be examined gives 0.
mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

TEST(PrefsUtilTest, CreateDirectoryPath) {
  TempDir dir;
  // The umask can only be read by setting it, so it is changed for a moment and put back at once.
  mode_t mask = umask(022);
  umask(mask);
  EXPECT_TRUE(utilCreateDirectoryPath(dir.Path("a/b/c")));
  for (const char* level : {"a", "a/b", "a/b/c"}) {
    // No owner is given, so the umask still applies to every level: with 022, 0775 becomes 0755.
    EXPECT_EQ(0775u & ~mask, ModeOf(dir.Path(level))) << level;
  }
  EXPECT_TRUE(utilCreateDirectoryPath(dir.Path("a/b/c")));  // exists: success
  EXPECT_FALSE(utilCreateDirectoryPathWithAttributes(nullptr, -1, -1, 0775));
  dir.WriteFile("file", "x");
  // The parent exists but is a regular file, so it is not created and mkdir fails beneath it.
  EXPECT_FALSE(utilCreateDirectoryPath(dir.Path("file/sub")));
}

TEST(PrefsUtilTest, CreateDirectoryHandsOverOnlyWhatItCreated) {
  std::string user = velna::testing::TestUserName();
  // Giving a folder to another user needs root, and the test user is the one who receives it.
  if (geteuid() != 0 || user.empty()) GTEST_SKIP() << "needs root and the test user";
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  TempDir dir;
  TempDir outside;
  velna::testing::MakeDirs(dir.Path("existing"));
  // Differs from the 0750 asked for below, so a change to the existing folder would be noticed.
  ASSERT_EQ(0, chmod(dir.Path("existing").c_str(), 0700));
  // The link leads out of the tree, to a folder whose owner and mode are checked at the end.
  ASSERT_EQ(0, symlink(outside.path().c_str(), dir.Path("link").c_str()));

  // Two levels are missing, so the parent made by the recursion has to be handed over as well.
  EXPECT_TRUE(utilCreateDirectoryPathWithAttributes(dir.Path("existing/new/deeper").c_str(),
                                                    entry->pw_uid, entry->pw_gid, 0750));
  struct stat info {};
  ASSERT_EQ(0, stat(dir.Path("existing").c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);  // existed before: untouched
  EXPECT_EQ(0700u, ModeOf(dir.Path("existing")));
  for (const char* created : {"existing/new", "existing/new/deeper"}) {
    ASSERT_EQ(0, stat(dir.Path(created).c_str(), &info)) << created;
    EXPECT_EQ(entry->pw_uid, info.st_uid) << created;
    // Exactly 0750 whatever the umask, because the handover sets the mode again after mkdir.
    EXPECT_EQ(0750u, ModeOf(dir.Path(created))) << created;
  }
  // A link in place of the folder counts as existing and is never changed.
  EXPECT_TRUE(utilCreateDirectoryPathWithAttributes(dir.Path("link").c_str(), entry->pw_uid,
                                                    entry->pw_gid, 0777));
  ASSERT_EQ(0, stat(outside.path().c_str(), &info));
  EXPECT_EQ(0u, info.st_uid);
  // The call asked for 0777, so an unchanged 0700 shows that the link was not followed.
  EXPECT_EQ(0700u, ModeOf(outside.path()));
}

TEST(PrefsUtilTest, UserFolders) {
  std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "needs the test user";
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  velna::testing::ScopedSandboxRoot sandbox;
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user);
  uid_t before = geteuid();
  std::string home;
  ASSERT_TRUE(utilGetUserFolderPath(home));
  // The expected folder is the account's home placed below the sandbox root.
  EXPECT_EQ(sandbox.root() + entry->pw_dir, home);
  EXPECT_EQ(before, geteuid());  // found without switching the effective user

  std::string own;
  EXPECT_TRUE(util_getUserFolderPath(own));
  // This may overwrite the record that `entry` points to, so `entry` must not be read from here
  // on.
  struct passwd* self = getpwuid(geteuid());
  ASSERT_NE(nullptr, self);
  EXPECT_EQ(sandbox.root() + self->pw_dir, own);

  std::string gxf;
  EXPECT_TRUE(utilGetGXFPath(gxf));
  EXPECT_EQ(sandbox.root() + "/var/lib/Velna", gxf);
}

// The logger is one per process: each scenario runs in a child process with
// its own sandbox.
VELNA_TEST_CHILD(PrefsLoggerScenario) {
  velna::prefs::Logger& logger = velna::prefs::Logger::getInstance();
  logger.logInfo("Early", "dropped: no level set yet");
  // Level 4 sets the target to 30. Giving a sub-domain also writes the two report lines, which
  // come first in the file.
  logger.setLogLevel(4, "OPMSub", nullptr);
  logger.logDebug("Comp", "dropped: below info");
  logger.logInfo("Comp", "info %d", 1);
  logger.logWarn("Comp", "warn %s", "two");
  // Raises the target to 60 and changes the session id for later lines; without a sub-domain there
  // are no report lines.
  logger.setLogLevel(1, nullptr, "session-7");
  // The flags stay set; the target itself now drops lines below 60.
  logger.logInfo("Comp", "below the target's level");
  // The parent sees only the exit code and the output, so the flags have to be checked here.
  if (!logger.enabled(30) || !logger.enabled(40)) return 3;
  // 3000 bytes is well over the cap of 1022, so this line has to arrive cut.
  logger.logFatal("Comp", "%s", std::string(3000, 'L').c_str());
  std::printf("%s\n", logger.target().getFilePath().c_str());
  return 0;
}

// A newline at the very end adds no empty line, while a last line without one is still returned:
// "a\n\nb" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(PrefsLoggerTest, LevelsFileAndLineCap) {
  velna::testing::ScopedSandboxRoot sandbox;
  velna::testing::ChildOptions options;
  options.env["VELNA_CONSOLE_USER"] = "root";
  auto result = velna::testing::RunChild("PrefsLoggerScenario", {}, options);
  ASSERT_EQ(0, result.exitCode) << result.err;
  std::string path = result.out.substr(0, result.out.find('\n'));
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(0u, path.rfind(sandbox.root(), 0)) << path;
  EXPECT_EQ("Velto.log", path.substr(path.rfind('/') + 1));
  std::vector<std::string> written;
  for (const std::string& line : Lines(velna::testing::ReadFile(path))) {
    // Keeps only lines that carry the domain, so anything else in the file does not upset the
    // count.
    if (line.find(" | TVH | ") != std::string::npos) written.push_back(line);
  }
  // Two report lines, then one each for info, warn and fatal; the other three calls must have left
  // nothing.
  ASSERT_EQ(5u, written.size()) << velna::testing::ReadFile(path);
  EXPECT_NE(std::string::npos, written[0].find("[INFO] | "));
  // The sub-domain appears twice because the report lines use it as component too.
  EXPECT_NE(std::string::npos, written[0].find(" | TVH | OPMSub | OPMSub | "));
  EXPECT_NE(std::string::npos, written[0].find("Build Version - 10.0.0.254"));
  EXPECT_NE(std::string::npos, written[1].find("Logging Level verbosity Set  to 4"));
  EXPECT_NE(std::string::npos, written[2].find(" | OPMSub | Comp | "));
  EXPECT_NE(std::string::npos, written[2].find("info 1"));
  EXPECT_NE(std::string::npos, written[3].find("[WARN]"));
  EXPECT_NE(std::string::npos, written[3].find("warn two"));
  EXPECT_NE(std::string::npos, written[4].find("[FATAL] | session-7 | "));
  std::string all = velna::testing::ReadFile(path);
  // Searches the whole file and not just the filtered lines, so a dropped text cannot hide in a
  // line of another form.
  EXPECT_EQ(std::string::npos, all.find("dropped"));
  EXPECT_EQ(std::string::npos, all.find("below the target"));
  size_t fatal = all.find("[FATAL]");
  ASSERT_NE(std::string::npos, fatal);
  // Cut at the newline, so the length checks below look at the fatal line alone.
  std::string fatalLine = all.substr(fatal, all.find('\n', fatal) - fatal);
  EXPECT_NE(std::string::npos, fatalLine.find(std::string(1022, 'L')));
  // A run of 1022 is found and one of 1023 is not, which fixes the cap at exactly 1022.
  EXPECT_EQ(std::string::npos, fatalLine.find(std::string(1023, 'L')));
}

}  // namespace
