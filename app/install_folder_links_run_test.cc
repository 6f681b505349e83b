// Whole silent root runs for the console user, whose product lies in a
// folder of the user's home: what the user then puts above that folder (a
// link to a folder only root may write) or at the product's name steers
// none of root's updates and uninstalls there, a removal that cannot end
// there touches no install elsewhere, and what another user puts at the
// library's names in a shared folder stops none of root's work.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "standins/install_manager/nxim_stage.h"
#include "standins/install_manager/nxim_stage_testutil.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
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

  // Makes the folder `path` as the user `other`, holding a file "keep".
  static int MakeFolderAs(const std::string& other, const std::string& path) {
    velna::testing::ChildOptions asOther;
    asOther.runAsUser = other;
    return velna::testing::RunProgram(
               "/bin/sh", {"-c", "mkdir \"$1\" && echo mine > \"$1/keep\"", "sh", path},
               asOther)
        .exitCode;
  }

  // A root install of VLNA 1.0 into the user's apps folder.
  void InstallIntoTheUsersFolder() {
    const velna::testing::ChildResult install = media_.Run(
        {"--silent=1", "--installDir=" + apps_, "--skipLaunch=true"}, Env(), 300'000);
    ASSERT_EQ(0, install.exitCode) << install.out << media_.LogText();
    ASSERT_EQ(1, Status("1.0"));
    ASSERT_EQ("#!/bin/sh\necho one\n", ReadFile(apps_ + "/Velna Lab/bin/launch"));
  }

  // Root's update of the product in the user's folder to VLNA 2.0, then its
  // uninstall: each ends with 0.
  void UpdateThenUninstallInTheUsersFolder(const std::function<void()>& afterUpdate) {
    UpdateThenUninstall(apps_ + "/Velna Lab", afterUpdate);
  }

  // Root's update of the product installed in `folder` to VLNA 2.0, then its
  // uninstall: each ends with 0.
  void UpdateThenUninstall(const std::string& folder,
                           const std::function<void()>& afterUpdate) {
    Script("");
    const velna::testing::ChildResult update =
        RunFromTemp(velna::app::testing::UpdateArguments(), Env());
    EXPECT_EQ(0, update.exitCode) << update.out << media_.LogText();
    EXPECT_EQ("#!/bin/sh\necho two\n", ReadFile(folder + "/bin/launch"));
    EXPECT_EQ(1, Status("2.0"));
    afterUpdate();
    const velna::testing::ChildResult uninstall = RunFromTemp(
        {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=2.0", "--productPlatform=linux-64"},
        Env());
    EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
    EXPECT_EQ(0, Rows("VLNA"));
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
  UpdateThenUninstallInTheUsersFolder([&] { EXPECT_EQ(1, Rows("VLNA")); });
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(apps_));
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(rootOnly_));
}

// In a private mount namespace, a tmpfs on args[0] (with a file in it):
// runs the program args[1] with args[2...] and reports its exit code.
VELNA_TEST_CHILD(RunWithAMountInside) {
  if (!velna::testing::EnterNamespaceWithTmpfs(args.at(0))) {
    return velna::testing::kCannotMountExitCode;
  }
  std::ofstream(args.at(0) + "/file") << "on the mount";
  velna::testing::ChildOptions options;
  options.env["LANG"] = "en_US.UTF-8";
  const velna::testing::ChildResult result = velna::testing::RunProgram(
      args.at(1), std::vector<std::string>(args.begin() + 2, args.end()), options, 300'000);
  std::printf("exit=%d\n", result.exitCode);
  return 0;
}

// The value of the meta key `key` of VLNA `version` in the install database
// below `root` ("(none)" without one).
std::string MetaValue(const std::string& root, const std::string& version,
                      const std::string& key) {
  sqlite3* db = nullptr;
  std::string value = "(none)";
  if (sqlite3_open_v2((root + "/var/lib/Velna/caps/nxruv.db").c_str(), &db,
                      SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT Value FROM product_installation_meta_info WHERE SAPCode = "
                           "'VLNA' AND ProductVersion = ? AND Key = ?",
                           -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, version.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_bind_text(statement, 2, key.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return value;
}

// A tmpfs mounted inside the product in the user's folder: the uninstall
// ends with 149 and the removal stays pending there. Root's install of the
// same version into the default location while nobody is at the console
// works, and the update that follows, whose package the server lacks, ends
// with 113 and leaves that install whole and recorded: the removal left in
// the user's folder touches nothing of it. With the user back (and the
// mount gone), the next uninstall removes both.
TEST_F(InstallFolderLinksRunTest, ARemovalLeftPendingInTheUsersFolderTouchesNoOtherInstall) {
  InstallIntoTheUsersFolder();
  const std::string mount = apps_ + "/Velna Lab/mnt";
  velna::testing::MakeDirs(mount);
  std::vector<std::string> args = {mount, work_ + "/Install.app/Contents/MacOS/Install"};
  args.insert(args.end(), kUninstall.begin(), kUninstall.end());
  args.push_back("--silent=1");
  velna::testing::MountChildResult uninstall;
  {
    velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user_);
    uninstall = velna::testing::RunMountChild("RunWithAMountInside", args);
  }
  if (uninstall.cannotMount) GTEST_SKIP() << "cannot mount here: " << uninstall.reason;
  ASSERT_EQ("149", uninstall.values["exit"]) << uninstall.raw.out << media_.LogText();
  EXPECT_EQ(apps_ + "/Velna Lab", MetaValue(media_.root(), "1.0", "NXIMRemovalPending"));
  EXPECT_EQ(1, Rows("VLNA"));

  // Nobody at the console: the user's folder is not root's to reach.
  const std::string location = media_.Path("opt/Velna/Velna Lab");
  const velna::testing::ChildResult install =
      media_.Run({"--silent=1", "--skipLaunch=true"}, {}, 300'000);
  ASSERT_EQ(0, install.exitCode) << install.out << media_.LogText();
  EXPECT_EQ("(none)", MetaValue(media_.root(), "1.0", "NXIMRemovalPending"));
  Script("", true);
  const velna::testing::ChildResult update =
      RunFromTemp(velna::app::testing::UpdateArguments());
  EXPECT_EQ(113, update.exitCode) << update.out << media_.LogText();
  EXPECT_EQ("#!/bin/sh\necho one\n", ReadFile(location + "/bin/launch"));
  EXPECT_EQ(1, Status("1.0"));
  EXPECT_EQ(location, MetaValue(media_.root(), "1.0", "InstallDir"));
  EXPECT_NE(std::vector<std::string>{}, FolderEntries(apps_));

  const velna::testing::ChildResult again = RunFromTemp(kUninstall, Env());
  EXPECT_EQ(0, again.exitCode) << again.out << media_.LogText();
  EXPECT_EQ(0, Rows("VLNA"));
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(apps_));
  EXPECT_FALSE(std::filesystem::exists(location));
}

// The user moves the product aside and puts in its place a folder only
// root may read (0700, with a file the user can neither read nor delete)
// that an administrator left in the user's folder: root's uninstall ends
// with 149 and its update with 121, each naming the folder, and the
// administrator's folder, the product the user moved and the records stay
// as they were.
TEST_F(InstallFolderLinksRunTest, ARootOnlyFolderMovedToTheProductsNameSurvives) {
  InstallIntoTheUsersFolder();
  const std::string admin = apps_ + "/admin";
  velna::testing::MakeDirs(admin);
  std::ofstream(admin + "/keep") << "the administrator's";
  ASSERT_EQ(0, chmod((admin + "/keep").c_str(), 0600));
  ASSERT_EQ(0, chmod(admin.c_str(), 0700));
  ASSERT_EQ(
      0,
      AsUser("mv \"$1/Velna Lab\" \"$1/Velna Lab.moved\" && mv \"$1/admin\" \"$1/Velna Lab\"",
             {apps_})
          .exitCode);
  const auto unchanged = [&] {
    EXPECT_EQ("the administrator's", ReadFile(apps_ + "/Velna Lab/keep"));
    EXPECT_EQ("#!/bin/sh\necho one\n", ReadFile(apps_ + "/Velna Lab.moved/bin/launch"));
    EXPECT_EQ((std::vector<std::string>{"Velna Lab", "Velna Lab.moved"}), FolderEntries(apps_));
    EXPECT_EQ(1, Rows("VLNA"));
    EXPECT_EQ("(none)", MetaValue(media_.root(), "1.0", "NXIMRemovalPending"));
  };
  const velna::testing::ChildResult uninstall = RunFromTemp(kUninstall, Env());
  EXPECT_EQ(149, uninstall.exitCode) << uninstall.out << media_.LogText();
  EXPECT_TRUE(Contains(media_.LogText(),
                       "refused to remove " + apps_ +
                           "/Velna Lab: it is not the folder the installer installed there"))
      << media_.LogText();
  unchanged();
  const velna::testing::ChildResult update =
      RunFromTemp(velna::app::testing::UpdateArguments(), Env());
  EXPECT_EQ(121, update.exitCode) << update.out << media_.LogText();
  unchanged();
}

// Folders only root may read (0700, each with a file the user can neither
// read nor delete) that an administrator left in the user's folder, which
// the user renames to names of the library's beside the product's folder:
// those of the install's and the update's own stages, of another stage and
// of the old tree of a swap, where what killed runs left is looked for.
// Root's install, update and uninstall there end with 0 and leave each as
// it was.
TEST_F(InstallFolderLinksRunTest, RootOnlyFoldersAtTheLibrarysNamesSurvive) {
  const std::string folder = apps_ + "/Velna Lab";
  const auto ownStage = [&](const std::string& version, const std::string& media) {
    return nxim_standin::StageName(
        nxim_standin::StageKey({"VLNA", version, "linux-64", folder, media + "/VLNA.zip"}));
  };
  std::vector<std::string> names = {
      ownStage("1.0", media_.media() + "/payload1"), ownStage("2.0", work_ + "/payload2"),
      nxim_standin::StageName("00112233445566ff"),
      nxim_standin::OldTreeName(nxim_standin::StageName("00112233445566ee"))};
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string admin = apps_ + "/admin";
    velna::testing::MakeDirs(admin);
    std::ofstream(admin + "/keep") << "the administrator's";
    ASSERT_EQ(0, chmod((admin + "/keep").c_str(), 0600));
    ASSERT_EQ(0, chmod(admin.c_str(), 0700));
    ASSERT_EQ(0, AsUser("mv \"$1\" \"$2\"", {admin, apps_ + "/" + name}).exitCode);
  }
  const auto unchanged = [&](std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, FolderEntries(apps_));
    for (const std::string& name : names) {
      EXPECT_EQ(std::vector<std::string>{"keep"}, FolderEntries(apps_ + "/" + name)) << name;
      EXPECT_EQ("the administrator's", ReadFile(apps_ + "/" + name + "/keep")) << name;
    }
  };
  std::vector<std::string> withProduct = names;
  withProduct.push_back("Velna Lab");

  InstallIntoTheUsersFolder();
  unchanged(withProduct);
  UpdateThenUninstallInTheUsersFolder([&] { unchanged(withProduct); });
  unchanged(names);
}

// In a sticky folder every user may write (as /tmp is), another user has
// made a folder at the removal name of the product root installed there:
// root's uninstall passes it over, ends with 0 and leaves that folder as
// it was.
TEST_F(InstallFolderLinksRunTest, AnotherUsersFolderAtTheRemovalNameStopsNoUninstall) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  const std::string shared = media_.Path("shared");
  velna::testing::MakeDirs(shared);
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const velna::testing::ChildResult install =
      media_.Run({"--silent=1", "--installDir=" + shared, "--skipLaunch=true"}, Env(), 300'000);
  ASSERT_EQ(0, install.exitCode) << install.out << media_.LogText();
  const std::string taken = nxim_standin::RemovalPath(shared + "/Velna Lab");
  ASSERT_EQ(0, MakeFolderAs(stranger, taken));
  const velna::testing::ChildResult uninstall = RunFromTemp(kUninstall, Env());
  EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
  EXPECT_EQ(0, Rows("VLNA"));
  EXPECT_EQ(std::vector<std::string>{taken.substr(shared.size() + 1)}, FolderEntries(shared));
  EXPECT_EQ("mine\n", ReadFile(taken + "/keep"));
}

// The names of the stages an install of VLNA `version` from `media` into
// `folder` may open: its key's, and the keys derived from it.
std::vector<std::string> StageNamesOf(const std::string& folder, const std::string& version,
                                      const std::string& media) {
  const std::string key =
      nxim_standin::StageKey({"VLNA", version, "linux-64", folder, media + "/VLNA.zip"});
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(nxim_standin::StageName(
        i == 0 ? key : nxim_standin::StageKey({key, std::to_string(i)})));
  }
  return names;
}

// Another user's folders at every stage name of the install and of the
// update of the product in a sticky folder every user may write (the names
// follow from the product, its version and its folder): root's install,
// update and uninstall there end with 0, and leave each of them as it was.
TEST_F(InstallFolderLinksRunTest, StageNamesAnotherUserMadeStopNoInstallOrUpdate) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  const std::string shared = media_.Path("shared");
  velna::testing::MakeDirs(shared);
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string folder = shared + "/Velna Lab";
  std::vector<std::string> names = StageNamesOf(folder, "1.0", media_.media() + "/payload1");
  for (const std::string& name : StageNamesOf(folder, "2.0", work_ + "/payload2")) {
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    ASSERT_EQ(0, MakeFolderAs(stranger, shared + "/" + name));
  }
  const auto unchanged = [&] {
    for (const std::string& name : names) {
      EXPECT_EQ("mine\n", ReadFile(shared + "/" + name + "/keep")) << name;
      EXPECT_EQ(std::vector<std::string>{"keep"}, FolderEntries(shared + "/" + name)) << name;
    }
  };

  const velna::testing::ChildResult install =
      media_.Run({"--silent=1", "--installDir=" + shared, "--skipLaunch=true"}, Env(), 300'000);
  ASSERT_EQ(0, install.exitCode) << install.out << media_.LogText();
  EXPECT_EQ("#!/bin/sh\necho one\n", ReadFile(folder + "/bin/launch"));
  unchanged();
  UpdateThenUninstall(folder, unchanged);
  EXPECT_EQ(names, FolderEntries(shared));
  unchanged();
}

// An update killed with its new tree stamped beside the product leaves that
// stage open to every user (0755, as the tree it completes); another user
// opens it and locks it. The next update goes on from that stage and ends
// with 0, and so does the uninstall: a lock another user takes counts for
// nothing.
TEST_F(InstallFolderLinksRunTest, AnotherUsersLockOnAStampedStageStopsNoUpdate) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  InstallFirstVersion();
  const std::string apps = media_.Path("apps");
  ASSERT_EQ(0, chmod(apps.c_str(), 0755));
  Script("<operation name=\"update\" pauseAt=\"staged\" pauseMillis=\"600000\"/>");
  {
    const std::string executable = work_ + "/Install.app/Contents/MacOS/Install";
    std::vector<std::string> args = velna::app::testing::UpdateArguments();
    args.push_back("--silent=1");
    velna::testing::ChildProcess run(executable, args);
    ASSERT_TRUE(WaitForJournal("pause|staged")) << media_.LogText();
    const std::vector<pid_t> copies = velna::app::testing::ElevatedCopies(executable);
    ASSERT_FALSE(copies.empty());
    for (pid_t pid : copies) ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_EQ(1, run.Wait(120'000).exitCode);
  }
  std::string stage;
  for (const std::string& name : FolderEntries(apps)) {
    if (name.rfind(nxim_standin::kStagePrefix, 0) == 0) stage = apps + "/" + name;
  }
  ASSERT_FALSE(stage.empty()) << "the killed update left its stage";
  struct stat info {};
  ASSERT_EQ(0, stat(stage.c_str(), &info));
  ASSERT_EQ(0755u, info.st_mode & 07777);
  auto lock = nxim_testing::LockFolderAsAnotherUser(stranger, stage);
  ASSERT_NE(nullptr, lock);

  Script("");
  const velna::testing::ChildResult update =
      RunFromTemp(velna::app::testing::UpdateArguments());
  EXPECT_EQ(0, update.exitCode) << update.out << media_.LogText();
  EXPECT_EQ(1, Status("2.0"));
  EXPECT_EQ("#!/bin/sh\necho two\n", Launcher());
  EXPECT_EQ(std::vector<std::string>{"Velna Lab"}, FolderEntries(apps));
  const velna::testing::ChildResult uninstall = RunFromTemp(
      {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=2.0", "--productPlatform=linux-64"});
  EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
  EXPECT_EQ(std::vector<std::string>{}, FolderEntries(apps));
}

// In a sticky folder every user may write, another user makes a folder at
// the removal name root's uninstall has chosen (the install database's
// journal, readable by all, shows when), or at every removal name, before
// root moves the product there: the uninstall goes on to the next free
// name, or removes the product where it lies, ends with 0 and leaves that
// user's folders as they were.
TEST_F(InstallFolderLinksRunTest, ARemovalNameTakenAfterItIsChosenStopsNoUninstall) {
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << "second test user velnatest2 missing";
  struct Case {
    const char* name;
    size_t taken;  // how many of the removal names the user makes
  };
  int held = 0;
  for (const Case& c : {Case{"the chosen name", 1}, Case{"every removal name", 8}}) {
    SCOPED_TRACE(c.name);
    const std::string shared = media_.Path("shared-" + std::to_string(c.taken));
    velna::testing::MakeDirs(shared);
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    Script("");
    const velna::testing::ChildResult install = media_.Run(
        {"--silent=1", "--installDir=" + shared, "--skipLaunch=true"}, Env(), 300'000);
    ASSERT_EQ(0, install.exitCode) << install.out << media_.LogText();
    std::vector<std::string> names = nxim_standin::RemovalNames(shared + "/Velna Lab");
    names.resize(c.taken);

    HoldAt("uninstall", "marked");
    std::vector<std::string> args = kUninstall;
    args.push_back("--silent=1");
    velna::testing::ChildOptions options;
    options.env = Env();
    velna::testing::ChildProcess run(work_ + "/Install.app/Contents/MacOS/Install", args,
                                     options);
    ASSERT_TRUE(WaitForJournal("pause|marked", ++held)) << media_.LogText();
    for (const std::string& name : names) {
      ASSERT_EQ(0, MakeFolderAs(stranger, shared + "/" + name));
    }
    Release();
    const velna::testing::ChildResult uninstall = run.Wait(300'000);
    EXPECT_EQ(0, uninstall.exitCode) << uninstall.out << media_.LogText();
    EXPECT_EQ(0, Rows("VLNA"));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, FolderEntries(shared));
    for (const std::string& name : names) {
      EXPECT_EQ("mine\n", ReadFile(shared + "/" + name + "/keep")) << name;
    }
  }
}

}  // namespace
