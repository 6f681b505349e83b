// The messages of channel 1: what each one writes, forwards and signals.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "startup/testsupport/product_list_testutil.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/manager/workflow_harness_testutil.h"

namespace velna::workflow_testing {
namespace {

using startup_testing::FillProductList;
using startup_testing::TestProduct;
using W = WorkflowManager;

constexpr int kView = MessageGateway::kChannelView;
constexpr int kHelper = MessageGateway::kChannelOtherProcess;

// Which waits the message must end: kUser is checked through beginUserAction(), kHelperEvent
// through beginHelperAction(), kBoth through the two of them, and kNone expects both to return
// false.
enum Signal { kNone, kUser, kHelperEvent, kBoth };

// One row of the table below, filled by position, so a new field has to be added to each row in
// the same place. An empty data string posts the message without content, and a nullptr check
// means that the result and the signals are all there is to verify.
struct MessageCase {
  const char* name;
  std::string data;
  Signal signal;
  int result;  // the result field afterwards (-1 untouched)
  // Further checks on the manager and the harness.
  std::function<void(WorkflowHarness&)> check;
};

// Joins the children in as they are, without escaping. A row that carries XML as text must escape
// it itself, as the updateIsAvailable row does with &lt; and &gt;.
std::string MessageData(const std::string& children) {
  return "<messageData>" + children + "</messageData>";
}

// The index follows the order given to FillProductList: in the table test 0 is VLNA and 1 is KELP.
// It is not checked against the size of the list.
const ESDProductInfo& Product(WorkflowHarness& h, int index) {
  return *h.metaData.productsBegin()[index];
}

// Each row runs on a harness and manager of its own, so no row depends on what an earlier one left
// behind. The message is posted on the workflow channel, then the result, the two signals and the
// row's own check are compared in that order.
TEST(WorkflowManagerMessagesTest, EachMessageDoesWhatItsRowSays) {
  // Kept outside the table because its row uses it twice: as the data posted and, captured by
  // value, as the text the view must receive unchanged.
  const std::string installError = MessageData(
      "<errorData><errorCode>113</errorCode><isResumable>true</isResumable>"
      "</errorData>");
  const MessageCase cases[] = {
      {"UILoaded", "", kUser, -1, nullptr},
      {"signInComplete", MessageData("<deviceToken>dt</deviceToken>"), kUser, -1, nullptr},
      {"signInError", MessageData("<errorType>proxyError</errorType>"), kUser,
       W::kEventProxyError, nullptr},
      {"signInError", MessageData("<errorType>networkError</errorType>"), kUser,
       W::kEventOffline, nullptr},
      {"piiContinueButtonClicked",
       MessageData("<consentButtonLabel>Agree</consentButtonLabel>"), kUser, -1,
       [](WorkflowHarness& h) {
         // The button label becomes the part after the colon. The next row posts the same message
         // without data: no operation runs, yet the user's answer still counts.
         EXPECT_EQ(std::vector<std::string>{"savePIIPreferences:Agree"}, h.script.operations);
       }},
      {"piiContinueButtonClicked", "", kUser, -1,
       [](WorkflowHarness& h) { EXPECT_TRUE(h.script.operations.empty()); }},
      {"installOptionsContinueClicked",
       MessageData("<installLocation>/opt/Velna/Apps</installLocation>"
                   "<installLanguage>fr_FR</installLanguage>"),
       kUser, -1,
       [](WorkflowHarness& h) {
         // These values replace the "/keep" that the loop stores beforehand. The row after this
         // one posts text that is not XML: "/keep" stays, and the user wait ends all the same.
         EXPECT_EQ("/opt/Velna/Apps", h.config.getProductInstallLocation());
         EXPECT_EQ("fr_FR", h.config.getProductInstallLanguage());
       }},
      {"installOptionsContinueClicked", "not xml", kUser, -1,
       [](WorkflowHarness& h) { EXPECT_EQ("/keep", h.config.getProductInstallLocation()); }},
      {"suiteOptionsContinueClicked",
       MessageData("<installLanguage>de_DE</installLanguage><productDetails>"
                   "<VLNA-linux64-1.0><isSelected>false</isSelected></VLNA-linux64-1.0>"
                   "</productDetails>"),
       kUser, -1,
       [](WorkflowHarness& h) {
         // isSelected is text, so the comparison is with "false" and not with a bool. The entry is
         // found by an element named from code, platform and version, here VLNA-linux64-1.0.
         EXPECT_EQ("false", Product(h, 0).isSelected);
         EXPECT_EQ("true", Product(h, 1).isSelected) << "no entry: unchanged";
         // The message has no installLocation element, which leaves the stored folder alone. An
         // element that is present but empty is different: see locationRetryClicked, where it
         // overwrites the folder.
         EXPECT_EQ("/keep", h.config.getProductInstallLocation());
         EXPECT_EQ("de_DE", h.config.getProductInstallLanguage());
         // With VLNA deselected, KELP is the one product left and carries the whole weight of 1.0,
         // so the weights must have been worked out after the new selection was applied.
         EXPECT_FLOAT_EQ(1.0f, Product(h, 1).weight) << "weights of the selection";
       }},
      {"downloadOptionsContinueClicked",
       MessageData("<downloadLocation>/home/vela/Kits</downloadLocation>"), kUser, -1,
       [](WorkflowHarness& h) {
         EXPECT_EQ("/home/vela/Kits", h.config.getProductDownloadLocation());
       }},
      {"nxInstallError", installError, kNone, -1,
       [installError](WorkflowHarness& h) {
         auto view = h.routed(kView);
         // ASSERT_EQ returns from this lambda alone: it keeps view[0] from being read on an empty
         // vector, while the remaining rows still run.
         ASSERT_EQ(1u, view.size());
         EXPECT_EQ("nxInstallError", view[0].name);
         EXPECT_EQ(installError, view[0].data);
       }},
      {"nxInstallProgress", MessageData("<progressPercentage>50.000000</progressPercentage>"),
       kNone, -1,
       [](WorkflowHarness& h) {
         auto view = h.routed(kView);
         ASSERT_EQ(1u, view.size());
         EXPECT_EQ("updateProgress", view[0].name);
         // The view gets a converted figure: 50 reported here is shown as 65, while the same 50
         // from zepInstallProgress below is shown as 15. Both agree with a bar that gives its
         // first 30 points to the core component (0.5 * 30 = 15) and the other 70 to the product
         // (30 + 0.5 * 70 = 65).
         EXPECT_NE(std::string::npos, view[0].data.find("<progress>65</progress>"));
       }},
      {"zepInstallProgress", MessageData("<progressPercentage>50.000000</progressPercentage>"),
       kNone, -1,
       [](WorkflowHarness& h) {
         auto view = h.routed(kView);
         ASSERT_EQ(1u, view.size());
         EXPECT_NE(std::string::npos, view[0].data.find("<progress>15</progress>"));
         EXPECT_NE(
             std::string::npos,
             view[0].data.find("<isCoreComponentInstalling>true</isCoreComponentInstalling>"));
       }},
      {"nxInstallComplete", "", kHelperEvent, -1,
       [](WorkflowHarness& h) {
         EXPECT_TRUE(Product(h, 0).completed);
         EXPECT_FALSE(Product(h, 0).skipped);
         // The whole list is compared, so completion must send exactly one updateProgress to the
         // view. The uninstall counterpart further down marks the product completed too but sends
         // the view nothing.
         EXPECT_EQ(std::vector<std::string>{"updateProgress"}, h.names(kView));
       }},
      {"thirdPartyInstallComplete", "", kHelperEvent, -1,
       [](WorkflowHarness& h) { EXPECT_TRUE(Product(h, 0).completed); }},
      {"skipClicked", "", kHelperEvent, -1,
       [](WorkflowHarness& h) {
         // A skipped product is not a completed one, though its progress still goes to 100.
         EXPECT_TRUE(Product(h, 0).skipped);
         EXPECT_FALSE(Product(h, 0).completed);
         EXPECT_EQ(100, Product(h, 0).progress);
       }},
      {"nxUninstallComplete", "", kHelperEvent, -1,
       [](WorkflowHarness& h) {
         EXPECT_TRUE(Product(h, 0).completed);
         EXPECT_TRUE(h.names(kView).empty());
       }},
      {"keepUninstallPreferencesClicked", "", kUser, -1,
       [](WorkflowHarness& h) { EXPECT_TRUE(h.manager->keepUninstallPreferences()); }},
      {"removeUninstallPreferencesClicked", "", kUser, -1,
       [](WorkflowHarness& h) { EXPECT_FALSE(h.manager->keepUninstallPreferences()); }},
      {"nxLaunchProduct", "", kUser, W::kEventLaunchProduct, nullptr},
      {"suiteProductLaunchClicked",
       MessageData("<SapCode>KELP</SapCode><CodexVersion>1.0</CodexVersion>"
                   "<Platform>linux64</Platform>"),
       kNone, -1,
       [](WorkflowHarness& h) {
         // The operation joins the three elements as code, version, platform. That order differs
         // from the element names in suiteOptionsContinueClicked, which put the platform before
         // the version.
         EXPECT_EQ(std::vector<std::string>{"launchSuiteProduct:KELP-1.0-linux64"},
                   h.script.operations);
       }},
      {"locationRetryClicked", MessageData("<installLocation></installLocation>"), kHelperEvent,
       W::kEventRepeat,
       [](WorkflowHarness& h) {
         // hasValue shows that the key still exists, so the empty string is a stored value that
         // replaced "/keep" and not the sign of a missing entry.
         EXPECT_TRUE(h.config.hasValue("productInstallLocation"));
         EXPECT_EQ("", h.config.getProductInstallLocation());
       }},
      {"retryClicked", "", kNone, -1, nullptr},
      {"cancelClicked", "", kBoth, -1,
       [](WorkflowHarness& h) {
         // Cancelling is the one row that ends both waits, so it takes effect whether the run is
         // waiting for the user or for the helper.
         EXPECT_TRUE(h.manager->isCancelled());
         EXPECT_EQ(std::vector<std::string>{"showQuittingScreen"}, h.names(kView));
       }},
      {"updateNowClicked", "", kUser, W::kEventUpdateNow, nullptr},
      {"noUpdateAvailable", "", kHelperEvent, W::kEventNoUpdate, nullptr},
      {"updateIsAvailable", MessageData("<updateInfo>&lt;DriverInfo/&gt;</updateInfo>"),
       kHelperEvent, W::kEventUpdateAvailable,
       [](WorkflowHarness& h) { EXPECT_EQ("<DriverInfo/>", h.manager->updateInformation()); }},
      {"conflictingProcessRunning",
       MessageData("<errorData><conflictingProcesses/></errorData>"), kHelperEvent, -1,
       [](WorkflowHarness& h) {
         // The data is kept whole, with its messageData wrapper. updateInformation() in the row
         // above instead returns just the content of updateInfo, unescaped.
         EXPECT_EQ(MessageData("<errorData><conflictingProcesses/></errorData>"),
                   h.manager->conflictingProcessData());
       }},
      {"uiLoadError", "", kNone, -1,
       [](WorkflowHarness& h) {
         // routed() without a channel also counts the posted message, so a size of 1 means that
         // nothing was sent on.
         EXPECT_TRUE(h.routed().size() == 1u) << "nothing but the message itself";
         EXPECT_EQ(0, h.log.Count("uiLoadError"));
       }},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.data);
    WorkflowHarness harness(4);
    ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA"), TestProduct("KELP")}));
    // Stored before the message is posted, so that rows can tell a folder left alone from one that
    // was overwritten.
    harness.config.setProductInstallLocation("/keep");
    harness.makeManager();
    harness.post(MessageGateway::kChannelWorkflow, c.name, c.data);
    EXPECT_EQ(c.result, harness.manager->result());
    // begin* tells whether an answer was waiting, and forgets it.
    EXPECT_EQ(c.signal == kUser || c.signal == kBoth, harness.manager->beginUserAction());
    // For this message the helper wait is left unchecked, so the kNone in its row speaks for the
    // user wait alone.
    if (std::string(c.name) != "suiteProductLaunchClicked") {
      EXPECT_EQ(c.signal == kHelperEvent || c.signal == kBoth,
                harness.manager->beginHelperAction());
    }
    // A row's nullptr gives an empty std::function, and calling that would throw. The check runs
    // after the begin* calls, so it can't look for a waiting answer any more.
    if (c.check) c.check(harness);
  }
}

// A folder whose name is not UTF-8 (a Latin-1 byte: Linux names are bytes)
// reaches the page with U+FFFD in place of that byte; the page's answer that
// gives that text back keeps the folder, byte for byte, and never names the
// other folder that the text would name. Any other answer is taken as it is.
TEST(WorkflowManagerMessagesTest, APagesAnswerNeverTurnsAFolderIntoAnother) {
  // A \x escape takes in every hex digit that follows it, so the byte has to stay last in its
  // literal.
  const std::string latin1 = "/opt/caf\xE9";
  const std::string shown = "/opt/caf\xEF\xBF\xBD";
  struct Case {
    const char* message;
    const char* element;
    // In the first four rows the answer is the shown text and the Latin-1 folder must survive. The
    // \xC3\xA9 row is valid UTF-8 for the same letter, differs from the shown text and is
    // therefore stored as a new folder.
    std::string answer;
    std::string stored;
  } cases[] = {
      {"installOptionsContinueClicked", "installLocation", shown, latin1},
      {"suiteOptionsContinueClicked", "installLocation", shown, latin1},
      {"locationRetryClicked", "installLocation", shown, latin1},
      {"downloadOptionsContinueClicked", "downloadLocation", shown, latin1},
      {"installOptionsContinueClicked", "installLocation", "/opt/caf\xC3\xA9",
       "/opt/caf\xC3\xA9"},
      {"locationRetryClicked", "installLocation", "/opt/other", "/opt/other"},
      {"downloadOptionsContinueClicked", "downloadLocation", "/home/vela/Kits",
       "/home/vela/Kits"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + c.answer);
    // The element decides both how the harness is set up and which of the two stored folders is
    // compared at the end.
    const bool download = std::string(c.element) == "downloadLocation";
    WorkflowHarness harness(download ? 6 : 0);
    ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
    // Both folders start as the Latin-1 name, so whichever one the message concerns has an
    // original to be matched with.
    harness.config.setProductInstallLocation(latin1);
    harness.config.setProductDownloadLocation(latin1);
    harness.makeManager();
    // The page's answer is XML, built as every message is.
    std::string data;
    NXBSUtils::createMessageDataFromMap(data, {{c.element, c.answer}});
    harness.post(MessageGateway::kChannelWorkflow, c.message, data);
    EXPECT_EQ(c.stored, download ? harness.config.getProductDownloadLocation()
                                 : harness.config.getProductInstallLocation());
  }
}

// Three groups: answers that end the helper wait and send nothing on, thirdPartyLaunchError, which
// ends the wait and also reaches the view under another name, and errors that reach the view under
// their own name and leave the wait as it is.
TEST(WorkflowManagerMessagesTest, TheOtherHelperAnswersOnlyWakeTheHelperWait) {
  for (const char* name :
       {"nxLaunchComplete", "zepInstallComplete", "zepUninstallComplete", "nxCancelComplete",
        "thirdPartyLaunchComplete", "conflictingProcessNotRunning"}) {
    SCOPED_TRACE(name);
    WorkflowHarness harness(0);
    ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
    harness.makeManager();
    harness.post(MessageGateway::kChannelWorkflow, name);
    EXPECT_FALSE(harness.manager->beginUserAction());
    EXPECT_TRUE(harness.manager->beginHelperAction());
    EXPECT_EQ(-1, harness.manager->result());
    // Unlike nxInstallComplete and thirdPartyInstallComplete, these answers don't mark the current
    // product as completed.
    EXPECT_FALSE(harness.metaData.currentProduct->completed);
    EXPECT_EQ(1u, harness.routed().size());
  }
  // A third-party product that did not start is shown as a launch failure.
  {
    WorkflowHarness harness(4);
    harness.makeManager();
    harness.post(MessageGateway::kChannelWorkflow, "thirdPartyLaunchError",
                 "<messageData><errorData><errorCode>7</errorCode></errorData></messageData>");
    EXPECT_EQ(std::vector<std::string>{"nxLaunchError"}, harness.names(kView));
    EXPECT_TRUE(harness.manager->beginHelperAction());
  }
  for (const char* name :
       {"zepInstallError", "zepUninstallError", "nxUninstallError", "nxCheckForUpdateError",
        "nxLaunchError", "thirdPartyInstallError"}) {
    SCOPED_TRACE(name);
    WorkflowHarness harness(0);
    harness.makeManager();
    harness.post(MessageGateway::kChannelWorkflow, name, "<messageData/>");
    EXPECT_EQ(std::vector<std::string>{name}, harness.names(kView));
    // Passing the error to the view does not count as the helper's answer, so a run waiting for
    // the helper goes on waiting.
    EXPECT_FALSE(harness.manager->beginHelperAction());
  }
}

TEST(WorkflowManagerMessagesTest, ProxyCredentialsGoToTheViewInOrderAndAreStoredWhenAsked) {
  // Just the exact lower-case "true" asks for saving; "TRUE" and an empty element both count as
  // no.
  for (const char* rememberMe : {"true", "TRUE", ""}) {
    SCOPED_TRACE(rememberMe);
    WorkflowHarness harness(0);
    harness.makeManager();
    harness.post(
        MessageGateway::kChannelWorkflow, "proxyAlertLoginButtonClicked",
        MessageData("<userName>vela</userName><password>p&amp;w</password><rememberMe>" +
                    std::string(rememberMe) + "</rememberMe>"));
    EXPECT_EQ("vela", harness.manager->proxyUserName());
    // The password arrives escaped as p&amp;w, is held as p&w, and is escaped again in the message
    // to the view.
    EXPECT_EQ("p&w", harness.manager->proxyPassword());
    auto view = harness.routed(kView);
    ASSERT_EQ(1u, view.size());
    EXPECT_EQ("setProxyCredentials", view[0].name);
    const size_t user = view[0].data.find("<proxyUserName>vela</proxyUserName>");
    const size_t password = view[0].data.find("<proxyPassword>p&amp;w</proxyPassword>");
    // Both finds are checked against npos first: npos is the largest size_t, so a missing password
    // would otherwise pass the order check below.
    EXPECT_NE(std::string::npos, user) << view[0].data;
    EXPECT_NE(std::string::npos, password) << view[0].data;
    EXPECT_LT(user, password) << "the user name first";
    // The configuration gets the credentials for all three values of rememberMe; only the
    // saveProxyCredentials operation depends on it.
    EXPECT_EQ("vela", harness.config.getValue("proxyUserName"));
    EXPECT_EQ("p&w", harness.config.getValue("proxyPassword"));
    // The test for empty comes first because operations[0] must not be read when no operation ran.
    bool saved = !harness.script.operations.empty() &&
                 harness.script.operations[0] == "saveProxyCredentials";
    EXPECT_EQ(std::string(rememberMe) == "true", saved);
    // Outside a state that can be retried nothing is woken.
    EXPECT_FALSE(harness.manager->beginUserAction());
    EXPECT_TRUE(harness.routed(kHelper).empty());
  }
}

}  // namespace
}  // namespace velna::workflow_testing
