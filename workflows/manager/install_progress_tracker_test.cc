/*
 * Checks the tracker from the outside: percentages go in through sendProgress, and the expected
 * values are read from the "updateProgress" messages that the harness recorded for the view. A
 * fake clock sets the elapsed time, so the minutes are exact. One table covers the modes with a
 * single product or a package, a second test covers the weighted sum of a suite, and the last one
 * a mode that stays silent.
 */
#include "workflows/manager/install_progress_tracker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "foundation/xml/xml_parser.h"
#include "startup/testsupport/product_list_testutil.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace velna::workflow_testing {
namespace {

using startup_testing::FillProductList;
using startup_testing::TestProduct;

// A key is present only when its node was found and its value read, so a test can tell a field
// that was left out from one that is empty. Data that does not parse gives an empty map.
std::map<std::string, std::string> Fields(const std::string& data) {
  VORERaruz::XMLParser parser;
  std::map<std::string, std::string> fields;
  if (!parser.initWithXMLString(data)) return fields;
  for (const char* name :
       {"productName", "totalProducts", "currProductInProgress", "productProgress", "progress",
        "minutesLeftMin", "minutesLeftMax", "isSuite", "isCoreComponentInstalling"}) {
    std::string value;
    if (parser.getNodeForXQuery(std::string("/messageData/") + name) != nullptr &&
        parser.stringValueForXQuery(std::string("/messageData/") + name, value)) {
      fields[name] = value;
    }
  }
  return fields;
}

// One report of a sequence: the clock's seconds since the first report,
// the two percentages, and what the view must receive.
struct Step {
  int second;
  int product;
  int zep;
  int progress;
  // A pair of 0 and 0 is what the tracker sends while it has no estimate.
  int minutesMin;
  int minutesMax;
};

// One tracker lives through all steps of a case, so each expected value also depends on the steps
// before it. nonQV selects the smaller pair of desktop-application weights.
struct SequenceCase {
  const char* what;
  int mode;
  bool nonQV;
  std::vector<Step> steps;
};

TEST(InstallProgressTrackerTest, Arithmetic) {
  // Some of the numbers: a product at 80 gives 56 + 30 = 86, and the later 20 would give only 44.
  // A desktop application at 16 gives 4.8, cut to 4, which is under the limit of 0.3 x 20 = 6. In
  // mode 2, 60 percent at 60 s gives 100 x 1.1 / 60 / 2 = 0.9, cut to 0, so the bounds are 0 and
  // 2.
  const SequenceCase cases[] = {
      {"the desktop application seen running, then the product",
       0,
       false,
       {{0, -1, 50, 15, 0, 0},
        {10, -1, 100, 30, 0, 0},
        {20, 50, -1, 65, 0, 0},
        // 31 s: ((100 - 65) x 31 / 65 + 60) x 1.1 / 60 / 2 = 0.7 minutes.
        {31, 50, -1, 65, 0, 2}}},
      {"the estimate only comes down",
       1,
       false,
       // (50 x 600 / 50 + 60) x 1.1 / 60 / 2 = 6.05: 12 to 14 minutes.
       {{0, 10, -1, 10, 0, 0},
        {600, 50, -1, 50, 12, 14},
        {601, 55, -1, 55, 10, 12},
        {2000, 57, -1, 57, 10, 12}}},
      {"a finished desktop application not seen running counts little",
       0,
       false,
       {{0, -1, 100, 5, 0, 0}, {1, 50, -1, 52, 0, 0}}},
      {"the same for a product outside the family",
       5,
       true,
       {{0, -1, 100, 2, 0, 0}, {1, 50, -1, 51, 0, 0}}},
      {"progress never goes back",
       0,
       false,
       {{0, 80, -1, 86, 0, 0}, {1, 20, -1, 86, 0, 0}, {2, -1, -1, 86, 0, 0}}},
      {"nothing at all reports 0", 0, false, {{0, -1, -1, 0, 0, 0}}},
      {"too little progress for an estimate",
       0,
       false,
       {{0, -1, 10, 3, 0, 0}, {100, -1, 16, 4, 0, 0}}},
      {"no progress after 31 s keeps the first bounds",
       5,
       true,
       {{0, -1, 100, 2, 0, 0}, {40, -1, -1, 2, 10000, 10002}}},
      {"uninstall and update report the product's own value",
       2,
       false,
       {{0, 30, -1, 30, 0, 0}, {60, 60, -1, 60, 0, 2}}},
      {"package download", 6, false, {{0, 40, -1, 40, 0, 0}}},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    WorkflowHarness harness(c.mode);
    // The flag of a product outside the family comes from the description.
    velna::testing::TempDir dir;
    ASSERT_TRUE(harness.metaData.readFromSuiteXml(dir.WriteFile(
        "s.xml", std::string("<SuiteInfo><IsNonQVSuite>") + (c.nonQV ? "true" : "false") +
                     "</IsNonQVSuite><ProductInfos><ProductInfo><Name>Velna Studio</Name>"
                     "<InstallerType>NX</InstallerType><InstallData><NXData><SAPCode>VLNA"
                     "</SAPCode></NXData></InstallData></ProductInfo></ProductInfos>"
                     "</SuiteInfo>")));
    // Stops the case early if the description did not set the flag, since wrong weights would
    // otherwise show up only as wrong percentages.
    ASSERT_EQ(c.nonQV, harness.metaData.isNonQVProduct());
    velna::testing::FakeClock clock;
    InstallProgressTracker tracker(c.mode, &harness.gateway, nullptr, &harness.metaData, clock);
    int last = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.second);
      // Steps hold absolute seconds while the clock is moved by a difference in milliseconds: from
      // 600 to 601 it advances by 1000.
      clock.Advance((step.second - last) * 1000);
      last = step.second;
      tracker.sendProgress(step.product, step.zep, "");
      // The harness keeps the whole history, so the newest message is the last one. The message
      // has to be recorded by the time sendProgress returns.
      auto view = harness.routed(MessageGateway::kChannelView);
      ASSERT_FALSE(view.empty());
      EXPECT_EQ("updateProgress", view.back().name);
      auto fields = Fields(view.back().data);
      EXPECT_EQ(std::to_string(step.progress), fields["progress"]);
      EXPECT_EQ(std::to_string(step.minutesMin), fields["minutesLeftMin"]);
      EXPECT_EQ(std::to_string(step.minutesMax), fields["minutesLeftMax"]);
      EXPECT_EQ(step.zep != -1 ? "true" : "false", fields["isCoreComponentInstalling"]);
      EXPECT_EQ("false", fields["isSuite"]);
      // Mode 6 is the one mode in the table whose report leaves out the product fields.
      EXPECT_EQ(c.mode != 6, fields.contains("productName"));
    }
  }
}

TEST(InstallProgressTrackerTest, SuiteAddsTheProductsByWeight) {
  WorkflowHarness harness(4);
  TestProduct big("VLNA"), small("KELP"), unselected("QRTZ");
  big.installSize = "300";
  small.installSize = "100";
  unselected.isSelected = "false";
  ASSERT_TRUE(FillProductList(harness.metaData, {big, small, unselected}));
  // The expected values rest on weights of 0.75 and 0.25, which come from the sizes 300 and 100
  // with the unselected product left out.
  harness.metaData.computeProductProgressWeights();
  auto products = harness.metaData.productsBegin();
  products[0]->name = "Velna Studio";
  products[1]->name = "Kelp";
  velna::testing::FakeClock clock;
  InstallProgressTracker tracker(4, &harness.gateway, nullptr, &harness.metaData, clock);

  tracker.sendProgress(100, -1, "");
  // The first product is marked completed and the second made current before the next report, so
  // the 40 is stored on the second, and the position is 1 completed + 1 = 2.
  products[0]->completed = true;
  harness.metaData.currentProduct = products[1].get();
  tracker.sendProgress(40, -1, "");
  auto fields = Fields(harness.routed(MessageGateway::kChannelView).back().data);
  // (int)(100 x 0.75) + (int)(40 x 0.25) = 85; 0.7 x 85 + 30.
  EXPECT_EQ("89", fields["progress"]);
  EXPECT_EQ("40", fields["productProgress"]);
  EXPECT_EQ("Kelp", fields["productName"]);
  EXPECT_EQ("2", fields["totalProducts"]);
  EXPECT_EQ("2", fields["currProductInProgress"]);
  EXPECT_EQ("true", fields["isSuite"]);

  // A desktop-application report leaves the product's own value alone.
  tracker.sendProgress(-1, 50, "");
  EXPECT_EQ(40, products[1]->progress);
  fields = Fields(harness.routed(MessageGateway::kChannelView).back().data);
  // The desktop application at 50 gives only 15 on its own, so the 89 reached before is kept.
  EXPECT_EQ("89", fields["progress"]) << "never backwards";
  EXPECT_EQ("true", fields["isCoreComponentInstalling"]);
}

TEST(InstallProgressTrackerTest, TheHelperModeReportsNothing) {
  WorkflowHarness harness(3);
  velna::testing::FakeClock clock;
  InstallProgressTracker tracker(3, &harness.gateway, nullptr, &harness.metaData, clock);
  tracker.sendProgress(50, -1, "");
  // The check covers what the harness recorded on its channels, not just the view's messages.
  EXPECT_TRUE(harness.routed().empty());
}

}  // namespace
}  // namespace velna::workflow_testing
