// The window mediator before its page is ready: a main view that cannot be
// made, a main page that cannot load, and quitting before the page could ask
// anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"

namespace {

using velna::ui_testing::RecordingDesktop;
using velna::ui_testing::ViewMediatorUITestBase;

class ViewMediatorUILoadingTest : public ViewMediatorUITestBase {};

TEST_F(ViewMediatorUILoadingTest,
       AMainViewThatCannotBeMadeEndsTheRunAsAWindowThatCouldNotStart) {
  // As when the web view's module does not load: no backend.
  VORERaruz::UIUtils::SetHtmlViewBackendFactory(
      [] { return std::unique_ptr<VORERaruz::UIUtils::HtmlViewBackend>(); });
  auto app = std::make_unique<velna::testing::FakeUIApplication>();
  velna::testing::FakeUIApplication& fake = *app;
  ViewMediatorUI mediator(&gateway_, &config_, 0, nullptr, &list_, std::move(app),
                          std::make_unique<RecordingDesktop>(desktop_));
  fake.initViewMediator(&mediator);
  mediator.onApplicationDidFinishLaunching();
  EXPECT_EQ(log_.Count("50|ViewMediatorUI|Failed to create the main html view"), 1);
  EXPECT_EQ(fake.terminations(), 1);
  EXPECT_TRUE(fake.errorDialogs().empty());
  EXPECT_TRUE(mediator.canQuitNow());
  EXPECT_EQ(mediator.getProcessExitCode(), 1);
}

TEST_F(ViewMediatorUILoadingTest, AMainPageThatCannotLoadIsShownAndEndsTheRunAsFailed) {
  auto mediator = Make(0);
  ASSERT_TRUE(main_->pageFailsLoad(1, "file:///missing/main.html", -1100));
  ASSERT_TRUE(main_->pageFailsLoad(2, "file:///missing/main.html", -1100));
  // The workflow hears of each failure; the user is told once.
  EXPECT_EQ(workflow_.Names(), (std::vector<std::string>{"uiLoadError", "uiLoadError"}));
  ASSERT_EQ(app_->errorDialogs().size(), 1u);
  EXPECT_NE(app_->errorDialogs()[0].find("Download the installer file again."),
            std::string::npos);
  EXPECT_EQ(app_->terminations(), 1);
  EXPECT_TRUE(mediator->canQuitNow());
  EXPECT_EQ(mediator->getExitCode(), 1);
  EXPECT_EQ(mediator->getProcessExitCode(), 1);
}

TEST_F(ViewMediatorUILoadingTest, ALoadErrorAfterThePageIsReadyOnlyTellsTheWorkflow) {
  auto mediator = MakeLoaded(0);
  ASSERT_TRUE(main_->pageFailsLoad(2, "file:///resources/main.html", -1));
  EXPECT_EQ(workflow_.Names(), std::vector<std::string>{"uiLoadError"});
  EXPECT_TRUE(app_->errorDialogs().empty());
  EXPECT_EQ(app_->terminations(), 0);
  EXPECT_FALSE(mediator->canQuitNow());
  EXPECT_EQ(mediator->getExitCode(), 0);
}

TEST_F(ViewMediatorUILoadingTest, QuittingBeforeThePageIsReadyEndsAtOnce) {
  auto mediator = Make(0);
  EXPECT_TRUE(mediator->canQuitNow());
  app_->terminate();  // the Quit command or a signal
  EXPECT_EQ(app_->terminations(), 1);
  mediator->handleQuitRequest();  // the close button
  EXPECT_EQ(app_->terminations(), 2);
  EXPECT_TRUE(PageNames().empty());

  // Once the page is ready, quitting asks the user first.
  ASSERT_TRUE(main_->pageSends("documentReady", ""));
  EXPECT_FALSE(mediator->canQuitNow());
  mediator->handleQuitRequest();
  EXPECT_EQ(app_->terminations(), 2);
  const std::vector<std::string> pages = PageNames();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages.back(), "showQuitConfirmation");
}

}  // namespace
