/*
 * Runs CommBridgeImpl over real FIFOs below a sandbox folder. The far side of a channel is a child
 * process running EchoPeer, a second bridge in the same process (Pair), or bare FIFO descriptors
 * (RawPeer) that can send headers a bridge would refuse to write. Opening waits for the other end,
 * so when this process has to act for both sides, one opens on a thread and its result is read
 * after the join. The tests then pass packets and check results, ownership, clean-up and the order
 * in which a lost channel shows itself: packets already received, an error packet, then -4.
 */
#include "foundation/ipc/comm_bridge_impl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/ipc/comm_bridge_testutil.h"
#include "testing/child_process.h"
#include "testing/fake_clock.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/util_log_recorder.h"

namespace CommunicationBridge {
namespace {

using namespace testutil;
using velna::ScopedFd;
using velna::testing::ChildOptions;
using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;
using velna::testing::StartChild;
using velna::testing::TestUserName;

// Echoes every message back until "quit", which it answers with "quit-ack"
// before closing its end. args: context, name, and optionally "prepare"
// (the starting side: prepares the channel first and says so).
VELNA_TEST_CHILD(EchoPeer) {
  Receiver peer;
  if (args.size() > 2 && args.at(2) == "prepare") {
    // The flush matters because the parent waits for this text before it opens its own end, and
    // the Init below blocks until that happens. Left in the stdio buffer, the line would leave
    // both processes waiting.
    printf("prepared %d\n", peer.bridge.prepareChannel(args.at(1)));
    fflush(stdout);
  }
  int result = peer.Init(static_cast<PipeContext>(std::stoi(args.at(0))), args.at(1));
  printf("init %d\n", result);
  fflush(stdout);
  // Each failure exit has its own code, 10 to 15, so the exit code the parent compares with 0
  // tells which step broke.
  if (result != 0) return 10;
  CBPacket packet;
  while (peer.Next(packet, 20000) == 0) {
    if (packet.packetType == kPacketTypeError) return 11;
    if (packet.data == "quit") {
      if (peer.bridge.CBWritePacket(Message("quit-ack")) != 0) return 12;
      return peer.bridge.closeBridge() == 0 ? 0 : 13;
    }
    // The packet goes back as received, so the parent can compare type and tag with what it sent.
    // The length is recomputed on writing.
    if (peer.bridge.CBWritePacket(packet) != 0) return 14;
  }
  // Reached when Next gives no packet, because none came in time or the channel closed without a
  // "quit".
  return 15;
}

struct Fixture : ::testing::Test {
  // Moves the default "/tmp" parent below a folder of this test, because the bridge re-roots it
  // when the sandbox variable is set. It has to exist before a bridge is initialised, since the
  // variable is read at that time.
  ScopedSandboxRoot sandbox;
  ScopedEnv consoleUser{"VELNA_CONSOLE_USER", "0"};
};

using CommBridgeTest = Fixture;

void ExpectPrivate(const std::string& folder, const std::string& name, uid_t owner) {
  struct stat info {};
  // lstat does not follow links, so a symbolic link in place of the folder or a FIFO fails the
  // type check instead of passing for its target.
  ASSERT_EQ(0, lstat(folder.c_str(), &info));
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // The mask 07777 also covers the set-id and sticky bits, so a mode such as 01700 fails although
  // its permission bits are right.
  EXPECT_EQ(0700u, info.st_mode & 07777);
  EXPECT_EQ(owner, info.st_uid);
  for (const char* suffix : {"_IN", "_OUT"}) {
    ASSERT_EQ(0, lstat((folder + "/" + name + suffix).c_str(), &info)) << suffix;
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(0600u, info.st_mode & 07777);
    EXPECT_EQ(owner, info.st_uid);
  }
}

// Opens `user` (context 1) against an EchoPeer child (context 3), the one or
// the other first.
std::unique_ptr<velna::testing::ChildProcess> OpenWithChild(Receiver& user,
                                                            const std::string& name,
                                                            bool userFirst,
                                                            const ChildOptions& options = {}) {
  std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
  std::unique_ptr<velna::testing::ChildProcess> child;
  // A value initCommBridge does not return, so a result that was never assigned cannot pass for a
  // real one.
  int result = -100;
  if (userFirst) {
    // Init waits for the peer, so it has to run on a thread while this one starts the child. The
    // folder's appearance shows that the user side was first, and the join makes result readable
    // here.
    std::thread opener([&] { result = user.Init(kPipeContextUser, name); });
    EXPECT_TRUE(WaitForPath(folder));
    child = StartChild("EchoPeer", {"3", name}, options);
    opener.join();
  } else {
    child = StartChild("EchoPeer", {"3", name}, options);
    // Here the child makes the folder; waiting for it guarantees that this side really comes
    // second.
    EXPECT_TRUE(WaitForPath(folder));
    result = user.Init(kPipeContextUser, name);
  }
  EXPECT_EQ(0, result);
  EXPECT_TRUE(child->WaitForOutput("init 0"));
  return child;
}

void ExchangeAndQuit(Receiver& user, velna::testing::ChildProcess& child) {
  struct Case {
    const char* what;
    CBPacket packet;
    std::string expected;
  };
  // The largest text is one byte below kMaxPacketDataLength because the terminating NUL counts
  // too: 409599 + 1 = 409600. The text with an embedded NUL is sent as 7 bytes and comes back as
  // "abc".
  const Case cases[] = {
      {"short text", Message("hello"), "hello"},
      {"empty text, own tag", Message("", 7), ""},
      {"largest packet", Message(std::string(kMaxPacketDataLength - 1, 'x')),
       std::string(kMaxPacketDataLength - 1, 'x')},
      {"embedded NUL", Message(std::string("abc\0def", 7)), "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, user.bridge.CBWritePacket(c.packet));
    CBPacket got;
    ASSERT_EQ(0, user.Next(got));
    EXPECT_EQ(c.packet.packetType, got.packetType);
    EXPECT_EQ(c.packet.packetTag, got.packetTag);
    EXPECT_EQ(c.expected, got.data);
    // The length includes the terminating NUL: 6 for "hello", 1 for the empty text, 4 for "abc".
    EXPECT_EQ(c.expected.size() + 1, got.dataLength);
  }
  // One byte more than the largest packet is refused and nothing is sent.
  EXPECT_EQ(2, user.bridge.CBWritePacket(Message(std::string(kMaxPacketDataLength, 'y'))));

  // The peer answers "quit" and closes: its answer, then the error packet,
  // then the closed result.
  ASSERT_EQ(0, user.bridge.CBWritePacket(Message("quit")));
  CBPacket got;
  ASSERT_EQ(0, user.Next(got));
  EXPECT_EQ("quit-ack", got.data);
  ASSERT_EQ(0, user.Next(got));
  EXPECT_EQ(kPacketTypeError, got.packetType);
  EXPECT_EQ(kPacketTagDefault, got.packetTag);
  EXPECT_EQ("Pipe is closed on other end or is invalid", got.data);
  // No waiting time is needed: the error packet is queued and the channel marked closed in one
  // step, so -4 follows directly once that packet is popped.
  EXPECT_EQ(-4, user.Next(got, 0));
  EXPECT_EQ(-4, user.bridge.CBWritePacket(Message("late")));
  EXPECT_EQ(0, child.Wait(20000).exitCode);
}

TEST_F(CommBridgeTest, TwoProcessesExchangePacketsEitherStartingFirst) {
  for (bool userFirst : {true, false}) {
    SCOPED_TRACE(userFirst ? "user side first" : "elevated side first");
    std::string name = TestPipeName();
    std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
    Receiver user;
    auto child = OpenWithChild(user, name, userFirst);
    // Owner 0 means the test has to run as root; the child gets no other user here, so both sides
    // share that owner.
    ExpectPrivate(folder, name, 0);
    ExchangeAndQuit(user, *child);
    EXPECT_EQ(0, user.bridge.closeBridge());
    EXPECT_NE(0, access(folder.c_str(), F_OK)) << "the channel's folder is removed";
  }
}

// The elevated copy (root here) serves the user who started it through
// pkexec, not the console user, and only over the folder that user prepared.
TEST_F(CommBridgeTest, ElevatedSideServesTheUserWhoStartedIt) {
  const std::string user = TestUserName();
  ASSERT_FALSE(user.empty());
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  uid_t uid = entry->pw_uid;
  // The other user must reach the folder that receives the channel.
  ASSERT_EQ(0, chmod(sandbox.root().c_str(), 0755));
  ASSERT_EQ(0, mkdir(PipeParent().c_str(), 01777));
  // mkdir's mode is reduced by the umask, so the mode is set again. World-writable lets the other
  // user make the channel's folder here, and the sticky bit keeps users from removing each other's
  // entries.
  ASSERT_EQ(0, chmod(PipeParent().c_str(), 01777));
  // Names the user whose prepared folder a root process accepts besides root's own; it must be set
  // before the elevated side opens.
  ScopedEnv requester("PKEXEC_UID", std::to_string(uid));
  CommBridgeSettings keyed = FastSettings();
  keyed.requireChannelKey = true;

  ChildOptions asUser;
  asUser.runAsUser = user;
  std::string name = TestPipeName();
  std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
  {
    // Before the user prepared it, the copy refuses and makes nothing.
    Receiver early(keyed);
    EXPECT_EQ(-6, early.Init(kPipeContextElevated, name));
    EXPECT_NE(0, access(folder.c_str(), F_OK));
  }
  auto child = StartChild("EchoPeer", {"1", name, "prepare"}, asUser);
  // Orders the two processes: from here the folder, FIFOs and key file exist, and the child goes
  // on to wait in Init. The key file has to be checked before root.Init, which reads and removes
  // it.
  ASSERT_TRUE(child->WaitForOutput("prepared 0"));
  ASSERT_EQ(0, access((folder + "/" + name + "_KEY").c_str(), F_OK));
  Receiver root(keyed);  // this process: the elevated copy
  ASSERT_EQ(0, root.Init(kPipeContextElevated, name));
  ASSERT_TRUE(child->WaitForOutput("init 0"));
  // The owner is the starting user and not root, because a side that requires the key takes the
  // owner of the prepared folder.
  ExpectPrivate(folder, name, uid);
  // The key was good for this one start.
  EXPECT_NE(0, access((folder + "/" + name + "_KEY").c_str(), F_OK));
  ASSERT_EQ(0, root.bridge.CBWritePacket(Message("hello")));
  CBPacket got;
  ASSERT_EQ(0, root.Next(got));
  EXPECT_EQ(kPacketTypeMessage, got.packetType) << "the key is never delivered";
  EXPECT_EQ("hello", got.data);
  ASSERT_EQ(0, root.bridge.CBWritePacket(Message("quit")));
  ASSERT_EQ(0, root.Next(got));
  EXPECT_EQ("quit-ack", got.data);
  EXPECT_EQ(0, child->Wait(20000).exitCode);
  EXPECT_EQ(0, root.bridge.closeBridge());
  EXPECT_NE(0, access(folder.c_str(), F_OK));
}

TEST_F(CommBridgeTest, RefusedArgumentsCreateNothing) {
  CommBridgeImpl bridge(FastSettings());
  CBPacket packet;
  EXPECT_EQ(-4, bridge.CBReadPacket(packet));
  EXPECT_EQ(-4, bridge.CBWritePacket(Message("x")));
  {
    // Records only this close, to show that no join is attempted on a thread that never started;
    // -3 alone would not tell.
    VORERaruz::testing::UtilLogRecorder log;
    EXPECT_EQ(-3, bridge.closeBridge()) << "no listener was ever started";
    EXPECT_EQ(0, log.Count("pthread_join failed")) << log.Text();
  }

  struct Case {
    int context;
    std::string name;
  };
  // The values sit just outside the limits: contexts 0 and 5 around 1-4, and 65 characters against
  // a maximum of 64. The names with a slash or dots would otherwise become part of a path.
  const Case cases[] = {
      {1, ""},
      {0, TestPipeName()},
      {5, TestPipeName()},
      {-1, TestPipeName()},
      {1, "../" + TestPipeName()},
      {1, "a/b"},
      {1, "with space"},
      {1, "dot.dot"},
      {3, std::string(65, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " / " + std::to_string(c.context));
    EXPECT_EQ(-7, bridge.initCommBridge(static_cast<PipeContext>(c.context), c.name, false, 0,
                                        nullptr, nullptr));
  }
  // Even the parent folder is absent, so arguments are checked before anything is made on disk.
  EXPECT_NE(0, access(PipeParent().c_str(), F_OK)) << "nothing was created";
  EXPECT_TRUE(CommBridgeImpl::IsValidPipeName(std::string(64, 'a')));
}

TEST_F(CommBridgeTest, PeerThatNeverComesGivesUpAndCleansUp) {
  // The pauses go to this clock, so the default 500 ms between attempts can be checked exactly and
  // without real waiting.
  velna::testing::FakeClock clock;
  CommBridgeSettings settings;
  settings.clock = &clock;
  std::string name = TestPipeName();
  {
    CommBridgeImpl bridge(settings);
    // Without waitForPeer the time-out does not count: despite 3600000 ms there is one attempt and
    // its 500 ms pause.
    EXPECT_EQ(4,
              bridge.initCommBridge(kPipeContextUser, name, false, 3600000, nullptr, nullptr));
    EXPECT_EQ(500, clock.SleptMillis()) << "one attempt, one pause";
  }
  {
    CommBridgeImpl bridge(settings);
    // 1600 / 500 gives 3 whole attempts, so 1500 ms of pauses. The clock is shared with the first
    // bridge, whose 500 ms are still in the sum.
    EXPECT_EQ(4,
              bridge.initCommBridge(kPipeContextElevated, name, true, 1600, nullptr, nullptr));
    EXPECT_EQ(500 + 1500, clock.SleptMillis()) << "three attempts within 1600 ms";
  }
  EXPECT_NE(0, access(CommBridgeImpl::ChannelFolder(PipeParent(), name).c_str(), F_OK));
}

// Two bridges of this process, one per side.
struct Pair {
  explicit Pair(const CommBridgeSettings& settings = FastSettings())
      : user(settings), elevated(settings) {}
  void Open(const std::string& name) {
    int userResult = -100;
    // Each Init waits for the other side, so calling them one after the other on one thread would
    // not get both open.
    std::thread opener([&] { userResult = user.Init(kPipeContextUser, name); });
    EXPECT_EQ(0, elevated.Init(kPipeContextElevated, name));
    opener.join();
    EXPECT_EQ(0, userResult);
  }
  Receiver user;
  Receiver elevated;
};

TEST_F(CommBridgeTest, CloseReturnsPromptlyOnASilentPeer) {
  Pair pair;
  std::string name = TestPipeName();
  pair.Open(name);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, pair.user.bridge.closeBridge());
  EXPECT_EQ(0, pair.elevated.bridge.closeBridge());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Created after the two successful closes, so it sees only the repeated close.
  VORERaruz::testing::UtilLogRecorder log;
  EXPECT_EQ(-3, pair.user.bridge.closeBridge()) << "the listener was already joined";
  EXPECT_EQ(0, log.Count("pthread_join failed")) << log.Text();
  EXPECT_NE(0, access(CommBridgeImpl::ChannelFolder(PipeParent(), name).c_str(), F_OK));
}

// A peer that connected and closed its end before it sent anything is gone
// at once: the reader does not take the closed end for a peer that has not
// opened it yet (which it waits for, 5 s).
TEST_F(CommBridgeTest, APeerThatEndsBeforeItSpeaksIsGoneAtOnce) {
  Pair pair;
  std::string name = TestPipeName();
  pair.Open(name);
  EXPECT_EQ(0, pair.elevated.bridge.closeBridge());
  CBPacket got;
  // Well within the allowance for a peer that has not connected yet.
  ASSERT_EQ(0, pair.user.Next(got, 4000));
  EXPECT_EQ(kPacketTypeError, got.packetType);
  EXPECT_EQ("Pipe is closed on other end or is invalid", got.data);
  EXPECT_EQ(0, pair.user.bridge.closeBridge());
}

int g_secondCallbackCalls = 0;
void SecondCallback(void*) { ++g_secondCallbackCalls; }

TEST_F(CommBridgeTest, SecondInitOnAnOpenBridgeOnlyReplacesTheCallback) {
  Pair pair;
  std::string name = TestPipeName();
  pair.Open(name);
  // The context and the malformed name would give -7 on a closed bridge; 5 shows that the open
  // state is tested first. Only the callback is taken over.
  EXPECT_EQ(5, pair.user.bridge.initCommBridge(kPipeContextElevated, "not a guid", false, 0,
                                               &SecondCallback, nullptr));
  ASSERT_EQ(0, pair.elevated.bridge.CBWritePacket(Message("after")));
  CBPacket got;
  // Polls the queue directly, for up to 1000 x 5 ms, because the callback that Init installed has
  // just been replaced.
  for (int i = 0; i < 1000 && pair.user.bridge.CBReadPacket(got) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ("after", got.data);
  EXPECT_EQ(1, g_secondCallbackCalls);
  // The packet variable still holds "after", so the checks below show that an empty queue
  // overwrites the output and does not merely leave it alone.
  EXPECT_EQ(1, pair.user.bridge.CBReadPacket(got));
  EXPECT_EQ(kPacketTypeNone, got.packetType);
  EXPECT_EQ(kPacketTagDefault, got.packetTag);
  EXPECT_EQ(0u, got.dataLength);
  EXPECT_EQ("", got.data);
}

// The far side of a channel played with bare FIFOs: the bridge under test runs
// context 1, this peer reads <name>_OUT and writes <name>_IN.
struct RawPeer {
  void Open(Receiver& bridge, const std::string& name) {
    std::string folder = CommBridgeImpl::ChannelFolder(PipeParent(), name);
    int result = -100;
    std::thread opener([&] { result = bridge.Init(kPipeContextUser, name); });
    EXPECT_TRUE(WaitForPath(folder));
    // A non-blocking open for reading succeeds without a writer, and gives the bridge the reader
    // it needs to open its write end. A non-blocking open for writing fails until a reader exists,
    // which is why the next one is retried, for up to 2000 x 5 ms.
    reader.reset(open((folder + "/" + name + "_OUT").c_str(), O_RDONLY | O_NONBLOCK));
    // The bridge opens its read end a moment after publishing the folder.
    for (int i = 0; i < 2000 && !writer.valid(); ++i) {
      writer.reset(open((folder + "/" + name + "_IN").c_str(), O_WRONLY | O_NONBLOCK));
      if (!writer.valid()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    opener.join();
    EXPECT_TRUE(reader.valid());
    EXPECT_TRUE(writer.valid());
    EXPECT_EQ(0, result);
  }
  void Write(const std::string& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              write(writer.get(), bytes.data(), bytes.size()));
  }
  ScopedFd reader;
  ScopedFd writer;
};

// Builds the 12 bytes in front of a packet's data: type, tag and length, 4 bytes each, in the
// machine's own byte order.
std::string Header(int32_t type, int32_t tag, uint32_t length) {
  std::string header(12, '\0');
  std::memcpy(&header[0], &type, 4);
  std::memcpy(&header[4], &tag, 4);
  std::memcpy(&header[8], &length, 4);
  return header;
}

TEST_F(CommBridgeTest, RawWriterHeaders) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;  // written one after the other, a pause between
    bool closes;
    std::string text;  // delivered text when it does not close
  };
  // Length 0 is refused because even an empty text carries its NUL. In the cut case the 6 bytes
  // are "ab", NUL, "cd", NUL, and 2 characters arrive with length 3. The split case sends 5 header
  // bytes, then the other 7 with the data, so the listener must join partial reads.
  const Case cases[] = {
      {"zero length", {Header(10, 1, 0)}, true, ""},
      {"oversize length", {Header(10, 1, kMaxPacketDataLength + 1)}, true, ""},
      {"text cut at the NUL", {Header(10, 1, 6) + std::string("ab\0cd", 6)}, false, "ab"},
      {"header in two writes",
       {Header(10, 1, 3).substr(0, 5),
        Header(10, 1, 3).substr(5) + "ok" + std::string(1, '\0')},
       false,
       "ok"},
      {"largest length", {Header(10, 1, kMaxPacketDataLength)}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Receiver bridge;
    RawPeer peer;
    peer.Open(bridge, TestPipeName());
    std::string written;
    for (const std::string& bytes : c.writes) {
      peer.Write(bytes);
      written += bytes;
      // Gives the listener time to read the first piece alone; written back to back, both pieces
      // could be taken in one read.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    CBPacket got;
    if (c.closes) {
      ASSERT_EQ(0, bridge.Next(got));
      EXPECT_EQ(kPacketTypeError, got.packetType);
      EXPECT_EQ("Pipe is closed on other end or is invalid", got.data);
      EXPECT_EQ(-4, bridge.Next(got, 0));
    } else if (std::string(c.what) == "largest length") {
      // A packet of the largest length passes; write its data in pieces.
      std::string data(kMaxPacketDataLength - 1, 'z');
      data.push_back('\0');
      // The data is larger than a FIFO holds by default and the descriptor is non-blocking, so
      // writes may be partial or refused. The feeder retries as the listener drains the FIFO,
      // while this thread waits for the finished packet.
      std::thread feeder([&] {
        for (size_t done = 0; done < data.size();) {
          ssize_t n = write(peer.writer.get(), data.data() + done, data.size() - done);
          if (n > 0)
            done += static_cast<size_t>(n);
          else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
      ASSERT_EQ(0, bridge.Next(got));
      feeder.join();
      EXPECT_EQ(kMaxPacketDataLength - 1, got.data.size());
    } else {
      ASSERT_EQ(0, bridge.Next(got));
      EXPECT_EQ(10, got.packetType);
      EXPECT_EQ(1, got.packetTag);
      EXPECT_EQ(c.text, got.data);
      EXPECT_EQ(c.text.size() + 1, got.dataLength);
    }
  }
}

TEST_F(CommBridgeTest, WriterGivesUpOnAStalledReader) {
  CommBridgeSettings settings = FastSettings();
  // Five tries of at most 10 ms bound the wait to about 50 ms, instead of the default 30 s.
  settings.writeMaxTries = 5;
  settings.writePauseMillis = 10;
  Receiver bridge(settings);
  RawPeer peer;
  std::string name = TestPipeName();
  peer.Open(bridge, name);

  // Fill the bridge's outgoing FIFO to the brim through a second writer.
  ScopedFd filler(
      open((CommBridgeImpl::ChannelFolder(PipeParent(), name) + "/" + name + "_OUT").c_str(),
           O_WRONLY | O_NONBLOCK));
  ASSERT_TRUE(filler.valid());
  std::string page(4096, 'j');
  // 4096 bytes is the size up to which Linux writes to a FIFO whole or not at all, so the loop
  // ends at the first page refused, with no part of it left behind.
  while (write(filler.get(), page.data(), page.size()) == static_cast<ssize_t>(page.size())) {
  }
  filler.reset();

  // Nothing fits: the writer gives up without having sent a byte, and the
  // channel stays usable.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(3, bridge.bridge.CBWritePacket(Message("small")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  CBPacket got;
  // Result 1 and not -4: the channel is still open, and giving up queued no error packet.
  EXPECT_EQ(1, bridge.bridge.CBReadPacket(got));

  // One page of room: the packet starts but cannot finish, so the channel
  // is closed with an error packet.
  char buffer[4096];
  ASSERT_EQ(4096, read(peer.reader.get(), buffer, sizeof buffer));
  // The packet needs 12 + 10000 + 1 = 10013 bytes and 4096 are free. Bytes already sent cannot be
  // taken back, and a later packet would be read as the rest of this one, so the bridge closes the
  // channel.
  EXPECT_EQ(-1, bridge.bridge.CBWritePacket(Message(std::string(10000, 'd'))));
  ASSERT_EQ(0, bridge.Next(got));
  EXPECT_EQ(kPacketTypeError, got.packetType);
  EXPECT_EQ("Error in sending the data to the pipe", got.data);
  EXPECT_EQ(-4, bridge.Next(got, 0));
  // The failed write closed the channel but did not join the listener, so closeBridge still has a
  // thread to join and returns 0, not -3.
  EXPECT_EQ(0, bridge.bridge.closeBridge());
}

}  // namespace
}  // namespace CommunicationBridge
