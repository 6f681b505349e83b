/*
 * Checks the path that FileUtils::GetDirectoryPath gives for numbered rows, and that a refused row
 * leaves the caller's string as it was. The sandboxed tests first move the machine's folders below
 * a temporary root, and those that need a console user name one in VELNA_CONSOLE_USER before
 * asking GetConsoleUser for the home that expected paths are built on. Asking for a row can also
 * create its folder, so the last tests put a FIFO, a plain file or a link in the way.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation/files/file_utils.h"
#include "foundation/files/internal/file_utils_internal.h"
#include "foundation/system/console_user.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;

struct RowCase {
  int type;
  const char* expected;  // "~" stands for the console user's home
};

// Home already lies below the sandbox root, so a "~" path gets only home in front, while the
// others get the root: with root /r and home /r/home/u, "~/Desktop" gives "/r/home/u/Desktop" and
// "/tmp" gives "/r/tmp".
std::string Expand(const std::string& text, const std::string& root, const std::string& home) {
  if (!text.empty() && text[0] == '~') return home + text.substr(1);
  return root + text;
}

TEST(FileUtilsFoldersTest, RowsWithoutAFolderAreRefusedAndLeaveTheOutputAlone) {
  ScopedSandboxRoot sandbox;
  // Besides values outside the table (-1, 44 and 1000), these are the gaps between its rows; a row
  // added for one of them has to leave this list.
  for (int type : {-1, 1, 4, 5, 6, 7, 8, 11, 14, 44, 1000}) {
    std::string out = "unchanged";
    EXPECT_FALSE(FileUtils::GetDirectoryPath(type, out)) << type;
    EXPECT_EQ("unchanged", out) << type;
  }
}

TEST(FileUtilsFoldersTest, TemporaryFolderAndApplicationWithoutSandbox) {
  ScopedEnv noSandbox("VELNA_SANDBOX_ROOT", std::nullopt);
  std::string out = "old";
  ASSERT_TRUE(FileUtils::GetDirectoryPath(17, out));
  EXPECT_EQ("/tmp", out);

  // The test binary lies in no bundle: row 18 is the executable itself.
  std::string self;
  // Row 18 is compared as a string, so the test's own path is first brought to its absolute form.
  ASSERT_TRUE(FileUtils::getAbsoluteFilePath(velna::testing::SelfExecutable(), self));
  ASSERT_TRUE(FileUtils::GetDirectoryPath(18, out));
  EXPECT_EQ(self, out);
  ASSERT_TRUE(FileUtils::GetDirectoryPath(19, out));
  EXPECT_EQ(self.substr(0, self.rfind('/')), out);
}

TEST(FileUtilsFoldersTest, BundleOfTheExecutable) {
  // A bundle is recognised only when the executable lies in Contents/MacOS below a folder with a
  // name before ".app". With Resources in place of MacOS, no ".app" ending, or a bare ".app", the
  // executable's own path comes back unchanged.
  struct {
    const char* exe;
    const char* bundle;
  } cases[] = {
      {"/m/Setup.app/Contents/MacOS/Setup", "/m/Setup.app"},
      {"/Setup.app/Contents/MacOS/x", "/Setup.app"},
      {"/m/Setup.app/Contents/Resources/Setup", "/m/Setup.app/Contents/Resources/Setup"},
      {"/m/Setup/Contents/MacOS/Setup", "/m/Setup/Contents/MacOS/Setup"},
      {"/m/.app/Contents/MacOS/Setup", "/m/.app/Contents/MacOS/Setup"},
      {"/usr/bin/setup", "/usr/bin/setup"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bundle, file_utils_internal::BundlePathForExecutable(c.exe)) << c.exe;
  }
}

TEST(FileUtilsFoldersTest, ConsoleUserAndMachineRowsBelowTheSandbox) {
  std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "test user velnatest missing (scripts/setup-test-env)";
  ScopedSandboxRoot sandbox;
  ScopedEnv console("VELNA_CONSOLE_USER", user);
  // Settings of the process's own user never apply to another user.
  ScopedEnv dataHome("XDG_DATA_HOME", sandbox.Path("root-data"));
  ConsoleUserInfo info;
  ASSERT_TRUE(GetConsoleUser(info));
  const std::string& home = info.home;
  EXPECT_EQ(sandbox.Path("home/" + user), home);

  // Strings are compared exactly, so the closing slash of rows 16, 27, 35 and 36 is part of the
  // result. Some rows extend others: 12 is ~/.local/share, 22 adds /Velna and 25 adds /ZIZI to
  // that.
  const RowCase cases[] = {
      {0, "/opt/Velna"},
      {2, "/var/lib"},
      {3, "/var/lib"},
      {9, "~"},
      {10, "~/Documents"},
      {12, "~/.local/share"},
      {13, "/var/lib/Velna/Shared"},
      {15, "/opt/Velna/Utilities"},
      {16, "/var/lib/Velna/Library/LaunchAgents/"},
      {17, "/tmp"},
      {20, "/var/lib/Velna"},
      {21, "/var/lib/Velna"},
      {22, "~/.local/share/Velna"},
      {23, "/var/lib/Velna/Shared/Velna"},
      {24, "/var/lib/Velna/ZIZI"},
      {25, "~/.local/share/Velna/ZIZI"},
      {26, "/var/lib/Velna/Shared/Velna/ZIZI"},
      {27, "/opt/Velna/Utilities/RQM/"},
      {28, "/var/lib/Velna/ZIZI/Velto"},
      {29, "~/.local/share/Velna/ZIZI/Velto"},
      {30, "/var/lib/Velna/RQM/RQMRefs"},
      {31, "/var/lib/Velna/KWRRefs"},
      {32, "/var/lib/Velna/KWRRefs"},
      {33, "/var/lib/Velna/KWR"},
      {34, "/var/lib/Velna/KWR"},
      {35, "/opt/Velna/Utilities/Velna Vorella/"},
      {36, "/opt/Velna/Utilities/Velna Vorella/"},
      {37, "/var/lib/Velna/Library/Preferences"},
      {38, "~/.config"},
      {39, "~/.local/state"},
      {40, "/var/lib/Velna/Library"},
      {41, "~/.local"},
      {42, "~/Desktop"},
      {43, "~/Downloads"},
  };
  for (const RowCase& c : cases) {
    std::string out = "previous";
    ASSERT_TRUE(FileUtils::GetDirectoryPath(c.type, out)) << c.type;
    EXPECT_EQ(Expand(c.expected, sandbox.root(), home), out) << c.type;
  }

  // The log folder exists afterwards, private, and (when root made it) the
  // user's own.
  struct stat info2 {};
  // The loop's request for row 39 made this folder; lstat would show a link in its place as a
  // link, not as a folder.
  ASSERT_EQ(0, lstat((home + "/.local/state").c_str(), &info2));
  EXPECT_TRUE(S_ISDIR(info2.st_mode));
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(0700u, info2.st_mode & 07777);
  if (geteuid() == 0) {
    EXPECT_EQ(info.uid, info2.st_uid);
  }
  EXPECT_FALSE(FileUtils::PathExists(sandbox.Path("root-data")));
}

TEST(FileUtilsFoldersTest, OwnUserHonoursXdgFolders) {
  ScopedSandboxRoot sandbox;
  // Naming the process's own uid makes the console user and the process's user the same, so the
  // XDG variables apply here.
  ScopedEnv console("VELNA_CONSOLE_USER", std::to_string(geteuid()));
  ConsoleUserInfo info;
  ASSERT_TRUE(GetConsoleUser(info));
  // This path already starts with the sandbox root and is kept as it is, not prefixed a second
  // time.
  ScopedEnv dataHome("XDG_DATA_HOME", sandbox.Path("xdg/data"));
  ScopedEnv stateHome("XDG_STATE_HOME", "relative/state");  // not absolute: ignored
  ScopedEnv configHome("XDG_CONFIG_HOME", "/cfg");          // re-rooted below the sandbox
  // $HOME in an entry becomes the console user's home, while the absolute /srv/docs is placed
  // below the sandbox root.
  sandbox.dir().WriteFile("cfg/user-dirs.dirs",
                          "# written by xdg-user-dirs-update\n"
                          "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                          "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n"
                          "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
  const RowCase cases[] = {
      {12, "/xdg/data"},  {22, "/xdg/data/Velna"}, {25, "/xdg/data/Velna/ZIZI"},
      {38, "/cfg"},       {39, "~/.local/state"},  {42, "~/Schreibtisch"},
      {43, "~/Incoming"}, {10, "/srv/docs"},
  };
  for (const RowCase& c : cases) {
    std::string out;
    ASSERT_TRUE(FileUtils::GetDirectoryPath(c.type, out)) << c.type;
    EXPECT_EQ(Expand(c.expected, sandbox.root(), info.home), out) << c.type;
  }
  bool isDirectory = false;
  // Nothing in the test itself made this folder, so asking for the rows did.
  EXPECT_TRUE(FileUtils::PathExists(sandbox.Path("xdg/data"), isDirectory));
  EXPECT_TRUE(isDirectory);
}

TEST(FileUtilsFoldersTest, AFifoInPlaceOfUserDirsGivesTheDefaultFolders) {
  ScopedSandboxRoot sandbox;
  ScopedEnv console("VELNA_CONSOLE_USER", std::to_string(geteuid()));
  ScopedEnv configHome("XDG_CONFIG_HOME", "/cfg");
  ConsoleUserInfo info;
  ASSERT_TRUE(GetConsoleUser(info));
  velna::testing::MakeDirs(sandbox.Path("cfg"));
  ASSERT_EQ(0, mkfifo(sandbox.Path("cfg/user-dirs.dirs").c_str(), 0600));
  std::string out;
  ASSERT_TRUE(FileUtils::GetDirectoryPath(43, out));  // no writer: a blocking open would hang
  EXPECT_EQ(Expand("~/Downloads", sandbox.root(), info.home), out);
}

TEST(FileUtilsFoldersTest, LogFolderThatCannotBeCreatedFails) {
  ScopedSandboxRoot sandbox;
  ScopedEnv console("VELNA_CONSOLE_USER", std::to_string(geteuid()));
  ScopedEnv stateHome("XDG_STATE_HOME", std::nullopt);
  ConsoleUserInfo info;
  ASSERT_TRUE(GetConsoleUser(info));
  velna::testing::MakeDirs(info.home);
  // A plain file where the folder should be.
  sandbox.dir().WriteFile(info.home.substr(sandbox.root().size() + 1) + "/.local", "x");
  std::string out = "unchanged";
  // Row 39 has to create ~/.local/state, which cannot be done below a plain file, and the failed
  // call must not touch the output.
  EXPECT_FALSE(FileUtils::GetDirectoryPath(39, out));
  EXPECT_EQ("unchanged", out);
}

TEST(FileUtilsFoldersTest, LinksInTheUserFoldersAreNotFollowed) {
  std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "test user velnatest missing (scripts/setup-test-env)";
  ScopedSandboxRoot sandbox;
  ScopedEnv console("VELNA_CONSOLE_USER", user);
  ConsoleUserInfo info;
  ASSERT_TRUE(GetConsoleUser(info));
  velna::testing::MakeDirs(info.home);
  velna::testing::MakeDirs(sandbox.Path("elsewhere"));
  // If the link were followed, ~/.local/state would be made as elsewhere/state, in a folder
  // outside the user's home.
  ASSERT_EQ(0, symlink(sandbox.Path("elsewhere").c_str(), (info.home + "/.local").c_str()));

  std::string out = "unchanged";
  EXPECT_FALSE(FileUtils::GetDirectoryPath(39, out));
  EXPECT_EQ("unchanged", out);
  // Row 12 still names the folder, but nothing was created through the link.
  ASSERT_TRUE(FileUtils::GetDirectoryPath(12, out));
  EXPECT_EQ(info.home + "/.local/share", out);
  EXPECT_FALSE(FileUtils::PathExists(sandbox.Path("elsewhere/share")));
  EXPECT_FALSE(FileUtils::PathExists(sandbox.Path("elsewhere/state")));
}

}  // namespace
}  // namespace VORERaruz
