// The analytics events of the workflow, posted by the real analytics client
// to a loopback event service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "services/analytics/ets.h"
#include "services/testsupport/service_test_env_testutil.h"
#include "startup/testsupport/product_list_testutil.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace velna::workflow_testing {
namespace {

using startup_testing::FillProductList;
using startup_testing::TestProduct;

constexpr const char* kEventPath = "/hsmessaging/rest";
constexpr int kView = MessageGateway::kChannelView;

// A workflow whose analytics client posts to the loopback event service.
class AnalyticsRun {
 public:
  explicit AnalyticsRun(int mode) : harness(mode) {
    services.AcknowledgeEvents();
    // The run's sandbox gets the configuration that names the server.
    harness.sandbox.dir().WriteFile(
        "etc/velna/service-hosts.conf",
        velna::testing::ReadFile(services.sandbox().Path("etc/velna/service-hosts.conf")),
        0644);
    EXPECT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
    analytics = std::make_unique<AnalyticsManager>(mode, nullptr, &harness.config,
                                                   &harness.metaData, nullptr);
  }
  ~AnalyticsRun() {
    harness.destroyManager();
    etsShutDown();
  }

  // The event codes posted, in order, once `expected` events have arrived
  // (the client posts while the run goes on; its shutdown gives up on a
  // queue that a loaded machine has not posted in time) and the client has
  // shut down.
  std::vector<std::string> ShutDownAndCollect(int expected) {
    harness.destroyManager();
    (void)services.server().WaitForRequests(expected, std::chrono::seconds(120));
    analytics->shutDown();
    std::vector<std::string> codes;
    for (const auto& request : services.server().Requests()) {
      if (request.path != kEventPath) continue;
      VORERaruz::XMLParser parser;
      std::string code;
      if (parser.initWithXMLString(request.body)) {
        parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventCode", code);
      }
      codes.push_back(code);
    }
    return codes;
  }

  void RunToQuit() {
    harness.setView(AnsweringView(harness));
    harness.makeManager(analytics.get());
    harness.start();
    harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
    EXPECT_TRUE(harness.waitFor(kView, "quit"));
  }

  velna::services_testing::ServiceTestEnvironment services;
  WorkflowHarness harness;
  std::unique_ptr<AnalyticsManager> analytics;
};

TEST(WorkflowManagerAnalyticsTest, StatesSendTheEventsOfTheirTable) {
  AnalyticsRun run(0);
  // The desktop application's install asks for a retry once: the state runs
  // again without a second pair of events.
  run.harness.helper.script("installZEP", {{"locationRetryClicked", ""}});
  run.RunToQuit();
  EXPECT_EQ((std::vector<std::string>{
                "DOVOZ_INSTALL_START", "DOVOZ_INSTALL_ZEP_INSTALL_START",
                "DOVOZ_INSTALL_ZEP_INSTALL_END", "DOVOZ_INSTALL_PRODUCT_INSTALL_START",
                "DOVOZ_INSTALL_PRODUCT_INSTALL_END", "DOVOZ_INSTALL_END"}),
            run.ShutDownAndCollect(6));
  auto states = run.harness.statesRun();
  EXPECT_EQ(2, std::count(states.begin(), states.end(), WorkflowManager::kStateInstallZEP));
}

TEST(WorkflowManagerAnalyticsTest, TheUninstallReportsItsStartAndEndAroundTheProduct) {
  AnalyticsRun run(1);
  run.RunToQuit();
  EXPECT_EQ((std::vector<std::string>{"DOVOZ_UNINSTALL_START", "DOVOZ_UNINSTALL_END"}),
            run.ShutDownAndCollect(2));
}

TEST(WorkflowManagerAnalyticsTest, MessagesSendTheirEvents) {
  AnalyticsRun run(0);
  WorkflowManager& manager = run.harness.makeManager(run.analytics.get());
  run.harness.post(MessageGateway::kChannelWorkflow, "signInComplete",
                   "<messageData><deviceToken></deviceToken></messageData>");
  run.harness.post(MessageGateway::kChannelWorkflow, "installOptionsContinueClicked");
  // A failed sign-in that is not the proxy's stops every later event.
  run.harness.post(MessageGateway::kChannelWorkflow, "signInError",
                   "<messageData><errorType>proxyError</errorType></messageData>");
  run.harness.post(MessageGateway::kChannelWorkflow, "signInComplete");
  run.harness.post(MessageGateway::kChannelWorkflow, "signInError");
  run.harness.post(MessageGateway::kChannelWorkflow, "signInComplete");
  (void)manager;
  EXPECT_EQ((std::vector<std::string>{"DOVOZ_SIGN_IN_COMPLETE",
                                      "DOVOZ_INSTALL_OPTIONS_CONTINUE_CLICKED",
                                      "DOVOZ_SIGN_IN_COMPLETE"}),
            run.ShutDownAndCollect(3));
}

TEST(WorkflowManagerAnalyticsTest, TheVADDownloadStartsAndEndsOnce) {
  for (int mode : {5, 0}) {
    SCOPED_TRACE(mode);
    AnalyticsRun run(mode);
    velna::testing::FakeClock clock;
    InstallProgressTracker tracker(mode, &run.harness.gateway, run.analytics.get(),
                                   &run.harness.metaData, clock);
    for (int percent : {0, 1, 50, 100, 100}) {
      tracker.sendProgress(percent, -1,
                           "<messageData><progressPercentage>1.0</progressPercentage>"
                           "<ProgressData><MsgData><downloadPercentage>" +
                               std::to_string(percent) +
                               "</downloadPercentage></MsgData></ProgressData></messageData>");
    }
    // A desktop-application report carries no download.
    tracker.sendProgress(-1, 50,
                         "<messageData><ProgressData><MsgData><downloadPercentage>"
                         "1</downloadPercentage></MsgData></ProgressData></messageData>");
    std::vector<std::string> expected;
    if (mode == 5) {
      expected = {"DOVOZ_INSTALL_PRODUCT_DOWNLOAD_START", "DOVOZ_INSTALL_PRODUCT_DOWNLOAD_END"};
    }
    EXPECT_EQ(expected, run.ShutDownAndCollect(static_cast<int>(expected.size())));
  }
}

}  // namespace
}  // namespace velna::workflow_testing
