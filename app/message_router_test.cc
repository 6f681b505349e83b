// The router inside this process: where each channel's message goes, and
// what happens when its receiver is not there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/application_context.h"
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

}  // namespace
