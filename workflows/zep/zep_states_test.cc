// The user's side of the desktop application in whole runs of the workflow
// manager, with a view that answers at the workflow's level and the
// scripted helper.
#include "workflows/zep/zep_states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "foundation/files/file_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/testsupport/product_list_testutil.h"
#include "testing/temp_dir.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace velna::workflow_testing {
namespace {

using startup_testing::FillProductList;
using startup_testing::TestProduct;

constexpr int kView = MessageGateway::kChannelView;
constexpr int kHelper = MessageGateway::kChannelOtherProcess;
constexpr int kWorkflow = MessageGateway::kChannelWorkflow;

std::string Field(const std::string& data, const std::string& name) {
  VORERaruz::XMLParser parser;
  std::string value;
  if (!parser.initWithXMLString(data) ||
      !parser.stringValueForXQuery("/messageData/" + name, value)) {
    return "<none>";
  }
  return value;
}

class ZepStatesTest : public ::testing::Test {
 protected:
  // The run of `mode`, not started yet.
  void Prepare(int mode) {
    harness_ = std::make_unique<WorkflowHarness>(mode);
    ASSERT_TRUE(FillProductList(harness_->metaData, {TestProduct("VLNA")}));
    harness_->config.setValue("skipZepLaunch", "true");
    harness_->config.setValue("skipLaunch", "true");
  }

  void Start(int mode, std::map<std::string, std::string> answers = {}) {
    if (harness_ == nullptr) Prepare(mode);
    harness_->makeManager();
    WorkflowStateHandlers handlers = ScriptedHandlers(harness_->script);
    AddZEPStateHandlers(handlers);
    harness_->manager->setStateHandlers(std::move(handlers));
    harness_->setView(AnsweringView(*harness_, std::move(answers)));
    harness_->start();
    harness_->post(kWorkflow, "UILoaded");
  }

  void Finish() {
    EXPECT_TRUE(harness_->waitFor(kView, "quit"));
    harness_->destroyManager();
  }

  std::vector<Routed> Requests(const std::string& name) {
    std::vector<Routed> found;
    for (const Routed& message : harness_->routed(kHelper)) {
      if (message.name == name) found.push_back(message);
    }
    return found;
  }

  std::unique_ptr<WorkflowHarness> harness_;
};

TEST_F(ZepStatesTest, TheProductInstallAsksTheHelperToInstallFromTheMedia) {
  Start(0);
  Finish();
  const auto requests = Requests("installZEP");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Field(requests[0].data, "IsRQMRequired"),
            harness_->metaData.isRQMRequired() ? "true" : "false");
  const std::vector<int> states = harness_->statesRun();
  EXPECT_NE(std::find(states.begin(), states.end(), 17), states.end());
  EXPECT_NE(std::find(states.begin(), states.end(), 22), states.end());
}

// The desktop application's install asks the copy to keep the installation
// lock only when a product install follows it; a suite's products of the
// older installer send no request, so with only those the finish screen
// follows and the lock must go.
TEST_F(ZepStatesTest, TheLockIsKeptAfterTheDesktopApplicationOnlyForAProductInstall) {
  TestProduct older("KELP");
  older.installerType = "YOLQ";
  TestProduct unselected("VLNA");
  unselected.isSelected = "false";
  struct Case {
    const char* what;
    int mode;
    std::vector<TestProduct> products;
    const char* mark;
  };
  const Case cases[] = {
      {"a product", 0, {TestProduct("VLNA")}, "true"},
      {"a suite with a product to install", 4, {older, TestProduct("VLNA")}, "true"},
      {"a suite without one", 4, {older, unselected}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness_.reset();  // one harness at a time
    harness_ = std::make_unique<WorkflowHarness>(c.mode);
    ASSERT_TRUE(FillProductList(harness_->metaData, c.products));
    harness_->config.setValue("skipZepLaunch", "true");
    harness_->config.setValue("skipLaunch", "true");
    Start(c.mode);
    EXPECT_TRUE(harness_->waitFor(kHelper, "installZEP"));
    harness_->destroyManager();
    const auto requests = Requests("installZEP");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Field(requests[0].data, "keepInstallationLock"), c.mark);
  }
}

TEST_F(ZepStatesTest, TheVADInstallAsksForTheNewestWithTheServiceAndCredentials) {
  Start(5);
  Finish();
  const auto requests = Requests("downloadAndInstallZEP");
  ASSERT_EQ(requests.size(), 1u);
  const std::string& data = requests[0].data;
  EXPECT_EQ(Field(data, "packageServiceURL"), harness_->config.getApplicationsServiceURL());
  EXPECT_EQ(Field(data, "ProxyUserName"), "");
  EXPECT_EQ(Field(data, "ProxyPassword"), "");
  EXPECT_EQ(Field(data, "IsNonQVProduct"),
            harness_->metaData.isNonQVProduct() ? "true" : "false");
  EXPECT_EQ(Field(data, "IsRQMRequired"),
            harness_->metaData.isRQMRequired() ? "true" : "false");
  EXPECT_TRUE(Requests("installZEP").empty());
}

TEST_F(ZepStatesTest, TheRemovalIsAskedForOnlyWithoutTheDesktopApplication) {
  for (bool present : {false, true}) {
    harness_ = nullptr;
    Prepare(1);
    std::string app;
    ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(36, app));
    if (present) velna::testing::MakeDirs(app + "/ZEP/Vorella.app");
    Start(1);
    Finish();
    EXPECT_EQ(Requests("uninstallZEP").size(), present ? 0u : 1u) << present;
    EXPECT_EQ(harness_->log.Count("hence we cannot uninstall PLX"), present ? 1 : 0);
  }
}

// Waits (generously, polling) until the run's log holds `text`.
bool WaitForLog(WorkflowHarness& harness, const std::string& text) {
  for (int i = 0; i < 6000; ++i) {
    if (harness.log.Count(text) > 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A cancel during the desktop application's install or removal ends the run
// only after the helper's answer to it: "quit" never reaches the helper in
// the middle of the request.
TEST_F(ZepStatesTest, ACancelWaitsForTheHelpersAnswerBeforeTheRunQuits) {
  struct Case {
    int mode;
    const char* request;
    const char* answer;
  } cases[] = {
      {0, "installZEP", "zepInstallComplete"},
      {1, "uninstallZEP", "zepUninstallComplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    harness_ = nullptr;
    Prepare(c.mode);
    harness_->helper.script(c.request, {});  // no answer until the test gives it
    Start(c.mode);
    ASSERT_TRUE(harness_->waitFor(kHelper, c.request));
    harness_->post(kWorkflow, "cancelClicked");
    ASSERT_TRUE(WaitForLog(*harness_, "Cancelled: waiting for the helper's answer first"));
    EXPECT_EQ(0u, Requests("quit").size());
    harness_->post(kWorkflow, c.answer);
    EXPECT_TRUE(harness_->waitFor(kHelper, "quit"));
    // The answer came before the quit.
    const std::vector<Routed> all = harness_->routed();
    auto answer = std::find_if(all.begin(), all.end(),
                               [&](const Routed& m) { return m.name == c.answer; });
    auto quit = std::find_if(all.begin(), all.end(), [](const Routed& m) {
      return m.channel == kHelper && m.name == "quit";
    });
    EXPECT_LT(answer - all.begin(), quit - all.begin());
    const std::vector<int> states = harness_->statesRun();
    EXPECT_EQ(std::find(states.begin(), states.end(), 22), states.end());
    harness_->destroyManager();
  }
}

// The answer and the cancel may arrive before the state wakes: the state
// does not wait for an answer that has come already.
TEST_F(ZepStatesTest, AnAnswerThatCameWithTheCancelIsNotAwaitedAgain) {
  Prepare(0);
  harness_->helper.script("installZEP", {});
  harness_->makeManager();
  WorkflowManager& manager = *harness_->manager;
  (void)manager.beginHelperAction();
  manager.handleMessage("zepInstallComplete", "");
  manager.handleMessage("cancelClicked", "");
  (void)manager.waitForHelperAction();
  ASSERT_TRUE(manager.isCancelled());
  EXPECT_EQ(WorkflowManager::kEventDefault, manager.waitForHelperAnswerAfterCancel());
  EXPECT_EQ(0, harness_->log.Count("Cancelled: waiting for the helper's answer first"));
  harness_->destroyManager();
}

TEST_F(ZepStatesTest, RetryAfterAnInstallErrorAsksAgain) {
  Prepare(0);
  harness_->helper.script(
      "installZEP",
      {{"zepInstallError",
        "<messageData><errorData><errorCode>9300</errorCode><isResumable>false</isResumable>"
        "</errorData></messageData>"}});
  Start(0, {{"zepInstallError", "retryClicked"}});
  Finish();
  EXPECT_EQ(Requests("installZEP").size(), 2u);
  const std::vector<int> states = harness_->statesRun();
  EXPECT_EQ(std::count(states.begin(), states.end(), 17), 2);
  EXPECT_NE(std::find(states.begin(), states.end(), 22), states.end());
}

}  // namespace
}  // namespace velna::workflow_testing
