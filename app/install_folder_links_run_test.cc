// Whole silent root runs for the console user, whose product lies in a
// folder of the user's home: what the user then puts above that folder (a
// link to a folder only root may write) steers none of root's updates and
// uninstalls there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::InstallerFlowTest;
using velna::testing::FolderEntries;
using velna::testing::ReadFile;

const std::vector<std::string> kUninstall = {
    "--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0", "--productPlatform=linux-64"};

class InstallFolderLinksRunTest : public InstallerFlowTest {
 protected:
  void SetUp() override {
    InstallerFlowTest::SetUp();
    if (IsSkipped()) return;
    velna::testing::TestUserAccount user;
    if (!velna::testing::FindTestUser(user)) GTEST_SKIP() << "test user velnatest missing";
    user_ = user.name;
    (void)AddProductToMedia();
    SignIn();
    // The user's home, open to the user as the system has it.
    ASSERT_EQ(0, chmod(media_.root().c_str(), 0755));
    home_ = media_.Path("home/" + user_);
    velna::testing::MakeDirs(home_);
    ASSERT_EQ(0, chmod(media_.Path("home").c_str(), 0755));
    ASSERT_EQ(0, chown(home_.c_str(), user.uid, user.gid));
    ASSERT_EQ(0, chmod(home_.c_str(), 0700));
    asUser_.runAsUser = user_;
    apps_ = home_ + "/apps";
    ASSERT_EQ(0, AsUser("mkdir \"$1\"", {apps_}).exitCode);
    // A folder only root may write, holding a folder of the product's name.
    rootOnly_ = media_.Path("root-only");
    velna::testing::MakeDirs(rootOnly_ + "/Velna Lab");
    ASSERT_EQ(0, chmod(rootOnly_.c_str(), 0700));
    std::ofstream(rootOnly_ + "/Velna Lab/keep") << "root's";
  }

  // Runs the shell command `script` as the test user, with `args` as $1...
  velna::testing::ChildResult AsUser(const std::string& script,
                                     const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-c", script, "sh"};
    all.insert(all.end(), args.begin(), args.end());
    return velna::testing::RunProgram("/bin/sh", all, asUser_);
  }

  std::map<std::string, std::string> Env() const { return {{"VELNA_CONSOLE_USER", user_}}; }

  // A root install of VLNA 1.0 into the user's apps folder.
  void InstallIntoTheUsersFolder() {
    const velna::testing::ChildResult install = media_.Run(
        {"--silent=1", "--installDir=" + apps_, "--skipLaunch=true"}, Env(), 300'000);
    ASSERT_EQ(0, install.exitCode) << install.out << media_.LogText();
    ASSERT_EQ(1, Status("1.0"));
    ASSERT_EQ("#!/bin/sh\necho one\n", ReadFile(apps_ + "/Velna Lab/bin/launch"));
  }

  // The root-only folder, the user's own folder and the records are as the
  // install left them.
  void ExpectNothingChanged() {
    EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(rootOnly_));
    EXPECT_EQ(std::vector<std::string>{"keep"}, FolderEntries(rootOnly_ + "/Velna Lab"));
    EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(apps_ + ".real"));
    EXPECT_EQ("#!/bin/sh\necho one\n", ReadFile(apps_ + ".real/Velna Lab/bin/launch"));
    EXPECT_EQ(1, Status("1.0"));
    EXPECT_NE(1, Status("2.0"));
    EXPECT_EQ(1, Rows("VLNA"));
  }

  std::string user_;
  std::string home_;
  std::string apps_;
  std::string rootOnly_;
  velna::testing::ChildOptions asUser_;
};

// The user renames the folder that holds the product and puts a link of
// theirs in its place, to a folder only root may write that holds a folder
// of the product's name: root's update ends with 121 and its uninstall
// with 149, and neither changes anything behind the link, in the user's
// renamed folder or in the records.
TEST_F(InstallFolderLinksRunTest, ALinkTheUserPutsAboveTheInstallFolderSteersNothing) {
  InstallIntoTheUsersFolder();
  ASSERT_EQ(
      0, AsUser("mv \"$1\" \"$1.real\" && ln -s \"$2\" \"$1\"", {apps_, rootOnly_}).exitCode);
  Script("");

  const velna::testing::ChildResult update =
      RunFromTemp(velna::app::testing::UpdateArguments(), Env());
  EXPECT_EQ(121, update.exitCode) << update.out << media_.LogText();
  EXPECT_TRUE(Contains(update.out, "Exit Code: 121")) << update.out;
  EXPECT_TRUE(Contains(media_.LogText(), "is not followed")) << media_.LogText();
  ExpectNothingChanged();

  const velna::testing::ChildResult uninstall = RunFromTemp(kUninstall, Env());
  EXPECT_EQ(149, uninstall.exitCode) << uninstall.out << media_.LogText();
  EXPECT_TRUE(Contains(uninstall.out, "Exit Code: 149")) << uninstall.out;
  ExpectNothingChanged();
}

// Without a link, root's update and uninstall of the product in the user's
// folder work as anywhere else.
TEST_F(InstallFolderLinksRunTest, TheProductInTheUsersOwnFolderIsUpdatedAndUninstalled) {
  InstallIntoTheUsersFolder();
  Script("");
  const velna::testing::ChildResult update =
      RunFromTemp(velna::app::testing::UpdateArguments(), Env());
  EXPECT_EQ(0, update.exitCode) << update.out << media_.LogText();
  EXPECT_EQ("#!/bin/sh\necho two\n", ReadFile(apps_ + "/Velna Lab/bin/launch"));
  EXPECT_EQ(1, Status("2.0"));
  EXPECT_EQ(1, Rows("VLNA"));

  const velna::testing::ChildResult uninstall = RunFromTemp(
      {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=2.0", "--productPlatform=linux-64"},
      Env());
  EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
  EXPECT_EQ(0, Rows("VLNA"));
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(apps_));
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(rootOnly_));
}

}  // namespace
