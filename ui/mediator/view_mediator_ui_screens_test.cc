/*
 * Drives a ViewMediatorUI with workflow messages and checks what comes out the other side:
 * messages to the page, answers to the workflow, the progress strip, the close button and the end
 * of the application. Messages go in through handleMessageFromGateway, and the page's answers come
 * back through pageSends on a recording view. The fixture's config, product list, log and
 * recorders outlive a single mediator, so a test that makes several of them resets whatever the
 * previous one changed. A mediator handles workflow messages only between the page's
 * "documentReady" and "quit", which is why the tests start from a loaded one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "startup/config/json_helpers.h"
#include "startup/testsupport/product_list_testutil.h"
#include "startup/utils/nxbs_utils.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"

namespace velna::ui_testing {
namespace {

using velna::startup_testing::FillProductList;
using velna::startup_testing::TestProduct;

// Builds the expected page data for a single key. The text goes through the NXBSUtils converter,
// which rewrites it in place, so exact string comparisons follow the converter's spacing and
// escaping instead of a hand-written literal.
std::string Json1(const std::string& key, const std::string& value) {
  std::string data;
  NXBSUtils::createMessageData(data, key, value);
  NXBSUtils::convertMessageDataToJSON(data);
  return data;
}

// An update with one product description and two dependencies, the first with an empty
// description. The page is expected to get them joined by "#@#": "A", "" and "B <script>" give
// "A#@##@#B <script>". The empty one keeps its place between two separators, and the XML entities
// arrive decoded.
const char kUpdateDriver[] =
    "<DriverInfo><ProductInfo><CodexVersion>2.0</CodexVersion><Description>A</Description>"
    "<Dependencies><Dependency><Description></Description></Dependency>"
    "<Dependency><Description>B &lt;script&gt;</Description></Dependency></Dependencies>"
    "</ProductInfo></DriverInfo>";

// Adds a suite variant to the shared fixture. A suite's mediator gets its own product list and
// application, so its tests read messages from the view handed back here, not through Pages().
class ViewMediatorUIScreensTest : public ViewMediatorUITestBase {
 protected:
  // A suite's mediator over the product list `suite`, launched; `view` gets
  // its main view.
  std::unique_ptr<ViewMediatorUI> MakeSuite(
      ESDMetaData& suite, std::shared_ptr<velna::testing::RecordingHtmlView>& view) {
    auto app = std::make_unique<velna::testing::FakeUIApplication>();
    // The recorder may already hold views, so the count taken before construction is the index of
    // the first view this mediator adds.
    const size_t before = views_.views().size();
    // Mode 4 is the suite mode, the one for which the main screen reports isSuite as "true". The
    // mediator is given the address of `suite`, so callers declare the list before the mediator
    // and it is destroyed after it.
    auto mediator = std::make_unique<ViewMediatorUI>(
        &gateway_, &config_, 4, nullptr, &suite, std::move(app),
        std::make_unique<RecordingDesktop>(desktop_));
    mediator->onApplicationDidFinishLaunching();
    view = views_.view(before);
    return mediator;
  }
};

// Every workflow message once the page is loaded: the page messages it
// makes, and what goes back to the workflow.
TEST_F(ViewMediatorUIScreensTest, WorkflowMessagesBecomeScreens) {
  const std::string progress = "<messageData><progress>42</progress></messageData>";
  const std::string download = "<messageData><downloadPath>/d</downloadPath></messageData>";
  const std::string codex =
      "<messageData><updatedCodexVersion>3.0</updatedCodexVersion></messageData>";
  // `pages` is compared in order and by count, while `workflow` holds only the names of the
  // messages sent back.
  struct Case {
    std::string name;
    std::string data;
    std::vector<Sent> pages;
    std::vector<std::string> workflow;
  };
  // The empty data in the "showErrorAlert" rows is not an expected value, since only the name is
  // compared there. "nxUninstallError" is the one error row that shows no page: the workflow gets
  // "skipClicked" instead. The last row differs from "showMainScreen" only in its first letter and
  // must do nothing, because message names are case-sensitive.
  const Case cases[] = {
      {"setProxyCredentials",
       "<messageData><proxyUserName>u</proxyUserName></messageData>",
       {},
       {}},
      {"showProxyAlert", "", {{"showProxyAlert", ""}}, {}},
      {"showZULScreen",
       "<messageData><zulURL>https://identity.velna.test/s</zulURL></messageData>",
       {{"showSpinnerScreen", ""}},
       {}},
      {"showPIIScreen", "", {{"showPIIScreen", ""}}, {}},
      {"showMainScreen",
       "",
       {{"showMainScreen", "{\"isCoreComponentInstalling\":\"true\",\"isSuite\":\"false\"}\n"}},
       {}},
      {"showPackageExpiredScreen", "", {{"showPackageExpiredScreen", ""}}, {}},
      {"showDownloadOptionScreen",
       "x",
       {{"pathSelectedInFileBrowser", "{\"selectedPath\":\"/srv/downloads\"}\n"},
        {"showDownloadOptionScreen", ""}},
       {}},
      {"updateProgress", progress, {{"updateProgress", Json1("progress", "42")}}, {}},
      {"showInstallFinishScreen",
       "",
       {{"showInstallFinishScreen", Json1("shouldHideProductLaunch", "false")}},
       {}},
      {"showUpdateFinishScreen",
       "",
       {{"showUpdateFinishScreen", Json1("shouldHideProductLaunch", "false")}},
       {}},
      {"showDownloadFinishScreen",
       download,
       {{"showDownloadFinishScreen", Json1("downloadPath", "/d")}},
       {}},
      {"showLaunchingProductScreen", "", {{"showLaunchingProductScreen", ""}}, {}},
      {"showQuittingScreen", "", {{"showQuittingScreen", ""}}, {}},
      {"showUninstallFinishScreen", "", {{"showUninstallFinishScreen", ""}}, {}},
      {"showUninstallPreferencesScreen", "", {{"showUninstallPreferencesScreen", ""}}, {}},
      {"showCheckingUpdateScreen", "", {{"showCheckingUpdateScreen", ""}}, {}},
      {"showNoNetworkScreen", "", {{"showNoNetworkScreen", ""}}, {}},
      {"updateCodexVersion",
       codex,
       {{"updateCodexVersion", Json1("updatedCodexVersion", "3.0")}},
       {}},
      {"showNoUpdateAvailableScreen", "", {{"showNoUpdateAvailableScreen", ""}}, {}},
      {"showUpdateAvailableScreen",
       kUpdateDriver,
       {{"updateCodexVersion", Json1("updatedCodexVersion", "2.0")},
        {"showUpdateAvailableScreen", Json1("updateDescriptionHTML", "A#@##@#B <script>")}},
       {}},
      {"genericError", ErrorMessageData("1", true), {{"showErrorAlert", ""}}, {}},
      {"launchSelfError", ErrorMessageData("1", true), {{"showErrorAlert", ""}}, {}},
      {"zepInstallError", ErrorMessageData("24", false), {{"showErrorAlert", ""}}, {}},
      {"downloadPackageError", ErrorMessageData("117", false), {{"showErrorAlert", ""}}, {}},
      {"thirdPartyInstallError", ErrorMessageData("5", false), {{"showErrorAlert", ""}}, {}},
      {"nxInstallError", ErrorMessageData("116", false), {{"showErrorAlert", ""}}, {}},
      {"nxUninstallError", ErrorMessageData("130", false), {}, {"skipClicked"}},
      {"nxCheckForUpdateError", ErrorMessageData("12", true), {{"showErrorAlert", ""}}, {}},
      {"nxLaunchError", ErrorMessageData("12", false), {{"showErrorAlert", ""}}, {}},
      {"conflictingProcessRunning", "", {{"showErrorAlert", ""}}, {}},
      {"quit", "", {{"showQuittingScreen", ""}}, {}},
      {"ShowMainScreen", "", {}, {}},
  };
  // The "showDownloadOptionScreen" row expects this path, sent as "selectedPath" ahead of the
  // screen itself.
  config_.setProductDownloadLocation("/srv/downloads");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh mediator, so one that has quit or shows an error cannot affect the
    // next row. The counts below rely on no page messages being left over from loading.
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway(c.name, c.data);
    const auto pages = Pages();
    // Stops the test before the loop below could index past the end of the shorter list.
    ASSERT_EQ(c.pages.size(), pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
      EXPECT_EQ(c.pages[i].name, pages[i].name);
      // Error pages are checked by the error tests.
      if (c.pages[i].name != "showErrorAlert") {
        EXPECT_EQ(c.pages[i].data, pages[i].data);
      }
    }
    EXPECT_EQ(c.workflow, workflow_.Names());
    // Before the page is ready, and after "quit", nothing is shown.
    for (bool quitFirst : {false, true}) {
      // The first pass leaves the page without its "documentReady"; the second makes it ready and
      // then quits. In both the row's message must have no effect.
      auto other = Make(0);
      if (quitFirst) {
        ASSERT_TRUE(main_->pageSends("documentReady", ""));
        other->handleMessageFromGateway("quit", "");
      }
      // Loading and quitting send messages of their own, "showQuittingScreen" among them. Clearing
      // here leaves only what the row's message causes.
      ClearPages();
      workflow_.Clear();
      other->handleMessageFromGateway(c.name, c.data);
      EXPECT_TRUE(Pages().empty());
      EXPECT_TRUE(workflow_.Messages().empty());
    }
  }
  // The misspelt name is delivered three times but logged as unknown once: the mediators that are
  // not ready or have quit turn it away before looking at its name.
  EXPECT_EQ(
      1, log_.Count("Unknown message received on message gateway. Message: 'ShowMainScreen'"));
  // The 32 rows are each delivered twice to a mediator that must refuse them, 64 deliveries in
  // all. One pass alone gives at most 32 log lines, so a count of 60 needs both the not-ready and
  // the after-quit refusals to be logged.
  EXPECT_LE(60, log_.Count("Failed to handle message from message gateway. UI not loaded."));
}

TEST_F(ViewMediatorUIScreensTest, ViewsAndCloseButton) {
  auto mediator = MakeLoaded(0);
  mediator->handleMessageFromGateway(
      "showZULScreen",
      "<messageData><zulURL>https://identity.velna.test/s</zulURL></messageData>");
  // The identity page is loaded into its own view, but that view stays hidden and the main view
  // stays current, where the table above expects the spinner.
  EXPECT_EQ("https://identity.velna.test/s", zul_->url());
  EXPECT_FALSE(zul_->visible());
  EXPECT_TRUE(main_->visible());
  EXPECT_EQ(ViewMediatorUI::kMainView, mediator->currentView());

  mediator->handleMessageFromGateway(
      "setProxyCredentials",
      "<messageData><proxyUserName>bob</proxyUserName><proxyPassword>s3cr3t</proxyPassword>"
      "</messageData>");
  // Both views must receive the credentials, including the hidden one, since each loads pages
  // through the proxy on its own.
  for (const auto& view : {main_, zul_}) {
    const auto calls = view->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("setAuthProxy", calls.back().name);
    EXPECT_EQ("bob", calls.back().first);
    EXPECT_EQ("s3cr3t", calls.back().second);
  }
  // The password goes to the views but must not turn up in the log, even though the message that
  // carried it was handled there.
  EXPECT_EQ(0, log_.Count("s3cr3t"));

  // Nothing to quit while the product starts; the proxy screen offers Quit,
  // and so does the close button.
  mediator->handleMessageFromGateway("showLaunchingProductScreen", "");
  EXPECT_FALSE(CloseButtonEnabled());
  mediator->handleMessageFromGateway("showProxyAlert", "");
  EXPECT_TRUE(CloseButtonEnabled());
  // Answering the proxy screen must not bring back the disabled state that the launching screen
  // had set.
  ASSERT_TRUE(main_->pageSends("proxyAlertLoginButtonClicked", "{\"userName\":\"u\"}"));
  EXPECT_TRUE(CloseButtonEnabled());
}

// The uninstaller keeps its close button disabled until the preferences
// screen, and again once an answer was given.
TEST_F(ViewMediatorUIScreensTest, UninstallCloseButtonLock) {
  auto mediator = MakeLoaded(1);
  EXPECT_FALSE(CloseButtonEnabled());
  // A page message other than the answer to the preferences screen must not release the lock.
  ASSERT_TRUE(main_->pageSends("retryClicked", ""));
  EXPECT_FALSE(CloseButtonEnabled());
  mediator->handleMessageFromGateway("showUninstallPreferencesScreen", "");
  EXPECT_TRUE(CloseButtonEnabled());
  ASSERT_TRUE(main_->pageSends("removeUninstallPreferencesClicked", ""));
  EXPECT_FALSE(CloseButtonEnabled());
  // The same message after the answer: the lock taken by the answer holds too.
  ASSERT_TRUE(main_->pageSends("retryClicked", ""));
  EXPECT_FALSE(CloseButtonEnabled());
}

TEST_F(ViewMediatorUIScreensTest, MainScreenAndFinishScreens) {
  for (int mode : {0, 1, 2, 4, 5, 6}) {
    auto mediator = MakeLoaded(mode);
    mediator->handleMessageFromGateway("showMainScreen", "");
    // The flags travel as the strings "true" and "false", not as JSON booleans, so they are
    // compared as text.
    EXPECT_EQ(ParseJsonText(Pages().at(0).data)["isSuite"].asString(),
              mode == 4 ? "true" : "false");
    // Only an install or a suite installs the core components next.
    EXPECT_EQ(ParseJsonText(Pages().at(0).data)["isCoreComponentInstalling"].asString(),
              mode == 0 || mode == 4 || mode == 5 ? "true" : "false");
  }
  // Set only after the loop, for the mediator made next. Without it the finish screen reports
  // "false", as the table in the first test expects.
  config_.setValue(ConfigXml::kHideProductLaunch, "true");
  auto mediator = MakeLoaded(0);
  mediator->handleMessageFromGateway("showInstallFinishScreen", "");
  EXPECT_EQ(Json1("shouldHideProductLaunch", "true"), Pages().at(0).data);
}

TEST_F(ViewMediatorUIScreensTest, ProgressReachesTheStripAndThePage) {
  auto mediator = MakeLoaded(0);
  // Loading may already have set the strip, so only values recorded from this index on are
  // compared.
  const size_t before = strip_->values().size();
  for (const char* value : {"42", "0", "100", "junk"}) {
    mediator->handleMessageFromGateway(
        "updateProgress",
        std::string("<messageData><progress>") + value + "</progress></messageData>");
  }
  const auto values = strip_->values();
  // Text that is not a number puts 0 on the strip. The page still gets all four messages, and
  // lastProgress keeps the raw text "junk" rather than the number made from it.
  EXPECT_EQ((std::vector<int>{42, 0, 100, 0}),
            std::vector<int>(values.begin() + static_cast<long>(before), values.end()));
  EXPECT_EQ(4u, Pages().size());
  EXPECT_EQ("junk", mediator->lastProgress());
}

// The strip keeps each progress until the next one (0 hides it), also under
// an error or a finish screen; it changes once the page has run the message
// that brings the progress (and with it the page's own change of screen),
// never before.
TEST_F(ViewMediatorUIScreensTest, TheStripTakesEachProgressOnceThePageHasIt) {
  auto mediator = MakeLoaded(0);
  const auto progress = [&](const char* value) {
    mediator->handleMessageFromGateway(
        "updateProgress",
        std::string("<messageData><progress>") + value + "</progress></messageData>");
  };
  const size_t before = strip_->values().size();
  // Returns the values since `before`. It copies the list first, so both iterators belong to the
  // same vector.
  const auto shown = [&] {
    const auto values = strip_->values();
    return std::vector<int>(values.begin() + static_cast<long>(before), values.end());
  };
  // While held, messages are recorded as sent but the page does not run them. That separates the
  // moment of sending from the moment the strip may change.
  main_->holdPageMessages(true);
  mediator->handleMessageFromGateway("showMainScreen", "");
  progress("42");
  EXPECT_EQ((std::vector<std::string>{"showMainScreen", "updateProgress"}), PageNames());
  EXPECT_TRUE(shown().empty());  // the page still shows what came before
  main_->runPageMessages();
  EXPECT_EQ(std::vector<int>{42}, shown());
  // From here on the page runs messages as they arrive, so the strip follows each progress at
  // once.
  main_->holdPageMessages(false);

  mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("113", true));
  EXPECT_EQ(std::vector<int>{42}, shown());  // the error page leaves the strip
  // 43 arrives under the error page, 60 after the retry and 100 under the finish screen. None of
  // those screen changes adds a value of its own, so the strip's history is exactly 42, 43, 60,
  // 100.
  progress("43");
  ASSERT_TRUE(main_->pageSends("retryClicked", ""));
  progress("60");
  mediator->handleMessageFromGateway("showInstallFinishScreen", "");
  progress("100");
  EXPECT_EQ((std::vector<int>{42, 43, 60, 100}), shown());
  EXPECT_EQ("100", mediator->lastProgress());
}

TEST_F(ViewMediatorUIScreensTest, QuitEndsTheApplication) {
  auto mediator = MakeLoaded(0);
  EXPECT_FALSE(mediator->canQuitNow());
  // As canQuitNow is still false, the request turns into a confirmation page and is not counted as
  // a termination.
  app_->terminate();  // the quit command before the workflow's "quit"
  EXPECT_EQ(0, app_->terminations());
  EXPECT_EQ(std::vector<std::string>{"showQuitConfirmation"}, PageNames());
  ClearPages();
  // The workflow's "quit" makes canQuitNow true and ends the application itself, with no second
  // terminate call from the test.
  mediator->handleMessageFromGateway("quit", "");
  EXPECT_TRUE(mediator->canQuitNow());
  EXPECT_EQ(1, app_->terminations());
  EXPECT_EQ(std::vector<std::string>{"showQuittingScreen"}, PageNames());
}

// The update's description travels as data; skipUpdateInfo shows only the
// version; an update without a version keeps the installed one and shows
// the update error.
TEST_F(ViewMediatorUIScreensTest, UpdateAvailable) {
  {
    auto mediator = MakeLoaded(2);
    mediator->handleMessageFromGateway("showUpdateAvailableScreen", kUpdateDriver);
    // The new version is written into the shared product list, while the mediator remembers the
    // one it replaced.
    EXPECT_EQ("2.0", list_.currentProduct->codexVersion);
    EXPECT_EQ("1.0", mediator->previousCodexVersion());
    EXPECT_EQ((std::vector<std::string>{"updateCodexVersion", "showUpdateAvailableScreen"}),
              PageNames());
  }
  // The previous block left 2.0 in the shared list. Without the reset, the next mediator would
  // start from the updated version.
  list_.currentProduct->codexVersion = "1.0";
  config_.setValue(ConfigXml::kSkipUpdateInfo, "true");
  {
    auto mediator = MakeLoaded(2);
    mediator->handleMessageFromGateway("showUpdateAvailableScreen", kUpdateDriver);
    EXPECT_EQ(std::vector<std::string>{"updateCodexVersion"}, PageNames());
    EXPECT_TRUE(main_->visible());
  }
  list_.currentProduct->codexVersion = "1.0";
  // Three ways to have no usable version: the element is missing, its value "../x" is not accepted
  // as a version, or the text is not XML. skipUpdateInfo is still on from the block above, so it
  // must not hide the error page either.
  for (const std::string& driver :
       {std::string(
            "<DriverInfo><ProductInfo><Description>A</Description></ProductInfo></DriverInfo>"),
        std::string("<DriverInfo><ProductInfo><CodexVersion>../x</CodexVersion></ProductInfo></"
                    "DriverInfo>"),
        std::string("not xml")}) {
    SCOPED_TRACE(driver);
    auto mediator = MakeLoaded(2);
    mediator->handleMessageFromGateway("showUpdateAvailableScreen", driver);
    EXPECT_EQ("1.0", list_.currentProduct->codexVersion);
    // Asserts before Pages()[0] is read, so a missing page ends the test instead of reading past
    // the end.
    ASSERT_EQ(std::vector<std::string>{"showErrorAlert"}, PageNames());
    const Json::Value page = ParseJsonText(Pages()[0].data);
    EXPECT_EQ("CheckForUpdateFailed", page["errorType"].asString());
    EXPECT_EQ("CheckForUpdateFailedTitle", page["errorTitle"].asString());
    // The failed check also shows in the exit code, although the mediator itself is still running.
    EXPECT_EQ(1, mediator->getProcessExitCode());
  }
}

TEST_F(ViewMediatorUIScreensTest, SuiteScreens) {
  ESDMetaData suite(&config_);
  TestProduct selected("VLNA", "1.0");
  TestProduct unselected("VDRW", "2.0");
  unselected.isSelected = "false";
  TestProduct failed("VSYN", "3.0");
  // Shares its id and version with `selected`, so the two collide wherever products are keyed by
  // those. Its isSelected of "no" must count as not selected, just like "false".
  TestProduct twin("VLNA", "1.0");
  twin.name = "Later twin";
  twin.isSelected = "no";
  ASSERT_TRUE(FillProductList(suite, {selected, unselected, failed, twin}));
  suite.supportedLanguages = {"en_US", "fr_FR"};
  config_.setProductInstallLanguage("fr_FR");
  auto it = suite.productsBegin();
  (*it)->name = "Velna <img src=x onerror=alert(1)>";
  (*it)->icons["Size20x19"] = "icons/vlna20.png";
  // Gives the third product an error for the finish screen to report. With buttonKind 1 and
  // offersRetryOrContinue set, the page is told to show Retry and not Continue. The "<b>"
  // parameter must arrive unchanged, as data.
  ESDProductInfo& failedProduct = **(it + 2);
  failedProduct.errorState.on = true;
  failedProduct.errorState.errorType = "ProductInstallationgenericHTTPError";
  failedProduct.errorState.errorCode = "113";
  failedProduct.errorState.errorParam = "<b>";
  failedProduct.errorState.buttonKind = 1;
  failedProduct.errorState.offersRetryOrContinue = true;

  std::shared_ptr<velna::testing::RecordingHtmlView> view;
  auto made = MakeSuite(suite, view);
  ViewMediatorUI& mediator = *made;
  ASSERT_TRUE(view->pageSends("documentReady", ""));

  mediator.handleMessageFromGateway("showSuiteOptionsScreen", "");
  auto pages = view->messagesToPage();
  const Json::Value options = ParseJsonText(pages.back().second);
  EXPECT_EQ("showSuiteOptionsScreen", pages.back().first);
  EXPECT_EQ("en_US,fr_FR", options["installLanguages"].asString());
  EXPECT_EQ("fr_FR", options["defaultLanguage"].asString());
  const Json::Value& details = options["productDetails"];
  // The options screen lists unselected products too, keyed by id, platform and version. Four
  // products give three entries because the twins share "VLNA-linux64-1.0", and the later one wins
  // with both its name and its index.
  ASSERT_EQ(3u, details.size());
  EXPECT_EQ("Later twin", details["VLNA-linux64-1.0"]["productName"].asString());
  const std::string first = std::to_string((*it)->productIndex);
  const std::string third = std::to_string(failedProduct.productIndex);
  EXPECT_EQ(std::to_string((*(it + 3))->productIndex),
            details["VLNA-linux64-1.0"]["productIndex"].asString());
  EXPECT_EQ("false", details["VDRW-linux64-2.0"]["isSelected"].asString());
  EXPECT_EQ("100", details["VSYN-linux64-3.0"]["productSize"].asString());

  mediator.handleMessageFromGateway("showSuiteInstallFinishScreen", "");
  pages = view->messagesToPage();
  const Json::Value finish = ParseJsonText(pages.back().second)["productDetails"];
  // The finish screen leaves out unselected products, so only the first and the third remain. It
  // is keyed by productIndex, which differs even between products with the same id and version.
  ASSERT_EQ(2u, finish.size());
  EXPECT_EQ("Velna <img src=x onerror=alert(1)>", finish[first]["productName"].asString());
  EXPECT_EQ("icons/vlna20.png", finish[first]["iconPath"].asString());
  // A product without an error has no "isError" member at all, rather than one set to "false".
  EXPECT_FALSE(finish[first].isMember("isError"));
  EXPECT_EQ("false", finish[first]["shouldHideProductLaunch"].asString());
  EXPECT_EQ("true", finish[third]["isError"].asString());
  EXPECT_EQ("<b>", finish[third]["errorParam"].asString());
  EXPECT_EQ("113", finish[third]["errorCode"].asString());
  EXPECT_EQ("true", finish[third]["showRetry"].asString());
  EXPECT_EQ("false", finish[third]["showContinue"].asString());
  EXPECT_EQ("true", finish[third]["isRetryable"].asString());
}

// The suite's finish screen offers Launch only for a product that something
// can start: ours (through the install-manager library), a third-party one
// with a launch command; never one without, nor one of the older installer.
TEST_F(ViewMediatorUIScreensTest, OnlyProductsThatCanStartGetALaunchButton) {
  ESDMetaData suite(&config_);
  TestProduct ours("VRDR", "1.0");
  // Both third-party products have an empty id. The finish screen can still tell them apart
  // because its entries are keyed by productIndex.
  TestProduct fonts("", "2.1");
  fonts.installerType = "ThirdParty";
  TestProduct tool("", "3.0");
  tool.installerType = "ThirdParty";
  TestProduct older("YOLD", "4.0");
  older.installerType = "YOLQ";
  // Differs from `ours` in that its own hideProductLaunch is set below, which must hide the button
  // although the product could be started.
  TestProduct hidden("VSYN", "1.0");
  ASSERT_TRUE(FillProductList(suite, {ours, fonts, tool, older, hidden}));
  auto it = suite.productsBegin();
  (*(it + 2))->launchCommand.path = "/opt/Velna/Tool/bin/tool";
  (*(it + 4))->hideProductLaunch = "true";
  std::shared_ptr<velna::testing::RecordingHtmlView> view;
  auto made = MakeSuite(suite, view);
  ViewMediatorUI& mediator = *made;
  ASSERT_TRUE(view->pageSends("documentReady", ""));
  mediator.handleMessageFromGateway("showSuiteInstallFinishScreen", "");
  const Json::Value finish =
      ParseJsonText(view->messagesToPage().back().second)["productDetails"];
  // Collects the flags in list order. A product without an entry would add an empty string, which
  // matches neither "true" nor "false" and fails the comparison.
  std::vector<std::string> hides;
  for (auto product = suite.productsBegin(); product != suite.productsEnd(); ++product) {
    hides.push_back(
        finish[std::to_string((*product)->productIndex)]["shouldHideProductLaunch"].asString());
  }
  // In order: ours can start, fonts has no launch command, tool has one, older uses the older
  // installer, and hidden is switched off by its own flag.
  EXPECT_EQ((std::vector<std::string>{"false", "true", "false", "true", "true"}), hides);
  EXPECT_EQ(ViewMediatorUI::PageState::kFinished, mediator.pageState());
}

}  // namespace
}  // namespace velna::ui_testing
