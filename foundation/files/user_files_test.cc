/*
 * Checks what may be read or reached on a user's behalf: a settings file, a folder that counts as
 * the user's own, a folder root writes into, and a folder fit for a program that works by path.
 * Most tests first lay out real files, folders and links, then walk a table of paths with the
 * expected answer, the row's name going into the failure trace. The plain tests work as the
 * account that runs them. The fixture's tests need root, because they hand files to a test user
 * and in part to a second one; SetUp must have filled `user_` before the helpers can do so.
 */
#include "foundation/files/user_files.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "foundation/system/user_file_access.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace VORERaruz {
namespace {

using velna::testing::TempDir;

// Goes by the effective uid, so the plain tests ask on behalf of the account they run as.
// EXPECT_TRUE is used because ASSERT_TRUE cannot return from a function with a result; a failed
// lookup marks the test failed and the caller goes on.
ConsoleUserInfo ProcessUser() {
  ConsoleUserInfo user;
  EXPECT_TRUE(GetUserInfo(geteuid(), user));
  return user;
}

// A user's settings file is read only when it is a regular file of a sane
// size at its own name; anything else is refused at once.
TEST(UserFilesTest, ReadsOnlyARegularFileOfBoundedSizeAtItsOwnName) {
  TempDir dir;
  const std::string regular = dir.WriteFile("user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/D\"\n");
  // One byte over the bound is the smallest file that must be refused, so a limit that is off by
  // one shows up here.
  const std::string large =
      dir.WriteFile("large", std::string(kMaxUserSettingsFileSize + 1, 'x'));
  // A plain open of a FIFO for reading waits until a writer comes. None comes here, so the read
  // must find out what the path is without waiting.
  const std::string fifo = dir.Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string link = dir.Path("link");
  ASSERT_EQ(0, symlink(regular.c_str(), link.c_str()));
  // /dev/zero has no end: a read that followed this link and went on to the end of the file would
  // not finish.
  const std::string deviceLink = dir.Path("device-link");
  ASSERT_EQ(0, symlink("/dev/zero", deviceLink.c_str()));
  // A device at the name itself needs root to be made.
  const std::string device = dir.Path("device");
  // Where mknod is not permitted, the row below takes /dev/zero itself, so a device at the name
  // itself is tested either way.
  const bool haveDevice = mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
  struct Case {
    const char* name;
    std::string path;
    bool read;
  } cases[] = {
      {"a regular file", regular, true},
      {"a file over the bound", large, false},
      {"a FIFO without a writer", fifo, false},
      {"a link to a regular file", link, false},
      {"a link to a device", deviceLink, false},
      {"a device", haveDevice ? device : "/dev/zero", false},
      {"a folder", dir.path(), false},
      {"nothing", dir.Path("missing"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The preset text shows that a refused read leaves the output untouched: the refused rows
    // expect to find "kept" again.
    std::string out = "kept";
    std::string error;
    // The steady clock does not jump when the system time is set. The bound of five seconds
    // catches a read that waits a while before it gives up, as on the FIFO.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.read,
              ReadUserFile(ProcessUser(), c.path, kMaxUserSettingsFileSize, out, &error))
        << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(c.read ? "XDG_DESKTOP_DIR=\"$HOME/D\"\n" : "kept", out);
    if (!c.read) {
      EXPECT_FALSE(error.empty());
    }
  }
}

// Root's walks of a user's folders, as the test user: the files and folders
// root alone may reach count for nothing.
class UserFilesRootTest : public ::testing::Test {
 protected:
  // A skip or a failed assertion here returns from SetUp, and gtest then does not run the test's
  // body. The account must be looked up before the first UsersFolder call, which hands the folder
  // to `user_.uid`.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    const std::string name = velna::testing::TestUserName();
    if (name.empty()) GTEST_SKIP() << "test user velnatest missing (scripts/setup-test-env)";
    struct passwd* entry = getpwnam(name.c_str());
    ASSERT_NE(nullptr, entry);
    ASSERT_TRUE(GetUserInfo(entry->pw_uid, user_));
    // Others need search permission on the temporary folder. Without it the test user could reach
    // nothing below, and rows that expect success would fail for a reason that has nothing to do
    // with them.
    ASSERT_EQ(0, chmod(dir_.path().c_str(), 0755));
    home_ = dir_.Path("home");
    UsersFolder(home_);
    rootOnly_ = dir_.Path("root-only");
    // Closed to the test user in every way but open to root, so a path through it tells whether a
    // check was made with the user's rights or with root's.
    ASSERT_EQ(0, mkdir(rootOnly_.c_str(), 0700));
    rootsOpen_ = dir_.Path("roots-open");
    // The user may enter and list this folder but not write to it, which separates being able to
    // reach a folder from being able to change it.
    ASSERT_EQ(0, mkdir(rootsOpen_.c_str(), 0755));
  }

  // mkdir cuts the mode by the umask (0777 becomes 0755 under a umask of 022), so chmod sets the
  // exact bits afterwards. A failed assertion leaves just this helper, not the test that called
  // it.
  void UsersFolder(const std::string& path, mode_t mode = 0700) {
    ASSERT_EQ(0, mkdir(path.c_str(), mode));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    ASSERT_EQ(0, chown(path.c_str(), user_.uid, user_.gid));
  }

  // A link at `path` to `target`, owned by the user (or by root).
  void Link(const std::string& target, const std::string& path, bool users = true) {
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    if (users) {
      // lchown changes the owner of the link itself. chown would follow it and give the target
      // away, for example the root-only folder whose refusal is being tested.
      ASSERT_EQ(0, lchown(path.c_str(), user_.uid, user_.gid));
    }
  }

  // gtest builds a new fixture object for each test, so the tests do not see each other's files.
  TempDir dir_;
  ConsoleUserInfo user_;
  std::string home_;
  std::string rootOnly_;
  std::string rootsOpen_;
};

// The process is root and could open all three files, so the two refusals show that the read goes
// by the rights of `user_`.
TEST_F(UserFilesRootTest, TheUsersSettingsFileIsReadAsTheUser) {
  // The two files hold different text, /x and /y, so the comparison at the end also tells which
  // file was read.
  const std::string secret = dir_.WriteFile("root-only/secret", "XDG_DOWNLOAD_DIR=\"/x\"\n");
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  const std::string theirs = dir_.WriteFile("home/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/y\"\n");
  ASSERT_EQ(0, chown(theirs.c_str(), user_.uid, user_.gid));
  UsersFolder(home_ + "/config");
  // The user may place such a link in their own folder, but following it takes rights on the
  // root-only folder that they lack.
  Link(rootOnly_, home_ + "/config/linked");
  struct Case {
    const char* name;
    std::string path;
    bool read;
  } cases[] = {
      {"the user's own file", theirs, true},
      {"a file only root may read", secret, false},
      {"the same through a folder link of the user's", home_ + "/config/linked/secret", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_EQ(c.read, ReadUserFile(user_, c.path, kMaxUserSettingsFileSize, out));
    EXPECT_EQ(c.read ? "XDG_DOWNLOAD_DIR=\"/y\"\n" : "", out);
  }
}

// A folder is the user's when they may write it and the way there uses no link of theirs. A
// missing folder is judged by the part of the path that exists: Desktop/New/Sub counts as theirs
// through Desktop, while new in root's folder does not.
TEST_F(UserFilesRootTest, OnlyTheUsersOwnFolderIsTheirs) {
  UsersFolder(home_ + "/Desktop");
  // Owned by the user but without the write bit, so ownership alone is shown not to be enough.
  UsersFolder(home_ + "/Locked", 0500);
  UsersFolder(home_ + "/Elsewhere");
  Link(rootOnly_, home_ + "/ToRootOnly");
  Link(rootsOpen_, home_ + "/ToRoots");
  // This link stays within the user's own folders and is refused all the same, while root's link
  // to Desktop further down is accepted: the owner of the link counts, not just where it leads.
  Link(home_ + "/Elsewhere", home_ + "/ToTheirOwn");
  // /proc/self/cwd leads to the working folder of whichever process follows it, so the same text
  // can mean a different folder for another process.
  Link("/proc/self/cwd", home_ + "/ToProc");
  Link(home_ + "/Desktop", dir_.Path("roots-link"), false);
  struct Case {
    const char* name;
    std::string path;
    bool theirs;
  } cases[] = {
      {"their folder", home_ + "/Desktop", true},
      {"a missing folder in their folder", home_ + "/Desktop/New/Sub", true},
      {"their home", home_, true},
      {"a root link to their folder", dir_.Path("roots-link"), true},
      {"a folder they cannot write", home_ + "/Locked", false},
      {"root's folder", rootsOpen_, false},
      {"a missing folder in root's folder", rootsOpen_ + "/new", false},
      {"a folder only root may enter", rootOnly_ + "/x", false},
      {"their link to root's folder", home_ + "/ToRoots", false},
      {"their link to a root-only folder", home_ + "/ToRootOnly", false},
      {"their link to a folder of theirs", home_ + "/ToTheirOwn", false},
      {"their link into /proc", home_ + "/ToProc", false},
      {"/proc itself", "/proc/self/cwd", false},
      {"not a full path", "Desktop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(c.theirs, IsUsersOwnFolder(user_, c.path, &why)) << why;
    // A refusal must come with a reason; its wording is left open here.
    if (!c.theirs) {
      EXPECT_FALSE(why.empty());
    }
  }
}

// Root writes into a folder reached as install folders are: through root's
// own links only, to a folder of root's or of a user the run is for that no
// other user may change. As the user, the user's links lead where the user
// may write.
TEST_F(UserFilesRootTest, RootReachesAFolderToWriteThroughRootsLinksOnly) {
  // The second account stands for somebody the run has nothing to do with; the rows about a
  // stranger's link and folder cannot be built without it.
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  ConsoleUserInfo other;
  ASSERT_TRUE(GetUserInfo(getpwnam(stranger.c_str())->pw_uid, other));
  // Makes the test user the one the run is for. That is why their Downloads folder is accepted
  // below while the second user's folder, of mode 0755, is refused by its owner.
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_.name);
  UsersFolder(home_ + "/Downloads");
  Link(rootOnly_, home_ + "/ToRootOnly");
  Link(rootsOpen_, dir_.Path("roots-link"), false);
  const std::string shared = dir_.Path("shared");
  ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
  // The leading 1 is the sticky bit: in such a folder an entry can be renamed or removed by its
  // owner, the folder's owner or root, but not by other users who may write there.
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string theirs = shared + "/theirs";
  // Root makes the link and then hands it over, which leaves the same state as if the second user
  // had put it into the shared folder.
  ASSERT_EQ(0, symlink(rootOnly_.c_str(), theirs.c_str()));
  ASSERT_EQ(0, lchown(theirs.c_str(), other.uid, other.gid));
  const std::string strangers = dir_.Path("strangers");
  ASSERT_EQ(0, mkdir(strangers.c_str(), 0755));
  ASSERT_EQ(0, chown(strangers.c_str(), other.uid, other.gid));
  // Differs from the shared folder just in the sticky bit: 01777 is accepted and 0777 is refused,
  // because here a user may replace entries that belong to others.
  const std::string open = dir_.Path("open");
  ASSERT_EQ(0, mkdir(open.c_str(), 0777));
  ASSERT_EQ(0, chmod(open.c_str(), 0777));
  struct Case {
    const char* name;
    std::string path;
    std::string refusal;  // empty: reached
  } cases[] = {
      {"root's folder", rootsOpen_, ""},
      {"a missing folder in root's folder", rootsOpen_ + "/new/sub", ""},
      {"root's link to root's folder", dir_.Path("roots-link/kits"), ""},
      {"the console user's folder", home_ + "/Downloads", ""},
      {"a sticky folder every user may write", shared, ""},
      {"the console user's link to a root-only folder", home_ + "/ToRootOnly",
       "the link ToRootOnly of user " + std::to_string(user_.uid) + " is not followed"},
      {"a folder below it", home_ + "/ToRootOnly/sub",
       "the link ToRootOnly of user " + std::to_string(user_.uid) + " is not followed"},
      {"another user's link in a sticky folder", theirs,
       "the link theirs of user " + std::to_string(other.uid) + " is not followed"},
      {"a folder of a user the run is not for", strangers,
       "it belongs to user " + std::to_string(other.uid)},
      {"a folder every user may change", open, "it may be changed by other users"},
      {"/proc", "/proc/self/cwd", "it leads into /proc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh descriptor for each row, so that valid() below speaks of this row and not of a
    // folder reached earlier.
    velna::ScopedFd folder;
    std::string why;
    EXPECT_EQ(c.refusal.empty(), ReachFolderToWrite(c.path, folder, &why)) << why;
    // Compares the full text, so an accepted row must also leave the reason empty.
    EXPECT_EQ(c.refusal, why);
    EXPECT_EQ(c.refusal.empty(), folder.valid());
  }
  // The refusals must come before anything is made: a walk that followed ToRootOnly/sub would have
  // left a folder named sub in here.
  EXPECT_TRUE(velna::testing::FolderEntries(rootOnly_).empty());
  struct stat made {};
  // Reaching a missing folder creates it. The row for new/sub was accepted, so the folder must
  // exist now and belong to root, who made it.
  ASSERT_EQ(0, stat((rootsOpen_ + "/new/sub").c_str(), &made));
  EXPECT_EQ(0u, made.st_uid);

  // As the user, their link leads where they may write: their own folder.
  UsersFolder(home_ + "/Elsewhere");
  Link(home_ + "/Elsewhere", home_ + "/ToTheirOwn");
  // From here to the end of the test, files are accessed as the user. The folder and the link
  // above must be made before this, as handing them over with chown takes root. Without the check
  // of active() the last two answers could be root's.
  ScopedUserFileAccess asUser(user_);
  ASSERT_TRUE(asUser.active());
  velna::ScopedFd folder;
  std::string why;
  EXPECT_TRUE(ReachFolderToWrite(home_ + "/ToTheirOwn/kits", folder, &why)) << why;
  // The user's link is no obstacle to the user, but the folder behind it has mode 0700 and belongs
  // to root, so they cannot enter it.
  EXPECT_FALSE(ReachFolderToWrite(home_ + "/ToRootOnly/kits", folder, &why));
}

// A program that works by path as root gets a folder only when root alone
// may change it and the way to it: through root's links only, root's
// folders whose entries no other user may change (a sticky folder keeps
// root's entries root's), and the folder itself root's and written by
// nobody else. The refusal names the folder or link and who else may
// change it.
TEST_F(UserFilesRootTest, RootAloneMayChangeTheFolderOfAProgramThatWorksByPath) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  ConsoleUserInfo other;
  ASSERT_TRUE(GetUserInfo(getpwnam(stranger.c_str())->pw_uid, other));
  // The same steps as UsersFolder but with a free choice of owner and group, as this test needs
  // folders of root, of the second user and of a shared group.
  const auto folder = [&](const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
    ASSERT_EQ(0, mkdir(path.c_str(), mode));
    ASSERT_EQ(0, chmod(path.c_str(), mode));
    ASSERT_EQ(0, chown(path.c_str(), uid, gid));
  };
  UsersFolder(home_ + "/Apps");
  Link(rootOnly_, home_ + "/ToRootOnly");
  Link(rootsOpen_, dir_.Path("roots-link"), false);
  const std::string shared = dir_.Path("shared");
  // The sticky folder plays two parts: on the way to root's own folder it is accepted, since
  // others cannot replace that entry, but as the folder asked for it is refused, since every user
  // may add entries to it.
  folder(shared, 01777, 0, 0);
  folder(shared + "/roots", 0755, 0, 0);
  folder(shared + "/Kestrel Fonts", 0755, other.uid, other.gid);
  const std::string theirs = shared + "/theirs";
  ASSERT_EQ(0, symlink(rootOnly_.c_str(), theirs.c_str()));
  ASSERT_EQ(0, lchown(theirs.c_str(), other.uid, other.gid));
  const std::string open = dir_.Path("open");
  folder(open, 0777, 0, 0);
  // The folder itself is root's alone with mode 0755, yet it is refused: whoever may write its
  // parent can rename it and put another in its place.
  folder(open + "/sub", 0755, 0, 0);
  const std::string grouped = dir_.Path("grouped");
  // Mode 0775 shuts out other users but lets the group write, so the refusal has to name the group
  // and not every user.
  folder(grouped, 0775, 0, user_.gid);
  folder(grouped + "/sub", 0755, 0, 0);
  const std::string uid = std::to_string(user_.uid);
  // The wording tells where the walk ended. "it" means the folder asked for, "the deepest folder
  // of it that exists" the place where a missing one would be made, and "the folder X is refused"
  // a folder on the way. Both paths below home therefore get the same answer, and the link
  // ToRootOnly is not mentioned.
  struct Case {
    const char* name;
    std::string path;
    std::string refusal;  // empty: root's alone
  } cases[] = {
      {"root's folder", rootsOpen_, ""},
      {"a folder only root may enter", rootOnly_, ""},
      {"a missing folder in root's folder", rootsOpen_ + "/new/sub", ""},
      {"root's link to root's folder", dir_.Path("roots-link/kits"), ""},
      {"root's folder in a sticky folder", shared + "/roots", ""},
      {"a sticky folder every user may write", shared, "it may be changed by every user"},
      {"a missing folder in it", shared + "/new",
       "the deepest folder of it that exists may be changed by every user"},
      {"another user's folder in it", shared + "/Kestrel Fonts",
       "it may be changed by user " + std::to_string(other.uid)},
      {"a missing folder in another user's folder", shared + "/Kestrel Fonts/new",
       "the folder Kestrel Fonts is refused: user " + std::to_string(other.uid) +
           " may change its entries"},
      {"another user's link in it", theirs + "/x",
       "the link theirs of user " + std::to_string(other.uid) + " is not followed"},
      {"the user's folder", home_ + "/Apps",
       "the folder home is refused: user " + uid + " may change its entries"},
      {"the user's link to a root-only folder", home_ + "/ToRootOnly",
       "the folder home is refused: user " + uid + " may change its entries"},
      {"a folder every user may write", open, "it may be changed by every user"},
      {"root's folder below it", open + "/sub",
       "the folder open is refused: every user may change its entries"},
      {"a folder its group may write", grouped,
       "it may be changed by the users of group " + std::to_string(user_.gid)},
      {"root's folder below it", grouped + "/sub",
       "the folder grouped is refused: the users of group " + std::to_string(user_.gid) +
           " may change its entries"},
      {"/proc", "/proc/self/cwd", "it leads into /proc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    EXPECT_EQ(c.refusal.empty(), IsRootOnlyFolder(c.path, &why)) << why;
    // For an accepted row both sides are empty whatever `why` holds; the wording is checked for
    // refusals alone.
    EXPECT_EQ(c.refusal, c.refusal.empty() ? "" : why);
  }
  // ReachFolderToWrite makes the missing folders on this same path; IsRootOnlyFolder only answers,
  // so new must still be missing.
  EXPECT_FALSE(std::filesystem::exists(rootsOpen_ + "/new")) << "the check makes nothing";
}

// A download folder may lie anywhere its writer may write, through the
// writer's links, but never through /proc.
TEST(UserFilesTest, AFolderIsNeverReachedThroughProc) {
  TempDir dir;
  velna::testing::MakeDirs(dir.Path("real/sub"));
  ASSERT_EQ(0, symlink(dir.Path("real").c_str(), dir.Path("link").c_str()));
  ASSERT_EQ(0, symlink("/proc/self/cwd", dir.Path("cwd").c_str()));
  // This link ends in the ordinary /tmp, and is refused still, because the way there goes through
  // /proc.
  ASSERT_EQ(0, symlink("/proc/self/root/tmp", dir.Path("root").c_str()));
  // Read from the link's own folder real/sub, the two leading steps up lead to the temporary
  // folder, real/.. comes back to it, and cwd is the link into /proc made above. A check of the
  // link's text alone would find no /proc in it.
  ASSERT_EQ(0, symlink("../../real/../cwd", dir.Path("real/sub/back").c_str()));
  // A plain file in the middle of a path: no folder can be entered or made below it.
  dir.WriteFile("file", "x");
  struct Case {
    const char* name;
    std::string path;
    bool reachable;
  } cases[] = {
      {"a folder", dir.Path("real"), true},
      {"a missing folder", dir.Path("real/new/sub"), true},
      {"a link to a folder", dir.Path("link/sub"), true},
      {"a link to the process's working folder", dir.Path("cwd"), false},
      {"below such a link", dir.Path("cwd/new"), false},
      {"a link to the process's root", dir.Path("root"), false},
      {"a relative link that ends there", dir.Path("real/sub/back"), false},
      {"/proc itself", "/proc/self/fd", false},
      {"a file on the way", dir.Path("file/sub"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    velna::ScopedFd folder;
    EXPECT_EQ(c.reachable, ReachFolderToWrite(c.path, folder, &why)) << why;
  }
}

}  // namespace
}  // namespace VORERaruz
