// A root run that serves another console user writes that user's files (the
// run's and the engine's logs, the preferences store, the analytics id, the
// downloaded package) as that user, wherever the user's settings put them:
// they belong to the user, and neither a link the user put in their home nor
// a folder their settings name leads anywhere the user could not write. What
// the run reads for itself (its CA bundle) it still reads as root.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"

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
  velna::testing::ChildResult RunDownload(const std::vector<std::string>& extraArgs = {}) {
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
    return media_.Run(args, {{"VELNA_CONSOLE_USER", user_}}, 300'000);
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
  };
  const Case cases[] = {
      {"the user's setting names root's folder", rootFolder, {}},
      {"the user's setting names a folder below root's", rootFolder + "/newdir/sub", {}},
      {"the starter names root's folder", "", {"--downloadDir=" + rootFolder}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setting.empty()) DownloadFolderSetting(c.setting);
    velna::testing::ChildResult result = RunDownload(c.args);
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

}  // namespace
