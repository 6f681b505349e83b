// Who may talk to the installer's elevated (root) copy: only the process
// that started it. A second user sitting at the seat gets nowhere near its
// channel; a user who started it through pkexec (and the helper tool) is
// served end to end; and what the root copy writes into the console user's
// folders is that user's.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "app/testsupport/elevated_copy_testutil.h"
#include "app/testsupport/installer_flow_testutil.h"
#include "foundation/ipc/comm_bridge_impl.h"
#include "foundation/system/console_user.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"
#include "workflows/elevation/helper_tool_communicator.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::ElevatedCopyTest;
using velna::app::testing::RouteUserSide;
using velna::testing::ChildOptions;
using velna::testing::ReadFile;

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

Account TestAccount(const std::string& name) {
  Account account;
  struct passwd* entry = getpwnam(name.c_str());
  if (entry != nullptr) account = {entry->pw_uid, entry->pw_gid};
  return account;
}

// Moves this (child) process into a mount namespace of its own where the
// user `uid` is at seat0; says why not on standard output when it cannot.
bool EnterNamespaceWithUserAtTheSeat(const std::string& uid) {
  std::string why;
  if (velna::testing::EnterPrivateMountNamespace(why) &&
      velna::testing::EmulateActiveSeat(static_cast<uid_t>(std::stoul(uid)), why)) {
    return true;
  }
  printf("%s\n", why.c_str());
  return false;
}

// In a namespace of its own where `uid` is the user at seat0: reports the
// console user the installer finds there.
VELNA_TEST_CHILD(SeatProbe) {
  if (!EnterNamespaceWithUserAtTheSeat(args.at(0))) return velna::testing::kCannotMountExitCode;
  VORERaruz::ConsoleUserInfo user;
  printf("console=%d\n", VORERaruz::GetConsoleUser(user) ? static_cast<int>(user.uid) : -1);
  return 0;
}

// Becomes the elevated copy (args: seat uid, executable, its arguments...)
// in a namespace where the seat user is `uid`.
VELNA_TEST_CHILD(CopyWithAUserAtTheSeat) {
  if (!EnterNamespaceWithUserAtTheSeat(args.at(0))) return velna::testing::kCannotMountExitCode;
  std::vector<char*> argv;
  for (size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  return 127;
}

// Run as the user at the seat against the root copy's channel `name` in
// `folder`: every way in. Exit code: a bit for each that was not refused.
VELNA_TEST_CHILD(SeatUserTriesTheChannel) {
  const std::string& folder = args.at(0);
  const std::string& name = args.at(1);
  int leaks = 0;
  if (opendir(folder.c_str()) != nullptr || errno != EACCES) leaks |= 1;
  for (const char* suffix : {"_IN", "_OUT", "_KEY"}) {
    std::string path = folder + "/" + name + suffix;
    if (open(path.c_str(), O_RDONLY | O_NONBLOCK) >= 0 || errno != EACCES) leaks |= 2;
    if (open(path.c_str(), O_WRONLY | O_NONBLOCK) >= 0 || errno != EACCES) leaks |= 4;
  }
  // As the installer's own user side would: prepare or join the channel.
  CommBridgeImpl bridge;
  if (bridge.prepareChannel(name) == 0) leaks |= 8;
  if (bridge.initCommBridge(CommunicationBridge::kPipeContextUser, name, false, 0, nullptr,
                            nullptr) != -6) {
    leaks |= 16;
  }
  if (rmdir(folder.c_str()) == 0 || rename(folder.c_str(), (folder + "-x").c_str()) == 0) {
    leaks |= 32;
  }
  return leaks;
}

bool WaitUntilGone(const std::string& path, int millis = 60'000) {
  for (int waited = 0; waited < millis; waited += 20) {
    if (access(path.c_str(), F_OK) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ExpectOwnedBy(const std::string& path, uid_t uid) {
  struct stat info {};
  ASSERT_EQ(0, lstat(path.c_str(), &info)) << path;
  EXPECT_EQ(uid, info.st_uid) << path;
}

// The folders of the run log in a user's home, each of which must be that
// user's, and the log itself.
std::vector<std::string> LogPathsIn(const std::string& home) {
  std::string state = home + "/.local/state";
  return {state + "/Vorella", state + "/Vorella/ZEP", state + "/Vorella/ZEP/VelnaDownload",
          state + "/Vorella/ZEP/VelnaDownload/NXInstaller.log"};
}

TEST_F(ElevatedCopyTest, TheSeatUserCanNeitherReachNorCommandARootCopy) {
  if (user_name_.empty()) GTEST_SKIP() << "test user velnatest missing";
  const Account seat = TestAccount(user_name_);
  velna::testing::MountChildResult probe =
      velna::testing::RunMountChild("SeatProbe", {std::to_string(seat.uid)});
  if (probe.cannotMount) GTEST_SKIP() << "no seat can be emulated here: " << probe.reason;
  ASSERT_EQ(std::to_string(seat.uid), probe.values["console"]);

  // A root run started its copy directly: the channel is root's.
  ASSERT_TRUE(user_.prepareChannel());
  const std::string name = user_.getPipeName();
  const std::string folder = CommBridgeImpl::ChannelFolder(media_.Path("tmp"), name);
  helper_ = velna::testing::StartChild(
      "CopyWithAUserAtTheSeat",
      {std::to_string(seat.uid), media_.executable(), "--pipename=" + name, "--silent=1"});
  ASSERT_TRUE(WaitUntilGone(folder + "/" + name + "_KEY")) << "the copy took its key";
  struct stat info {};
  ASSERT_EQ(0, lstat(folder.c_str(), &info));
  EXPECT_EQ(0u, info.st_uid) << "never the seat user's";
  EXPECT_EQ(0700u, info.st_mode & 07777);

  ChildOptions asSeatUser;
  asSeatUser.runAsUser = user_name_;
  EXPECT_EQ(
      0,
      velna::testing::RunChild("SeatUserTriesTheChannel", {folder, name}, asSeatUser).exitCode);

  // The starter is served as before.
  ASSERT_TRUE(user_.init(true)) << media_.LogText();
  Send("installNXProduct", InstallData());
  ASSERT_TRUE(replies_.waitFor("nxInstallComplete")) << media_.LogText();
  EXPECT_EQ(1, InstallStatus());
  EXPECT_EQ(0, Quit());

  // The seat user is the console user: the copy's log lies in that user's
  // home and, with its folders, belongs to that user.
  for (const std::string& path : LogPathsIn(media_.Path("home/" + user_name_))) {
    ExpectOwnedBy(path, seat.uid);
  }
  EXPECT_TRUE(Contains(ReadFile(LogPathsIn(media_.Path("home/" + user_name_)).back()),
                       "Helper received quit."));
}

// The user's side of a run of another user, as that user: prepares its
// channel, says its name, waits for the copy and has it install.
// args: the install action's data.
VELNA_TEST_CHILD(UserSideOfAnotherUser) {
  MessageGateway user;
  helper_testing::MessageRecorder replies(MessageGateway::kChannelWorkflow);
  if (!RouteUserSide(&user, &replies)) return 2;
  user.setPeerTimeoutMillis(120'000);
  if (!user.prepareChannel()) return 3;
  printf("pipe=%s\n", user.getPipeName().c_str());
  fflush(stdout);
  if (!user.init(true)) return 4;
  user.postMessage(MessageGateway::kChannelOtherProcess, "installNXProduct", args.at(0));
  if (!replies.waitFor("nxInstallComplete", 1, 120'000)) return 5;
  user.expectPeerEnd();
  user.postMessage(MessageGateway::kChannelOtherProcess, "quit", "");
  printf("installed=1\n");
  fflush(stdout);
  user.close();
  (void)RouteUserSide(nullptr, nullptr);
  return 0;
}

TEST_F(ElevatedCopyTest, APkexecStyleRunOfAnotherUserIsServedEndToEnd) {
  if (user_name_.empty()) GTEST_SKIP() << "test user velnatest missing";
  const Account other = TestAccount(user_name_);
  // The temporary folder is everybody's, as /tmp is.
  const std::string temp = media_.Path("tmp");
  velna::testing::MakeDirs(temp);
  ASSERT_EQ(0, chmod(temp.c_str(), 01777));
  const std::string tool = InstallHelperTool();

  ChildOptions asUser;
  asUser.runAsUser = user_name_;
  auto side = velna::testing::StartChild("UserSideOfAnotherUser", {InstallData()}, asUser);
  ASSERT_TRUE(side->WaitForOutput("\n", 60'000)) << side->output();
  const std::string out = side->output();
  ASSERT_EQ(0u, out.find("pipe=")) << out;
  const std::string name = out.substr(5, out.find('\n') - 5);

  // What pkexec does for that user: runs the helper tool as root with
  // PKEXEC_UID naming them; the tool starts the copy, which inherits it.
  ChildOptions asPkexec;
  asPkexec.env["PKEXEC_UID"] = std::to_string(other.uid);
  asPkexec.input = HelperToolCommunicator::BuildCreateProcessRequest(
      media_.executable(), {"--pipename=" + name}, false, {}, {});
  velna::testing::ChildResult started = velna::testing::RunProgram(tool, {}, asPkexec);
  EXPECT_TRUE(Contains(started.out, "<result>Success</result>")) << started.out;

  velna::testing::ChildResult result = side->Wait(240'000);
  EXPECT_EQ(0, result.exitCode) << result.out << result.err << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "installed=1"));
  EXPECT_EQ(1, InstallStatus());
  // The copy served that user's channel, and that user's folders got its log.
  ASSERT_TRUE(media_.WaitForLogCount("Workflow end.", 1, 120'000)) << media_.LogText();
  for (const std::string& path : LogPathsIn(media_.Path("home/" + user_name_))) {
    ExpectOwnedBy(path, other.uid);
  }
  EXPECT_TRUE(WaitUntilGone(CommBridgeImpl::ChannelFolder(temp, name)));
}

}  // namespace
