// The router inside this process: where each channel's message goes, and
// what happens when its receiver is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/application_context.h"
#include "foundation/cmdline/command_line_parser.h"
#include "foundation/ipc/comm_bridge_impl.h"
#include "workflows/frame/nx_bs_exception.h"
#include "workflows/gateway/message_gateway.h"
#include "testing/sandbox.h"

namespace {

// The run log below the sandbox root, wherever the console user's log
// folder lies.
std::string RunLog(const velna::testing::ScopedSandboxRoot& sandbox) {
  std::stringstream text;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.root())) {
    if (entry.path().filename() == "NXInstaller.log") {
      std::ifstream in(entry.path());
      text << in.rdbuf();
    }
  }
  return text.str();
}

TEST(MessageRouterTest, NeverBuildsAContextOfItsOwn) {
  ASSERT_EQ(ApplicationContext::existingInstance(), nullptr);
  ApplicationContext::messageRouter(MessageGateway::kChannelWorkflow,
                                    MessageGateway::BuildEnvelope("start", ""));
  ApplicationContext::messageRouter(MessageGateway::kChannelWorkflow, "not xml");
  EXPECT_EQ(ApplicationContext::existingInstance(), nullptr);
}

TEST(MessageRouterTest, MessagesWithoutAReceiverAreDroppedAndNonXmlIsRefused) {
  velna::testing::ScopedSandboxRoot sandbox;
  ApplicationContext::getInstance();
  // No workflow and no view exist yet; channel 2 has no open channel, which
  // is normal before a helper starts and drops the message silently.
  ApplicationContext::messageRouter(MessageGateway::kChannelWorkflow,
                                    MessageGateway::BuildEnvelope("cancel", "x"));
  ApplicationContext::messageRouter(MessageGateway::kChannelView,
                                    MessageGateway::BuildEnvelope("progress", "50"));
  ApplicationContext::messageRouter(MessageGateway::kChannelOtherProcess,
                                    MessageGateway::BuildEnvelope("install", ""));
  ApplicationContext::messageRouter(5, MessageGateway::BuildEnvelope("stray", ""));
  for (int channel : {0, 1, 2, 5}) {
    SCOPED_TRACE(channel);
    try {
      ApplicationContext::messageRouter(channel, "<BootStrapMsg><MsgName>");
      ADD_FAILURE() << "no exception";
    } catch (const NXBSException& error) {
      EXPECT_EQ(error.getErrorCode(), 1);
    }
  }
  ApplicationContext::destroyInstance();
  EXPECT_EQ(ApplicationContext::existingInstance(), nullptr);
  // After the run a message has nobody to go to, and nothing is built.
  ApplicationContext::messageRouter(MessageGateway::kChannelWorkflow,
                                    MessageGateway::BuildEnvelope("late", ""));
  EXPECT_EQ(ApplicationContext::existingInstance(), nullptr);

  const std::string log = RunLog(sandbox);
  EXPECT_NE(log.find("No workflow for message cancel; dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("Failed to initialize the XMLParser for xml: '<BootStrapMsg><MsgName>'"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("install"), std::string::npos) << log;
  EXPECT_EQ(log.find("late"), std::string::npos) << log;
}

// A message for the other process that the open channel refuses (here: too
// long for one packet) becomes the generic error for the view of the user's
// process; the helper process has no view to tell. A "quit" that does not go
// out is only noted.
TEST(MessageRouterTest, AFailedWriteToTheOtherProcessBecomesAGenericErrorForTheView) {
  struct Case {
    const char* argument;  // selects the mode
    bool userSide;
  } cases[] = {{"uninstall", true}, {"pipename", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    velna::testing::ScopedSandboxRoot sandbox;
    ApplicationContext* context = ApplicationContext::getInstance();
    MessageGateway* gateway = context->gateway();
    ASSERT_TRUE(context->commandLine().setValueForArgument(c.argument,
                                                           c.userSide ? "true" : gateway->getPipeName()));
    ASSERT_TRUE(context->setApplicationMode());
    ASSERT_TRUE(gateway->setCallback("", &ApplicationContext::messageRouter));
    gateway->setPeerTimeoutMillis(20000);
    CommBridgeImpl peer;
    // The helper's end opens only the channel its starter prepared.
    if (!c.userSide) {
      ASSERT_EQ(0, peer.prepareChannel(gateway->getPipeName()));
    }
    int peerResult = -1;
    std::thread peerSide([&] {
      peerResult = peer.initCommBridge(c.userSide ? CommunicationBridge::kPipeContextElevated
                                                  : CommunicationBridge::kPipeContextUser,
                                       gateway->getPipeName(), true, 20000, nullptr, nullptr);
    });
    bool opened = gateway->init(c.userSide);
    peerSide.join();
    ASSERT_TRUE(opened);
    ASSERT_EQ(0, peerResult);
    ApplicationContext::messageRouter(
        MessageGateway::kChannelOtherProcess,
        MessageGateway::BuildEnvelope("install", std::string(500000, 'x')));
    // A "quit" that does not go out is no error of the run: the other
    // process is gone, or the run's end waits for it and says so.
    ApplicationContext::messageRouter(
        MessageGateway::kChannelOtherProcess,
        MessageGateway::BuildEnvelope("quit", std::string(500000, 'x')));
    // The peer's listener logs through the process-wide log function,
    // which the context owns: the peer goes first.
    (void)peer.closeBridge();
    ApplicationContext::destroyInstance();

    const std::string log = RunLog(sandbox);
    EXPECT_NE(log.find("Failed to send message install to the other process. Error code: 2"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("quit not sent (error code 2)"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed to send message quit"), std::string::npos) << log;
    EXPECT_EQ(c.userSide,
              log.find("No view for message genericError; dropped") != std::string::npos)
        << log;
  }
}

}  // namespace
