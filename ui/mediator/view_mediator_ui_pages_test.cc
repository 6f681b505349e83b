#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "startup/config/json_helpers.h"
#include "startup/testsupport/product_list_testutil.h"
#include "startup/utils/nxbs_utils.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"

namespace velna::ui_testing {
namespace {

using VORERaruz::FileUtils;

std::string Converted(const std::string& json) {
  std::string text = json;
  NXBSUtils::convertJSONToMessageData(text);
  return text;
}

class ViewMediatorUIPagesTest : public ViewMediatorUITestBase {
 protected:
  // An uninstall whose removal runs: its preferences kept, its progress
  // shown; what the workflow got so far is cleared.
  void StartTheRemoval(std::unique_ptr<ViewMediatorUI>& mediator) {
    mediator = MakeLoaded(1);
    mediator->handleMessageFromGateway("showUninstallPreferencesScreen", "");
    ASSERT_TRUE(main_->pageSends("keepUninstallPreferencesClicked", ""));
    mediator->handleMessageFromGateway("updateProgress",
                                       "<messageData><progress>47</progress></messageData>");
    workflow_.Clear();
  }
};

// Every page message that reaches the workflow: what goes there, with which
// data, and what happens to the close button.
TEST_F(ViewMediatorUIPagesTest, PageMessagesReachTheWorkflow) {
  const std::string suiteXml =
      "<messageData><installLocation>/opt/Velna</installLocation><installLanguage>fr_FR"
      "</installLanguage><productDetails>{\"a\":\"b\"}</productDetails></messageData>";
  const std::string proxyJson =
      "{\"userName\":\"bob\",\"password\":\"s3cr3t\",\"rememberMe\":\"true\"}";
  struct Case {
    std::string message;
    std::string data;
    std::vector<Sent> expected;
    int closeButton;  // -1 unchanged (still enabled), 0 disabled, 1 enabled
  };
  const Case cases[] = {
      {"piiContinueButtonClicked",
       "{\"consentButtonLabel\":\"Yes\"}",
       {{"piiContinueButtonClicked", Converted("{\"consentButtonLabel\":\"Yes\"}")}},
       -1},
      {"installOptionsContinueClicked",
       "{\"installLocation\":\"/opt\",\"installLanguage\":\"en_US\"}",
       {{"installOptionsContinueClicked",
         Converted("{\"installLocation\":\"/opt\",\"installLanguage\":\"en_US\"}")}},
       -1},
      {"suiteOptionsContinueClicked",
       suiteXml,
       {{"suiteOptionsContinueClicked", suiteXml}},
       -1},
      {"downloadOptionsContinueClicked",
       "<messageData><downloadLocation>/home/u/Downloads"
       "</downloadLocation></messageData>",
       {{"downloadOptionsContinueClicked",
         "<messageData><downloadLocation>/home/u/Downloads</downloadLocation></messageData>"}},
       -1},
      {"proxyAlertLoginButtonClicked",
       proxyJson,
       {{"proxyAlertLoginButtonClicked", Converted(proxyJson)}},
       1},
      {"retryClicked", "{\"x\":\"1\"}", {{"retryClicked", ""}}, 1},
      {"skipClicked", "{\"x\":\"1\"}", {{"skipClicked", ""}}, -1},
      {"installFinishLaunchClicked", "", {{"nxLaunchProduct", ""}}, -1},
      {"suiteProductLaunchClicked",
       "{\"SapCode\":\"VLNA\"}",
       {{"suiteProductLaunchClicked", Converted("{\"SapCode\":\"VLNA\"}")}},
       -1},
      {"installFinishCloseClicked", "", {{"cancelClicked", ""}}, 0},
      {"UninstallFinishCloseClicked", "", {{"cancelClicked", ""}}, 0},
      {"keepUninstallPreferencesClicked", "", {{"keepUninstallPreferencesClicked", ""}}, 0},
      {"removeUninstallPreferencesClicked", "", {{"removeUninstallPreferencesClicked", ""}}, 0},
      {"updateNowClicked", "", {{"updateNowClicked", ""}}, -1},
      {"noUpdateAvailableCloseClicked", "", {{"cancelClicked", ""}}, 0},
      {"locationRetryClicked",
       "{\"installLocation\":\"/opt\"}",
       {{"locationRetryClicked", Converted("{\"installLocation\":\"/opt\"}")}},
       -1},
      {"quitConfirmationYesClicked", "", {{"cancelClicked", ""}}, 0},
      {"overrideCrossButtonState", "{\"x\":\"1\"}", {}, -1},
      {"carouselLoadComplete", "", {}, -1},
      {"DocumentReady", "", {}, -1},
      {"bogus", "{\"password\":\"hunter2\"}", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto mediator = MakeLoaded(0);
    app_->mainWindow().setCloseButtonEnabled(true);
    ASSERT_TRUE(main_->pageSends(c.message, c.data));
    const auto sent = workflow_.Messages();
    ASSERT_EQ(c.expected.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(c.expected[i].name, sent[i].name);
      EXPECT_EQ(c.expected[i].data, sent[i].data);
    }
    EXPECT_EQ(c.closeButton != 0, CloseButtonEnabled());
  }
  EXPECT_EQ(1, log_.Count("Unknown message received from view. Message: 'bogus'"));
  EXPECT_EQ(0, log_.Count("hunter2"));
  EXPECT_EQ(0, log_.Count("s3cr3t"));
}

TEST_F(ViewMediatorUIPagesTest, InitializeCarriesThePageData) {
  config_.setAppLocale("fr_FR");
  config_.setValue(ConfigXml::kCarouselType, "a&b");
  list_.name = "Velna <b>Draw</b> & Co";
  auto mediator = Make(1);
  ASSERT_TRUE(main_->pageSends("documentReady", ""));
  auto pages = Pages();
  ASSERT_EQ(1u, pages.size());
  EXPECT_EQ("initialize", pages[0].name);
  const Json::Value init = ParseJsonText(pages[0].data);
  EXPECT_EQ("Velna <b>Draw</b> & Co", init["entityName"].asString());
  EXPECT_EQ("mac", init["platform"].asString());
  EXPECT_EQ("true", init["isUninstall"].asString());
  EXPECT_EQ("false", init["isUpdate"].asString());
  EXPECT_EQ("false", init["isVoxrPackageDownloading"].asString());
  EXPECT_EQ("Velna Draw", init["applicationName"].asString());
  EXPECT_EQ("false", init["isHighDpi"].asString());
  EXPECT_EQ("false", init["isNonQV"].asString());
  EXPECT_TRUE(init["resourcePathMap"].isObject());
  EXPECT_TRUE(init["localizationStringMap"].isObject());
  EXPECT_EQ(
      "?sapCode=VLNA&locale=fr_FR&isHighDpi=false&hideVersion=false&productName=Velna%20%3Cb"
      "%3EDraw%3C%2Fb%3E%20%26%20Co&productVersion=1.0&carouselType=a%26b",
      init["contentURL"].asString());
  // The first "documentReady" tells the workflow once; the uninstaller's
  // close button stays disabled every time.
  EXPECT_EQ(std::vector<std::string>{"UILoaded"}, workflow_.Names());
  EXPECT_FALSE(CloseButtonEnabled());
  EXPECT_EQ(1, app_->bringToFrontCount());
  app_->mainWindow().setCloseButtonEnabled(true);
  ASSERT_TRUE(main_->pageSends("documentReady", ""));
  EXPECT_EQ(std::vector<std::string>{"UILoaded"}, workflow_.Names());
  EXPECT_EQ((std::vector<std::string>{"initialize", "initialize"}), PageNames());
  EXPECT_FALSE(CloseButtonEnabled());
  EXPECT_EQ(1, log_.Count("UI loaded"));
}

// The window carries its title from the start and shows once its page is
// ready, not before.
TEST_F(ViewMediatorUIPagesTest, TheWindowShowsWithItsTitleWhenThePageIsReady) {
  auto mediator = Make(0);
  EXPECT_FALSE(app_->mainWindow().isVisible());
  EXPECT_EQ(mediator->getWindowTitle(), app_->mainWindow().title());
  EXPECT_EQ("Velna Draw", app_->mainWindow().title());
  EXPECT_EQ(0, app_->bringToFrontCount());
  ASSERT_TRUE(main_->pageSends("documentReady", ""));
  EXPECT_TRUE(app_->mainWindow().isVisible());
  EXPECT_EQ(1, app_->bringToFrontCount());
  // Its load and its frames' loads change nothing then.
  ASSERT_TRUE(main_->pageFinishesLoad("file:///main.html"));
  EXPECT_EQ(1, app_->bringToFrontCount());

  // A page that loads but never says it is ready still gets its window, so
  // that the user can close it; closing it then ends the run at once.
  auto silent = Make(0);
  ASSERT_TRUE(main_->pageFinishesLoad("file:///main.html"));
  EXPECT_TRUE(app_->mainWindow().isVisible());
  EXPECT_EQ(1, log_.Count("The installer's page loaded without saying that it is ready"));
  silent->handleQuitRequest();
  EXPECT_EQ(1, app_->terminations());
}

// A suite's page is about the suite: its name heads the page until the
// progress names the product being installed; the product that happens to be
// the list's current one before the workflow chose one is not the page's.
TEST_F(ViewMediatorUIPagesTest, ASuitesPageIsAboutTheSuite) {
  ASSERT_TRUE(velna::startup_testing::FillProductList(
      list_, {velna::startup_testing::TestProduct("VRDR", "1.0"),
              velna::startup_testing::TestProduct("KFNT", "2.1")}));
  list_.name = "Velna Studio";
  auto mediator = Make(4);
  ASSERT_TRUE(main_->pageSends("documentReady", ""));
  const Json::Value init = ParseJsonText(Pages().at(0).data);
  EXPECT_EQ("Velna Studio", init["applicationName"].asString());
  EXPECT_EQ("Velna Studio", init["entityName"].asString());
  EXPECT_EQ(0u, init["contentURL"].asString().find("?sapCode=&"))
      << init["contentURL"].asString();
}

TEST_F(ViewMediatorUIPagesTest, PackageDownloadInitialize) {
  ASSERT_TRUE(list_.readVOXRPackageJson(
      "{\"packageName\":\"Studio Pack\",\"downloadFileName\":\"pack.zip\"}"));
  list_.name = "Studio Pack";
  auto mediator = Make(6);
  ASSERT_TRUE(main_->pageSends("documentReady", ""));
  const Json::Value init = ParseJsonText(Pages().at(0).data);
  EXPECT_EQ("Studio Pack", init["applicationName"].asString());
  EXPECT_EQ("true", init["isVoxrPackageDownloading"].asString());
  EXPECT_EQ("?locale=en_US&isHighDpi=false&packageName=Studio%20Pack",
            init["contentURL"].asString());
}

TEST_F(ViewMediatorUIPagesTest, AddressesOnlyHttpAndHttps) {
  struct Case {
    std::string message;
    std::string data;
    std::string opened;  // empty: nothing opened
  };
  const Case cases[] = {
      {"openurl", "https://velna.test/help", "open https://velna.test/help 0"},
      {"openurl", "file:///etc/passwd", ""},
      {"openurl", "javascript:alert(1)", ""},
      {"openurl", "", ""},
      {"learnMoreClicked", "{\"url\":\"http://velna.test/kb?a=1\"}",
       "open http://velna.test/kb?a=1 1"},
      {"learnMoreClicked", "{\"url\":\"ftp://velna.test/kb\"}", ""},
      {"learnMoreClicked", "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.data);
    {
      std::lock_guard<std::mutex> lock(desktop_->mutex);
      desktop_->calls.clear();
    }
    auto mediator = MakeLoaded(0);
    ASSERT_TRUE(main_->pageSends(c.message, c.data));
    const auto calls = DesktopCalls();
    if (c.opened.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(std::vector<std::string>{c.opened}, calls);
    }
    EXPECT_TRUE(workflow_.Messages().empty());
  }
}

TEST_F(ViewMediatorUIPagesTest, AdminConsoleOfThePackage) {
  ASSERT_TRUE(
      list_.readVOXRPackageJson("{\"adminConsoleUrl\":\"https://admin.velna.test/p\"}"));
  auto mediator = MakeLoaded(6);
  ASSERT_TRUE(main_->pageSends("packageExpiredOpenAdminConsoleClicked", ""));
  EXPECT_EQ(std::vector<std::string>{"open https://admin.velna.test/p 1"}, DesktopCalls());
}

// Files are shown only when they lie inside the download folder.
TEST_F(ViewMediatorUIPagesTest, FilesOnlyInsideTheDownloadFolder) {
  const std::string downloads = sandbox_.Path("home/u/Downloads");
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(downloads, false));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(downloads + "/pack.zip", "zip"));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(sandbox_.Path("secret.txt"), "x"));
  config_.setProductDownloadLocation(downloads);
  ASSERT_TRUE(list_.readVOXRPackageJson("{\"downloadFileName\":\"pack.zip\"}"));
  struct Case {
    std::string message;
    std::string data;
    std::string shown;
  };
  const Case cases[] = {
      {"downloadFinishOpenInFinderClicked", "", "file " + downloads + "/pack.zip"},
      {"openFileURL", downloads + "/pack.zip", "file " + downloads + "/pack.zip"},
      {"openFileURL", downloads + "\\pack.zip", "file " + downloads + "/pack.zip"},
      {"openFileURL", downloads + "/../../../secret.txt", ""},
      {"openFileURL", sandbox_.Path("secret.txt"), ""},
      {"openFileURL", "/etc/passwd", ""},
      {"openFileURL", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.data);
    {
      std::lock_guard<std::mutex> lock(desktop_->mutex);
      desktop_->calls.clear();
    }
    auto mediator = MakeLoaded(6);
    ASSERT_TRUE(main_->pageSends(c.message, c.data));
    const auto calls = DesktopCalls();
    if (c.shown.empty()) {
      EXPECT_TRUE(calls.empty());
    } else {
      EXPECT_EQ(std::vector<std::string>{c.shown}, calls);
    }
  }
}

// Show in folder with the session's own desktop: no file manager on the
// session bus, and xdg-open (a stand-in first on PATH, slow as a web browser
// that starts in its place) started only when the desktop has a handler of
// folders. Without one, the page names the file (with its folder) at once
// and the log says so; xdg-open never runs.
TEST_F(ViewMediatorUIPagesTest, ShowInFolderNamesTheFileWhenNoFileManagerAnswers) {
  const std::string downloads = sandbox_.Path("home/u/My Downloads");
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(downloads, false));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(downloads + "/pack.zip", "zip"));
  // A second download of the package, saved under a name of its own.
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(downloads + "/pack(1).zip", "zip"));
  config_.setProductDownloadLocation(downloads);
  ASSERT_TRUE(list_.readVOXRPackageJson("{\"downloadFileName\":\"pack(1).zip\"}"));
  velna::testing::TempDir bin;
  velna::testing::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  sessionDesktop_ = true;
  const std::string asked = bin.Path("asked");
  // It runs until the test releases it (at most a minute), then says so.
  const std::string release = bin.Path("release");
  const std::string ended = bin.Path("ended");
  bin.WriteFile("xdg-open",
                "#!/bin/sh\nprintf '%s' \"$1\" > '" + asked + ".part'\n/bin/mv '" + asked +
                    ".part' '" + asked + "'\ni=0\nwhile [ ! -e '" + release +
                    "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n: > '" + ended +
                    "'\n",
                0755);
  for (const bool handler : {false, true}) {
    SCOPED_TRACE(handler ? "a file manager opens folders" : "nothing opens folders");
    velna::testing::ScopedDesktopEnvironment desktop(
        bin.Path(handler ? "desktop-with" : "desktop-without"), handler);
    for (const std::string& file : {asked, release, ended}) std::remove(file.c_str());
    log_.Clear();
    auto mediator = MakeLoaded(6);
    ASSERT_TRUE(main_->pageSends("downloadFinishOpenInFinderClicked", ""));
    // The click did not wait for xdg-open, which waits for its release.
    EXPECT_FALSE(FileUtils::PathExists(ended)) << "the click waited for xdg-open";
    const std::string line =
        "No file manager showed " + downloads + "/pack(1).zip; the page shows its path instead";
    if (!handler) {
      ASSERT_EQ(std::vector<std::string>{"showWarningAlert"}, PageNames());
      const Json::Value page = ParseJsonText(Pages().at(0).data);
      EXPECT_EQ("FolderNotShownTitle", page["errorTitle"].asString());
      EXPECT_EQ("FolderNotShownText", page["errorType"].asString());
      EXPECT_EQ(downloads + "/pack(1).zip", page["filePath"].asString());
      EXPECT_EQ(1, log_.Count(line));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ("", velna::testing::ReadFile(asked)) << "xdg-open ran without a handler";
      // The dialog's OK leaves the finish screen as it was.
      ClearPages();
      ASSERT_TRUE(main_->pageSends("warningCloseClicked", ""));
      EXPECT_TRUE(PageNames().empty());
    } else {
      EXPECT_TRUE(PageNames().empty());
      EXPECT_EQ(0, log_.Count(line));
      std::string opened;
      for (int i = 0; i < 200 && opened.empty(); ++i) {  // up to 10 s
        opened = velna::testing::ReadFile(asked);
        if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_EQ(downloads, opened);
    }
    ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(release, ""));
    EXPECT_TRUE(workflow_.Messages().empty());
  }
}

TEST_F(ViewMediatorUIPagesTest, FolderChooserAndLocationWarnings) {
  struct Case {
    bool result;
    std::string chosen;
    std::string code;
    std::string warning;  // the message key, empty: none
    std::string selected;
  };
  const Case cases[] = {
      {true, "/opt/Other", "0", "", "/opt/Other"},
      {true, "", "0", "", "/opt/Velna"},
      {false, "/media/usb", "3", "InstallLocationFlashPathErr", "/opt/Velna"},
      {false, "/", "1", "InstallLocationRootPathErr", "/opt/Velna"},
      {false, "", "7", "InstallLocationGenericErr", "/opt/Velna"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.chosen);
    {
      std::lock_guard<std::mutex> lock(desktop_->mutex);
      desktop_->chooserResult = c.result;
      desktop_->chooserPath = c.chosen;
      desktop_->chooserCode = c.code;
    }
    auto mediator = MakeLoaded(0);
    ASSERT_TRUE(main_->pageSends("loadFileBrowser", "{\"defaultPath\":\"/opt/Velna\"}"));
    auto pages = Pages();
    if (!c.warning.empty()) {
      ASSERT_EQ(2u, pages.size());
      EXPECT_EQ("showWarningAlert", pages[0].name);
      const Json::Value warning = ParseJsonText(pages[0].data);
      EXPECT_EQ("ProductInstallationTitleInvalidPath", warning["errorTitle"].asString());
      EXPECT_EQ(c.warning, warning["errorType"].asString());
      pages.erase(pages.begin());
    }
    ASSERT_EQ(1u, pages.size());
    EXPECT_EQ("pathSelectedInFileBrowser", pages[0].name);
    EXPECT_EQ(c.selected, ParseJsonText(pages[0].data)["selectedPath"].asString());
    EXPECT_EQ(std::vector<std::string>{"browse /opt/Velna"}, DesktopCalls());
    std::lock_guard<std::mutex> lock(desktop_->mutex);
    desktop_->calls.clear();
  }
}

// Closing the window: a confirmation, unless an error page offers nothing
// to go on with.
TEST_F(ViewMediatorUIPagesTest, QuitRequests) {
  {
    auto mediator = MakeLoaded(0);
    mediator->handleQuitRequest();
    EXPECT_EQ(std::vector<std::string>{"showQuitConfirmation"}, PageNames());
    EXPECT_FALSE(CloseButtonEnabled());
    EXPECT_TRUE(workflow_.Messages().empty());
    ClearPages();
    ASSERT_TRUE(main_->pageSends("quitConfirmationNoClicked", ""));
    EXPECT_TRUE(CloseButtonEnabled());
    EXPECT_TRUE(Pages().empty());
  }
  {
    // A retry page: the user is asked.
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway(
        "nxInstallError",
        "<messageData><errorData><errorCode>113</errorCode><isResumable>true</isResumable>"
        "</errorData></messageData>");
    ClearPages();
    ASSERT_TRUE(main_->pageSends("quitClicked", ""));
    EXPECT_EQ(std::vector<std::string>{"showQuitConfirmation"}, PageNames());
    // Declining brings the error page back.
    ClearPages();
    ASSERT_TRUE(main_->pageSends("quitConfirmationNoClicked", ""));
    EXPECT_EQ(std::vector<std::string>{"showErrorAlert"}, PageNames());
    EXPECT_TRUE(workflow_.Messages().empty());
  }
  {
    // A page without retry or continue: cancelled at once.
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway(
        "nxInstallError",
        "<messageData><errorData><errorCode>116</errorCode><isResumable>false</isResumable>"
        "</errorData></messageData>");
    ClearPages();
    mediator->handleQuitRequest();
    EXPECT_TRUE(Pages().empty());
    EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
    EXPECT_EQ(116, mediator->getExitCode());
    EXPECT_FALSE(CloseButtonEnabled());
  }
}

// Runs what other threads posted to the main thread (a signal's reaction).
void RunPostedWork() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Yes to quitting (or a signal, which does what Yes does) ends the run as
// cancelled (exit code 99), whatever the cancel brings about: the copy's
// answer to a signal's cancel (99), a screen or an error of a step the
// cancel broke off, a skipped product. Work that went on past what the
// cancel could stop and failed ends the run with that failure's code, as
// without the cancel, at the run's end: an update's records that cannot be
// written after its swap, a removal that cannot finish, a third-party
// installer that runs to its end. An error on screen before the cancel
// stays the run's code.
TEST_F(ViewMediatorUIPagesTest, AConfirmedQuitEndsTheRunAsCancelledUnlessTheWorkFailedAfterIt) {
  struct Message {
    const char* name;
    std::string data;
  };
  struct Case {
    const char* what;
    std::vector<Message> after;
    int exitCode;
  };
  const std::string refusal =
      "<messageData><errorData><errorCode>99</errorCode><isResumable>false</isResumable>"
      "</errorData><refusedAfterSignal>true</refusedAfterSignal></messageData>";
  const Case cases[] = {
      {"nothing after the cancel", {}, 99},
      {"the copy's answer to its signal",
       {{"nxInstallError", ErrorMessageData("99", false)}},
       99},
      {"a request the copy refused after its signal", {{"nxLaunchError", refusal}}, 99},
      {"a step broken off", {{"showNoNetworkScreen", ""}}, 99},
      {"the desktop application's install",
       {{"zepInstallError", ErrorMessageData("81", true)}},
       99},
      {"the channel to the copy lost", {{"genericError", ErrorMessageData("1", false)}}, 99},
      {"a skipped product", {{"nxInstallError", ErrorMessageData("130", false)}}, 99},
      {"an error without a readable code",
       {{"nxInstallError", ErrorMessageData("", false)}},
       99},
      {"an update's records after its swap",
       {{"nxInstallError", ErrorMessageData("160", false)},
        {"nxInstallError", ErrorMessageData("99", false)}},
       160},
      {"a removal that cannot finish",
       {{"nxUninstallError", ErrorMessageData("149", false)}},
       149},
      {"a third-party installer",
       {{"thirdPartyInstallError", ErrorMessageData("3", false)}},
       3},
      {"a download failure before the cancel took hold",
       {{"nxInstallError", ErrorMessageData("113", true)}},
       113},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway("showMainScreen", "");
    mediator->handleQuitRequest();
    workflow_.Clear();
    ASSERT_TRUE(main_->pageSends("quitConfirmationYesClicked", ""));
    EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
    EXPECT_EQ(ViewMediatorBase::kExitCodeCancelled, mediator->getExitCode());
    EXPECT_EQ(99, mediator->getProcessExitCode());
    // Nothing more to quit while the run ends.
    EXPECT_FALSE(CloseButtonEnabled());
    ClearPages();
    mediator->handleQuitRequest();
    EXPECT_TRUE(Pages().empty());
    for (const Message& message : c.after) {
      mediator->handleMessageFromGateway(message.name, message.data);
    }
    mediator->handleMessageFromGateway("quit", "");
    EXPECT_EQ(c.exitCode, mediator->getExitCode()) << log_.Text();
    EXPECT_EQ(c.exitCode, mediator->getProcessExitCode());
    EXPECT_EQ(c.exitCode == 99 ? 0 : 1,
              log_.Count("The work went on after the cancel and failed: the run ends with "
                         "its code " +
                         std::to_string(c.exitCode)));
    log_.Clear();
    workflow_.Clear();
  }
  {
    SCOPED_TRACE("a signal, after which the update's records fail");
    auto mediator = MakeLoaded(2);
    mediator->handleMessageFromGateway("showMainScreen", "");
    mediator->cancelForSignal(SIGTERM);
    RunPostedWork();
    EXPECT_EQ(99, mediator->getProcessExitCode());
    mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("160", false));
    mediator->handleMessageFromGateway("quit", "");
    EXPECT_EQ(160, mediator->getProcessExitCode());
  }
  {
    SCOPED_TRACE("an error on screen");
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("113", true));
    mediator->handleQuitRequest();
    ASSERT_TRUE(main_->pageSends("quitConfirmationYesClicked", ""));
    EXPECT_EQ(113, mediator->getProcessExitCode());
    mediator->handleMessageFromGateway("quit", "");
    EXPECT_EQ(113, mediator->getProcessExitCode());
  }
}

// Once the work is done, closing the window is the finish screen's Close:
// no question, no cancel; a question still open when the work ends is
// answered by the finish screen.
TEST_F(ViewMediatorUIPagesTest, ClosingAFinishScreenClosesIt) {
  for (const char* finish : {"showInstallFinishScreen", "showUpdateFinishScreen",
                             "showUninstallFinishScreen", "showDownloadFinishScreen",
                             "showSuiteInstallFinishScreen", "showNoUpdateAvailableScreen"}) {
    SCOPED_TRACE(finish);
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway("showMainScreen", "");
    mediator->handleQuitRequest();
    EXPECT_FALSE(CloseButtonEnabled());
    mediator->handleMessageFromGateway(finish, "");
    EXPECT_TRUE(CloseButtonEnabled());
    EXPECT_EQ(ViewMediatorUI::PageState::kFinished, mediator->pageState());
    ClearPages();
    mediator->handleQuitRequest();
    EXPECT_TRUE(Pages().empty());
    EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
    EXPECT_EQ(0, mediator->getProcessExitCode());
  }
}

// While the uninstall works nothing is offered that could not stop it: the
// close button is disabled and a quit request asks nothing, but says that
// the window closes when the removal has finished (a warning whose OK
// changes nothing); the screens that ask the user (an error) or end the
// work (the finish) allow quitting again.
TEST_F(ViewMediatorUIPagesTest, NoQuestionWhileTheUninstallWorks) {
  auto mediator = MakeLoaded(1);
  mediator->handleMessageFromGateway("showUninstallPreferencesScreen", "");
  EXPECT_TRUE(CloseButtonEnabled());
  ASSERT_TRUE(main_->pageSends("keepUninstallPreferencesClicked", ""));
  mediator->handleMessageFromGateway("updateProgress",
                                     "<messageData><progress>47</progress></messageData>");
  EXPECT_FALSE(CloseButtonEnabled());
  log_.Clear();
  workflow_.Clear();
  for (int i = 0; i < 2; ++i) {
    ClearPages();
    if (i == 0) {
      mediator->handleQuitRequest();
    } else {
      ASSERT_TRUE(main_->pageSends("quitClicked", ""));
    }
    ASSERT_EQ(std::vector<std::string>{"showWarningAlert"}, PageNames()) << "no question";
    const Json::Value warning = ParseJsonText(Pages().at(0).data);
    EXPECT_EQ("UninstallRunningTitle", warning["errorTitle"].asString());
    EXPECT_EQ("UninstallRunningText", warning["errorType"].asString());
    EXPECT_FALSE(warning.isMember("filePath"));
    ClearPages();
    ASSERT_TRUE(main_->pageSends("warningCloseClicked", ""));
    EXPECT_TRUE(Pages().empty());
    EXPECT_FALSE(CloseButtonEnabled());
  }
  EXPECT_EQ(2, log_.Count("Close request while the uninstall runs; the window closes when it "
                          "has finished"));
  EXPECT_TRUE(workflow_.Messages().empty());
  mediator->handleMessageFromGateway("nxUninstallError", ErrorMessageData("160", false));
  EXPECT_TRUE(CloseButtonEnabled());
  ASSERT_TRUE(main_->pageSends("retryClicked", ""));
  EXPECT_FALSE(CloseButtonEnabled());
  mediator->handleMessageFromGateway("showUninstallFinishScreen", "");
  EXPECT_TRUE(CloseButtonEnabled());
}

// The window closed while the removal runs closes once it has finished, as
// the finish screen's Close does; an error screen in between takes the
// request back (the user sees the error and decides).
TEST_F(ViewMediatorUIPagesTest, AWindowClosedDuringTheRemovalClosesWhenItHasFinished) {
  for (const bool errorFirst : {false, true}) {
    SCOPED_TRACE(errorFirst ? "an error in between" : "straight to the finish");
    std::unique_ptr<ViewMediatorUI> mediator;
    ASSERT_NO_FATAL_FAILURE(StartTheRemoval(mediator));
    mediator->handleQuitRequest();
    EXPECT_TRUE(workflow_.Messages().empty());
    if (errorFirst) {
      mediator->handleMessageFromGateway("nxUninstallError", ErrorMessageData("160", false));
      ASSERT_TRUE(main_->pageSends("retryClicked", ""));
      workflow_.Clear();
    }
    mediator->handleMessageFromGateway("showUninstallFinishScreen", "");
    if (errorFirst) {
      EXPECT_TRUE(workflow_.Messages().empty());
      EXPECT_TRUE(CloseButtonEnabled());
    } else {
      EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
    }
  }
}

// A termination signal never asks: working or asking, the run is cancelled
// as after Yes (an error's code stays the run's, a question on screen is
// answered); on a finish screen it is the Close; before the page is ready
// the window closes; while the uninstall works it waits for the next
// screen; once the run ends it does nothing.
TEST_F(ViewMediatorUIPagesTest, ASignalCancelsWithoutAQuestion) {
  struct Case {
    const char* what;
    int mode;
    std::function<void(ViewMediatorUI&)> before;
    std::vector<std::string> workflow;
    int exitCode;
    int terminations;
  } cases[] = {
      {"working",
       0,
       [](ViewMediatorUI& m) { m.handleMessageFromGateway("showMainScreen", ""); },
       {"cancelClicked"},
       99,
       0},
      {"asking, with the question open",
       0,
       [](ViewMediatorUI& m) {
         m.handleMessageFromGateway("showMainScreen", "");
         m.handleQuitRequest();
       },
       {"cancelClicked"},
       99,
       0},
      {"a retryable error",
       0,
       [](ViewMediatorUI& m) {
         m.handleMessageFromGateway("nxInstallError", ErrorMessageData("113", true));
       },
       {"cancelClicked"},
       113,
       0},
      {"a finish screen",
       0,
       [](ViewMediatorUI& m) { m.handleMessageFromGateway("showInstallFinishScreen", ""); },
       {"cancelClicked"},
       0,
       0},
      {"the run ends",
       0,
       [](ViewMediatorUI& m) { m.handleMessageFromGateway("quit", ""); },
       {},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mediator = MakeLoaded(c.mode);
    c.before(*mediator);
    workflow_.Clear();
    ClearPages();
    const int terminationsBefore = app_->terminations();
    const int closingsBefore = app_->dialogClosings();
    mediator->cancelForSignal(SIGTERM);
    RunPostedWork();
    // A folder chooser or a message open over the window goes with it.
    EXPECT_EQ(1, app_->dialogClosings() - closingsBefore);
    EXPECT_EQ(c.workflow, workflow_.Names());
    EXPECT_EQ(c.exitCode, mediator->getExitCode());
    EXPECT_EQ(c.terminations, app_->terminations() - terminationsBefore);
    for (const std::string& page : PageNames()) EXPECT_NE("showQuitConfirmation", page);
  }
  {
    SCOPED_TRACE("before the page is ready");
    auto mediator = Make(0);
    mediator->cancelForSignal(SIGHUP);
    RunPostedWork();
    EXPECT_EQ(1, app_->terminations());
    EXPECT_TRUE(workflow_.Messages().empty());
  }
  {
    SCOPED_TRACE("while the uninstall works");
    std::unique_ptr<ViewMediatorUI> mediator;
    ASSERT_NO_FATAL_FAILURE(StartTheRemoval(mediator));
    mediator->cancelForSignal(SIGINT);
    RunPostedWork();
    EXPECT_TRUE(workflow_.Messages().empty()) << "the removal goes on";
    mediator->handleMessageFromGateway("showUninstallFinishScreen", "");
    RunPostedWork();
    EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
    EXPECT_EQ(0, mediator->getProcessExitCode());
  }
}

// The run: resources, dictionary of the configured locale (or en_US), the
// window with its views, and the title once the page is ready.
TEST_F(ViewMediatorUIPagesTest, RunLoadsTheDictionaryAndTitlesTheWindow) {
  const std::string resources = sandbox_.Path("media/Install.app/Contents/Resources");
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(resources + "/Dictionary", false));
  ASSERT_TRUE(
      FileUtils::CreateFileWithContentAtPath(resources + "/main.html", "<html></html>"));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(
      resources + "/Dictionary/en_US.json",
      "{\"WindowTitle\":{\"message\":\"{0} Installer\"},"
      "\"WindowTitleUninstaller\":{\"message\":\"{0} Uninstaller\"},"
      "\"WindowTitleUpdater\":{\"message\":\"{0} Updater\"},"
      "\"WindowTitlePackageDownloader\":{\"message\":\"\"},"
      "\"MenuQuit\":{\"message\":\"Quit Installer\"}}"));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(
      resources + "/Dictionary/fr_FR.json",
      "{\"WindowTitle\":{\"message\":\"Installer {0} \u00e0 nouveau\"}}"));
  struct Case {
    int mode;
    std::string locale;
    std::string title;
    std::string localeAfter;
    std::string menuQuit;
    bool highDpi;
  };
  const Case cases[] = {
      {0, "fr_FR", "Installer Velna Draw \xC3\xA0 nouveau", "fr_FR", "Quit", false},
      {0, "de_DE", "Velna Draw Installer", "en_US", "Quit Installer", true},
      {1, "../../../etc/x", "Velna Draw Uninstaller", "en_US", "Quit Installer", false},
      {2, "en_US", "Velna Draw Updater", "en_US", "Quit Installer", false},
      {6, "en_US", "Velna Draw", "en_US", "Quit Installer", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale + " mode " + std::to_string(c.mode));
    config_.setAppLocale(c.locale);
    {
      std::lock_guard<std::mutex> lock(desktop_->mutex);
      desktop_->scale = c.highDpi ? 2.0 : 1.0;
    }
    auto app = std::make_unique<velna::testing::FakeUIApplication>();
    auto* fake = app.get();
    const size_t before = views_.views().size();
    ViewMediatorUI mediator(&gateway_, &config_, c.mode, nullptr, &list_, std::move(app),
                            std::make_unique<RecordingDesktop>(desktop_));
    mediator.setApplicationFolders(sandbox_.Path("media/Install.app"), sandbox_.Path("media"));
    fake->whileRunning = [&] {
      auto view = views_.view(before);
      ASSERT_TRUE(view);
      EXPECT_TRUE(view->initData().showOnInit);
      EXPECT_EQ(mediator.getResourcePath("mainhtml"), view->initData().initUrl);
      EXPECT_FALSE(views_.view(before + 1)->initData().showOnInit);
      ASSERT_TRUE(view->pageSends("documentReady", ""));
      EXPECT_TRUE(mediator.isUILoaded());
    };
    mediator.run();
    EXPECT_FALSE(mediator.isUILoaded());
    EXPECT_EQ(c.title, fake->mainWindow().title());
    EXPECT_EQ(c.localeAfter, config_.getAppLocale());
    EXPECT_EQ(c.menuQuit, fake->menu[3]);
    EXPECT_EQ(c.highDpi, mediator.getResourcePath("appIcon").ends_with("appIcon2x.png"));
    EXPECT_EQ(0, mediator.getExitCode());
  }
  EXPECT_EQ(1,
            log_.Count("Dictionary for de_DE locale doesn't exist. Using en_US as fallback."));
}

// A dictionary that is not JSON ends the run before the window: "Failed to
// load UI", the error alert says the installer may be damaged, and the run
// fails.
TEST_F(ViewMediatorUIPagesTest, UnreadableDictionaryFailsTheRun) {
  const std::string resources = sandbox_.Path("media/Install.app/Contents/Resources");
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(resources + "/Dictionary", false));
  ASSERT_TRUE(
      FileUtils::CreateFileWithContentAtPath(resources + "/Dictionary/en_US.json", "{"));
  auto app = std::make_unique<velna::testing::FakeUIApplication>();
  auto* fake = app.get();
  ViewMediatorUI mediator(&gateway_, &config_, 0, nullptr, &list_, std::move(app),
                          std::make_unique<RecordingDesktop>(desktop_));
  mediator.setApplicationFolders(sandbox_.Path("media/Install.app"), sandbox_.Path("media"));
  mediator.run();
  EXPECT_EQ(0, fake->mainWindow().frontCount());
  EXPECT_EQ(1, log_.Count("Failed to parse locale string file at: "));
  EXPECT_EQ(1, log_.Count("Failed to load UI"));
  EXPECT_EQ(1, mediator.getProcessExitCode());
  // The user hears it: the installer's own files are damaged.
  EXPECT_EQ(std::vector<std::string>{"The installation cannot continue as the installer file "
                                     "may be damaged. Download the installer file again."},
            fake->errorDialogs());
}

// A page that fails to load tells the workflow; a warning only logs.
TEST_F(ViewMediatorUIPagesTest, MainPageLoadFailures) {
  auto mediator = Make(0);
  ASSERT_TRUE(main_->pageWarns(2, "file:///r/main.html", "file:///r/missing.png", 404));
  EXPECT_TRUE(workflow_.Messages().empty());
  EXPECT_EQ(1, log_.Count("Warning in main html type: 2 mainUrl: file:///r/main.html"));
  ASSERT_TRUE(main_->pageFailsLoad(2, "file:///r/main.html?device_token=abc", -1));
  EXPECT_EQ(std::vector<std::string>{"uiLoadError"}, workflow_.Names());
  EXPECT_EQ(
      1, log_.Count("Error in main html type: 2 url: file:///r/main.html?device_token=****"));
}

// The test library of the test builds gets the views by name, and only when
// nobody else could have put it there.
TEST_F(ViewMediatorUIPagesTest, TheTesterLibraryGetsTheViews) {
  std::string folder;
  ASSERT_TRUE(FileUtils::GetDirectoryPath(FileUtils::kVelnaCommonFolder, folder));
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(folder, false));
  const std::string library = folder + "/HTMLViewTester.dylib";
  ASSERT_TRUE(FileUtils::CopyFileFromSourceToDestination(VELNA_HTML_VIEW_TESTER, library, true,
                                                         false, false));
  velna::testing::TempDir requests;
  std::string program = "installer";
  std::string argument = "--htmlViewTesterDir=" + requests.path();
  std::string password = "--proxyPassword=s3cret";
  char* argv[] = {program.data(), password.data(), argument.data(), nullptr};
  config_.setCommandLineArgs(3, argv);

  ASSERT_EQ(0, chmod(library.c_str(), 0775));
  { auto refused = Make(0); }
  EXPECT_EQ(0, log_.Count("Successfully loaded HTMLViewTester."));

  ASSERT_EQ(0, chmod(library.c_str(), 0755));
  auto mediator = Make(0);
  EXPECT_EQ(1, log_.Count("Successfully loaded HTMLViewTester."));
  requests.WriteFile("main.request", "script\ndocument.title");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!FileUtils::PathExists(requests.Path("main.response")) &&
         std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(FileUtils::PathExists(requests.Path("main.response")));
  const auto calls = main_->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ("executeScript", calls.back().name);
  EXPECT_EQ("document.title", calls.back().first);
}

// What the test library is handed of the command line carries no secret.
TEST(ViewMediatorUITesterArgumentsTest, CredentialsAreMaskedAsInTheLog) {
  std::vector<std::string> given = {"installer",
                                    "--htmlViewTesterDir=/tmp/requests",
                                    "--proxyPassword=s3cret",
                                    "--PROXYPASSWORD=\"two words\"",
                                    "--proxyUserName=grace",
                                    "--silent=1"};
  std::vector<char*> argv;
  for (std::string& text : given) argv.push_back(text.data());
  argv.push_back(nullptr);
  EXPECT_EQ((std::vector<std::string>{"installer", "--htmlViewTesterDir=/tmp/requests",
                                      "--proxyPassword=****", "--PROXYPASSWORD=\"****\"",
                                      "--proxyUserName=****", "--silent=1"}),
            ViewMediatorUI::TesterArguments(static_cast<int>(given.size()), argv.data()));
}

}  // namespace
}  // namespace velna::ui_testing
