// What a run that ends without the elevated copy's answer knows of its work:
// the answers that came, and for the request still unanswered what a real
// install database shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "startup/testsupport/product_list_testutil.h"
#include "workflows/frame/signalled_action.h"
#include "workflows/manager/workflow_harness_testutil.h"
#include "workflows/stores_access/install_db_testutil.h"

namespace velna::workflow_testing {
namespace {

using Work = WorkflowManager::RecordedWork;

// A removal's request of `sapCode` 1.0, as the uninstall run builds it.
std::string Removal(const std::string& sapCode) {
  return "<messageData><driverXMLData><DriverInfo><ProductInfo><SapCode>" + sapCode +
         "</SapCode><Platform>linux64</Platform><CodexVersion>1.0</CodexVersion>"
         "</ProductInfo></DriverInfo></driverXMLData></messageData>";
}

// An install's request of `sapCode` 1.0: its driver XML travels as text.
std::string Install(const std::string& sapCode) {
  return "<messageData><driverXMLData>&lt;DriverInfo&gt;&lt;ProductInfo&gt;&lt;SAPCode&gt;" +
         sapCode +
         "&lt;/SAPCode&gt;&lt;Platform&gt;linux64&lt;/Platform&gt;&lt;CodexVersion&gt;1.0"
         "&lt;/CodexVersion&gt;&lt;/ProductInfo&gt;&lt;/DriverInfo&gt;</driverXMLData>"
         "</messageData>";
}

class WorkflowManagerRecordsTest : public ::testing::Test {
 protected:
  // A run of `mode` over `products` with VRDR 1.0 recorded and installed;
  // the copy answers none of the requests named.
  WorkflowManager& Run(WorkflowHarness& harness, const std::vector<std::string>& products) {
    install_db_testing::BuildInstallDatabase(
        harness.sandbox.Path("var/lib/Velna/caps/nxruv.db"),
        harness.sandbox.Path("opt/Velna/Pro"), harness.sandbox.Path("opt/Velna/Gone"));
    std::vector<startup_testing::TestProduct> list(products.begin(), products.end());
    EXPECT_TRUE(startup_testing::FillProductList(harness.metaData, list));
    for (const char* request :
         {"uninstallNXProduct", "installNXProduct", "installThirdPartyProduct"}) {
      for (int i = 0; i < 4; ++i) harness.helper.script(request, {});
    }
    return harness.makeManager();
  }
};

TEST_F(WorkflowManagerRecordsTest, AnUnansweredRemovalIsJudgedByTheInstallDatabase) {
  WorkflowHarness harness(1);
  WorkflowManager& manager = Run(harness, {"VRDR"});
  // Nothing asked, nothing done.
  EXPECT_EQ(Work::kNotDone, manager.recordedWork());
  manager.sendInstallingRequest("uninstallNXProduct", Removal("VRDR"));
  EXPECT_EQ(Work::kNotDone, manager.recordedWork());
  // The product of the request is no longer recorded: the removal is done.
  manager.sendInstallingRequest("uninstallNXProduct", Removal("NONE"));
  EXPECT_EQ(Work::kAllDone, manager.recordedWork());
  // Nothing records what a third-party installer did.
  manager.sendInstallingRequest("installThirdPartyProduct", "<messageData/>");
  EXPECT_EQ(Work::kUnknown, manager.recordedWork());
  // The answer came: the product is done, whatever the database says.
  manager.sendInstallingRequest("uninstallNXProduct", Removal("VRDR"));
  harness.post(MessageGateway::kChannelWorkflow, "nxUninstallComplete");
  EXPECT_EQ(Work::kAllDone, manager.recordedWork());
  harness.destroyManager();
}

// A suite is done when every selected product is: those that answered, and
// the one whose install the database shows.
TEST_F(WorkflowManagerRecordsTest, ASuiteIsDoneWhenEverySelectedProductIs) {
  WorkflowHarness harness(4);
  WorkflowManager& manager = Run(harness, {"QRTZ", "VRDR"});
  auto first = harness.metaData.productsBegin();
  harness.metaData.currentProduct = std::next(first)->get();
  manager.sendInstallingRequest("installNXProduct", Install("VRDR"));
  // The first product has not been installed.
  EXPECT_EQ(Work::kNotDone, manager.recordedWork());
  (*first)->completed = true;
  EXPECT_EQ(Work::kAllDone, manager.recordedWork());
  // An install the database does not show leaves the suite not done.
  manager.sendInstallingRequest("installNXProduct", Install("NONE"));
  EXPECT_EQ(Work::kNotDone, manager.recordedWork());
  harness.destroyManager();
}

// A copy that a signal made quit refuses what it is asked afterwards. When
// the run's work is done (only a launch, or the desktop application's
// removal, was refused), the refusal is no error of the run: the view never
// sees it. When it is not (the next product's install was refused), the
// view gets the error as the cancel's, and the run ends cancelled. Either
// way the copy's end is no failure of the run.
TEST_F(WorkflowManagerRecordsTest, ARefusalOfASignalledCopyFailsOnlyWorkNotDone) {
  const std::string refusal = signalled_action::RefusalData(99);
  // An error of the library's own (the product could not start).
  std::string plainError;
  NXBSUtils::createErrorMessageData(plainError, 8107, false, "", "");
  struct Case {
    const char* name;
    bool done;
    const char* answer;
    std::string data;
    bool reachesTheView;
  };
  const Case cases[] = {
      {"launch after the work", true, "nxLaunchError", refusal, false},
      {"desktop application's removal after the work", true, "zepInstallError", refusal,
       false},
      {"next product refused", false, "nxInstallError", refusal, true},
      {"a launch that failed on its own", true, "nxLaunchError", plainError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkflowHarness harness(4);
    WorkflowManager& manager = Run(harness, {"QRTZ", "VRDR"});
    for (auto product = harness.metaData.productsBegin();
         product != harness.metaData.productsEnd(); ++product) {
      (*product)->completed = c.done;
    }
    harness.post(MessageGateway::kChannelWorkflow, c.answer, c.data);
    const std::vector<std::string> view = harness.names(MessageGateway::kChannelView);
    EXPECT_EQ(c.reachesTheView, std::find(view.begin(), view.end(), c.answer) != view.end());
    EXPECT_EQ(c.data == refusal, manager.helperQuitAfterSignal());
    harness.destroyManager();
  }
}

// A cancel that the copy answers as unfinished (its operation still runs)
// is the request's answer: the view is told what the records show of the
// run's work, by which the cancelled run ends, and the log says why.
TEST_F(WorkflowManagerRecordsTest, AnUnfinishedCancelTellsTheViewWhatTheRecordsShow) {
  const std::pair<std::string, std::string> cases[] = {
      {"uninstallNXProduct|" + Removal("VRDR"), "asBefore"},
      {"uninstallNXProduct|" + Removal("NONE"), "done"},
      {"installThirdPartyProduct|<messageData/>", "unknown"}};
  for (const auto& [request, shown] : cases) {
    SCOPED_TRACE(request);
    WorkflowHarness harness(1);
    WorkflowManager& manager = Run(harness, {"VRDR"});
    const size_t bar = request.find('|');
    manager.sendInstallingRequest(request.substr(0, bar), request.substr(bar + 1));
    harness.post(MessageGateway::kChannelWorkflow, "nxCancelUnfinished");
    std::string told;
    for (const Routed& message : harness.routed(MessageGateway::kChannelView)) {
      if (message.name == "cancelUnfinished") told = message.data;
    }
    EXPECT_NE(std::string::npos, told.find("<recordedWork>" + shown + "</recordedWork>"))
        << told;
    EXPECT_EQ(1, harness.log.Count("The cancel did not end the helper's operation, which still "
                                   "runs; the records show its work as " +
                                   shown));
    harness.destroyManager();
  }
}

}  // namespace
}  // namespace velna::workflow_testing
