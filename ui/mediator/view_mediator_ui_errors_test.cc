#include <glib.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "services/analytics/ets.h"
#include "services/testsupport/service_test_env_testutil.h"
#include "startup/config/json_helpers.h"
#include "startup/testsupport/product_list_testutil.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace velna::ui_testing {
namespace {

using velna::startup_testing::FillProductList;
using velna::startup_testing::TestProduct;

class ViewMediatorUIErrorsTest : public ViewMediatorUITestBase {
 protected:
  // The one page message of the last step, parsed; fails unless it is `name`.
  Json::Value OnlyPage(const std::string& name) {
    const auto pages = Pages();
    EXPECT_EQ(1u, pages.size());
    if (pages.size() != 1) return Json::Value();
    EXPECT_EQ(name, pages[0].name);
    ClearPages();
    return ParseJsonText(pages[0].data);
  }
};

TEST_F(ViewMediatorUIErrorsTest, ErrorPagesCarryTheTableChoice) {
  list_.currentProduct->moreInfoUrl = "https://velna.test/more";
  struct Case {
    int mode;
    std::string message;
    std::string data;
    std::map<std::string, std::string> members;
  };
  const Case cases[] = {
      {0,
       "nxInstallError",
       ErrorMessageData("113", true),
       {{"errorType", "ProductInstallationgenericHTTPError"},
        {"errorTitle", "ProductInstallationTitlegenericHTTPError"},
        {"errorCode", "113"},
        {"showRetry", "true"},
        {"showContinue", "false"},
        {"showLearnMoreButton", "false"},
        {"errorParam", ""},
        {"appendParamsAtEnd", ""}}},
      {2,
       "zepInstallError",
       ErrorMessageData("24", true),
       {{"errorType", "ZEPInstallAdminErrorUpdate"},
        {"errorTitle", "RetryUpdatingTitle"},
        {"showRetry", "true"}}},
      {0,
       "genericError",
       ErrorMessageData("1", true),
       {{"errorType", "InitErrorGeneric"}, {"errorCode", ""}, {"showRetry", "false"}}},
      {0,
       "launchSelfError",
       ErrorMessageData("1", true),
       {{"errorCode", "1"}, {"showRetry", "true"}}},
      {0,
       "thirdPartyInstallError",
       ErrorMessageData("5", false),
       {{"errorType", "ThirdPartyProductInstallationGenericError"},
        {"errorCode", ""},
        {"errorParam", "5"},
        {"showLearnMoreButton", "true"},
        {"moreInfoLink", "https://velna.test/more"}}},
      {6,
       "downloadPackageError",
       ErrorMessageData("117", false),
       {{"errorType", "PackageDownloadGenericHTTPError"}, {"showRetry", "true"}}},
      {1,
       "conflictingProcessRunning",
       "<messageData><errorData><conflictingProcesses><process>&lt;img src=x "
       "onerror=alert(1)&gt;"
       "</process></conflictingProcesses></errorData></messageData>",
       {{"errorType", "ProductInstallationconflictingProcessErr"},
        {"errorCode", "131"},
        {"errorParam", "<br>- <img src=x onerror=alert(1)><br>"},
        {"showContinue", "true"},
        {"errorTitle", "ProductUnInstallationTitleConflict"},
        {"appendParamsAtEnd", "true"}}},
      {0,
       "nxInstallError",
       ErrorMessageData("195", false,
                        "<errorDetail>&lt;SystemRequirement&gt;&lt;FailingDescription&gt;&amp;"
                        "lt;script&amp;gt;"
                        "&lt;/FailingDescription&gt;&lt;/SystemRequirement&gt;</errorDetail>"),
       {{"errorType", "InitErrorIncompatibleHardware"},
        {"errorParam", "<script>"},
        {"showLearnMoreButton", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " mode " + std::to_string(c.mode));
    auto mediator = MakeLoaded(c.mode);
    mediator->handleMessageFromGateway(c.message, c.data);
    const Json::Value page = OnlyPage("showErrorAlert");
    for (const auto& [key, value] : c.members) {
      EXPECT_EQ(value, page[key].asString()) << key;
    }
    EXPECT_FALSE(page.isMember("showSkipButton"));
    // The page offers Quit: the close button asks as Quit does.
    EXPECT_TRUE(CloseButtonEnabled());
    EXPECT_EQ(ViewMediatorUI::PageState::kAsking, mediator->pageState());
    EXPECT_TRUE(mediator->viewErrorState().on);
  }
}

// In a suite an error that may be skipped offers Skip beside Retry, and one
// without Retry or Continue skips the product at once.
TEST_F(ViewMediatorUIErrorsTest, SuiteSkips) {
  {
    auto mediator = MakeLoaded(4);
    mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("113", true));
    const Json::Value page = OnlyPage("showErrorAlert");
    EXPECT_EQ("true", page["showSkipButton"].asString());
    EXPECT_EQ("true", page["showRetry"].asString());
    EXPECT_TRUE(workflow_.Messages().empty());
  }
  {
    auto mediator = MakeLoaded(4);
    mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("116", false));
    EXPECT_TRUE(Pages().empty());
    EXPECT_EQ(std::vector<std::string>{"skipClicked"}, workflow_.Names());
    // The product keeps its error for the finish screen.
    EXPECT_TRUE(list_.currentProduct->errorState.on);
    EXPECT_EQ("ProductInstallationInvalidFile", list_.currentProduct->errorState.errorType);
  }
  {
    // Outside a suite the same error shows its page without Skip.
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("116", false));
    EXPECT_FALSE(OnlyPage("showErrorAlert").isMember("showSkipButton"));
  }
  {
    // A launch from the suite's finish screen that fails is shown, never
    // skipped: the user learns why nothing started.
    auto mediator = MakeLoaded(4);
    mediator->handleMessageFromGateway("showSuiteInstallFinishScreen", "");
    ClearPages();
    ASSERT_TRUE(main_->pageSends("suiteProductLaunchClicked", "{\"SapCode\":\"VLNA\"}"));
    workflow_.Clear();
    mediator->handleMessageFromGateway("nxLaunchError", ErrorMessageData("8107", false));
    const Json::Value page = OnlyPage("showErrorAlert");
    EXPECT_EQ("NXLaunchFailedTitle", page["errorTitle"].asString());
    EXPECT_EQ("8107", page["errorCode"].asString());
    EXPECT_TRUE(workflow_.Messages().empty());
  }
  {
    // A path alert with Retry in a suite.
    auto mediator = MakeLoaded(4);
    mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("179", false));
    EXPECT_EQ("true", OnlyPage("showErrorAlertForPath")["showSkipButton"].asString());
  }
}

// A path alert, the warning that hides it, and its return; a new location
// from the chooser is shown in the same alert.
TEST_F(ViewMediatorUIErrorsTest, PathAlertsAndTheirSavedState) {
  config_.setProductInstallLocation("/opt/Velna");
  auto mediator = MakeLoaded(0);
  mediator->handleMessageFromGateway(
      "nxInstallError",
      ErrorMessageData("133", false,
                       "<errorDetail>/opt needs 2 GB</errorDetail><moreInfoLink>"
                       "https://velna.test/disk</moreInfoLink>"));
  Json::Value alert = OnlyPage("showErrorAlertForPath");
  EXPECT_EQ("133", alert["errorCode"].asString());
  EXPECT_EQ("ProductInstallationTitlediskSpaceErr", alert["alertTitle"].asString());
  EXPECT_EQ("ProductInstallationdiskSpaceErr3", alert["alertText"].asString());
  EXPECT_EQ("Quit", alert["leftBtnText"].asString());
  EXPECT_EQ("Retry", alert["rightBtnText"].asString());
  EXPECT_EQ("/opt/Velna", alert["installLocation"].asString());
  EXPECT_EQ("true", alert["showAlertIcon"].asString());
  EXPECT_EQ("/opt needs 2 GB", alert["errorParam"].asString());
  EXPECT_EQ("https://velna.test/disk", alert["moreInfoLink"].asString());
  EXPECT_EQ("1", alert["errorParamType"].asString());
  EXPECT_TRUE(list_.currentProduct->errorState.on);
  EXPECT_TRUE(list_.currentProduct->errorState.offersRetryOrContinue);

  // The chooser finds a place: the alert comes back with it.
  {
    std::lock_guard<std::mutex> lock(desktop_->mutex);
    desktop_->chooserPath = "/srv/apps";
  }
  ASSERT_TRUE(
      main_->pageSends("locationChangeClicked", "{\"installLocation\":\"/opt/Velna\"}"));
  alert = OnlyPage("showErrorAlertForPath");
  EXPECT_EQ("/srv/apps", alert["installLocation"].asString());
  EXPECT_EQ("/srv/apps", mediator->viewPathErrorState().installLocation);

  // The chooser refuses the place: only the warning.
  {
    std::lock_guard<std::mutex> lock(desktop_->mutex);
    desktop_->chooserResult = false;
    desktop_->chooserCode = "4";
  }
  ASSERT_TRUE(
      main_->pageSends("locationChangeClicked", "{\"installLocation\":\"/opt/Velna\"}"));
  EXPECT_EQ("InstallLocationNetworkPathErr",
            OnlyPage("showWarningAlert")["errorType"].asString());
  // Closing the warning brings the alert back.
  ASSERT_TRUE(main_->pageSends("warningCloseClicked", ""));
  EXPECT_EQ("/srv/apps", OnlyPage("showErrorAlertForPath")["installLocation"].asString());

  // Retrying the location clears the alert and the product's error.
  ASSERT_TRUE(main_->pageSends("locationRetryClicked", "{\"installLocation\":\"/srv/apps\"}"));
  EXPECT_FALSE(mediator->viewPathErrorState().on);
  EXPECT_FALSE(list_.currentProduct->errorState.on);
  EXPECT_EQ(std::vector<std::string>{"locationRetryClicked"}, workflow_.Names());
  ASSERT_TRUE(main_->pageSends("warningCloseClicked", ""));
  EXPECT_TRUE(Pages().empty());
}

TEST_F(ViewMediatorUIErrorsTest, RetryClearsTheSavedPage) {
  auto mediator = MakeLoaded(0);
  mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("113", true));
  EXPECT_TRUE(list_.currentProduct->errorState.on);
  EXPECT_EQ(113, mediator->getExitCode());
  ClearPages();
  ASSERT_TRUE(main_->pageSends("retryClicked", ""));
  EXPECT_FALSE(mediator->viewErrorState().on);
  EXPECT_FALSE(list_.currentProduct->errorState.on);
  EXPECT_TRUE(CloseButtonEnabled());
  EXPECT_EQ(0, mediator->getExitCode());
  ASSERT_TRUE(main_->pageSends("warningCloseClicked", ""));
  EXPECT_TRUE(Pages().empty());
  // Without a current product only the mediator's state changes.
  mediator->handleMessageFromGateway("genericError", "");
  list_.currentProduct = nullptr;
  ASSERT_TRUE(main_->pageSends("retryClicked", ""));
  EXPECT_FALSE(mediator->viewErrorState().on);
}

// The run ends with the code of its last error, as the silent run does.
TEST_F(ViewMediatorUIErrorsTest, ExitCodeOfTheLastError) {
  struct Step {
    std::string message;
    std::string data;
    int exitCode;
    int processExitCode;
  };
  const std::vector<Step> steps = {
      {"nxInstallError", ErrorMessageData("116", false), 116, 116},
      {"zepInstallError", ErrorMessageData("24", true), 24, 24},
      {"conflictingProcessRunning", "", 24, 24},
      {"genericError", ErrorMessageData("abc", false), 1, 1},
      {"nxInstallError", ErrorMessageData("130", false), 0, 0},
      {"thirdPartyInstallError", ErrorMessageData("3010", false), 3010, 1},
      {"nxLaunchError", ErrorMessageData("-5", false), -5, 1},
      {"downloadPackageError", "", 1, 1},
  };
  auto mediator = MakeLoaded(0);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message + " " + step.data);
    mediator->handleMessageFromGateway(step.message, step.data);
    EXPECT_EQ(step.exitCode, mediator->getExitCode());
    EXPECT_EQ(step.processExitCode, mediator->getProcessExitCode());
  }
}

// An expired package ends the run with its code, as the silent run does,
// also when the user leaves through the quit question.
TEST_F(ViewMediatorUIErrorsTest, AnExpiredPackageEndsWithItsCode) {
  auto mediator = MakeLoaded(6);
  mediator->handleMessageFromGateway("showPackageExpiredScreen", "");
  EXPECT_EQ(132, mediator->getProcessExitCode());
  ASSERT_TRUE(main_->pageSends("quitClicked", ""));
  ASSERT_TRUE(main_->pageSends("quitConfirmationYesClicked", ""));
  EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
  EXPECT_EQ(132, mediator->getProcessExitCode());
}

// The no-network and proxy screens that the workflow shows by name stand for
// the run's failure, as the silent run's codes say: leaving through the quit
// question keeps their code; Retry and the proxy log-in run the step again
// and clear it, and a run that then succeeds ends with 0.
TEST_F(ViewMediatorUIErrorsTest, TheNoNetworkAndProxyScreensEndTheRunWithTheirCode) {
  const std::string login = "{\"userName\":\"u\",\"password\":\"p\",\"rememberMe\":\"false\"}";
  struct Case {
    const char* screen;
    std::string data;
    const char* goOn;  // the page's answer that runs the step again
    std::string goOnData;
    int code;
  };
  const Case cases[] = {
      {"showNoNetworkScreen", "", "retryClicked", "", 118},
      {"showProxyAlert", "", "proxyAlertLoginButtonClicked", login, 124},
      // The same screens reached through a product's error.
      {"nxInstallError", ErrorMessageData("118", true), "retryClicked", "", 118},
      {"nxInstallError", ErrorMessageData("124", false), "proxyAlertLoginButtonClicked", login,
       124},
  };
  for (const Case& c : cases) {
    for (int mode : {0, 2, 6}) {
      SCOPED_TRACE(std::string(c.screen) + " " + c.data + " mode " + std::to_string(mode));
      {
        // The user closes the window there and answers Yes.
        auto mediator = MakeLoaded(mode);
        mediator->handleMessageFromGateway(c.screen, c.data);
        EXPECT_EQ(c.code, mediator->getProcessExitCode());
        mediator->handleQuitRequest();
        ASSERT_FALSE(PageNames().empty());
        EXPECT_EQ("showQuitConfirmation", PageNames().back());
        ASSERT_TRUE(main_->pageSends("quitConfirmationYesClicked", ""));
        EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
        EXPECT_EQ(c.code, mediator->getExitCode());
        EXPECT_EQ(c.code, mediator->getProcessExitCode());
      }
      {
        // The user goes on, and the step succeeds.
        workflow_.Clear();
        auto mediator = MakeLoaded(mode);
        mediator->handleMessageFromGateway(c.screen, c.data);
        ASSERT_TRUE(main_->pageSends(c.goOn, c.goOnData));
        EXPECT_EQ(0, mediator->getProcessExitCode());
        EXPECT_EQ(std::vector<std::string>{c.goOn}, workflow_.Names());
      }
      workflow_.Clear();
    }
  }
}

TEST_F(ViewMediatorUIErrorsTest, NoNetworkAndProxyScreens) {
  struct Case {
    std::string message;
    std::string data;
    std::string page;
    bool closeButton;
  };
  const Case cases[] = {
      {"nxInstallError", ErrorMessageData("118", true), "showNoNetworkScreen", true},
      {"nxInstallError", ErrorMessageData("124", false), "showProxyAlert", true},
      {"zepInstallError", ErrorMessageData("206", false), "showNoNetworkScreen", true},
      {"zepInstallError", ErrorMessageData("212", true), "showProxyAlert", true},
      {"downloadPackageError", ErrorMessageData("118", false), "showNoNetworkScreen", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.data);
    // Both screens offer Quit: the close button asks as it does, also in the
    // uninstaller, whose close button is locked while it works.
    auto mediator = MakeLoaded(1);
    EXPECT_FALSE(CloseButtonEnabled());
    mediator->handleMessageFromGateway(c.message, c.data);
    EXPECT_EQ(std::vector<std::string>{c.page}, PageNames());
    EXPECT_EQ(c.closeButton, CloseButtonEnabled());
    EXPECT_FALSE(mediator->viewErrorState().on);
  }
}

// The install options offer the installed product's folder and lock it.
TEST_F(ViewMediatorUIErrorsTest, InstallOptionsFromTheInstallDatabase) {
  list_.supportedLanguages = {"en_US", "de_DE"};
  config_.setProductInstallLanguage("de_DE");
  list_.currentProduct->baseVersion = "1.0";
  {
    // No database at all: only the languages.
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway("showInstallOptionScreen", "");
    const Json::Value page = OnlyPage("showInstallOptionScreen");
    EXPECT_EQ("en_US,de_DE", page["installLanguages"].asString());
    EXPECT_EQ("de_DE", page["defaultLanguage"].asString());
    EXPECT_FALSE(page.isMember("locationDropdownDisabled"));
    EXPECT_EQ(1, log_.Count("Failed to read the install database to check install status"));
    // The default location is named by its folder: the applications folder,
    // or the one given on the command line.
    EXPECT_EQ(sandbox_.Path("opt/Velna"), page["defaultInstallLocation"].asString());
    config_.setProductInstallLocation("/srv/apps");
    ClearPages();
    mediator->handleMessageFromGateway("showInstallOptionScreen", "");
    EXPECT_EQ("/srv/apps",
              OnlyPage("showInstallOptionScreen")["defaultInstallLocation"].asString());
    mediator->handleMessageFromGateway("showSuiteOptionsScreen", "");
    EXPECT_EQ("/srv/apps",
              OnlyPage("showSuiteOptionsScreen")["defaultInstallLocation"].asString());
    // A folder whose name is not UTF-8 is shown as display text, U+FFFD in
    // place of the byte; the page's answer that gives it back keeps the
    // folder (the workflow's part).
    config_.setProductInstallLocation("/srv/caf\xE9");
    ClearPages();
    mediator->handleMessageFromGateway("showInstallOptionScreen", "");
    EXPECT_EQ("/srv/caf\xEF\xBF\xBD",
              OnlyPage("showInstallOptionScreen")["defaultInstallLocation"].asString());
    config_.setProductInstallLocation("");
  }
  { NXRUVDBHelper create(1, false); }
  const std::string folder = sandbox_.Path("opt/Velna/Draw");
  ASSERT_TRUE(VORERaruz::FileUtils::CreateDirectoryAtPath(folder, false));
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(sandbox_.Path("var/lib/Velna/caps/nxruv.db").c_str(), &db));
  const std::string family = NXRUVDBHelper::getProcessorFamily("linux64") ? "64Bit" : "32Bit";
  const std::string sql =
      "INSERT INTO product_installation_info VALUES ('VLNA', '0.9', '" + family +
      "', 1);"
      "INSERT INTO product_installation_meta_info VALUES ('VLNA', '1.0', '" +
      family +
      "', 'LatestInstalledVersion', '0.9');"
      "INSERT INTO product_installation_meta_info VALUES ('VLNA', '0.9', '" +
      family + "', 'InstallDir', '" + folder + "');";
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr));
  {
    // The latest installed version by base version: locked, but no folder for
    // the new version yet.
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway("showInstallOptionScreen", "");
    EXPECT_EQ("true",
              OnlyPage("showInstallOptionScreen")["locationDropdownDisabled"].asString());
  }
  const std::string more =
      "INSERT INTO product_installation_meta_info VALUES ('VLNA', '1.0', '" + family +
      "', 'InstallDir', '" + folder + "');";
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, more.c_str(), nullptr, nullptr, nullptr));
  sqlite3_close(db);
  {
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway("showInstallOptionScreen", "");
    const auto pages = Pages();
    ASSERT_EQ(2u, pages.size());
    EXPECT_EQ("pathSelectedInFileBrowser", pages[0].name);
    EXPECT_EQ(folder, ParseJsonText(pages[0].data)["selectedPath"].asString());
    EXPECT_EQ("showInstallOptionScreen", pages[1].name);
    EXPECT_EQ("true", ParseJsonText(pages[1].data)["locationDropdownDisabled"].asString());
  }
}

// The error events: one per page shown, none for a page shown again; after
// a final error no cancel event.
TEST(ViewMediatorUIAnalyticsTest, ErrorEventsOncePerErrorAndNoCancelAfterAFinalOne) {
  velna::services_testing::ServiceTestEnvironment services;
  services.AcknowledgeEvents();
  velna::testing::ScopedRecordingHtmlViews views;
  MessageGateway gateway;
  WorkflowRecorder workflow(gateway);
  ConfigXml config;
  ESDMetaData list(&config);
  ASSERT_TRUE(FillProductList(list, {TestProduct("VLNA")}));
  AnalyticsManager analytics(0, nullptr, &config, &list, nullptr);
  auto desktop = std::make_shared<RecordingDesktop::Record>();
  {
    ViewMediatorUI mediator(&gateway, &config, 0, &analytics, &list,
                            std::make_unique<velna::testing::FakeUIApplication>(),
                            std::make_unique<RecordingDesktop>(desktop));
    mediator.onApplicationDidFinishLaunching();
    auto main = views.view(0);
    ASSERT_TRUE(main->pageSends("documentReady", ""));
    mediator.handleMessageFromGateway("updateProgress",
                                      "<messageData><progress>37</progress></messageData>");
    // A retryable error, shown again after a declined quit.
    mediator.handleMessageFromGateway("nxInstallError", ErrorMessageData("113", true));
    mediator.handleQuitRequest();
    ASSERT_TRUE(main->pageSends("quitConfirmationNoClicked", ""));
    // A final one: quitting cancels at once, without a cancel event.
    mediator.handleMessageFromGateway("zepInstallError", ErrorMessageData("23", false));
    mediator.handleQuitRequest();
    EXPECT_EQ("cancelClicked", workflow.Names().back());
    ASSERT_TRUE(analytics.sendEvent(10));  // the last event of the run
    bool ended = false;
    for (int count = 1; count < 10 && !ended; ++count) {
      if (!services.server().WaitForRequests(count, std::chrono::seconds(120))) break;
      for (const auto& request : services.server().Requests()) {
        if (request.body.find("DOVOZ_INSTALL_END") != std::string::npos) ended = true;
      }
    }
    ASSERT_TRUE(ended);
    mediator.handleMessageFromGateway("quit", "");
  }
  std::vector<std::string> posted;
  for (const auto& request : services.server().Requests()) {
    if (request.path == "/hsmessaging/rest") posted.push_back(request.body);
  }
  ASSERT_EQ(3u, posted.size());
  EXPECT_NE(std::string::npos, posted[0].find("DOVOZ_INSTALL_ERROR"));
  EXPECT_NE(std::string::npos, posted[0].find("DownloadError"));
  EXPECT_NE(std::string::npos, posted[0].find("37"));
  EXPECT_NE(std::string::npos, posted[1].find("DOVOZ_INSTALL_ZEP_INSTALL_ERROR"));
  EXPECT_NE(std::string::npos, posted[2].find("DOVOZ_INSTALL_END"));
  for (const auto& body : posted) {
    EXPECT_EQ(std::string::npos, body.find("DOVOZ_INSTALL_CANCEL_CLICKED"));
  }
  etsShutDown();
}

// Runs what other threads posted to the main thread.
void RunPostedWork() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The event service holds every post until it is released.
class HeldEventService {
 public:
  explicit HeldEventService(velna::testing::TestHttpServer& server) {
    // The server's threads may outlive this object: they share the state.
    server.SetRouteHandler(
        "/hsmessaging/rest",
        [state = state_](const velna::testing::HttpRequestRecord& request) {
          std::unique_lock<std::mutex> lock(state->mutex);
          // A bound only, so that a failing test cannot hang the server.
          state->released.wait_for(lock, std::chrono::seconds(120),
                                   [&state] { return state->release; });
          VORERaruz::XMLParser parser;
          std::string guid;
          if (parser.initWithXMLString(request.body)) {
            (void)parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventGuid", guid);
          }
          return velna::testing::HttpResponse::Text(
              200, "<EventListAck><EventAck eventGuid=\"" + guid + "\"/></EventListAck>");
        });
  }
  ~HeldEventService() { Release(); }
  void Release() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->release = true;
    state_->released.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// How a window run ends with an event still being posted. Where the user or
// a signal asked for the end, the window goes after the short drain, the
// post abandoned. A run that ends by itself (the Close of its finish screen,
// the window closed there, Quit on a final error) shows its quitting screen
// and keeps it until its events are posted, as a silent run waits for them;
// a signal during that wait ends it after the short drain too (the run ends
// as it is).
TEST(ViewMediatorUIAnalyticsTest, ARunThatEndsByItselfPostsItsEventsBehindTheQuittingScreen) {
  const auto finish = [](ViewMediatorUI& m) {
    m.handleMessageFromGateway("showInstallFinishScreen", "");
  };
  const auto working = [](ViewMediatorUI& m) {
    m.handleMessageFromGateway("showMainScreen", "");
  };
  struct Case {
    const char* what;
    std::function<void(ViewMediatorUI&)> screen;
    std::function<void(ViewMediatorUI&, velna::testing::RecordingHtmlView&)> end;
    bool asked;
    // While the quitting screen waits for the post: a signal.
    bool signalled = false;
  } cases[] = {
      {"the finish screen's Close", finish,
       [](ViewMediatorUI&, velna::testing::RecordingHtmlView& page) {
         ASSERT_TRUE(page.pageSends("installFinishCloseClicked", ""));
       },
       false},
      {"the window closed on the finish screen", finish,
       [](ViewMediatorUI& m, velna::testing::RecordingHtmlView&) { m.handleQuitRequest(); },
       false},
      {"Quit on a final error",
       [](ViewMediatorUI& m) {
         m.handleMessageFromGateway("zepInstallError", ErrorMessageData("23", false));
       },
       [](ViewMediatorUI& m, velna::testing::RecordingHtmlView&) { m.handleQuitRequest(); },
       false},
      {"Yes to the quit question", working,
       [](ViewMediatorUI& m, velna::testing::RecordingHtmlView& page) {
         m.handleQuitRequest();
         ASSERT_TRUE(page.pageSends("quitConfirmationYesClicked", ""));
       },
       true},
      {"a signal while working", working,
       [](ViewMediatorUI& m, velna::testing::RecordingHtmlView&) {
         m.cancelForSignal(SIGTERM);
         RunPostedWork();
       },
       true},
      {"a signal on the finish screen", finish,
       [](ViewMediatorUI& m, velna::testing::RecordingHtmlView&) {
         m.cancelForSignal(SIGTERM);
         RunPostedWork();
       },
       true},
      {"a signal behind the quitting screen", finish,
       [](ViewMediatorUI&, velna::testing::RecordingHtmlView& page) {
         ASSERT_TRUE(page.pageSends("installFinishCloseClicked", ""));
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    velna::services_testing::ServiceTestEnvironment services;
    HeldEventService held(services.server());
    velna::testing::ScopedRecordingHtmlViews views;
    MessageGateway gateway;
    WorkflowRecorder workflow(gateway);
    ConfigXml config;
    ESDMetaData list(&config);
    ASSERT_TRUE(FillProductList(list, {TestProduct("VLNA")}));
    AnalyticsManager analytics(0, nullptr, &config, &list, nullptr);
    auto owned = std::make_unique<velna::testing::FakeUIApplication>();
    velna::testing::FakeUIApplication* app = owned.get();
    {
      ViewMediatorUI mediator(
          &gateway, &config, 0, &analytics, &list, std::move(owned),
          std::make_unique<RecordingDesktop>(std::make_shared<RecordingDesktop::Record>()));
      app->initViewMediator(&mediator);
      mediator.onApplicationDidFinishLaunching();
      auto page = views.view(0);
      ASSERT_TRUE(page->pageSends("documentReady", ""));
      c.screen(mediator);
      // The run's last event is on its way; the service holds it.
      ASSERT_TRUE(analytics.sendEvent(10));
      ASSERT_TRUE(services.server().WaitForRequests(1, std::chrono::seconds(120)));
      c.end(mediator, *page);
      ASSERT_EQ("cancelClicked", workflow.Names().back());
      mediator.handleMessageFromGateway("quit", "");
      EXPECT_EQ("showQuittingScreen", page->messagesToPage().back().first);
      RunPostedWork();
      if (c.asked) {
        // Gone after the short drain, the post still held.
        EXPECT_EQ(1, app->terminations());
      } else {
        // The quitting screen stays while the post is held; the window ends
        // once it is answered, or after the short drain from a signal.
        EXPECT_EQ(0, app->terminations());
        const auto from = std::chrono::steady_clock::now();
        if (c.signalled) {
          mediator.cancelForSignal(SIGTERM);
        } else {
          held.Release();
        }
        const auto limit = from + std::chrono::seconds(120);
        while (app->terminations() == 0 && std::chrono::steady_clock::now() < limit) {
          RunPostedWork();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(1, app->terminations());
        EXPECT_EQ("showQuittingScreen", page->messagesToPage().back().first);
        if (c.signalled) {
          // A guard only: the whole drain would take kShutDownDrain (10 s).
          EXPECT_LT(std::chrono::steady_clock::now() - from,
                    AnalyticsManager::kShutDownDrain / 2);
          EXPECT_EQ(0, mediator.getExitCode()) << "the run ends as it is";
        }
      }
      // Whatever was still held goes.
      held.Release();
    }
  }
  etsShutDown();
}

}  // namespace
}  // namespace velna::ui_testing
