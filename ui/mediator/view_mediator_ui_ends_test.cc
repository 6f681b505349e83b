// The window mediator when its page cannot answer, and what its quit
// question says: the page's process ends (the page comes back once at its
// screen; after that the run ends), and the quit question's text at each
// point of each kind of run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "startup/testsupport/product_list_testutil.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"
#include "ui/webview/html_view.h"

namespace velna::ui_testing {
namespace {

using VORERaruz::FileUtils;
using VORERaruz::UIUtils::kPageProcessCrashed;

class ViewMediatorUIEndsTest : public ViewMediatorUITestBase {
 protected:
  // The URL calls of the main view ("setUrl").
  std::vector<std::string> MainLoads() const {
    std::vector<std::string> urls;
    for (const auto& call : main_->calls()) {
      if (call.name == "setUrl") urls.push_back(call.first);
    }
    return urls;
  }

  // The text key of the quit question just shown.
  std::string QuitTextKey() {
    const std::vector<Sent> pages = Pages();
    if (pages.empty() || pages.back().name != "showQuitConfirmation") return "<no question>";
    return ParseJsonText(pages.back().data)["textKey"].asString();
  }
};

// The page's process ends on an error page with the quit question open: the
// question is gone with it (the window can be closed again), the page is
// loaded again, and once ready it is back at its screen (the update's
// version, the error page). A second end leaves the window without a page:
// the run is cancelled, and the log says why; it ends with the error's code
// that was on screen, or with 1 where the window stopped work that ran.
TEST_F(ViewMediatorUIEndsTest, ThePageComesBackOnceThenTheRunEnds) {
  auto mediator = MakeLoaded(2);
  mediator->handleMessageFromGateway(
      "showUpdateAvailableScreen",
      "<DriverInfo><ProductInfo><CodexVersion>2.0</CodexVersion></ProductInfo></DriverInfo>");
  mediator->handleMessageFromGateway("showMainScreen", "");
  mediator->handleMessageFromGateway("nxInstallError", ErrorMessageData("113", true));
  mediator->handleQuitRequest();
  ASSERT_EQ("showQuitConfirmation", PageNames().back());
  EXPECT_FALSE(CloseButtonEnabled());
  const std::vector<std::string> loadsBefore = MainLoads();

  ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
  EXPECT_EQ(loadsBefore.size() + 1, MainLoads().size());
  EXPECT_EQ(mediator->getResourcePath("mainhtml"), MainLoads().back());
  EXPECT_TRUE(CloseButtonEnabled()) << "the question went with the page";
  EXPECT_EQ(1, log_.Count("The page's process ended (reason 1): the page is loaded again and "
                          "shows its screen again"));
  EXPECT_TRUE(workflow_.Messages().empty());

  ClearPages();
  ASSERT_TRUE(main_->pageSends("documentReady", ""));
  const std::vector<std::string> back = {"initialize", "updateCodexVersion", "showErrorAlert"};
  EXPECT_EQ(back, PageNames());
  EXPECT_EQ("113", ParseJsonText(Pages().back().data)["errorCode"].asString());
  EXPECT_TRUE(workflow_.Messages().empty()) << "no second UILoaded";
  // The page asks again as before.
  ClearPages();
  mediator->handleQuitRequest();
  EXPECT_EQ(std::vector<std::string>{"showQuitConfirmation"}, PageNames());

  ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
  EXPECT_EQ(1, log_.Count("The page's process ended again (reason 1): the window cannot show "
                          "the run any more, and the run ends"));
  EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
  mediator->handleMessageFromGateway("quit", "");
  EXPECT_EQ(113, mediator->getExitCode()) << "the failure on screen stays the run's";

  // Twice while the update ran: the window stopped it.
  log_.Clear();
  workflow_.Clear();
  auto working = MakeLoaded(2);
  working->handleMessageFromGateway("showMainScreen", "");
  ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
  ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
  EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
  working->handleMessageFromGateway("quit", "");
  EXPECT_EQ(1, working->getExitCode());
  EXPECT_EQ(1, log_.Count("The run ends with exit code 1: the window could not show it"));
}

// The page's process ends on the package options of a download whose folder
// the starter named (--downloadDir): the page loaded again shows that
// folder in "Save to" as before, not the placeholder, since it is the one
// Continue saves to.
TEST_F(ViewMediatorUIEndsTest, ThePageLoadedAgainShowsTheDownloadFolderItWasTold) {
  config_.setProductDownloadLocation("/srv/team-downloads", true);
  auto mediator = MakeLoaded(6);
  mediator->handleMessageFromGateway("showDownloadOptionScreen", "");
  ASSERT_EQ((std::vector<std::string>{"pathSelectedInFileBrowser", "showDownloadOptionScreen"}),
            PageNames());
  ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
  ClearPages();
  ASSERT_TRUE(main_->pageSends("documentReady", ""));
  EXPECT_EQ((std::vector<std::string>{"initialize", "showDownloadOptionScreen",
                                      "pathSelectedInFileBrowser"}),
            PageNames());
  EXPECT_EQ("/srv/team-downloads",
            ParseJsonText(Pages().back().data)["selectedPath"].asString());
}

// A run whose window lost its page ends with the error alert that says why,
// after the window is gone and before the run ends, in the run's language
// (its one button is the toolkit's own OK). A lost page on a finish screen
// (the work done, the run not failed) and a run that ends as asked say
// nothing.
TEST_F(ViewMediatorUIEndsTest, ARunThatLostItsPageTellsTheUserWhy) {
  const std::string resources = sandbox_.Path("media/Install.app/Contents/Resources");
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(resources + "/Dictionary", false));
  ASSERT_TRUE(
      FileUtils::CreateFileWithContentAtPath(resources + "/main.html", "<html></html>"));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(
      resources + "/Dictionary/en_US.json",
      "{\"WindowLostText\":{\"message\":\"The window is gone.\"}}"));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(
      resources + "/Dictionary/fr_FR.json",
      "{\"WindowLostText\":{\"message\":\"La fen\u00eatre est perdue.\"}}"));
  struct Case {
    const char* what;
    std::string locale;
    const char* screen;
    int processEnds;
    int exitCode;
    std::vector<std::string> dialogs;
  } cases[] = {
      {"lost while working", "en_US", "showMainScreen", 2, 1, {"The window is gone."}},
      {"lost, in French", "fr_FR", "showMainScreen", 2, 1, {"La fen\xC3\xAAtre est perdue."}},
      {"lost on a finish screen", "en_US", "showInstallFinishScreen", 2, 0, {}},
      {"loaded again once", "en_US", "showMainScreen", 1, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config_.setAppLocale(c.locale);
    auto app = std::make_unique<velna::testing::FakeUIApplication>();
    auto* fake = app.get();
    const size_t before = views_.views().size();
    ViewMediatorUI mediator(&gateway_, &config_, 0, nullptr, &list_, std::move(app),
                            std::make_unique<RecordingDesktop>(desktop_));
    mediator.setApplicationFolders(sandbox_.Path("media/Install.app"), sandbox_.Path("media"));
    fake->whileRunning = [&] {
      auto view = views_.view(before);
      ASSERT_TRUE(view);
      ASSERT_TRUE(view->pageSends("documentReady", ""));
      mediator.handleMessageFromGateway(c.screen, "");
      for (int i = 0; i < c.processEnds; ++i) {
        ASSERT_TRUE(view->pageProcessEnds(kPageProcessCrashed));
      }
      mediator.handleMessageFromGateway("quit", "");
      EXPECT_TRUE(fake->errorDialogs().empty()) << "not while the window is up";
    };
    mediator.run();
    EXPECT_EQ(c.exitCode, mediator.getProcessExitCode());
    EXPECT_EQ(c.dialogs, fake->errorDialogs());
  }
}

// While the page is loaded again nothing can ask: closing the window ends
// the run as Yes to the question would (a finish screen as its Close);
// closing while the removal runs waits for its finish screen.
TEST_F(ViewMediatorUIEndsTest, ClosingWhileThePageIsLoadedAgainEndsTheRun) {
  struct Case {
    const char* what;
    int mode;
    const char* screen;
    int exitCode;
  } cases[] = {
      {"working", 0, "showMainScreen", 99},
      {"asking", 0, "showPIIScreen", 99},
      {"finished", 0, "showInstallFinishScreen", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mediator = MakeLoaded(c.mode);
    mediator->handleMessageFromGateway(c.screen, "");
    ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
    ClearPages();
    mediator->handleQuitRequest();
    for (const std::string& page : PageNames()) EXPECT_NE("showQuitConfirmation", page);
    EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
    mediator->handleMessageFromGateway("quit", "");
    EXPECT_EQ(c.exitCode, mediator->getExitCode());
    workflow_.Clear();
  }
  {
    SCOPED_TRACE("the removal runs");
    auto mediator = MakeLoaded(1);
    mediator->handleMessageFromGateway("showUninstallPreferencesScreen", "");
    ASSERT_TRUE(main_->pageSends("keepUninstallPreferencesClicked", ""));
    workflow_.Clear();
    ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
    mediator->handleQuitRequest();
    EXPECT_TRUE(workflow_.Messages().empty()) << "the removal cannot stop";
    mediator->handleMessageFromGateway("showUninstallFinishScreen", "");
    EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
  }
}

// A page whose process ends before it was ever ready is a page that could
// not be loaded: the user is told and the window closes (1); once the run
// ends, the end of the page's process changes nothing.
TEST_F(ViewMediatorUIEndsTest, APageThatNeverCameOrARunThatEndsIsNotLoadedAgain) {
  {
    auto mediator = Make(0);
    const size_t loads = MainLoads().size();
    ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
    EXPECT_EQ(loads, MainLoads().size());
    EXPECT_EQ(1u, app_->errorDialogs().size());
    EXPECT_EQ(1, app_->terminations());
    EXPECT_EQ(1, mediator->getProcessExitCode());
  }
  {
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway("quit", "");
    const size_t loads = MainLoads().size();
    ASSERT_TRUE(main_->pageProcessEnds(kPageProcessCrashed));
    EXPECT_EQ(loads, MainLoads().size());
    EXPECT_EQ(0, mediator->getExitCode());
  }
}

// The quit question names what quitting leaves at each point of the run:
// nothing has begun before the progress (the privacy screen, the sign-in, an
// update stopped by "No internet connection" at its start, a package's
// options); once the work runs, a download is kept and an install from the
// media keeps nothing.
TEST_F(ViewMediatorUIEndsTest, TheQuitQuestionSaysWhatQuittingLeaves) {
  const std::string media = sandbox_.Path("media/products/VLNA");
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(media, false));
  const std::string cdn = sandbox_.Path("media/products/none");
  ASSERT_TRUE(FileUtils::CreateDirectoryAtPath(cdn, false));
  ASSERT_TRUE(FileUtils::CreateFileWithContentAtPath(media + "/VLNA.zip", "zip"));
  const auto driver = [](const std::string& folder) {
    return "<DriverInfo><ProductInfo><CodexVersion>2.0</CodexVersion><EsdDirectory>" + folder +
           "</EsdDirectory></ProductInfo></DriverInfo>";
  };
  struct Case {
    const char* what;
    int mode;
    std::string folder;  // the product's media folder
    std::vector<std::pair<std::string, std::string>> messages;
    const char* key;
  } cases[] = {
      {"privacy", 0, media, {{"showPIIScreen", ""}}, "QuitConfirmationTextBeforeInstall"},
      {"install options",
       0,
       media,
       {{"showInstallOptionScreen", ""}},
       "QuitConfirmationTextBeforeInstall"},
      {"no network at an install's start",
       0,
       "",
       {{"showNoNetworkScreen", ""}},
       "QuitConfirmationTextBeforeInstall"},
      {"an install from the media",
       0,
       media,
       {{"showMainScreen", ""}},
       "QuitConfirmationTextMedia"},
      {"an install that downloads", 0, cdn, {{"showMainScreen", ""}}, "QuitConfirmationText"},
      {"its error page",
       0,
       cdn,
       {{"showMainScreen", ""}, {"nxInstallError", ErrorMessageData("113", true)}},
       "QuitConfirmationText"},
      {"no network at an update's start",
       2,
       "",
       {{"showNoNetworkScreen", ""}},
       "QuitConfirmationTextBeforeUpdate"},
      {"an update offered",
       2,
       "",
       {{"showUpdateAvailableScreen", driver(media)}},
       "QuitConfirmationTextBeforeUpdate"},
      {"an update from the media",
       2,
       "",
       {{"showUpdateAvailableScreen", driver(media)}, {"showMainScreen", ""}},
       "QuitConfirmationTextMedia"},
      {"an update that downloads",
       2,
       "",
       {{"showUpdateAvailableScreen", driver("")}, {"showMainScreen", ""}},
       "QuitConfirmationText"},
      {"a package's options",
       6,
       "",
       {{"showDownloadOptionScreen", ""}},
       "QuitConfirmationTextBeforeDownload"},
      {"a package's download", 6, "", {{"showMainScreen", ""}}, "QuitConfirmationTextDownload"},
      {"an uninstall",
       1,
       "",
       {{"showUninstallPreferencesScreen", ""}},
       "QuitConfirmationTextUninstall"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    list_.currentProduct->esdDirectory = c.folder;
    list_.currentProduct->properties.setValue(ESDProductInfo::kDriverXMLData, driver(c.folder));
    auto mediator = MakeLoaded(c.mode);
    for (const auto& [name, data] : c.messages) mediator->handleMessageFromGateway(name, data);
    ClearPages();
    mediator->handleQuitRequest();
    EXPECT_EQ(c.key, QuitTextKey());
  }
}

}  // namespace
}  // namespace velna::ui_testing
