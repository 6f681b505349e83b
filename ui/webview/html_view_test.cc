/*
 * Exercises HtmlView without a display by swapping the backend factory, then checks which backend
 * calls it makes and when it lets the backend go. Several tests read back the calls, visibility
 * and destroyed state of recording views; one installs a backend whose creation fails. Between
 * them they follow a view from empty through creation, replacement and moves to release, with the
 * page's callbacks and the window's close button beside it.
 */
#include "ui/webview/html_view.h"

#include <gtest/gtest.h>

#include "ui/testsupport/fake_ui_application_testutil.h"
#include "ui/testsupport/recording_html_view_testutil.h"

namespace {

using velna::testing::RecordingHtmlView;
using velna::testing::ScopedRecordingHtmlViews;
using VORERaruz::UIUtils::HtmlView;
using VORERaruz::UIUtils::HtmlViewBackend;
using VORERaruz::UIUtils::HtmlViewInitData;

// A test passes the address of this as callbackContext, so it has to outlive the view that calls
// back.
struct Seen {
  std::vector<std::string> messages;
};

// Copies both texts, which live only for the call, and joins them with a bar, so that an empty
// data text still shows: documentReady without data is stored as "documentReady|".
bool OnMessage(const char* message, const char* data, void* context) {
  static_cast<Seen*>(context)->messages.push_back(std::string(message) + "|" + data);
  return true;
}

TEST(HtmlViewTest, DefaultsOfTheInitData) {
  HtmlViewInitData data;
  EXPECT_EQ(data.parentViewPtr, nullptr);
  EXPECT_TRUE(data.showOnInit);
  EXPECT_TRUE(data.enablePrivateBrowsing);
  EXPECT_EQ(data.jsObjectName, "JSObject");
  EXPECT_EQ(data.messageFromHtmlFnName, "messageFromHtml");
  EXPECT_EQ(data.messageFromNativeFnName, "messageFromNative");
  EXPECT_EQ(data.headerForServerAuthDialog, "Connecting to {0}");
  EXPECT_EQ(data.titleForServerAuthDialog, "Velna Installer");
  EXPECT_EQ(data.messageCallbackFnPtr, nullptr);
}

TEST(HtmlViewTest, AnEmptyViewRefusesEverything) {
  HtmlView view;
  EXPECT_TRUE(view.empty());
  EXPECT_FALSE(view.setUrl("file:///x"));
  EXPECT_FALSE(view.sendMessageToView("a", "b"));
  EXPECT_FALSE(view.setAuthProxy("u", "p"));
  EXPECT_FALSE(view.showView());
  EXPECT_FALSE(view.hideView());
  EXPECT_EQ(view.executeScript("1"), "");
  EXPECT_FALSE(view.snapshot("/nowhere.png"));
}

TEST(HtmlViewTest, CreationLoadsTheInitialUrlAndDestructionReleasesTheView) {
  // Outlives the inner block, so the recorded view can still be read after its HtmlView is gone.
  ScopedRecordingHtmlViews views;
  {
    HtmlView view;
    HtmlViewInitData data;
    data.initUrl = "/tmp/res/main.html";
    data.proxyUserName = "user";
    ASSERT_TRUE(view.createHtmlView(data));
    ASSERT_EQ(views.views().size(), 1u);
    auto calls = views.view(0)->calls();
    // The order matters as much as the count: the credentials have to be in place before the load
    // that may be challenged for them.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "create");
    EXPECT_EQ(calls[1].name, "setAuthProxy");
    EXPECT_EQ(calls[1].first, "user");
    EXPECT_EQ(calls[2].name, "setUrl");
    EXPECT_EQ(calls[2].first, "/tmp/res/main.html");
    EXPECT_TRUE(view.sendMessageToView("initialize", "{}"));
    EXPECT_TRUE(view.hideView());
    EXPECT_FALSE(views.view(0)->visible());
    // Hiding must not release the backend; only the end of this block, where the HtmlView is
    // destroyed, does.
    EXPECT_FALSE(views.view(0)->destroyed());
  }
  EXPECT_TRUE(views.view(0)->destroyed());
  EXPECT_EQ(views.view(0)->messagesToPage(),
            (std::vector<std::pair<std::string, std::string>>{{"initialize", "{}"}}));
}

TEST(HtmlViewTest, WithoutAnInitialUrlNothingLoadsAndTheViewMayStayHidden) {
  ScopedRecordingHtmlViews views;
  HtmlView view;
  HtmlViewInitData data;
  data.showOnInit = false;
  ASSERT_TRUE(view.createHtmlView(data));
  EXPECT_EQ(views.view(0)->url(), "");
  EXPECT_FALSE(views.view(0)->visible());
  EXPECT_TRUE(view.showView());
  EXPECT_TRUE(views.view(0)->visible());
}

TEST(HtmlViewTest, RecreatingAViewReleasesTheOldOneAndMovesKeepOneOwner) {
  ScopedRecordingHtmlViews views;
  HtmlView view;
  ASSERT_TRUE(view.createHtmlView(HtmlViewInitData{}));
  // Creating again on the same object replaces its backend: view 0 is released and view 1 takes
  // its place.
  ASSERT_TRUE(view.createHtmlView(HtmlViewInitData{}));
  EXPECT_TRUE(views.view(0)->destroyed());
  EXPECT_FALSE(views.view(1)->destroyed());
  HtmlView moved = std::move(view);
  EXPECT_FALSE(moved.empty());
  EXPECT_FALSE(views.view(1)->destroyed());
  // After the move this object is the sole owner, so assigning an empty view over it must destroy
  // the backend.
  moved = HtmlView();
  EXPECT_TRUE(views.view(1)->destroyed());
}

TEST(HtmlViewTest, TheRecordingViewPlaysThePageToTheCallbacks) {
  ScopedRecordingHtmlViews views;
  Seen seen;
  HtmlView view;
  HtmlViewInitData data;
  data.callbackContext = &seen;
  data.messageCallbackFnPtr = OnMessage;
  ASSERT_TRUE(view.createHtmlView(data));
  EXPECT_TRUE(views.view(0)->pageSends("documentReady", ""));
  // No load-error callback was set, so the simulated failure is expected to come back false and to
  // leave seen untouched.
  EXPECT_FALSE(views.view(0)->pageFailsLoad(1, "file:///x", -1004));
  EXPECT_EQ(seen.messages, std::vector<std::string>{"documentReady|"});
}

// Fails in create and reports destroy through a flag that the test owns, because the backend
// itself is gone by the time the test looks.
class FailingBackend : public VORERaruz::UIUtils::HtmlViewBackend {
 public:
  explicit FailingBackend(bool* destroyed) : destroyed_(destroyed) {}
  bool create(const HtmlViewInitData&) override { return false; }
  bool setUrl(const std::string&) override { return false; }
  void sendMessageToView(const std::string&, const std::string&) override {}
  // Runs the work at once, as the interface asks when there is no page to run messages.
  void afterPageMessages(std::function<void()> work) override { work(); }
  void setAuthProxy(const std::string&, const std::string&) override {}
  void showView() override {}
  void hideView() override {}
  std::string executeScript(const std::string&, int) override { return {}; }
  bool snapshot(const std::string&) override { return false; }
  void destroy() override { *destroyed_ = true; }

 private:
  bool* destroyed_;
};

TEST(HtmlViewTest, AViewThatCannotBeMadeLeavesTheObjectEmpty) {
  bool destroyed = false;
  // The factory holds the address of a local variable, so the default factory is put back before
  // the test ends; a later createHtmlView would otherwise write through a dangling pointer.
  VORERaruz::UIUtils::SetHtmlViewBackendFactory(
      [&destroyed] { return std::make_unique<FailingBackend>(&destroyed); });
  HtmlView view;
  EXPECT_FALSE(view.createHtmlView(HtmlViewInitData{}));
  EXPECT_TRUE(view.empty());
  // destroy is expected even though create failed, so that a half-built view can undo what it had
  // done.
  EXPECT_TRUE(destroyed);
  VORERaruz::UIUtils::SetHtmlViewBackendFactory(nullptr);
}

TEST(HtmlViewTest, TheCloseButtonFollowsUpdateWindowCloseButton) {
  velna::testing::FakeUIApplication application;
  UIWindow* window = application.window();
  VORERaruz::UIUtils::UpdateWindowCloseButton(window, false);
  EXPECT_FALSE(window->closeButtonEnabled());
  VORERaruz::UIUtils::UpdateWindowCloseButton(window, true);
  EXPECT_TRUE(window->closeButtonEnabled());
  VORERaruz::UIUtils::UpdateWindowCloseButton(nullptr, false);  // nothing to change
}

}  // namespace
