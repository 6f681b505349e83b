// A root run that serves another console user writes that user's files (the
// run's and the engine's logs, the preferences store, the analytics id, the
// downloaded package) as that user: they belong to the user, and a link the
// user put in their home leads nowhere the user could not write.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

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
    // The certificate authority file is readable by everybody, as the
    // system's is: the download runs as the user.
    ASSERT_EQ(0, chmod(temp_.path().c_str(), 0755));
    ASSERT_EQ(0, chmod(temp_.Path("ca.pem").c_str(), 0644));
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

  // Mode 6 run as root for the console user, into the user's Downloads.
  velna::testing::ChildResult RunDownload() {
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
    return media_.Run({"--silent=1", "--embeddedData=" + json}, {{"VELNA_CONSOLE_USER", user_}},
                      300'000);
  }

  void ExpectUsers(const std::string& relative) {
    struct stat info {};
    ASSERT_EQ(0, lstat((home_ + "/" + relative).c_str(), &info)) << relative;
    EXPECT_EQ(uid_, info.st_uid) << relative;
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

}  // namespace
