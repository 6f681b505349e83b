// A root run that serves another console user writes that user's files (the
// run's and the engine's logs, the preferences store, the analytics id, the
// downloaded package) as that user, wherever the user's settings put them:
// they belong to the user, and neither a link the user put in their home nor
// a folder their settings name leads anywhere the user could not write. What
// the run reads for itself (its CA bundle) it still reads as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "startup/config/nx_property.h"
#include "startup/products/esd_meta_data.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"
#include "workflows/package_download/download_slot_testutil.h"
#include "workflows/package_download/package_download_states.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::InstallerFlowTest;
using velna::testing::FolderEntries;
using velna::testing::ReadFile;

class UserFoldersRunTest : public InstallerFlowTest {
 protected:
  void SetUp() override {
    InstallerFlowTest::SetUp();
    if (IsSkipped()) return;
    user_ = velna::testing::TestUserName();
    if (user_.empty()) GTEST_SKIP() << "test user velnatest missing";
    struct passwd* entry = getpwnam(user_.c_str());
    ASSERT_NE(nullptr, entry);
    uid_ = entry->pw_uid;
    gid_ = entry->pw_gid;
    // The user's home, as the system has it.
    home_ = media_.Path("home/" + user_);
    velna::testing::MakeDirs(home_);
    ASSERT_EQ(0, chown(home_.c_str(), uid_, gid_));
    ASSERT_EQ(0, chmod(home_.c_str(), 0700));
    // The certificate authority file only root can read: the run reads it
    // for itself, as root, also while it downloads as the user.
    ASSERT_EQ(0, chmod(temp_.path().c_str(), 0700));
    ASSERT_EQ(0, chmod(temp_.Path("ca.pem").c_str(), 0600));
    media_.SetServiceHost(server_.HostPort(),
                          secrets_ + "package-download = " + server_.HostPort() + "\n");
    body_ = velna::testing::MakeBody(200000);
    velna::testing::HttpResponse package;
    package.body = body_;
    server_.SetRoute("/voxr/VelnaKit.zip", package);
  }

  // A folder of the user's (as the user would make it) below the home.
  void UserFolder(const std::string& relative) {
    const std::string path = home_ + "/" + relative;
    velna::testing::MakeDirs(path);
    for (std::string part = path; part != home_; part = part.substr(0, part.rfind('/'))) {
      ASSERT_EQ(0, lchown(part.c_str(), uid_, gid_)) << part;
    }
  }

  // A link of the user's at `relative` to a root-only folder outside the
  // home, which is returned.
  std::string LinkToRootOnly(const std::string& relative, const std::string& target) {
    const std::string parent = relative.substr(0, relative.rfind('/'));
    if (parent != relative) UserFolder(parent);
    const std::string folder = media_.Path(target);
    velna::testing::MakeDirs(folder);
    EXPECT_EQ(0, chmod(folder.c_str(), 0700));
    const std::string link = home_ + "/" + relative;
    EXPECT_EQ(0, symlink(folder.c_str(), link.c_str()));
    EXPECT_EQ(0, lchown(link.c_str(), uid_, gid_));
    return folder;
  }

  // The user's user-dirs.dirs, naming `folder` as their download folder.
  void DownloadFolderSetting(const std::string& folder) {
    UserFolder(".config");
    const std::string file = home_ + "/.config/user-dirs.dirs";
    std::ofstream(file) << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                        << "XDG_DOWNLOAD_DIR=\"" << folder << "\"\n";
    ASSERT_EQ(0, chown(file.c_str(), uid_, gid_));
  }

  // Mode 6 run as root for the console user, into the user's Downloads (or
  // the folder of `extraArgs`).
  velna::testing::ChildResult RunDownload(const std::vector<std::string>& extraArgs = {},
                                          std::map<std::string, std::string> env = {}) {
    const std::string url = server_.Url("/voxr/VelnaKit.zip");
    const std::string json = media_.Path("package.json");
    const long long expiry = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count() +
                             86'400'000;
    std::ofstream(json) << "{\"packageName\": \"Velna Studio Kit\", \"packageId\": \"kit-1\", "
                        << "\"downloadUrl\": \"" << url << "\", \"headUrl\": \"" << url
                        << "\", \"downloadFileSize\": " << body_.size()
                        << ", \"downloadFileName\": \"VelnaKit.zip\", "
                        << "\"expiryTimestamp\": " << expiry << "}";
    std::vector<std::string> args = {"--silent=1", "--embeddedData=" + json};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    env["VELNA_CONSOLE_USER"] = user_;
    return media_.Run(args, env, 300'000);
  }

  void ExpectUsers(const std::string& relative) { ExpectOwner(home_ + "/" + relative, uid_); }

  static void ExpectOwner(const std::string& path, uid_t uid) {
    struct stat info {};
    ASSERT_EQ(0, lstat(path.c_str(), &info)) << path;
    EXPECT_EQ(uid, info.st_uid) << path;
  }

  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string home_;
  std::string body_;
};

TEST_F(UserFoldersRunTest, LinksInTheUsersHomeLeadNowhereTheUserCannotWrite) {
  const std::string logs = LinkToRootOnly(".local/state/Vorella", "root-only/logs");
  const std::string data = LinkToRootOnly(".local/share/Velna", "root-only/data");
  const std::string downloads = LinkToRootOnly("Downloads", "root-only/downloads");
  velna::testing::ChildResult result = RunDownload();
  EXPECT_NE(0, result.exitCode) << result.out;
  EXPECT_TRUE(Contains(result.err, "The run log could not be written at " + home_ +
                                       "/.local/state/Vorella/ZEP/VelnaDownload"))
      << result.err;
  // Nothing landed outside the home.
  for (const std::string& folder : {logs, data, downloads}) {
    EXPECT_TRUE(FolderEntries(folder).empty()) << folder;
  }
}

TEST_F(UserFoldersRunTest, WhatARootRunWritesInTheUsersHomeIsTheUsers) {
  velna::testing::ChildResult result = RunDownload();
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_EQ(body_, ReadFile(home_ + "/Downloads/VelnaKit.zip"));
  for (const char* path : {
           // The run's log and the download engine's, with their folders.
           ".local/state",
           ".local/state/Vorella",
           ".local/state/Vorella/ZEP",
           ".local/state/Vorella/ZEP/VelnaDownload",
           ".local/state/Vorella/ZEP/VelnaDownload/NXInstaller.log",
           ".local/state/Vorella/ZEP/VelnaDownload/DLM.log",
           // The preferences store.
           ".local/share/Velna",
           ".local/share/Velna/ZIZI",
           ".local/share/Velna/ZIZI/opm.db",
           // The package.
           "Downloads",
           "Downloads/VelnaKit.zip",
       }) {
    ExpectUsers(path);
  }
}

TEST_F(UserFoldersRunTest, ADownloadFolderTheUserCannotWriteIsRefusedWhereverItLies) {
  // Root's folders outside the home: an existing one, and one the run would
  // have to make.
  const std::string rootFolder = media_.Path("etc/velna");
  velna::testing::MakeDirs(rootFolder);
  ASSERT_EQ(0, chmod(rootFolder.c_str(), 0755));
  const std::vector<std::string> before = FolderEntries(rootFolder);
  struct Case {
    const char* name;
    std::string setting;  // XDG_DOWNLOAD_DIR of the user's user-dirs.dirs
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"the user's setting names root's folder", rootFolder, {}, {}},
      {"the user's setting names a folder below root's", rootFolder + "/newdir/sub", {}, {}},
      {"the console user started the run through pkexec and names root's folder",
       "",
       {"--downloadDir=" + rootFolder},
       {{"PKEXEC_UID", std::to_string(uid_)}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setting.empty()) DownloadFolderSetting(c.setting);
    velna::testing::ChildResult result = RunDownload(c.args, c.env);
    // The download folder cannot be written: the run says so and fails.
    EXPECT_EQ(121, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 121")) << result.out;
    EXPECT_EQ(before, FolderEntries(rootFolder)) << "root's folder got nothing";
    std::filesystem::remove(home_ + "/.config/user-dirs.dirs");
  }
}

TEST_F(UserFoldersRunTest, ADownloadFolderOfTheUsersOutsideTheHomeGetsTheUsersPackage) {
  // A folder of the user's elsewhere (another disk, say); the run makes the
  // folder their setting names below it, as the user.
  const std::string theirs = media_.Path("srv/" + user_);
  velna::testing::MakeDirs(theirs);
  ASSERT_EQ(0, chown(theirs.c_str(), uid_, gid_));
  DownloadFolderSetting(theirs + "/Downloads");
  velna::testing::ChildResult result = RunDownload();
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_EQ(body_, ReadFile(theirs + "/Downloads/VelnaKit.zip"));
  ExpectOwner(theirs + "/Downloads", uid_);
  ExpectOwner(theirs + "/Downloads/VelnaKit.zip", uid_);
}

TEST_F(UserFoldersRunTest, ARootOnlyCaBundleServesTheRunThatDownloadsAsTheUser) {
  struct stat folder {};
  struct stat bundle {};
  ASSERT_EQ(0, stat(temp_.path().c_str(), &folder));
  ASSERT_EQ(0, stat(temp_.Path("ca.pem").c_str(), &bundle));
  ASSERT_EQ(0u, folder.st_uid);
  ASSERT_EQ(0700u, folder.st_mode & 07777);
  ASSERT_EQ(0600u, bundle.st_mode & 07777);
  velna::testing::ChildResult result = RunDownload();
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_FALSE(Contains(media_.LogText(), "Could not load the CA bundle")) << media_.LogText();
  EXPECT_EQ(body_, ReadFile(home_ + "/Downloads/VelnaKit.zip"));
  ExpectUsers("Downloads/VelnaKit.zip");
}

TEST_F(UserFoldersRunTest, TheUsersSettingsFileLinkedToARootOnlyFileChangesNothing) {
  // A file only root may read, naming a download folder in the home.
  const std::string secret = media_.Path("root-only/user-dirs.dirs");
  velna::testing::MakeDirs(media_.Path("root-only"));
  ASSERT_EQ(0, chmod(media_.Path("root-only").c_str(), 0700));
  std::ofstream(secret) << "XDG_DOWNLOAD_DIR=\"$HOME/named-by-root\"\n";
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  UserFolder(".config");
  const std::string link = home_ + "/.config/user-dirs.dirs";
  ASSERT_EQ(0, symlink(secret.c_str(), link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), uid_, gid_));
  velna::testing::ChildResult result = RunDownload();
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  // The link counted for nothing: the default folder got the package.
  EXPECT_EQ(body_, ReadFile(home_ + "/Downloads/VelnaKit.zip"));
  EXPECT_FALSE(std::filesystem::exists(home_ + "/named-by-root"));
  EXPECT_FALSE(Contains(media_.LogText(), "named-by-root")) << media_.LogText();
}

TEST_F(UserFoldersRunTest, ADownloadFolderReachedThroughProcIsRefused) {
  // The run's working folder is one the user may write, but not theirs.
  const std::string work = media_.Path("work");
  velna::testing::MakeDirs(work);
  ASSERT_EQ(0, chmod(work.c_str(), 01777));
  // The test's own working folder comes back however the test ends.
  struct WorkingFolder {
    std::filesystem::path before = std::filesystem::current_path();
    ~WorkingFolder() { std::filesystem::current_path(before); }
  } restore;
  std::filesystem::current_path(work);
  // ~/dl leads to the working folder of the process that follows it.
  const std::string link = home_ + "/dl";
  ASSERT_EQ(0, symlink("/proc/self/cwd", link.c_str()));
  ASSERT_EQ(0, lchown(link.c_str(), uid_, gid_));
  struct Case {
    const char* name;
    std::string setting;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"the user's setting", "$HOME/dl", {}},
      {"a folder below it", "$HOME/dl/kit", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadFolderSetting(c.setting);
    velna::testing::ChildResult result = RunDownload(c.args);
    EXPECT_EQ(121, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(media_.LogText(), "it leads into /proc")) << media_.LogText();
    EXPECT_TRUE(FolderEntries(work).empty()) << "the working folder got nothing";
  }
}

TEST_F(UserFoldersRunTest, ADownloadFolderARootStarterNamesIsWrittenAsRoot) {
  // A root shell (or sudo) names a folder of root's: its own choice.
  const std::string rootFolder = media_.Path("srv/kits");
  velna::testing::MakeDirs(rootFolder);
  ASSERT_EQ(0, chmod(rootFolder.c_str(), 0755));
  for (const std::string& folder : {rootFolder, rootFolder + "/new"}) {
    SCOPED_TRACE(folder);
    velna::testing::ChildResult result =
        RunDownload({"--downloadDir=" + folder}, {{"SUDO_UID", std::to_string(uid_)}});
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    EXPECT_EQ(body_, ReadFile(folder + "/VelnaKit.zip"));
    ExpectOwner(folder, 0);
    ExpectOwner(folder + "/VelnaKit.zip", 0);
  }
}

// A root run that writes as root (its starter is root, through sudo) reaches
// the folder it names as install folders are reached: a link of the user's
// on the way (their ~/Downloads leading to a folder only root may write),
// or another user's link in a sticky folder every user may write, is not
// followed. The run ends with 121 and nothing lands behind the link.
TEST_F(UserFoldersRunTest, ARootDownloadFollowsNoOtherUsersLinkToItsFolder) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  const struct passwd* account = getpwnam(stranger.c_str());
  ASSERT_NE(nullptr, account);
  const uid_t strangerUid = account->pw_uid;
  const gid_t strangerGid = account->pw_gid;
  const std::string rootOnly = LinkToRootOnly("Downloads", "root-only/downloads");
  const std::string shared = media_.Path("shared");
  velna::testing::MakeDirs(shared);
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  ASSERT_EQ(0, symlink(rootOnly.c_str(), (shared + "/kits").c_str()));
  ASSERT_EQ(0, lchown((shared + "/kits").c_str(), strangerUid, strangerGid));
  struct Case {
    const char* name;
    std::string folder;
    std::string refusal;
  };
  const std::string users = "the link Downloads of user " + std::to_string(uid_);
  const Case cases[] = {
      {"the user's link", home_ + "/Downloads", users},
      {"a folder below the user's link", home_ + "/Downloads/kit", users},
      {"another user's link in a shared folder", shared + "/kits",
       "the link kits of user " + std::to_string(strangerUid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velna::testing::ChildResult result =
        RunDownload({"--downloadDir=" + c.folder}, {{"SUDO_UID", std::to_string(uid_)}});
    EXPECT_EQ(121, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 121")) << result.out;
    EXPECT_TRUE(Contains(media_.LogText(), "The download folder " + c.folder + " is refused: " +
                                               c.refusal + " is not followed"))
        << media_.LogText();
    EXPECT_TRUE(FolderEntries(rootOnly).empty()) << "nothing landed behind the link";
  }
}

// A second name at the partial file's name of a file only root may read (a
// hard link, which a user can make where the kernel lets users link to
// others' files): a root run that writes as root passes that name over,
// never resumes into or sizes the file, and leaves the link as it is. The
// package lands under a name of its own.
TEST_F(UserFoldersRunTest, ARootDownloadNeverWritesIntoASecondNameOfAFile) {
  const std::string folder = media_.Path("srv/kits");
  velna::testing::MakeDirs(folder);
  ASSERT_EQ(0, chmod(folder.c_str(), 0755));
  velna::testing::MakeDirs(media_.Path("root-only"));
  ASSERT_EQ(0, chmod(media_.Path("root-only").c_str(), 0700));
  const std::string secret = media_.Path("root-only/secret");
  std::ofstream(secret) << "root's own";
  ASSERT_EQ(0, chmod(secret.c_str(), 0600));
  VOXRPackageInfo package;
  package.packageId = "kit-1";
  package.downloadUrl = server_.Url("/voxr/VelnaKit.zip");
  package.downloadFileSize = std::to_string(body_.size());
  const std::string partial = folder + "/" + PackageDownloadName(package) + ".rqmdownload";
  ASSERT_EQ(0, link(secret.c_str(), partial.c_str()));

  velna::testing::ChildResult result =
      RunDownload({"--downloadDir=" + folder}, {{"SUDO_UID", std::to_string(uid_)}});
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_EQ(body_, ReadFile(folder + "/VelnaKit.zip"));
  EXPECT_EQ("root's own", ReadFile(secret));
  struct stat info {};
  ASSERT_EQ(0, lstat(partial.c_str(), &info));
  EXPECT_EQ(2u, info.st_nlink);
  EXPECT_EQ(
      (std::vector<std::string>{"VelnaKit.zip", PackageDownloadName(package) + ".rqmdownload"}),
      FolderEntries(folder));
}

// A root run for the console user writes the package as that user also into
// a folder every user may write (sticky, as /tmp is): another user's lock
// files at every working name of the package, each held by a live process,
// are passed over and left as they are; root's lock file at the next name
// (a run of root's, whose private lock file the user cannot look into)
// counts as that run's. The package lands, the user's.
TEST_F(UserFoldersRunTest, ThePackageLandsAsTheUsersBesideAnotherUsersHeldLockFiles) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  ASSERT_EQ(0, chmod(media_.root().c_str(), 0755));
  const std::string shared = media_.Path("shared");
  velna::testing::MakeDirs(shared);
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  VOXRPackageInfo package;
  package.packageId = "kit-1";
  package.downloadUrl = server_.Url("/voxr/VelnaKit.zip");
  package.downloadFileSize = std::to_string(body_.size());
  const std::string base = PackageDownloadName(package);
  const std::vector<std::string> theirs = velna::workflow_testing::LockPaths(shared, base, 16);
  std::vector<std::string> refused;
  auto holder = velna::workflow_testing::HoldAsAnotherUser(
      stranger, theirs, velna::workflow_testing::OthersHold::kSharedFlock, &refused);
  ASSERT_TRUE(refused.empty());
  const std::string rootLock = shared + "/" + base + "-17.lock";
  ASSERT_EQ(0, close(creat(rootLock.c_str(), 0600)));

  velna::testing::ChildResult result =
      RunDownload({"--downloadDir=" + shared}, {{"PKEXEC_UID", std::to_string(uid_)}});
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_EQ(body_, ReadFile(shared + "/VelnaKit.zip"));
  ExpectOwner(shared + "/VelnaKit.zip", uid_);
  EXPECT_TRUE(Contains(media_.LogText(), "this run works on " + base + "-18 of its own"))
      << media_.LogText();
  std::vector<std::string> expected = {"VelnaKit.zip", base + "-17.lock"};
  for (const std::string& path : theirs) expected.push_back(path.substr(shared.size() + 1));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, FolderEntries(shared));
}

// A third-party product of a suite whose installer (run as root) is given
// the console user's Desktop folder.
class UserFolderInstallerRunTest : public UserFoldersRunTest {
 protected:
  void SetUp() override {
    UserFoldersRunTest::SetUp();
    if (IsSkipped()) return;
    ran_ = media_.Path("installer-ran");
    Suite("Velna Fonts", "echo fonts > \"$1/fonts.txt\"", "[UserDesktop]");
    media_.AddFile("packages/ApplicationInfo.xml", "<ApplicationInfo/>\n");
    const std::string library = media_.media() + "/resources/VelnaRUV.dylib";
    velna::testing::MakeDirs(media_.media() + "/resources");
    std::filesystem::copy_file(VELNA_RUV_LIBRARY, library);
    media_.SignPath(library);
  }

  // The suite of one third-party product `name`, whose installer (a signed
  // script of the media) notes its first argument in `ran_` and runs
  // `body` with `argument` as $1; `defaultFolder` is the product's default
  // install folder.
  void Suite(const std::string& name, const std::string& body, const std::string& argument,
             const std::string& defaultFolder = "") {
    const std::string setup = media_.media() + "/products/fonts/setup.sh";
    media_.AddFile("products/fonts/setup.sh",
                   "#!/bin/sh\necho \"$1\" > \"" + ran_ + "\"\n" + body + "\n");
    ASSERT_EQ(0, chmod(setup.c_str(), 0755));
    media_.SignPath(setup);
    media_.AddFile(
        "products/SuiteInfo.xml",
        "<SuiteInfo><SuiteName>Velna Studio</SuiteName><CodexVersion>1.0</CodexVersion>"
        "<ProductInfos><ProductInfo><Name>" +
            name +
            "</Name><IsSelected>true</IsSelected>"
            "<InstallerType>ThirdParty</InstallerType><InstallData><ThirdPartyData>"
            "<CodexVersion>2.1</CodexVersion><Platform>linux-64</Platform>"
            "<EsdDirectory>products/fonts</EsdDirectory><InstallSize>10</InstallSize>"
            "<DefaultInstallDir>" +
            defaultFolder +
            "</DefaultInstallDir>"
            "<InstallCommand><Path>setup.sh</Path><Arguments><Argument>" +
            argument +
            "</Argument></Arguments><SuccessExitCodes><ExitCode>0</ExitCode>"
            "</SuccessExitCodes></InstallCommand></ThirdPartyData></InstallData>"
            "</ProductInfo></ProductInfos></SuiteInfo>\n");
  }

  velna::testing::ChildResult RunSuite(const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args = {"--silent=1", "--skipLaunch=true"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return media_.Run(args, {{"VELNA_CONSOLE_USER", user_}}, 300'000);
  }

  std::string ran_;
};

TEST_F(UserFolderInstallerRunTest, TheDefaultDesktopGetsTheInstallersFile) {
  velna::testing::ChildResult result = RunSuite();
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_EQ(home_ + "/Desktop\n", ReadFile(ran_));
  EXPECT_EQ("fonts\n", ReadFile(home_ + "/Desktop/fonts.txt"));
  ExpectUsers("Desktop");
}

TEST_F(UserFolderInstallerRunTest, AUserFolderOutsideTheUsersReachStartsNoInstaller) {
  const std::string rootFolder = media_.Path("srv/shared");
  velna::testing::MakeDirs(rootFolder);
  ASSERT_EQ(0, chmod(rootFolder.c_str(), 0755));
  const std::string rootOnly = media_.Path("root-only/desk");
  velna::testing::MakeDirs(rootOnly);
  ASSERT_EQ(0, chmod(media_.Path("root-only").c_str(), 0700));
  struct Case {
    const char* name;
    std::string setting;  // XDG_DESKTOP_DIR, or empty for a link at ~/Desktop
    std::string linkTarget;
  };
  const Case cases[] = {
      {"the setting names root's folder", rootFolder, ""},
      {"the setting names a missing folder below root's", rootFolder + "/made", ""},
      {"~/Desktop links to root's folder", "", rootFolder},
      {"~/Desktop links to a root-only folder", "", rootOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home_ + "/.config/user-dirs.dirs");
    std::filesystem::remove(home_ + "/Desktop");
    if (!c.setting.empty()) {
      UserFolder(".config");
      const std::string file = home_ + "/.config/user-dirs.dirs";
      std::ofstream(file) << "XDG_DESKTOP_DIR=\"" << c.setting << "\"\n";
      ASSERT_EQ(0, chown(file.c_str(), uid_, gid_));
    } else {
      const std::string link = home_ + "/Desktop";
      ASSERT_EQ(0, symlink(c.linkTarget.c_str(), link.c_str()));
      ASSERT_EQ(0, lchown(link.c_str(), uid_, gid_));
    }
    velna::testing::ChildResult result = RunSuite();
    // The folder cannot be written: the installer never started.
    EXPECT_EQ(121, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 121")) << result.out;
    EXPECT_FALSE(std::filesystem::exists(ran_));
    EXPECT_TRUE(FolderEntries(rootFolder).empty());
    EXPECT_TRUE(FolderEntries(rootOnly).empty());
  }
}

// A suite's third-party product whose installer (run as root) works by
// path in the install folder it is given, as Kestrel Fonts' does: it makes
// "Kestrel Fonts" there and writes its file into it, following whatever it
// finds.
class InstallFolderInstallerRunTest : public UserFolderInstallerRunTest {
 protected:
  void SetUp() override {
    UserFolderInstallerRunTest::SetUp();
    if (IsSkipped()) return;
    UseInstallFolder("");
    velna::testing::MakeDirs(media_.Path("root-only"));
    ASSERT_EQ(0, chmod(media_.Path("root-only").c_str(), 0700));
    secret_ = media_.Path("root-only/secret");
    std::ofstream(secret_) << "root's own";
    ASSERT_EQ(0, chmod(secret_.c_str(), 0600));
  }

  // The product's installer gets its install folder; `defaultFolder` is
  // the product's default one.
  void UseInstallFolder(const std::string& defaultFolder) {
    Suite("Kestrel Fonts",
          "mkdir -p \"$1/Kestrel Fonts\" && echo \"Kestrel Fonts 2.1\" > \"$1/Kestrel "
          "Fonts/fonts.txt\"",
          "[installDir]", defaultFolder);
  }

  // The run ended with 121 before the installer started, the log naming
  // the install folder and why it is refused.
  void ExpectRefused(const velna::testing::ChildResult& result, const std::string& line) {
    EXPECT_EQ(121, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 121")) << result.out;
    EXPECT_TRUE(Contains(media_.LogText(), line)) << media_.LogText();
    EXPECT_FALSE(std::filesystem::exists(ran_)) << "the installer never started";
    EXPECT_EQ("root's own", ReadFile(secret_));
  }

  void ExpectInstalled(const velna::testing::ChildResult& result, const std::string& folder) {
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    EXPECT_EQ(folder + "\n", ReadFile(ran_));
    EXPECT_EQ("Kestrel Fonts 2.1\n", ReadFile(folder + "/Kestrel Fonts/fonts.txt"));
    std::filesystem::remove(ran_);
  }

  std::string secret_;
};

// A root run hands the installer only an install folder that root alone
// may change, the way to it included: a shared folder every user may write
// (sticky, as /tmp is), in which another user made "Kestrel Fonts" holding
// a link at the installer's file to a file only root may read, and the
// console user's folder, whose "Kestrel Fonts" is a link of theirs to a
// folder only root may write, each end the run with 121, the log naming
// the folder and who else may change it. Nothing behind the links changed.
TEST_F(InstallFolderInstallerRunTest, AFolderAnotherUserMayChangeGetsNoRootInstaller) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  const struct passwd* account = getpwnam(stranger.c_str());
  ASSERT_NE(nullptr, account);
  const std::string shared = media_.Path("srv/apps");
  velna::testing::MakeDirs(shared);
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string theirs = shared + "/Kestrel Fonts";
  velna::testing::MakeDirs(theirs);
  ASSERT_EQ(0, chown(theirs.c_str(), account->pw_uid, account->pw_gid));
  ASSERT_EQ(0, symlink(secret_.c_str(), (theirs + "/fonts.txt").c_str()));
  ASSERT_EQ(0, lchown((theirs + "/fonts.txt").c_str(), account->pw_uid, account->pw_gid));
  const std::string rootOnly = LinkToRootOnly("Apps/Kestrel Fonts", "root-only/fonts");
  struct Case {
    const char* name;
    std::string folder;
    std::string refusal;
  };
  const Case cases[] = {
      {"a shared folder every user may write", shared, "it may be changed by every user"},
      {"the console user's folder", home_ + "/Apps",
       "the folder " + user_ + " is refused: user " + std::to_string(uid_) +
           " may change its entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRefused(RunSuite({"--installDir=" + c.folder}),
                  "The install folder " + c.folder + " is refused: " + c.refusal +
                      "; the third party installer does not start");
  }
  EXPECT_EQ(std::vector<std::string>{"fonts.txt"}, FolderEntries(theirs));
  EXPECT_TRUE(FolderEntries(rootOnly).empty());
}

// The default install folder, and a folder of root's that the run names,
// get the product as before.
TEST_F(InstallFolderInstallerRunTest, RootsOwnFolderGetsTheProduct) {
  // The test runs with the run's sandbox root: the same folder.
  std::string programs;
  ASSERT_TRUE(NXProperty::resolveBuiltInToken("VelnaProgramFiles", programs));
  ExpectInstalled(RunSuite(), programs);
  const std::string roots = media_.Path("srv/fonts");
  velna::testing::MakeDirs(roots);
  ASSERT_EQ(0, chmod(roots.c_str(), 0755));
  ExpectInstalled(RunSuite({"--installDir=" + roots}), roots);
}

// A default install folder in the console user's home keeps the rules of
// the user's folders: their own folder gets the product; one they made a
// link of theirs to a folder only root may write gets nothing.
TEST_F(InstallFolderInstallerRunTest, ADefaultFolderInTheUsersHomeMustBeTheirOwn) {
  UseInstallFolder("[UserHome]/Apps");
  UserFolder("Apps");
  ExpectInstalled(RunSuite(), home_ + "/Apps");
  std::filesystem::remove_all(home_ + "/Apps");
  const std::string rootOnly = LinkToRootOnly("Apps", "root-only/apps");
  ExpectRefused(RunSuite(), "The install folder " + home_ +
                                "/Apps is not the console user's own (the link Apps of user " +
                                std::to_string(uid_) + " is not followed)");
  EXPECT_TRUE(FolderEntries(rootOnly).empty());
}

}  // namespace
