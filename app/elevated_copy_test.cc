// The installer's elevated copy as a real process, driven over the real
// named pipes by the user's side of the channel in this test, with the
// stand-in install-manager library; and its start through the real helper
// tool.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/installer_sandbox_testutil.h"
#include "app/testsupport/elevated_copy_testutil.h"
#include "app/testsupport/installer_flow_testutil.h"
#include "foundation/ipc/comm_bridge_impl.h"
#include "testing/child_process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"
#include "workflows/elevation/helper_tool_communicator.h"
#include "workflows/elevation/message_gateway_mac.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/helper/work_flow_helper.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace {

using helper_testing::DriverXml;
using helper_testing::MessageData;
using velna::app::testing::ElevatedCopyTest;
using velna::app::testing::InstallerSandbox;
using velna::testing::ReadFile;

using velna::app::testing::Contains;
using velna::app::testing::RouteUserSide;

TEST_F(ElevatedCopyTest, InstallsLaunchesAndUninstallsAProductOverThePipes) {
  std::map<std::string, std::string> env;
  std::unique_ptr<velna::testing::ScopedEnv> console;
  struct passwd* entry = user_name_.empty() ? nullptr : getpwnam(user_name_.c_str());
  if (entry != nullptr) {
    // The launch runs as this user, who reaches the product through the
    // sandbox root and writes its report into a folder of its own.
    console = std::make_unique<velna::testing::ScopedEnv>("VELNA_CONSOLE_USER", user_name_);
    env["VELNA_CONSOLE_USER"] = user_name_;
    // Others may pass through the root, not read it: the copy still makes its
    // log in the user's home, as the user.
    ASSERT_EQ(0, chmod(media_.root().c_str(), 0711));
    ASSERT_EQ(0, chown(reports_->path().c_str(), entry->pw_uid, entry->pw_gid));
  }
  StartCopy(env);

  Send("installNXProduct", InstallData());
  ASSERT_TRUE(replies_.waitFor("nxInstallComplete"));
  EXPECT_GE(replies_.count("nxInstallProgress"), 1);
  EXPECT_EQ(1, InstallStatus());
  EXPECT_EQ("product data\n", ReadFile(media_.Path("apps/Photo Suite/data/readme.txt")));

  Send("launchNXProduct",
       MessageData({{"driverXMLData", DriverXml("VDRW", "24.1.0", payload_)}}));
  ASSERT_TRUE(replies_.waitFor("nxLaunchComplete"));
  for (int i = 0; i < 3000 && !std::filesystem::exists(reports_->Path("ids")); ++i) {
    usleep(10'000);
  }
  if (entry != nullptr) {
    EXPECT_EQ(std::to_string(entry->pw_uid) + "\n" + std::to_string(entry->pw_gid) + "\n",
              ReadFile(reports_->Path("ids")));
  } else {
    EXPECT_TRUE(std::filesystem::exists(reports_->Path("ids")));
  }

  Send("getAvailableUpdate", InstallData());
  ASSERT_TRUE(replies_.waitFor("noUpdateAvailable"));
  Send("checkConflictingProcess",
       "<ConflictingProcesses><ConflictingProcess><ProcessName>vlna-none</ProcessName>"
       "</ConflictingProcess></ConflictingProcesses>");
  ASSERT_TRUE(replies_.waitFor("conflictingProcessNotRunning"));
  Send("uninstallNXProduct", "<messageData><driverXMLData>" +
                                 DriverXml("VDRW", "24.1.0", payload_) +
                                 "</driverXMLData></messageData>");
  ASSERT_TRUE(replies_.waitFor("nxUninstallComplete"));
  EXPECT_EQ(3, InstallStatus());
  EXPECT_FALSE(std::filesystem::exists(media_.Path("apps/Photo Suite")));

  EXPECT_EQ(0, Quit());
  EXPECT_EQ(
      (std::vector<std::string>{"nxInstallComplete", "nxLaunchComplete", "noUpdateAvailable",
                                "conflictingProcessNotRunning", "nxUninstallComplete"}),
      replies_.replies());
  EXPECT_TRUE(Contains(media_.LogText(), "Helper received quit.")) << media_.LogText();
}

TEST_F(ElevatedCopyTest, InstallsAndRemovesTheDesktopApplicationOverThePipes) {
  // The media's resources/VelnaRUV.dylib is the stand-in library, signed.
  const std::string program =
      media_.root() +
      "/opt/Velna/Utilities/Velna Vorella/ZEP/Vorella.app/Contents/MacOS/Vorella";
  StartCopy();

  Send("installZEP", MessageData({{"IsRQMRequired", "false"}}));
  ASSERT_TRUE(replies_.waitFor("zepInstallComplete"));
  EXPECT_GE(replies_.count("zepInstallProgress"), 1);
  EXPECT_TRUE(std::filesystem::exists(program));
  EXPECT_TRUE(Contains(ReadFile(media_.root() + "/var/lib/Velna/KWR/Core/VorellaInstall.xml"),
                       "<property>skipTVH</property>"));

  Send("uninstallZEP", "");
  ASSERT_TRUE(replies_.waitFor("zepUninstallComplete"));
  EXPECT_FALSE(std::filesystem::exists(program));
  EXPECT_FALSE(std::filesystem::exists(media_.root() + "/var/lib/Velna/KWR/Core"));

  EXPECT_EQ(0, Quit());
  EXPECT_EQ((std::vector<std::string>{"zepInstallComplete", "zepUninstallComplete"}),
            replies_.replies());
  EXPECT_TRUE(Contains(media_.LogText(), "Completed ZEP uninstall workflow"))
      << media_.LogText();
}

TEST_F(ElevatedCopyTest, CancelDuringAnInstallAndRetryAfterALibraryError) {
  // Paced far beyond any wait of a loaded machine; the cancel cuts it short.
  Script("<operation name=\"install\" steps=\"4000\" stepMillis=\"25\"/>");
  StartCopy();
  Send("installNXProduct", InstallData());
  ASSERT_TRUE(replies_.waitFor("nxInstallProgress"));
  Send("cancelNXProduct", InstallData());
  ASSERT_TRUE(replies_.waitFor("nxCancelComplete"));
  EXPECT_EQ(3, InstallStatus());

  Script(
      "<operation name=\"install\" steps=\"3\" failAt=\"2\" failCode=\"8011\" "
      "failResumable=\"true\"/>");
  Send("installNXProduct", InstallData());
  ASSERT_TRUE(replies_.waitFor("nxInstallError"));
  EXPECT_EQ("8011", replies_.value("nxInstallError", "/messageData/errorData/errorCode"));
  EXPECT_EQ("true", replies_.value("nxInstallError", "/messageData/errorData/isResumable"));
  Send("retryNXProduct", MessageData({{"driverXMLData", "<DriverInfo></DriverInfo>"}}));
  ASSERT_TRUE(replies_.waitFor("nxInstallComplete"));
  EXPECT_EQ(1, InstallStatus());
  EXPECT_EQ(0, Quit());
  EXPECT_EQ(
      (std::vector<std::string>{"nxCancelComplete", "nxInstallError", "nxInstallComplete"}),
      replies_.replies());
}

TEST_F(ElevatedCopyTest, ThirdPartyInstallersOverThePipes) {
  StartCopy();
  struct Row {
    int exit;
    const char* codes;
    const char* reply;
    const char* error;
  } rows[] = {
      {0, "", "thirdPartyInstallComplete", ""},
      {3, "", "thirdPartyInstallComplete", ""},
      {0, " 0", "thirdPartyInstallComplete", ""},
      {3010, "0#@#3010", "thirdPartyInstallComplete", ""},
      {1, "0#@#3010", "thirdPartyInstallError", "1"},
  };
  size_t seen = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.exit) + " with [" + row.codes + "]");
    std::string installer = media_.media() + "/products/tp/setup.sh";
    media_.AddFile("products/tp/setup.sh",
                   "#!/bin/sh\nexit " + std::to_string(row.exit) + "\n");
    ASSERT_EQ(0, chmod(installer.c_str(), 0755));
    std::filesystem::remove(installer + ".p7s");
    media_.SignPath(installer);
    Send("installThirdPartyProduct", MessageData({{"path", "products/tp/setup.sh"},
                                                  {"arguments", "--silent"},
                                                  {"successExitCodes", row.codes},
                                                  {"installLocation", media_.Path("apps")},
                                                  {"installLanguage", "en_US"}}));
    ASSERT_TRUE(replies_.waitForReplies(++seen));
    EXPECT_EQ(row.reply, replies_.replies().back());
    EXPECT_EQ(row.error, replies_.value(row.reply, "/messageData/errorData/errorCode"));
  }
  EXPECT_EQ(0, Quit());
}

TEST_F(ElevatedCopyTest, TheUserSideElevatesThroughTheHelperTool) {
  (void)InstallHelperTool();
  ElevatedLaunchSettings launch;
  launch.executable = media_.executable();
  MessageGatewayMac::setLaunchSettings(launch);
  HelperToolCommunicator::getInstance().setSettings(HelperToolSettings{});

  VORERaruz::testing::UtilLogRecorder tool_log;
  ASSERT_TRUE(MessageGatewayMac::launchElevated(&user_, media_.media())) << tool_log.Text();
  EXPECT_EQ(1, tool_log.Count("Launch process was successful with retCode 0"))
      << tool_log.Text();
  MessageGatewayMac::setLaunchSettings(ElevatedLaunchSettings{});
  ASSERT_TRUE(user_.init(true));
  Send("installNXProduct", InstallData());
  ASSERT_TRUE(replies_.waitFor("nxInstallComplete"));
  EXPECT_EQ(1, InstallStatus());
  Send("quit", "");
  // The copy runs from the tool's private folder, which it removes at its end.
  ASSERT_TRUE(media_.WaitForLogCount("Workflow end.", 1, 120'000)) << media_.LogText();
  std::string log = media_.LogText();
  EXPECT_TRUE(Contains(log, "sourcePath for parent ESD " + media_.media())) << log;
  for (const std::string& name : velna::testing::FolderEntries(media_.Path("tmp"))) {
    EXPECT_EQ(std::string::npos, name.find("VelnaElevated-")) << name;
  }
}

TEST_F(ElevatedCopyTest, AChannelThatIsNotTheStartersIsRefused) {
  if (user_name_.empty())
    GTEST_SKIP() << "test user velnatest missing (scripts/setup-test-env)";
  struct passwd* entry = getpwnam(user_name_.c_str());
  ASSERT_NE(nullptr, entry);
  // The console user made a channel folder, pipes and a key of their own at
  // the pipe name before the starter (root here) prepared it: the copy that
  // root started must not take it, nor talk over it.
  const std::string name = user_.getPipeName();
  std::string folder = CommBridgeImpl::ChannelFolder(media_.Path("tmp"), name);
  velna::testing::MakeDirs(folder);
  ASSERT_EQ(0, chmod(folder.c_str(), 0700));
  for (const char* end : {"_IN", "_OUT"}) {
    ASSERT_EQ(0, mkfifo((folder + "/" + name + end).c_str(), 0600));
  }
  std::ofstream(folder + "/" + name + "_KEY") << std::string(64, 'a');
  for (const std::string& path : {folder, folder + "/" + name + "_IN",
                                  folder + "/" + name + "_OUT", folder + "/" + name + "_KEY"}) {
    ASSERT_EQ(0, chmod(path.c_str(), path == folder ? 0700 : 0600));
    ASSERT_EQ(0, chown(path.c_str(), entry->pw_uid, entry->pw_gid));
  }
  EXPECT_FALSE(user_.prepareChannel()) << "the starter does not adopt it either";
  velna::testing::ChildOptions options;
  options.env["VELNA_CONSOLE_USER"] = user_name_;
  velna::testing::ChildProcess copy(media_.executable(), {"--pipename=" + name, "--silent=1"},
                                    options);
  velna::testing::ChildResult result = copy.Wait(120'000);
  EXPECT_EQ(0, result.signal);
  // A refusal is the copy's failure: it never ends as a success would.
  EXPECT_EQ(WorkFlowHelper::kExitNoChannel, result.exitCode);
  std::string log = media_.LogText();
  EXPECT_TRUE(Contains(log, "was not prepared by the user who started this process")) << log;
  EXPECT_TRUE(Contains(log, "Failed to connect over IPC.")) << log;
  EXPECT_FALSE(Contains(log, "Helper received quit.")) << log;
  // The planted key is still there: nothing was taken.
  EXPECT_EQ(std::string(64, 'a'), ReadFile(folder + "/" + name + "_KEY"));
}

TEST_F(ElevatedCopyTest, ThePkexecRouteReachesTheHelperTool) {
  if (access("/usr/bin/pkexec", X_OK) != 0) {
    GTEST_SKIP() << "pkexec (polkit) is not installed: the pkexec route is not covered here";
  }
  velna::testing::ChildResult probe =
      velna::testing::RunProgram("/usr/bin/pkexec", {"--disable-internal-agent", "/bin/true"});
  if (probe.exitCode != 0) {
    GTEST_SKIP() << "polkit does not answer (no system bus or daemon; scripts/setup-test-env "
                    "starts them as root): the pkexec route is not covered here";
  }
  (void)InstallHelperTool();
  HelperToolSettings settings;
  settings.alwaysElevate = true;
  HelperToolCommunicator communicator(settings);
  std::string reply;
  // pkexec clears the environment, so the tool looks for the signature's
  // trust outside this sandbox and finds none: it answers, and refuses.
  EXPECT_EQ(kHelperToolFailed, communicator.launchProcessViaHelperTool(
                                   media_.executable(), {"--pipename=" + user_.getPipeName()},
                                   false, reply, {}, {}));
  EXPECT_TRUE(Contains(reply, "<errCode>2</errCode>")) << reply;
}

// The user's side of the pkexec route, run as a user who is not root: asks
// the helper tool in `args[0]` (through pkexec) to start the installer
// `args[1]` for the pipe name `args[2]`, and prints the status and the reply.
VELNA_TEST_CHILD(PkexecRouteOfAUser) {
  if (geteuid() == 0) return 2;
  HelperToolSettings settings;
  settings.toolFolder = args.at(0);
  HelperToolCommunicator communicator(settings);
  std::string reply;
  HelperToolStatus status = communicator.launchProcessViaHelperTool(
      args.at(1), {"--pipename=" + args.at(2)}, false, reply, {}, {});
  printf("status=%d\n%s\n", static_cast<int>(status), reply.c_str());
  return 0;
}

// The whole elevated launch of a user who is not root: the helper tool in
// `args[0]` through the pkexec `args[2]`, the installer `args[1]`, a fresh
// channel; prints whether the launch started the copy.
VELNA_TEST_CHILD(PkexecLaunchOfAUser) {
  if (geteuid() == 0) return 2;
  HelperToolSettings settings;
  settings.toolFolder = args.at(0);
  settings.pkexecPath = args.at(2);
  HelperToolCommunicator::getInstance().setSettings(settings);
  ElevatedLaunchSettings launch;
  launch.executable = args.at(1);
  MessageGatewayMac::setLaunchSettings(launch);
  MessageGateway gateway;
  printf("launched=%d\n", MessageGatewayMac::launchElevated(&gateway, "") ? 1 : 0);
  return 0;
}

// pkexec runs a program under the action that names it; the test set-up
// registers one for each build tree's tool and lets the test user run it.
// Empty when that holds, else why the pkexec route of a user is not covered.
std::string WhyNoPkexecRouteOfAUser(const std::string& user, const std::string& tool) {
  if (user.empty()) return "test user velnatest missing (scripts/setup-test-env)";
  if (access("/usr/bin/pkexec", X_OK) != 0) {
    return "pkexec (polkit) is not installed: the pkexec route is not covered here";
  }
  velna::testing::ChildResult actions =
      velna::testing::RunProgram("/usr/bin/pkaction", {"--verbose"});
  if (actions.exitCode != 0) {
    return "polkit does not answer (scripts/setup-test-env starts it as root): the pkexec "
           "route of a user who is not root is not covered here";
  }
  if (!Contains(actions.out, "org.freedesktop.policykit.exec.path -> " + tool + "\n")) {
    return "no polkit action names this build's helper tool " + tool +
           " (scripts/setup-test-env registers it as root): the pkexec route of a user who "
           "is not root is not covered here";
  }
  return "";
}

TEST_F(ElevatedCopyTest, ThePkexecRouteOfAUserWhoIsNotRootReachesTheHelperTool) {
  const std::string tool = VELNA_HELPER_TOOL;
  const std::string why = WhyNoPkexecRouteOfAUser(user_name_, tool);
  if (!why.empty()) GTEST_SKIP() << why;
  velna::testing::ChildOptions asUser;
  asUser.runAsUser = user_name_;
  velna::testing::ChildResult result =
      velna::testing::RunChild("PkexecRouteOfAUser",
                               {std::filesystem::path(tool).parent_path().string(),
                                media_.executable(), user_.getPipeName()},
                               asUser, 120'000);
  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  // pkexec ran the tool as root (it refuses any request while not root, with
  // error 1); without this sandbox's trust the tool refuses the installer.
  EXPECT_TRUE(Contains(result.out, "status=" + std::to_string(kHelperToolFailed) + "\n"))
      << result.out << result.err;
  EXPECT_TRUE(Contains(result.out, "<errCode>2</errCode>")) << result.out << result.err;
}

TEST_F(ElevatedCopyTest, AnInstallerWhoseSignatureTheToolRefusedIsNotRunAsRootThroughPkexec) {
  const std::string tool = VELNA_HELPER_TOOL;
  const std::string why = WhyNoPkexecRouteOfAUser(user_name_, tool);
  if (!why.empty()) GTEST_SKIP() << why;
  struct passwd* entry = getpwnam(user_name_.c_str());
  ASSERT_NE(nullptr, entry);
  // The user's own sandbox root (for the channel), and a pkexec that writes
  // down each program it is asked to run before the real one asks polkit.
  velna::testing::TempDir root;
  velna::testing::MakeDirs(root.Path("tmp"));
  const std::string asked = root.Path("pkexec-asked");
  const std::string pkexec = root.WriteFile(
      "pkexec", "#!/bin/sh\necho \"$1\" >> '" + asked + "'\nexec /usr/bin/pkexec \"$@\"\n",
      0755);
  for (const std::string& path : {root.path(), root.Path("tmp"), pkexec}) {
    ASSERT_EQ(0, chown(path.c_str(), entry->pw_uid, entry->pw_gid));
  }
  velna::testing::ChildOptions asUser;
  asUser.runAsUser = user_name_;
  asUser.env["VELNA_SANDBOX_ROOT"] = root.path();
  velna::testing::ChildResult result = velna::testing::RunChild(
      "PkexecLaunchOfAUser",
      {std::filesystem::path(tool).parent_path().string(), media_.executable(), pkexec}, asUser,
      120'000);
  ASSERT_EQ(0, result.exitCode) << result.out << result.err;
  // The tool ran as root and refused the installer's signature (pkexec left
  // it no trust for this sandbox's signatures): the launch ends there, and
  // pkexec is never asked to run that installer itself.
  EXPECT_TRUE(Contains(result.out, "launched=0\n")) << result.out << result.err;
  EXPECT_EQ(tool + "\n", ReadFile(asked));
}

}  // namespace
