// What other users and planted files can do to a channel: nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <thread>

#include "foundation/ipc/comm_bridge_impl.h"
#include "foundation/ipc/comm_bridge_testutil.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"

namespace CommunicationBridge {
namespace {

using namespace testutil;
using velna::testing::ChildOptions;
using velna::testing::RunChild;
using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;
using velna::testing::TestUserName;

struct CommBridgeSecurityTest : ::testing::Test {
  ScopedSandboxRoot sandbox;
  ScopedEnv consoleUser{"VELNA_CONSOLE_USER", "0"};
};

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

Account OtherUser() {
  Account account;
  struct passwd* entry = getpwnam(TestUserName().c_str());
  if (entry) account = {entry->pw_uid, entry->pw_gid};
  return account;
}

int MakeFifo(const std::string& path, mode_t mode, uid_t owner = 0) {
  if (mkfifo(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0) return -1;
  return chown(path.c_str(), owner, static_cast<gid_t>(-1));
}

TEST_F(CommBridgeSecurityTest, ThingsPlantedAtThePathsAreRefusedAndLeftAlone) {
  ASSERT_FALSE(TestUserName().empty());
  const Account other = OtherUser();
  ASSERT_EQ(0, mkdir(PipeParent().c_str(), 0755));
  const std::string elsewhere = sandbox.Path("elsewhere");
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  ASSERT_EQ(0, MakeFifo(elsewhere + "/fifo", 0600));

  struct Case {
    const char* what;
    // Plants things for the channel folder `folder` of pipe `name`.
    std::function<void(const std::string& folder, const std::string& name)> plant;
    int expected;
  };
  auto privateFolder = [](const std::string& folder) {
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  };
  const Case cases[] = {
      {"link to a private folder",
       [&](const std::string& folder, const std::string&) {
         ASSERT_EQ(0, symlink(elsewhere.c_str(), folder.c_str()));
       },
       -6},
      {"regular file",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(0, close(open(folder.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)));
       },
       -6},
      {"folder open to others",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
         ASSERT_EQ(0, chmod(folder.c_str(), 0755));
       },
       -6},
      {"folder of another user",
       [&](const std::string& folder, const std::string&) {
         privateFolder(folder);
         ASSERT_EQ(0, chown(folder.c_str(), other.uid, other.gid));
       },
       -6},
      {"regular file for the read end",
       [&](const std::string& folder, const std::string& name) {
         privateFolder(folder);
         std::string path = folder + "/" + name + "_IN";
         ASSERT_EQ(0, close(open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)));
       },
       -6},
      {"link to a FIFO for the read end",
       [&](const std::string& folder, const std::string& name) {
         privateFolder(folder);
         ASSERT_EQ(
             0, symlink((elsewhere + "/fifo").c_str(), (folder + "/" + name + "_IN").c_str()));
       },
       -6},
      {"FIFO of another user for the read end",
       [&](const std::string& folder, const std::string& name) {
         privateFolder(folder);
         ASSERT_EQ(0, MakeFifo(folder + "/" + name + "_IN", 0600, other.uid));
       },
       -6},
      {"FIFO readable by others for the read end",
       [&](const std::string& folder, const std::string& name) {
         privateFolder(folder);
         ASSERT_EQ(0, MakeFifo(folder + "/" + name + "_IN", 0644));
       },
       -6},
      {"link to a FIFO for the write end",
       [&](const std::string& folder, const std::string& name) {
         privateFolder(folder);
         ASSERT_EQ(0, MakeFifo(folder + "/" + name + "_IN", 0600));
         ASSERT_EQ(
             0, symlink((elsewhere + "/fifo").c_str(), (folder + "/" + name + "_OUT").c_str()));
       },
       -6},
      {"a sound folder of the owner, no peer",
       [&](const std::string& folder, const std::string& name) {
         privateFolder(folder);
         ASSERT_EQ(0, MakeFifo(folder + "/" + name + "_IN", 0600));
         ASSERT_EQ(0, MakeFifo(folder + "/" + name + "_OUT", 0600));
       },
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = TestPipeName();
    std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
    c.plant(folder, name);
    struct stat before {};
    ASSERT_EQ(0, lstat(folder.c_str(), &before));
    CommBridgeImpl bridge(FastSettings());
    EXPECT_EQ(c.expected,
              bridge.initCommBridge(kPipeContextUser, name, false, 0, nullptr, nullptr));
    // Whatever was there is still there, unchanged.
    struct stat after {};
    ASSERT_EQ(0, lstat(folder.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mode, after.st_mode);
    EXPECT_EQ(before.st_uid, after.st_uid);
  }
}

// Run as another user: tries to reach the channel `name` below `parent`.
// Exit code: a bit for every attempt that was not refused.
VELNA_TEST_CHILD(TryToReachChannel) {
  const std::string& folder = args.at(0);
  const std::string& name = args.at(1);
  int leaks = 0;
  if (opendir(folder.c_str()) != nullptr || errno != EACCES) leaks |= 1;
  for (const char* suffix : {"_IN", "_OUT"}) {
    std::string path = folder + "/" + name + suffix;
    if (open(path.c_str(), O_RDONLY | O_NONBLOCK) >= 0 || errno != EACCES) leaks |= 2;
    if (open(path.c_str(), O_WRONLY | O_NONBLOCK) >= 0 || errno != EACCES) leaks |= 4;
    if (unlink(path.c_str()) == 0 || errno != EACCES) leaks |= 8;
  }
  // Joining the channel through the bridge is refused as well.
  CommBridgeImpl bridge(FastSettings());
  if (bridge.initCommBridge(kPipeContextElevated, name, false, 0, nullptr, nullptr) != -6) {
    leaks |= 16;
  }
  if (rmdir(folder.c_str()) == 0) leaks |= 32;
  return leaks;
}

TEST_F(CommBridgeSecurityTest, AnotherUserCannotReachTheFifosOrTheirFolder) {
  ASSERT_FALSE(TestUserName().empty());
  // Let the other user walk up to the channel's folder.
  ASSERT_EQ(0, chmod(sandbox.root().c_str(), 0755));
  Receiver user, elevated;
  std::string name = TestPipeName();
  int userResult = -100;
  std::thread opener([&] { userResult = user.Init(kPipeContextUser, name); });
  ASSERT_EQ(0, elevated.Init(kPipeContextElevated, name));
  opener.join();
  ASSERT_EQ(0, userResult);

  std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
  ChildOptions asOther;
  asOther.runAsUser = TestUserName();
  EXPECT_EQ(0, RunChild("TryToReachChannel", {folder, name}, asOther).exitCode);

  // The channel still works.
  ASSERT_EQ(0, user.bridge.CBWritePacket(Message("still here")));
  CBPacket got;
  ASSERT_EQ(0, elevated.Next(got));
  EXPECT_EQ("still here", got.data);
}

}  // namespace
}  // namespace CommunicationBridge
