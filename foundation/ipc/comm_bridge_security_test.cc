// What other users and planted files can do to a channel: nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/clock.h"
#include "foundation/base/scoped_fd.h"
#include "foundation/ipc/comm_bridge_impl.h"
#include "foundation/ipc/comm_bridge_testutil.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace CommunicationBridge {
namespace {

using namespace testutil;
using velna::ScopedFd;
using velna::testing::ChildOptions;
using velna::testing::RunChild;
using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;
using velna::testing::TestUserName;

// GoogleTest builds a new fixture for each test, so every test starts with its own sandbox root
// and with VELNA_CONSOLE_USER set to "0". The tests give files to another user with chown, so they
// have to run as root.
struct CommBridgeSecurityTest : ::testing::Test {
  ScopedSandboxRoot sandbox;
  ScopedEnv consoleUser{"VELNA_CONSOLE_USER", "0"};
};

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

// An unknown name leaves uid and gid at 0, which is root. The cases about another user therefore
// need the account to exist, as a planted entry would otherwise belong to root.
Account OtherUser() {
  Account account;
  struct passwd* entry = getpwnam(TestUserName().c_str());
  if (entry) account = {entry->pw_uid, entry->pw_gid};
  return account;
}

// mkfifo's mode is cut down by the umask, so chmod sets it again: under a umask of 077 a FIFO
// asked for as 0644 would otherwise come out as 0600. Passing -1 as the group leaves it unchanged.
// Returns 0, or -1 as soon as one step fails.
int MakeFifo(const std::string& path, mode_t mode, uid_t owner = 0) {
  if (mkfifo(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0) return -1;
  return chown(path.c_str(), owner, static_cast<gid_t>(-1));
}

TEST_F(CommBridgeSecurityTest, ThingsPlantedAtThePathsAreRefusedAndLeftAlone) {
  ASSERT_FALSE(TestUserName().empty());
  const Account other = OtherUser();
  ASSERT_EQ(0, mkdir(PipeParent().c_str(), 0755));
  const std::string elsewhere = sandbox.Path("elsewhere");
  // This folder and its FIFO have the owner and modes of the sound case at the end of the table,
  // so in the link cases nothing but the link itself can be the ground for refusal.
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  ASSERT_EQ(0, MakeFifo(elsewhere + "/fifo", 0600));

  struct Case {
    const char* what;
    // Plants things for the channel folder `folder` of pipe `name`.
    std::function<void(const std::string& folder, const std::string& name)> plant;
    // -6 is the result for a refused channel, 4 the one for a channel with nothing wrong but
    // nobody at the other end.
    int expected;
  };
  // A failed ASSERT inside a lambda returns from that lambda alone. The failure is still recorded,
  // but the caller carries on.
  auto privateFolder = [](const std::string& folder) {
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  };
  // Each bad entry departs from the sound layout in one respect, so a -6 points at one check. The
  // last entry has no flaw and must give 4, which shows that the others are not refused for
  // something they all share.
  const Case cases[] = {
      {"link to a private folder",
       [&](const std::string& folder, const std::string&) {
         ASSERT_EQ(0, symlink(elsewhere.c_str(), folder.c_str()));
       },
       -6},
      {"regular file",
       [](const std::string& folder, const std::string&) {
         // If open fails, close(-1) fails too, so the one assertion covers both calls.
         ASSERT_EQ(0, close(open(folder.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600)));
       },
       -6},
      {"folder open to others",
       [](const std::string& folder, const std::string&) {
         ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
         // A separate chmod gives exactly 0755 whatever the umask is.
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
         // The user context reads from _IN and writes to _OUT; the elevated side uses them the
         // other way round.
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
         // The mode stays at 0600, so ownership is all that sets this FIFO apart from a sound one.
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
         // The read end is sound here, so that the refusal has to come from the write end.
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
    // A fresh name for each case gives it a folder of its own, untouched by the cases before it.
    std::string name = TestPipeName();
    std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
    c.plant(folder, name);
    struct stat before {};
    // lstat describes the planted entry itself. stat would follow the link of the first case and
    // report on the folder elsewhere, and a replaced link would go unnoticed.
    ASSERT_EQ(0, lstat(folder.c_str(), &before));
    CommBridgeImpl bridge(FastSettings());
    EXPECT_EQ(c.expected,
              bridge.initCommBridge(kPipeContextUser, name, false, 0, nullptr, nullptr));
    // Whatever was there is still there, unchanged.
    struct stat after {};
    ASSERT_EQ(0, lstat(folder.c_str(), &after));
    // A changed inode would show that the entry had been removed and made anew, even with the same
    // mode and owner.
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
  // The bits are 1 for listing the folder, 2 and 4 for opening a FIFO to read or write, 8 for
  // deleting one, 16 for joining and 32 for removing the folder. Listing and reading both getting
  // through would give 1 | 2 = 3. All six together make 63, which still fits an exit code.
  int leaks = 0;
  // A failure other than EACCES counts as a leak as well: ENOENT, for instance, would mean that
  // the lookup got past the folder's permissions, or that the channel was not there to be tested.
  if (opendir(folder.c_str()) != nullptr || errno != EACCES) leaks |= 1;
  for (const char* suffix : {"_IN", "_OUT"}) {
    std::string path = folder + "/" + name + suffix;
    // Without O_NONBLOCK an open that was let through could block until the other end appears, and
    // the child would hang instead of reporting it.
    if (open(path.c_str(), O_RDONLY | O_NONBLOCK) >= 0 || errno != EACCES) leaks |= 2;
    if (open(path.c_str(), O_WRONLY | O_NONBLOCK) >= 0 || errno != EACCES) leaks |= 4;
    if (unlink(path.c_str()) == 0 || errno != EACCES) leaks |= 8;
  }
  // Joining the channel through the bridge is refused as well.
  CommBridgeImpl bridge(FastSettings());
  if (bridge.initCommBridge(kPipeContextElevated, name, false, 0, nullptr, nullptr) != -6) {
    leaks |= 16;
  }
  // Success alone counts here, because the errno of a refused rmdir depends on the parent folder:
  // EACCES without write permission, EPERM under a sticky bit.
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
  // Each side waits for the other to open its ends, so the two Init calls must overlap; one after
  // the other, the first would wait for a peer that has not started. userResult is read after the
  // join, when the thread no longer writes it.
  std::thread opener([&] { userResult = user.Init(kPipeContextUser, name); });
  ASSERT_EQ(0, elevated.Init(kPipeContextElevated, name));
  opener.join();
  ASSERT_EQ(0, userResult);

  std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
  ChildOptions asOther;
  asOther.runAsUser = TestUserName();
  // The child runs while both ends are open, so its attempts meet a live channel with existing
  // FIFOs and not an empty path.
  EXPECT_EQ(0, RunChild("TryToReachChannel", {folder, name}, asOther).exitCode);

  // The channel still works.
  ASSERT_EQ(0, user.bridge.CBWritePacket(Message("still here")));
  CBPacket got;
  ASSERT_EQ(0, elevated.Next(got));
  EXPECT_EQ("still here", got.data);
}

// FastSettings() plus the demand for a key. The wait is in milliseconds, 20 seconds unless the
// caller gives another.
CommBridgeSettings Keyed(int keyWaitMillis = 20000) {
  CommBridgeSettings settings = FastSettings();
  settings.requireChannelKey = true;
  settings.channelKeyWaitMillis = keyWaitMillis;
  return settings;
}

// A well-formed key of 64 hex digits. It serves as the content of planted key files and, further
// down, as a wrong key for a channel that has its own.
const char kGoodKey[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Makes a prepared channel folder by hand: the folder and FIFOs of `owner`,
// and the key file as the case wants it.
struct PlantedKey {
  // The defaults describe a key file that root's own folder is accepted with; a case changes one
  // field to spoil it. With asLink set, text, mode and owner are not used.
  std::string text = kGoodKey;
  mode_t mode = 0600;
  uid_t owner = 0;
  bool asLink = false;
  bool present = true;
};

// The folder and both FIFOs get the same owner, while the key file takes its owner from `key`, so
// the two can be made to disagree. `elsewhere` is the link's target and matters for asLink alone.
void PlantPrepared(const std::string& folder, const std::string& name, uid_t owner,
                   const PlantedKey& key, const std::string& elsewhere) {
  ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
  ASSERT_EQ(0, chown(folder.c_str(), owner, static_cast<gid_t>(-1)));
  for (const char* suffix : {"_IN", "_OUT"}) {
    ASSERT_EQ(0, MakeFifo(folder + "/" + name + suffix, 0600, owner));
  }
  if (!key.present) return;
  const std::string path = folder + "/" + name + "_KEY";
  if (key.asLink) {
    ASSERT_EQ(0, symlink(elsewhere.c_str(), path.c_str()));
    return;
  }
  ScopedFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, key.mode));
  ASSERT_TRUE(file.valid());
  ASSERT_EQ(static_cast<ssize_t>(key.text.size()),
            write(file.get(), key.text.data(), key.text.size()));
  // open applies the umask, so the mode is set again on the descriptor; otherwise the 0644 of the
  // loose key could shrink to 0600 and the case would test nothing.
  ASSERT_EQ(0, fchmod(file.get(), key.mode));
  ASSERT_EQ(0, fchown(file.get(), key.owner, static_cast<gid_t>(-1)));
}

// The elevated side accepts only a folder its starter prepared: root's here
// (root started it), or that of the user who ran pkexec. Another user's
// folder, or one whose key file is missing, loose, foreign or a link, is
// refused before anything is opened, and is left as it was.
TEST_F(CommBridgeSecurityTest, AKeyedSideAcceptsOnlyItsStartersPreparedFolder) {
  ASSERT_FALSE(TestUserName().empty());
  const Account other = OtherUser();
  ASSERT_EQ(0, mkdir(PipeParent().c_str(), 0755));
  // The link's target holds a well-formed key with mode 0600, so its content gives no reason to
  // refuse it. It is read again at the end of the test to show that nothing changed it through the
  // link.
  const std::string elsewhere = sandbox.dir().WriteFile("elsewhere-key", kGoodKey, 0600);

  struct Case {
    const char* what;
    uid_t folderOwner;
    PlantedKey key;
    const char* pkexecUid;  // null: unset
    int expected;
  };
  PlantedKey othersKey;
  othersKey.owner = other.uid;
  PlantedKey looseKey;
  looseKey.mode = 0644;
  PlantedKey linkedKey;
  linkedKey.asLink = true;
  PlantedKey noKey;
  noKey.present = false;
  PlantedKey shortKey;
  shortKey.text = "0123456789abcdef";
  // The same key file as othersKey, but paired with a folder of that same user. Folder and key
  // then agree, and what decides is who started the copy.
  PlantedKey ownKeyOfOther = othersKey;
  // The table keeps a bare pointer into this string, so it has to outlive `cases`.
  const std::string otherUid = std::to_string(other.uid);
  // The other user's folder appears three times with the same content: refused with PKEXEC_UID
  // unset, refused with "0", accepted with that user's own uid. The variable alone makes the
  // difference.
  const Case cases[] = {
      {"folder of another user, who did not start the copy", other.uid, ownKeyOfOther,
       nullptr, -6},
      {"folder of a user other than the one who ran pkexec", other.uid, ownKeyOfOther, "0", -6},
      {"no key file", 0, noKey, nullptr, -6},
      {"key file readable by others", 0, looseKey, nullptr, -6},
      {"key file of another user", 0, othersKey, nullptr, -6},
      {"key file is a link", 0, linkedKey, nullptr, -6},
      {"malformed key", 0, shortKey, nullptr, -6},
      {"root's folder, no peer yet", 0, PlantedKey{}, nullptr, 4},
      {"the pkexec user's folder, no peer yet", other.uid, ownKeyOfOther, otherUid.c_str(), 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // nullopt unsets the variable, so a PKEXEC_UID inherited from whoever runs the tests cannot
    // sway a case.
    ScopedEnv pkexec("PKEXEC_UID",
                     c.pkexecUid ? std::optional<std::string>(c.pkexecUid) : std::nullopt);
    std::string name = TestPipeName();
    std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
    PlantPrepared(folder, name, c.folderOwner, c.key, elsewhere);
    struct stat before {};
    ASSERT_EQ(0, lstat(folder.c_str(), &before));
    CommBridgeImpl bridge(Keyed());
    EXPECT_EQ(c.expected,
              bridge.initCommBridge(kPipeContextElevated, name, false, 0, nullptr, nullptr));
    struct stat after {};
    // For a result of 4 the test makes no claim about what remains of the folder, so it is looked
    // at after a refusal only.
    if (c.expected == -6) {
      ASSERT_EQ(0, lstat(folder.c_str(), &after));
      EXPECT_EQ(before.st_ino, after.st_ino);
      EXPECT_EQ(before.st_uid, after.st_uid);
    }
  }
  EXPECT_EQ(kGoodKey, velna::testing::ReadFile(elsewhere));
}

// Records the pauses of a starter; the short ones (waiting for the key to be
// taken) really pass, the attempts' pauses do not.
class PauseRecorder : public velna::Clock {
 public:
  // Time stands still on this clock, so a deadline taken from it would never pass. The test adds
  // up the recorded pauses instead.
  int64_t MonotonicMillis() const override { return 0; }
  int64_t WallMillis() const override { return 0; }
  // The lock is dropped before the real sleep, so that the test thread can call Pauses() while the
  // starter is pausing. A pause of 10 really passes; one of 500 is noted and returns at once.
  void SleepMillis(int64_t millis) const override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pauses_.push_back(millis);
    }
    if (millis < 100) std::this_thread::sleep_for(std::chrono::milliseconds(millis));
  }
  // Returns a copy, as the starter's thread may still be appending to the list.
  std::vector<int64_t> Pauses() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return pauses_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<int64_t> pauses_;
};

// The starter's first attempt to reach the copy waits until the copy has
// taken the key, so it does not miss and pay a whole pause; a copy that never
// takes it is waited for only as long as the time-out.
TEST_F(CommBridgeSecurityTest, AStarterTriesItsCopyOnceTheCopyHasTakenTheKey) {
  for (bool copyComes : {true, false}) {
    SCOPED_TRACE(copyComes ? "the copy takes the key" : "nobody takes the key");
    PauseRecorder clock;
    // Not FastSettings(): its attempt pause of 20 would fall under the recorder's limit of 100 and
    // could not be told from a 500 below.
    CommBridgeSettings settings;
    settings.clock = &clock;
    CommBridgeImpl starter(settings);
    const std::string name = TestPipeName();
    ASSERT_EQ(0, starter.prepareChannel(name));
    const std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
    int result = -100;
    std::thread opener([&] {
      result = starter.initCommBridge(kPipeContextUser, name, true, copyComes ? 60000 : 300,
                                      nullptr, nullptr);
    });
    // Declared out here so that the read end stays open past the join; closed earlier, it would
    // leave the starter's FIFO without a reader.
    ScopedFd copyEnd;
    if (copyComes) {
      // The starter waits for the key, pause after pause.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (clock.Pauses().size() < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_GE(clock.Pauses().size(), 2u) << "the starter waits for the key";
      // The read end must be open before the key file goes. The missing key file is the starter's
      // sign to try, and opening a FIFO for writing without blocking fails with ENXIO while nobody
      // reads it.
      copyEnd.reset(open((folder + "/" + name + "_OUT").c_str(), O_RDONLY | O_NONBLOCK));
      ASSERT_TRUE(copyEnd.valid());
      ASSERT_EQ(0, unlink((folder + "/" + name + "_KEY").c_str()));
    }
    opener.join();
    const std::vector<int64_t> pauses = clock.Pauses();
    ASSERT_FALSE(pauses.empty());
    if (copyComes) {
      EXPECT_EQ(0, result);
      EXPECT_EQ(500, pauses.back()) << "one attempt, and it reached the copy";
      // The expected record is a run of 10s and a single 500 at the end, such as 10, 10, 10, 500.
      // A missed first attempt would leave a second 500.
      for (size_t i = 0; i + 1 < pauses.size(); ++i) EXPECT_EQ(10, pauses[i]);
      EXPECT_EQ(0, starter.closeBridge());
    } else {
      EXPECT_EQ(4, result);
      int64_t total = 0;
      for (int64_t pause : pauses) total += pause;
      // In pauses of 10 this is 30 of them; a full attempt pause on top would bring the sum to
      // 800.
      EXPECT_EQ(300, total) << "no more than the time-out, and no attempt after it";
      EXPECT_NE(0, access(folder.c_str(), F_OK)) << "the prepared folder goes";
    }
  }
}

// The user's side of a keyed channel played with bare FIFOs: prepared by
// `starter`, opened by the elevated `bridge` under test, which reads
// <name>_OUT and writes <name>_IN.
struct RawStarter {
  void Open(CommBridgeImpl& starter, Receiver& bridge, const std::string& name) {
    ASSERT_EQ(0, starter.prepareChannel(name));
    std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
    // The key is read before the bridge starts, because the key file disappears once the copy has
    // taken it.
    key = velna::testing::ReadFile(folder + "/" + name + "_KEY");
    int result = -100;
    std::thread opener([&] { result = bridge.Init(kPipeContextElevated, name); });
    reader.reset(open((folder + "/" + name + "_IN").c_str(), O_RDONLY | O_NONBLOCK));
    // Opening for writing fails until the bridge has its read end open, so it is tried again every
    // 5 ms, up to 4000 times or about 20 seconds.
    for (int i = 0; i < 4000 && !writer.valid(); ++i) {
      writer.reset(open((folder + "/" + name + "_OUT").c_str(), O_WRONLY | O_NONBLOCK));
      if (!writer.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    opener.join();
    EXPECT_TRUE(reader.valid());
    EXPECT_TRUE(writer.valid());
    EXPECT_EQ(0, result);
  }
  // False when the copy has already closed its end, as it may once it has
  // refused what came first.
  bool Send(int32_t type, const std::string& text) {
    // A packet is a 12-byte header of type, tag and length, each 4 bytes in the machine's own byte
    // order, followed by the text and a NUL. The length counts the NUL: a key of 64 characters
    // gives 65, and 77 bytes in all. One write of this size goes into the pipe whole.
    std::string bytes(12, '\0');
    uint32_t length = static_cast<uint32_t>(text.size() + 1);
    int32_t tag = kPacketTagDefault;
    std::memcpy(&bytes[0], &type, 4);
    std::memcpy(&bytes[4], &tag, 4);
    std::memcpy(&bytes[8], &length, 4);
    bytes += text;
    bytes.push_back('\0');
    return write(writer.get(), bytes.data(), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
  }
  std::string key;
  ScopedFd reader;
  ScopedFd writer;
};

// Only a peer that presents the starter's key, first, is heard: anything
// else closes the channel before a single message reaches the copy.
TEST_F(CommBridgeSecurityTest, AKeyedSideHearsOnlyAPeerThatPresentsTheKeyFirst) {
  struct Case {
    const char* what;
    std::function<void(RawStarter&)> first;
    bool heard;
  };
  const std::string action = "<BootStrapMsg><MsgName>installNXProduct</MsgName></BootStrapMsg>";
  // The wrong key is well formed, so its value has to be compared to refuse it. The key with a
  // byte more has the right key as its beginning, which a comparison of the first 64 characters
  // would let through.
  const Case cases[] = {
      {"a message before any key",
       [&](RawStarter& peer) { peer.Send(kPacketTypeMessage, action); }, false},
      {"a wrong key", [](RawStarter& peer) { peer.Send(kPacketTypeChannelKey, kGoodKey); },
       false},
      {"the key as a message",
       [](RawStarter& peer) { peer.Send(kPacketTypeMessage, peer.key); }, false},
      {"the key with a byte more",
       [](RawStarter& peer) { peer.Send(kPacketTypeChannelKey, peer.key + "0"); }, false},
      {"nothing in time", [](RawStarter&) {}, false},
      {"the key", [](RawStarter& peer) { peer.Send(kPacketTypeChannelKey, peer.key); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CommBridgeImpl starter(FastSettings());
    Receiver bridge(Keyed(300));
    RawStarter peer;
    peer.Open(starter, bridge, TestPipeName());
    // If the channel's own key were kGoodKey, the wrong-key case would be presenting the right
    // one.
    ASSERT_NE(kGoodKey, peer.key);
    c.first(peer);
    // The same message follows in every case, so what came before it decides whether it is heard.
    const bool sent = peer.Send(kPacketTypeMessage, action);
    CBPacket got;
    ASSERT_EQ(0, bridge.Next(got));
    if (c.heard) {
      EXPECT_TRUE(sent);
      // The first packet handed out is the message: the key that came before it is not passed on
      // to the reader.
      EXPECT_EQ(kPacketTypeMessage, got.packetType);
      EXPECT_EQ(action, got.data);
      continue;
    }
    EXPECT_EQ(kPacketTypeError, got.packetType);
    EXPECT_EQ("Pipe is closed on other end or is invalid", got.data);
    // After the one error packet the channel reports -4, so the message sent behind the refused
    // start does not turn up later.
    EXPECT_EQ(-4, bridge.Next(got, 0));
  }
}

}  // namespace
}  // namespace CommunicationBridge
