#include "workflows/gateway/message_gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/xml/xml_parser.h"
#include "startup/utils/nxbs_utils.h"
#include "testing/sandbox.h"
#include "testing/util_log_recorder.h"

namespace {

struct Delivery {
  int channel;
  std::string name;
  std::string data;
  std::string envelope;
};

// What the routers of the two test gateways delivered; written from the
// listener threads.
struct Mailbox {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Delivery> deliveries;

  void Add(Delivery delivery) {
    std::lock_guard<std::mutex> lock(mutex);
    deliveries.push_back(std::move(delivery));
    changed.notify_all();
  }
  // Waits up to `seconds` for a delivery of `name`.
  bool WaitFor(const std::string& name, Delivery* out = nullptr, int seconds = 20) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const Delivery& d : deliveries) {
        if (d.name == name) {
          if (out) *out = d;
          return true;
        }
      }
      return false;
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return deliveries.size();
  }
};

Mailbox* g_userBox = nullptr;
Mailbox* g_helperBox = nullptr;
MessageGateway* g_userGateway = nullptr;
MessageGateway* g_helperGateway = nullptr;

Delivery Parse(int channel, const std::string& envelope) {
  VORERaruz::XMLParser parser;
  Delivery delivery{channel, "", "", envelope};
  if (parser.initWithXMLString(envelope)) {
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgName", delivery.name);
    (void)parser.stringValueForXQuery("/BootStrapMsg/MsgData", delivery.data);
  }
  return delivery;
}

// A router like the start-up's: channel 2 goes to the pipe, the rest is kept.
void Route(Mailbox* box, MessageGateway* gateway, int channel, const std::string& envelope) {
  if (channel == MessageGateway::kChannelOtherProcess) {
    (void)gateway->writePacket(envelope);
    return;
  }
  box->Add(Parse(channel, envelope));
}
void UserRouter(int channel, const std::string& envelope) {
  Route(g_userBox, g_userGateway, channel, envelope);
}
void HelperRouter(int channel, const std::string& envelope) {
  Route(g_helperBox, g_helperGateway, channel, envelope);
}

CommunicationBridge::CommBridgeSettings Fast() {
  CommunicationBridge::CommBridgeSettings settings;
  settings.openAttemptMillis = 20;
  return settings;
}

// A user-side and a helper-side gateway joined over a real channel in the
// sandbox's /tmp.
class GatewayPairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_userBox = &userBox_;
    g_helperBox = &helperBox_;
    g_userGateway = &user_;
    g_helperGateway = &helper_;
    ASSERT_TRUE(user_.setCallback("", &UserRouter));
    ASSERT_TRUE(helper_.setCallback(user_.getPipeName(), &HelperRouter));
    user_.setPeerTimeoutMillis(20000);
    helper_.setPeerTimeoutMillis(20000);
  }
  void TearDown() override {
    user_.close();
    helper_.close();
  }
  void Open() {
    // As the installer does: the user's side prepares the channel before the
    // helper starts.
    ASSERT_TRUE(user_.prepareChannel());
    bool helperOk = false;
    std::thread helperSide([&] { helperOk = helper_.init(false); });
    ASSERT_TRUE(user_.init(true));
    helperSide.join();
    ASSERT_TRUE(helperOk);
  }

  velna::testing::ScopedSandboxRoot sandbox_;
  VORERaruz::testing::UtilLogRecorder log_;
  Mailbox userBox_;
  Mailbox helperBox_;
  MessageGateway user_{Fast()};
  MessageGateway helper_{Fast()};
};

// The bridge's own dead-channel texts, and a packet of the error type (4),
// coming from the peer end the run on either side as a broken channel does;
// none of them is routed as a message.
TEST(GatewayDeadChannelTest, ErrorTextsAndErrorPacketsFromThePeer) {
  struct Case {
    bool serverSide;
    int32_t type;
    const char* text;
    const char* reaction;
    int channel;
  };
  std::vector<Case> cases;
  for (bool serverSide : {true, false}) {
    const char* reaction = serverSide ? "genericError" : "quit";
    int channel = serverSide ? MessageGateway::kChannelView : MessageGateway::kChannelWorkflow;
    cases.push_back({serverSide, CommunicationBridge::kPacketTypeMessage,
                     "Error in reading data from the pipe", reaction, channel});
    cases.push_back({serverSide, CommunicationBridge::kPacketTypeMessage,
                     "Error in sending the data to the pipe", reaction, channel});
    cases.push_back({serverSide, CommunicationBridge::kPacketTypeError,
                     "<BootStrapMsg><MsgName>progress</MsgName><MsgData/></BootStrapMsg>",
                     reaction, channel});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.serverSide ? "user side: " : "helper side: ") + c.text);
    velna::testing::ScopedSandboxRoot sandbox;
    VORERaruz::testing::UtilLogRecorder log;
    Mailbox box;
    MessageGateway gateway{Fast()};
    g_userBox = &box;
    g_userGateway = &gateway;
    ASSERT_TRUE(gateway.setCallback("", &UserRouter));
    gateway.setPeerTimeoutMillis(20000);
    CommBridgeImpl peer(Fast());
    // The helper's end opens only the channel its starter prepared.
    if (!c.serverSide) {
      ASSERT_EQ(0, peer.prepareChannel(gateway.getPipeName()));
    }
    int peerResult = -1;
    std::thread peerSide([&] {
      peerResult = peer.initCommBridge(c.serverSide ? CommunicationBridge::kPipeContextElevated
                                                    : CommunicationBridge::kPipeContextUser,
                                       gateway.getPipeName(), true, 20000, nullptr, nullptr);
    });
    bool opened = gateway.init(c.serverSide);
    peerSide.join();
    ASSERT_TRUE(opened);
    ASSERT_EQ(0, peerResult);

    CommunicationBridge::CBPacket packet;
    packet.packetType = c.type;
    packet.data = c.text;
    packet.dataLength = static_cast<uint32_t>(packet.data.size() + 1);
    ASSERT_EQ(0, peer.CBWritePacket(packet));
    Delivery delivery;
    ASSERT_TRUE(box.WaitFor(c.reaction, &delivery));
    EXPECT_EQ(c.channel, delivery.channel);
    EXPECT_FALSE(box.WaitFor("progress", nullptr, 0));
    EXPECT_TRUE(
        log.Contains("50|MessageGateway|readPacket: Failed to ReadPacket. Error code: 0"));
    gateway.close();
    (void)peer.closeBridge();
    g_userBox = nullptr;
    g_userGateway = nullptr;
  }
}

TEST(MessageGatewayTest, EnvelopeHoldsNameAndEscapedData) {
  const std::string data = "<messageData><a>1 &amp; 2</a></messageData>";
  Delivery delivery = Parse(1, MessageGateway::BuildEnvelope("progress", data));
  EXPECT_EQ(delivery.name, "progress");
  EXPECT_EQ(delivery.data, data);

  std::string quit = MessageGateway::BuildEnvelope("quit", "");
  VORERaruz::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLString(quit));
  EXPECT_NE(parser.getNodeForXQuery("/BootStrapMsg/MsgData"), nullptr);
  EXPECT_NE(parser.getNodeForXQuery("/BootStrapMsg/MsgName[following-sibling::MsgData]"),
            nullptr);
}

// Text typed into the page or a name from the media can hold bytes that XML
// cannot carry; the envelope and the messageData inside it still parse back,
// with U+FFFD in their place.
TEST(MessageGatewayTest, EnvelopeOfBytesXmlCannotCarryParsesBack) {
  const std::string kFffd = "\xEF\xBF\xBD";
  std::string data;
  NXBSUtils::createMessageDataFromMap(
      data, {{"folder", "/opt/\xDF\xDF\xDF/x"}, {"name", std::string("a\x01") + '\0' + "b"}});
  ASSERT_FALSE(data.empty());
  Delivery delivery = Parse(1, MessageGateway::BuildEnvelope("install\x01", data));
  EXPECT_EQ(delivery.name, "install" + kFffd);
  VORERaruz::XMLParser inner;
  ASSERT_TRUE(inner.initWithXMLString(delivery.data)) << delivery.data;
  std::string value;
  ASSERT_TRUE(inner.stringValueForXQuery("/messageData/folder", value));
  EXPECT_EQ(value, "/opt/" + kFffd + kFffd + kFffd + "/x");
  ASSERT_TRUE(inner.stringValueForXQuery("/messageData/name", value));
  EXPECT_EQ(value, "a" + kFffd + kFffd + "b");

  // Raw data that was never XML goes through the same way.
  delivery = Parse(1, MessageGateway::BuildEnvelope("progress", "\xDF\xDF\xDF\x01"));
  EXPECT_EQ(delivery.name, "progress");
  EXPECT_EQ(delivery.data, kFffd + kFffd + kFffd + kFffd);
}

TEST(MessageGatewayTest, PipeNameIsAGuidUnlessOneIsGiven) {
  MessageGateway gateway;
  const std::string generated = gateway.getPipeName();
  EXPECT_EQ(generated.size(), 36u);
  EXPECT_TRUE(gateway.setCallback("", &UserRouter));
  EXPECT_EQ(gateway.getPipeName(), generated);
  EXPECT_TRUE(gateway.setCallback("abc", &UserRouter));
  EXPECT_EQ(gateway.getPipeName(), "abc");
}

TEST(MessageGatewayTest, NothingIsWrittenBeforeInitOrAfterClose) {
  MessageGateway gateway;
  EXPECT_EQ(gateway.writePacket(MessageGateway::BuildEnvelope("quit", "")), -4);
  gateway.close();
  EXPECT_EQ(gateway.writePacket(MessageGateway::BuildEnvelope("quit", "")), -4);
  EXPECT_FALSE(gateway.isActive());
}

TEST_F(GatewayPairTest, NamedChannelUsesTheNameForBothFifos) {
  ASSERT_TRUE(user_.setCallback("abc", &UserRouter));
  ASSERT_TRUE(helper_.setCallback("abc", &HelperRouter));
  Open();
  std::string folder = CommBridgeImpl::ChannelFolder(sandbox_.Path("tmp"), "abc");
  EXPECT_EQ(access((folder + "/abc_IN").c_str(), F_OK), 0);
  EXPECT_EQ(access((folder + "/abc_OUT").c_str(), F_OK), 0);
}

TEST_F(GatewayPairTest, MessagesCrossToTheOtherProcessAsChannelOne) {
  Open();
  helper_.postMessage(MessageGateway::kChannelOtherProcess, "installProgress",
                      "<messageData><p>5</p></messageData>");
  Delivery delivery;
  ASSERT_TRUE(userBox_.WaitFor("installProgress", &delivery));
  EXPECT_EQ(delivery.channel, MessageGateway::kChannelWorkflow);
  EXPECT_EQ(delivery.data, "<messageData><p>5</p></messageData>");

  user_.postMessage(MessageGateway::kChannelOtherProcess, "quit", "");
  ASSERT_TRUE(helperBox_.WaitFor("quit", &delivery));
  EXPECT_EQ(delivery.channel, MessageGateway::kChannelWorkflow);
  EXPECT_EQ(delivery.data, "");
}

TEST_F(GatewayPairTest, ChannelErrorTextsEndTheRunOnEitherSide) {
  Open();
  // A peer that says "Terminate channel": the user's view gets the generic
  // error, the helper's workflow gets "quit"; the text itself is not routed.
  ASSERT_EQ(helper_.writePacket("Terminate channel"), 0);
  Delivery delivery;
  ASSERT_TRUE(userBox_.WaitFor("genericError", &delivery));
  EXPECT_EQ(delivery.channel, MessageGateway::kChannelView);
  ASSERT_EQ(user_.writePacket("Pipe is closed on other end or is invalid"), 0);
  ASSERT_TRUE(helperBox_.WaitFor("quit", &delivery));
  EXPECT_EQ(delivery.channel, MessageGateway::kChannelWorkflow);
  EXPECT_TRUE(
      log_.Contains("50|MessageGateway|readPacket: Failed to ReadPacket. Error code: 0"));
}

TEST_F(GatewayPairTest, APeerThatGoesAwayIsADeadChannel) {
  Open();
  EXPECT_FALSE(user_.isChannelLost());
  helper_.close();
  // The channel tells a closed peer from a slow one only after a few empty
  // reads; give it time on a loaded machine.
  ASSERT_TRUE(userBox_.WaitFor("genericError", nullptr, 90));
  // The channel is remembered as lost: nothing answers over it any more.
  EXPECT_TRUE(user_.isChannelLost());
}

// After this side's "quit" the peer ends: its channel closing is lost as
// before, but no error for the view (it would replace the run's exit code),
// and none in the log, also while the gateway is still active (the peer may
// end before this side has made it inactive).
TEST_F(GatewayPairTest, APeerEndingAfterOurQuitIsNoError) {
  Open();
  user_.expectPeerEnd();
  helper_.close();
  for (int i = 0; i < 9000 && !user_.isChannelLost(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(user_.isChannelLost());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(userBox_.Count(), 0u);
  EXPECT_EQ(0, log_.Count("Failed to ReadPacket")) << log_.Text();
  EXPECT_EQ(1, log_.Count("30|MessageGateway|readPacket: the other process has closed the "
                          "channel after the quit"))
      << log_.Text();
}

// The wait for the peer's end lasts while the peer's packets come (also to
// an inactive gateway, as after "quit"), and no longer than its bound after
// the last one; every packet is reported as the peer's activity.
TEST_F(GatewayPairTest, TheWaitForThePeersEndLastsWhileItsPacketsCome) {
  std::atomic<int> activity{0};
  user_.setPeerActivityHook([&activity] { activity.fetch_add(1); });
  Open();
  user_.setActive(false);
  EXPECT_FALSE(user_.waitForPeerEnd(std::chrono::milliseconds(300)));
  constexpr int kPackets = 40;
  std::thread peer([this] {
    // 4 s of packets, more than twice the bound of the wait below.
    for (int i = 0; i < kPackets; ++i) {
      helper_.postMessage(MessageGateway::kChannelOtherProcess, "helperAlive", "");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    helper_.close();
  });
  const bool ended = user_.waitForPeerEnd(std::chrono::milliseconds(1500));
  peer.join();
  EXPECT_TRUE(ended);
  EXPECT_GE(activity.load(), kPackets);
}

TEST_F(GatewayPairTest, InactiveGatewayLeavesPacketsQueued) {
  Open();
  user_.setActive(false);
  helper_.postMessage(MessageGateway::kChannelOtherProcess, "late", "");
  for (int i = 0;
       i < 500 &&
       !log_.Contains("10|MessageGateway|Ignoring IPC message as currently not active");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(log_.Contains("10|MessageGateway|Ignoring IPC message as currently not active"));
  EXPECT_EQ(userBox_.Count(), 0u);
}

// An inactive gateway (the run's quit state has made it so) sends nothing
// more to the other process: the write is refused with -4, and nothing of it
// reaches the other side; once active again, writes go through.
TEST_F(GatewayPairTest, AnInactiveGatewayWritesNothing) {
  Open();
  user_.setActive(false);
  EXPECT_EQ(-4, user_.writePacket(MessageGateway::BuildEnvelope("late", "")));
  user_.postMessage(MessageGateway::kChannelOtherProcess, "later", "");
  user_.setActive(true);
  user_.postMessage(MessageGateway::kChannelOtherProcess, "marker", "");
  // The channel keeps the order of its packets: what had been written before
  // the marker would have arrived before it.
  ASSERT_TRUE(helperBox_.WaitFor("marker"));
  std::lock_guard<std::mutex> lock(helperBox_.mutex);
  ASSERT_EQ(1u, helperBox_.deliveries.size());
  EXPECT_EQ("marker", helperBox_.deliveries[0].name);
}

// A packet that arrives while the gateway is inactive is kept, not lost: it
// is delivered once the gateway is active again, before any later one. (The
// helper's gateway was inactive until its init returned, while its listener
// already read: a first action sent right after the key, as the user's side
// sends it, could wait there for ever.)
TEST_F(GatewayPairTest, PacketsKeptWhileInactiveAreDeliveredInOrderOnceActive) {
  Open();
  const char* kIgnored = "10|MessageGateway|Ignoring IPC message as currently not active";
  helper_.setActive(false);
  user_.postMessage(MessageGateway::kChannelOtherProcess, "installNXProduct", "first");
  for (int i = 0; i < 2000 && !log_.Contains(kIgnored); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(log_.Contains(kIgnored));
  EXPECT_EQ(helperBox_.Count(), 0u);

  helper_.setActive(true);
  Delivery delivery;
  ASSERT_TRUE(helperBox_.WaitFor("installNXProduct", &delivery));
  EXPECT_EQ("first", delivery.data);
  user_.postMessage(MessageGateway::kChannelOtherProcess, "quit", "");
  ASSERT_TRUE(helperBox_.WaitFor("quit"));
  std::lock_guard<std::mutex> lock(helperBox_.mutex);
  ASSERT_EQ(2u, helperBox_.deliveries.size());
  EXPECT_EQ("installNXProduct", helperBox_.deliveries[0].name);
  EXPECT_EQ("quit", helperBox_.deliveries[1].name);
}

// The user's side writes its first request as soon as both ends are open,
// and the helper's listener may read it before the helper's init has
// returned: it is delivered then and there, never held back for a later
// activation that no one makes.
TEST_F(GatewayPairTest, APacketReadBeforeInitReturnsIsDelivered) {
  const char* kIgnored = "10|MessageGateway|Ignoring IPC message as currently not active";
  bool written = false;
  bool read = false;
  helper_.setChannelOpenedHook([&] {
    const std::string envelope = MessageGateway::BuildEnvelope("installNXProduct", "first");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The user's end may still be opening.
    while (!(written = user_.writePacket(envelope) == 0) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The helper's listener has taken it: delivered, or kept as inactive.
    while (!(read = helperBox_.Count() > 0 || log_.Contains(kIgnored)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  Open();
  ASSERT_TRUE(written);
  ASSERT_TRUE(read);
  Delivery delivery;
  ASSERT_TRUE(helperBox_.WaitFor("installNXProduct", &delivery, 2));
  EXPECT_EQ("first", delivery.data);
  EXPECT_FALSE(log_.Contains(kIgnored));
}

// A router that throws, as the start-up's does for an envelope that is not
// XML: the listener thread survives and the user's view gets an error.
void ThrowingRouter(int channel, const std::string& envelope) {
  if (channel == MessageGateway::kChannelWorkflow) throw std::exception();
  UserRouter(channel, envelope);
}

TEST_F(GatewayPairTest, RouterExceptionOnTheListenerBecomesAnErrorForTheView) {
  ASSERT_TRUE(user_.setCallback("", &ThrowingRouter));
  Open();
  ASSERT_EQ(helper_.writePacket("not xml"), 0);
  ASSERT_TRUE(userBox_.WaitFor("genericError"));
  // The channel still works afterwards.
  user_.postMessage(MessageGateway::kChannelOtherProcess, "quit", "");
  ASSERT_TRUE(helperBox_.WaitFor("quit"));
}

}  // namespace
