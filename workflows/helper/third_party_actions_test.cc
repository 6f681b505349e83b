// Third-party installers (as root, from a verified private copy) and
// third-party launches (as the console user), through the helper workflow
// in this process.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "startup/config/config_xml.h"
#include "startup/config/nx_property.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_code_signer.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/helper/work_flow_helper.h"

namespace {

using helper_testing::MessageData;
using velna::testing::ReadFile;

// Drives the helper's two third-party actions end to end. The fixture builds a media folder inside
// a sandbox, writes shell scripts into it as installers, and passes action XML to handleMessage.
// The action then runs on a helper thread, so the tests judge it by the replies a recorder catches
// and by the report file the script writes. A report proves the script ran, and its absence that
// the action was refused before the start. Tests that run an installer more than once delete the
// report in between, or a stale one would count as proof.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class ThirdPartyActionsTest : public ::testing::Test {
 protected:
  ThirdPartyActionsTest() {
    media_ = sandbox_.Path("media");
    velna::testing::MakeDirs(media_ + "/products/tp");
    // The helper asks the configuration for this folder on each action and falls back to the
    // application's media folder when the value is empty, so the tests' scripts count as media
    // only through this setting.
    config_.setValue(ConfigXml::kEsdSourcePath, media_);
    (void)gateway_.setCallback("", &helper_testing::MessageRecorder::Router);
    WorkFlowHelperTimings timings;
    timings.waitSliceMillis = 20;
    helper_ = std::make_unique<WorkFlowHelper>(&config_, 3, &gateway_, timings);
  }
  // The helper goes first: its destructor waits for the family threads, which still use the
  // configuration and the gateway.
  ~ThirdPartyActionsTest() override { helper_.reset(); }

  // An installer of the media that writes its path, its arguments and its
  // working folder into <root>/report and exits with `code`.
  std::string Installer(int code, bool sign = true) {
    // One fixed path, so a later call replaces the script of an earlier one.
    std::string path = media_ + "/products/tp/setup.sh";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is signed.
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\n{ echo \"$0\"; for a; do echo \"$a\"; done; pwd; } > \"" << Report()
        << "\"\nexit " << code << "\n";
    EXPECT_EQ(0, chmod(path.c_str(), 0755));
    // A signature left by an earlier call would belong to the old text, and would keep a script
    // asked for with `sign` false from being unsigned.
    std::filesystem::remove(path + ".p7s");
    if (sign) signer_.Sign(path);
    return path;
  }
  std::string Report() const { return sandbox_.Path("report"); }

  // `codes` and `arguments` are lists joined with "#@#". An empty `location` sends the action to
  // its default folder; as defaultInstallDir is empty too, that is [VelnaProgramFiles].
  std::string InstallData(const std::string& path, const std::string& codes,
                          const std::string& arguments = "",
                          const std::string& location = "/opt/Velna/Sketch") const {
    return MessageData({{"path", path},
                        {"arguments", arguments},
                        {"successExitCodes", codes},
                        {"installLocation", location},
                        {"installLanguage", "fr_FR"},
                        {"platform", "linux-64"},
                        {"defaultInstallDir", ""}});
  }

  // Runs one install and returns its reply (its error code in `code`).
  std::string Install(const std::string& data, std::string& code) {
    // Must exist before the message is handled: the reply comes from another thread and may arrive
    // at once.
    helper_testing::MessageRecorder recorder(MessageGateway::kChannelOtherProcess);
    helper_->handleMessage("installThirdPartyProduct", data);
    EXPECT_TRUE(recorder.waitForReplies(1));
    std::vector<std::string> replies = recorder.replies();
    EXPECT_EQ(1u, replies.size());
    // Stays empty when the install succeeded, which the success rows compare with.
    code = recorder.value("thirdPartyInstallError", "/messageData/errorData/errorCode");
    return replies.empty() ? "" : replies[0];
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TestCodeSigner signer_{sandbox_.root()};
  ConfigXml config_;
  MessageGateway gateway_;
  std::string media_;
  std::unique_ptr<WorkFlowHelper> helper_;
};

// The status a program leaves is 8 bits wide: a script that exits with 3010 ends with 3010 & 0xFF
// = 194, and the listed 3010 is reduced the same way, so they match. Likewise "-1" matches 255. An
// exit of 0 with only 3010 listed fails, and since 0 may not report a failure, the error becomes
// 1.
TEST_F(ThirdPartyActionsTest, TheExitCodeDecidesBySuccessList) {
  struct Row {
    // The number given to the script's `exit`, not the status the helper sees.
    int exit;
    const char* codes;
    const char* reply;
    const char* error;
  } rows[] = {
      // No listed code: the exit code does not decide.
      {0, "", "thirdPartyInstallComplete", ""},
      {3, "", "thirdPartyInstallComplete", ""},
      {255, "", "thirdPartyInstallComplete", ""},
      {0, "0#@#3010", "thirdPartyInstallComplete", ""},
      {3010, "0#@#3010", "thirdPartyInstallComplete", ""},
      {1, "0#@#3010", "thirdPartyInstallError", "1"},
      // Codes are read as numbers are everywhere: blanks before the digits,
      // a hexadecimal prefix, and nothing readable as 0.
      {0, " 0", "thirdPartyInstallComplete", ""},
      {1, " 0", "thirdPartyInstallError", "1"},
      {16, "0x10", "thirdPartyInstallComplete", ""},
      {0, "zero", "thirdPartyInstallComplete", ""},
      {3, "3 ", "thirdPartyInstallComplete", ""},
      {255, "-1", "thirdPartyInstallComplete", ""},
      // A failure with exit status 0 is still reported as a failure.
      {0, "3010", "thirdPartyInstallError", "1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.exit) + " with [" + row.codes + "]");
    std::string code;
    EXPECT_EQ(row.reply, Install(InstallData(Installer(row.exit), row.codes), code));
    EXPECT_EQ(row.error, code);
    // Error rows need the report too: their failure comes from judging the exit code, not from
    // refusing to start.
    EXPECT_TRUE(std::filesystem::exists(Report()));
    std::filesystem::remove(Report());
  }
}

TEST_F(ThirdPartyActionsTest, ArgumentsGetTheirTokensAndTheInstallerRunsFromAVerifiedCopy) {
  std::string installer = Installer(0);
  std::string code;
  // The relative path is joined to the media folder. The token in capitals is found because the
  // action's token bag ignores case.
  ASSERT_EQ("thirdPartyInstallComplete",
            Install(InstallData("products/tp/setup.sh", "0",
                                "--dir=[installDir]#@#--lang=[INSTALLLANGUAGE]#@#two words"),
                    code));
  std::vector<std::string> report = Lines(ReadFile(Report()));
  // The script's own path, three arguments and the working folder; "two words" stays one argument
  // because only "#@#" splits the list.
  ASSERT_EQ(5u, report.size());
  EXPECT_NE(installer, report[0]);
  EXPECT_NE(std::string::npos, report[0].find("/VelnaVerified-")) << report[0];
  EXPECT_FALSE(std::filesystem::exists(report[0]));  // the copy is removed afterwards
  EXPECT_EQ("--dir=/opt/Velna/Sketch", report[1]);
  EXPECT_EQ("--lang=fr_FR", report[2]);
  EXPECT_EQ("two words", report[3]);
  // The helper changes to the media folder before it starts the action's thread, and the installer
  // inherits that folder.
  EXPECT_EQ(std::filesystem::canonical(media_).string(), report[4]);

  // Without an install folder the default folder of the platform is used.
  std::filesystem::remove(Report());
  ASSERT_EQ("thirdPartyInstallComplete",
            Install(InstallData(installer, "", "[installDir]", ""), code));
  std::string programs;
  // Asks the same resolver the action's tokens rest on, so the test names no fixed folder.
  ASSERT_TRUE(NXProperty::resolveBuiltInToken("VelnaProgramFiles", programs));
  EXPECT_EQ(programs, Lines(ReadFile(Report())).at(1));
}

TEST_F(ThirdPartyActionsTest, OnlyASignedInstallerOfTheMediaRunsAsRoot) {
  std::string unsigned_ = Installer(0, false);
  std::string outside = sandbox_.Path("outside/setup.sh");
  velna::testing::MakeDirs(sandbox_.Path("outside"));
  std::filesystem::copy_file(unsigned_, outside);
  // Signed on purpose, so that only its place outside the media can be the reason for the refusal.
  signer_.Sign(outside);
  struct Row {
    const char* name;
    std::string data;
  } rows[] = {
      {"unsigned", InstallData(unsigned_, "")},
      {"outside the media", InstallData(outside, "")},
      {"leaving the media", InstallData("products/../../outside/setup.sh", "")},
      {"missing", InstallData(media_ + "/products/tp/none.sh", "")},
      {"not XML", "installThirdPartyProduct"},
      {"install folder with control characters", InstallData(outside, "", "", "/opt/a\nb")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string code;
    EXPECT_EQ("thirdPartyInstallError", Install(row.data, code));
    EXPECT_EQ("1", code);
    EXPECT_FALSE(std::filesystem::exists(Report()));
  }
}

// A root installer works by path: it starts only for an install folder
// that root alone may change, the way to it included. Otherwise the action
// fails with 121 before the installer runs.
TEST_F(ThirdPartyActionsTest, ARootInstallerStartsOnlyForAFolderRootAloneMayChange) {
  // The folder checks return at once for any other user, so the refusals could not be seen.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  const std::string installer = Installer(0);
  const auto folder = [&](const std::string& relative, mode_t mode) {
    const std::string path = sandbox_.Path(relative);
    velna::testing::MakeDirs(path);
    // Set explicitly because the umask may strip write bits when the folder is made.
    EXPECT_EQ(0, chmod(path.c_str(), mode));
    return path;
  };
  const std::string roots = folder("srv/fonts", 0755);
  const std::string shared = folder("srv/apps", 01777);
  const std::string grouped = folder("srv/grouped", 0775);
  // Accepted although everyone may write to its parent: the sticky bit keeps other users from
  // renaming or removing root's entry. The parent itself is refused, since anyone may create
  // entries in it.
  const std::string inShared = folder("srv/apps/roots", 0755);
  (void)folder("srv/open", 0777);
  // Its own mode is fine, but without a sticky bit on the parent any user could swap the folder
  // for another.
  const std::string belowOpen = folder("srv/open/fonts", 0755);
  struct Row {
    const char* name;
    std::string location;
    std::string error;  // empty: the installer ran
  } rows[] = {
      {"root's folder", roots, ""},
      {"a missing folder in root's folder", roots + "/Kestrel", ""},
      {"root's folder in a sticky folder", inShared, ""},
      {"a sticky folder every user may write", shared, "121"},
      {"a folder its group may write", grouped, "121"},
      {"root's folder in a folder every user may write", belowOpen, "121"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string code;
    EXPECT_EQ(row.error.empty() ? "thirdPartyInstallComplete" : "thirdPartyInstallError",
              Install(InstallData(installer, "0", "[installDir]", row.location), code));
    EXPECT_EQ(row.error, code);
    // A refusal must come before the start, so error 121 and a report never go together.
    EXPECT_EQ(row.error.empty(), std::filesystem::exists(Report()));
    std::filesystem::remove(Report());
  }
}

TEST_F(ThirdPartyActionsTest, ALaunchRunsAsTheConsoleUserAndIsNotAwaited) {
  std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "test user velnatest missing (scripts/setup-test-env)";
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user);
  // The user reaches the program through the sandbox root, and writes its
  // report into a folder of its own.
  ASSERT_EQ(0, chmod(sandbox_.root().c_str(), 0711));
  velna::testing::TempDir reports;
  ASSERT_EQ(0, chown(reports.path().c_str(), entry->pw_uid, entry->pw_gid));
  // Lies outside the media, so it is accepted only through the applications folder.
  std::string program = sandbox_.Path("opt/Velna/Sketch/bin/sketch");
  velna::testing::MakeDirs(sandbox_.Path("opt/Velna/Sketch/bin"));
  // The ids are renamed into place after the pid is written, so once "ids" exists both files are
  // complete. `exec` keeps the process number, so the recorded pid is that of the sleep.
  std::ofstream(program) << "#!/bin/sh\necho \"$(id -ru) $(id -u) $(id -rg) $(id -g) $1\" > \""
                         << reports.Path("ids.new") << "\"\necho $$ > \"" << reports.Path("pid")
                         << "\"\nmv \"" << reports.Path("ids.new") << "\" \""
                         << reports.Path("ids") << "\"\nexec sleep 30\n";
  ASSERT_EQ(0, chmod(program.c_str(), 0755));

  helper_testing::MessageRecorder recorder(MessageGateway::kChannelOtherProcess);
  helper_->handleMessage("launchThirdPartyProduct",
                         MessageData({{"path", program}, {"arguments", "first arg"}}));
  ASSERT_TRUE(recorder.waitFor("thirdPartyLaunchComplete"));
  EXPECT_EQ("", recorder.messages().back().data);
  // The completion is sent without waiting for the program, which may not have written yet; 3000
  // turns of 10 ms allow it 30 seconds.
  for (int i = 0; i < 3000 && !std::filesystem::exists(reports.Path("ids")); ++i)
    usleep(10'000);
  // Real and effective ids are both compared: a launch that changed only the effective ones would
  // leave the program able to return to root.
  std::ostringstream expected;
  expected << entry->pw_uid << " " << entry->pw_uid << " " << entry->pw_gid << " "
           << entry->pw_gid << " first arg\n";
  EXPECT_EQ(expected.str(), ReadFile(reports.Path("ids")));
  // The reply came while the product still runs: nobody waited for it.
  pid_t pid = static_cast<pid_t>(std::stol(ReadFile(reports.Path("pid"))));
  // Signal 0 delivers nothing and only tells whether the process exists.
  EXPECT_EQ(0, kill(pid, 0));
  // Ends the sleep, which would otherwise outlive the test.
  EXPECT_EQ(0, kill(pid, SIGKILL));
}

// /bin/true exists and can be run, so its row fails for its place alone. Each refusal carries code
// 1 and is marked as not resumable.
TEST_F(ThirdPartyActionsTest, ALaunchOutsideTheProductFoldersIsRefused) {
  struct Row {
    const char* name;
    std::string data;
  } rows[] = {
      {"outside", MessageData({{"path", "/bin/true"}, {"arguments", ""}})},
      {"missing", MessageData({{"path", sandbox_.Path("opt/Velna/none")}, {"arguments", ""}})},
      {"not XML", "launch /bin/true"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    helper_testing::MessageRecorder recorder(MessageGateway::kChannelOtherProcess);
    helper_->handleMessage("launchThirdPartyProduct", row.data);
    ASSERT_TRUE(recorder.waitFor("thirdPartyLaunchError"));
    EXPECT_EQ("1", recorder.value("thirdPartyLaunchError", "/messageData/errorData/errorCode"));
    EXPECT_EQ("false",
              recorder.value("thirdPartyLaunchError", "/messageData/errorData/isResumable"));
  }
}

}  // namespace
