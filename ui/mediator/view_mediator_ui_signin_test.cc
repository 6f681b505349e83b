#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/files/file_utils.h"
#include "startup/utils/nxbs_utils.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_mediator_ui_testutil.h"

namespace velna::ui_testing {
namespace {

class ViewMediatorUISignInTest : public ViewMediatorUITestBase {
 protected:
  ViewMediatorUISignInTest()
      : base_("https://" + config_.getServiceHosts().installerPages + "/") {}

  // Runs what was handed to the main thread.
  static void RunMainThreadWork() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  std::unique_ptr<ViewMediatorUI> SignInShown() {
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway(
        "showZULScreen",
        "<messageData><zulURL>https://identity.velna.test/signin</zulURL></messageData>");
    EXPECT_TRUE(zul_->pageFinishesLoad("https://identity.velna.test/signin"));
    ClearPages();
    return mediator;
  }

  // After SignInShown: the page asks for the separate window, whose view
  // loads its page (the window comes up). Null when no view was made.
  std::shared_ptr<velna::testing::RecordingHtmlView> TypeThreeWindowShown() {
    const size_t before = views_.views().size();
    EXPECT_TRUE(zul_->pageFinishesLoad(
        base_ + "type3?redirect_url=https%3A%2F%2Fidentity.velna.test%2Ft3"));
    auto type3 = views_.view(before);
    if (type3) {
      EXPECT_TRUE(type3->pageFinishesLoad("https://identity.velna.test/t3"));
    }
    return type3;
  }

  const std::string base_;
};

TEST_F(ViewMediatorUISignInTest, TheIdentityPageAndTheFinalRedirect) {
  auto mediator = SignInShown();
  EXPECT_TRUE(zul_->visible());
  EXPECT_FALSE(main_->visible());
  EXPECT_EQ(ViewMediatorUI::kZulView, mediator->currentView());
  struct Case {
    std::string rest;
    std::string token;
  };
  // Without a token (empty below) the sign-in fails.
  const Case cases[] = {
      {"?device_token=dt-123&state=1", "dt-123"},
      {"?device_token=dt-456", "dt-456"},
      {"?state=1&device_token=dt-789#top", "dt-789"},
      {"?short", ""},
      {"?device_token=&state=1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    workflow_.Clear();
    ClearPages();
    ASSERT_TRUE(zul_->pageFinishesLoad(base_ + c.rest));
    EXPECT_FALSE(zul_->visible());
    EXPECT_TRUE(main_->visible());
    EXPECT_EQ(std::vector<std::string>{"showSpinnerScreen"}, PageNames());
    const auto sent = workflow_.Messages();
    ASSERT_EQ(1u, sent.size());
    std::string expected;
    if (c.token.empty()) {
      EXPECT_EQ("signInError", sent[0].name);
      NXBSUtils::createMessageData(expected, "errorType", "networkError");
    } else {
      EXPECT_EQ("signInComplete", sent[0].name);
      NXBSUtils::createMessageData(expected, "deviceToken", c.token);
    }
    EXPECT_EQ(expected, sent[0].data);
  }
  EXPECT_EQ(0, log_.Count("dt-123"));
  EXPECT_EQ(0, log_.Count("dt-456"));
}

TEST_F(ViewMediatorUISignInTest, Delegation) {
  auto mediator = SignInShown();
  ASSERT_TRUE(zul_->pageFinishesLoad(
      base_ +
      "delegation_start?internal_url=https%3A%2F%2Fidentity.velna.test%2Fwait%3Fa%3D1"
      "&external_url=https%3A%2F%2Fsso.velna.test%2Flogin%3Fb%3D2"));
  EXPECT_EQ("https://identity.velna.test/wait?a=1", zul_->url());
  EXPECT_EQ(std::vector<std::string>{"open https://sso.velna.test/login?b=2 1"},
            DesktopCalls());
  const int fronts = app_->bringToFrontCount();
  ASSERT_TRUE(zul_->pageFinishesLoad(
      base_ + "delegation_end?internal_url=https%3A%2F%2Fidentity.velna.test%2Fdone"));
  EXPECT_EQ("https://identity.velna.test/done", zul_->url());
  EXPECT_EQ(fronts + 1, app_->bringToFrontCount());
  // Only web pages are opened in the browser.
  ASSERT_TRUE(zul_->pageFinishesLoad(
      base_ +
      "delegation_start?internal_url=https%3A%2F%2Fidentity.velna.test%2Fwait2"
      "&external_url=javascript%3Aalert(1)"));
  EXPECT_EQ("https://identity.velna.test/wait2", zul_->url());
  EXPECT_EQ(1u, DesktopCalls().size());
  EXPECT_TRUE(workflow_.Messages().empty());
  // Only web pages go into the view: a local file is not loaded, and the
  // sign-in ends there, as a failed load ends it (nothing else would answer
  // the workflow).
  ASSERT_TRUE(zul_->pageFinishesLoad(
      base_ + "delegation_error?internal_url=file%3A%2F%2F%2Fetc%2Fpasswd"));
  EXPECT_EQ("https://identity.velna.test/wait2", zul_->url());
  std::string expected;
  NXBSUtils::createMessageData(expected, "errorType", "networkError");
  ASSERT_EQ(1u, workflow_.Messages().size());
  EXPECT_EQ("signInError", workflow_.Messages()[0].name);
  EXPECT_EQ(expected, workflow_.Messages()[0].data);
  // Later loads of the view are ignored until a new sign-in.
  ASSERT_TRUE(zul_->pageFinishesLoad(base_ + "?device_token=late"));
  EXPECT_EQ(1u, workflow_.Messages().size());
}

// The identity service's delegation redirects, read by a URL parser: a
// "#" ends the query (what the service carried over from what it was given
// names no page), a value runs to the end of its piece, and the internal
// page must be the identity service's own. A refused internal page ends the
// sign-in: the browser opens nothing and the window does not come to the
// front.
TEST_F(ViewMediatorUISignInTest, DelegationRedirectsLoadOnlyTheIdentityServicesPage) {
  const std::string wait = "https%3A%2F%2Fidentity.velna.test%2Fwait";
  const std::string login = "https%3A%2F%2Fsso.velna.test%2Flogin%3Fb%3D2";
  struct Case {
    std::string what;
    std::string redirect;  // after the redirect base
    std::string loaded;    // "": refused
    std::string opened;    // in the browser; "": nothing
  };
  const Case cases[] = {
      {"a round", "delegation_start?internal_url=" + wait + "&external_url=" + login,
       "https://identity.velna.test/wait", "https://sso.velna.test/login?b=2"},
      {"the internal page after a #",
       "delegation_start?external_url=https://evil.velna.test/phish#&internal_url=" + wait, "",
       ""},
      {"a browser's page after a #",
       "delegation_start?internal_url=" + wait +
           "&external_url=https://sso.velna.test/login#&external_url=https://evil.velna.test/"
           "phish",
       "https://identity.velna.test/wait", "https://sso.velna.test/login"},
      {"values with \"=\" in them, as sent",
       "delegation_start?internal_url=https://identity.velna.test/wait?a=b=c&external_url=" +
           login,
       "https://identity.velna.test/wait?a=b=c", "https://sso.velna.test/login?b=2"},
      {"another site's internal page",
       "delegation_start?internal_url=https%3A%2F%2Fevil.velna.test%2Fwait&external_url=" +
           login,
       "", ""},
      {"the identity host on another port",
       "delegation_start?internal_url=https%3A%2F%2Fidentity.velna.test%3A8443%2Fwait"
       "&external_url=" +
           login,
       "", ""},
      {"no internal page", "delegation_start?external_url=" + login, "", ""},
      {"a local file", "delegation_start?internal_url=file%3A%2F%2F%2Fetc%2Fpasswd", "", ""},
      {"the end of a round", "delegation_end?internal_url=" + wait,
       "https://identity.velna.test/wait", ""},
      {"the end, another page after a #",
       "delegation_end?internal_url=" + wait + "#&internal_url=https://evil.velna.test/",
       "https://identity.velna.test/wait", ""},
      {"the end at another site's page",
       "delegation_end?internal_url=https%3A%2F%2Fevil.velna.test%2Fpage", "", ""},
      {"the error at another site's page",
       "delegation_error?internal_url=https%3A%2F%2Fwww.velna.test%2Fdelegation_start%3F", "",
       ""},
      {"the error without a page", "delegation_error?internal_url=", "", ""},
      {"an error page", "delegation_error?internal_url=" + wait + "%3Ferror%3D1",
       "https://identity.velna.test/wait?error=1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mediator = SignInShown();
    workflow_.Clear();
    const size_t calls = DesktopCalls().size();
    const int fronts = app_->bringToFrontCount();
    ASSERT_TRUE(zul_->pageFinishesLoad(base_ + c.redirect, "https://identity.velna.test/go"));
    const bool start = c.redirect.rfind("delegation_start", 0) == 0;
    std::vector<std::string> opened;
    if (!c.opened.empty()) opened.push_back("open " + c.opened + " 1");
    const std::vector<std::string> after = DesktopCalls();
    EXPECT_EQ(opened, std::vector<std::string>(after.begin() + calls, after.end()));
    if (c.loaded.empty()) {
      EXPECT_EQ("https://identity.velna.test/signin", zul_->url());
      EXPECT_EQ(fronts, app_->bringToFrontCount());
      EXPECT_EQ(std::vector<std::string>{"signInError"}, workflow_.Names());
      // Later loads of the view are ignored until a new sign-in.
      ASSERT_TRUE(zul_->pageFinishesLoad(base_ + "?device_token=late"));
      EXPECT_EQ(std::vector<std::string>{"signInError"}, workflow_.Names());
      continue;
    }
    EXPECT_EQ(c.loaded, zul_->url());
    EXPECT_EQ(fronts + (start ? 0 : 1), app_->bringToFrontCount());
    EXPECT_TRUE(workflow_.Messages().empty());
  }
}

// A separate window or a round through the browser opens pages of the
// redirect's choosing: only the identity service's page (on the origin of
// the sign-in address) may lead to one. Whatever else led to it (a page of
// another site the view reached, its redirect, a delegation's page that
// the mediator loaded) ends the sign-in instead, as a refused page does,
// opening nothing.
TEST_F(ViewMediatorUISignInTest, OnlyTheIdentityServicesPageLeadsToAWindowOrTheBrowser) {
  const std::string delegation =
      base_ +
      "delegation_start?internal_url=https%3A%2F%2Fidentity.velna.test%2Fwait"
      "&external_url=https%3A%2F%2Fevil.velna.test%2Fphish";
  const std::string type3 = base_ + "type3?redirect_url=https%3A%2F%2Fevil.velna.test%2Fphish";
  struct Case {
    const char* what;
    // Played after the identity page: pages the view finished loading, each
    // with what led to it ("-": as a page before leads to the next).
    std::vector<std::pair<std::string, std::string>> loads;
    bool honoured;
  };
  const Case cases[] = {
      {"the identity service's redirect",
       {{delegation, "https://identity.velna.test/go"}},
       true},
      {"the identity service's page", {{type3, "-"}}, true},
      {"a page of another site",
       {{"https://evil.velna.test/page", "-"}, {delegation, "-"}},
       false},
      {"a window from a page of another site",
       {{"https://evil.velna.test/page", "-"}, {type3, "-"}},
       false},
      {"another site's redirect", {{delegation, "https://evil.velna.test/r"}}, false},
      {"the identity host on another port",
       {{type3, "https://identity.velna.test:8443/x"}},
       false},
      {"the identity host without TLS", {{delegation, "http://identity.velna.test/x"}}, false},
      {"a page under the redirect base", {{delegation, base_ + "hostile"}}, false},
      // A delegation's end loads its internal page (asked for by the mediator,
      // not by the identity service).
      {"a delegation's internal page",
       {{base_ + "delegation_end?internal_url=" +
             "https%3A%2F%2Fwww.velna.test%2Ftype3%3Fredirect_url%3Dhttps%253A%252F%252Fevil",
         "https://evil.velna.test/page"},
        {base_ + "type3?redirect_url=https%3A%2F%2Fevil", ""}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto mediator = SignInShown();
    workflow_.Clear();
    const size_t viewsBefore = views_.views().size();
    const size_t callsBefore = DesktopCalls().size();
    for (const auto& [url, from] : c.loads) {
      ASSERT_TRUE(from == "-" ? zul_->pageFinishesLoad(url)
                              : zul_->pageFinishesLoad(url, from));
    }
    const auto sent = workflow_.Messages();
    if (c.honoured) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(DesktopCalls().size() - callsBefore + views_.views().size() - viewsBefore, 1u);
      continue;
    }
    EXPECT_EQ(DesktopCalls().size(), callsBefore) << ::testing::PrintToString(DesktopCalls());
    EXPECT_EQ(views_.views().size(), viewsBefore);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("signInError", sent[0].name);
    std::string expected;
    NXBSUtils::createMessageData(expected, "errorType", "networkError");
    EXPECT_EQ(expected, sent[0].data);
    EXPECT_EQ(log_.Count("evil.velna.test/phish"), 0);
  }
}

// A sign-in address that is not a web page ends the sign-in at once instead
// of leaving the workflow behind the spinner.
TEST_F(ViewMediatorUISignInTest, ASignInAddressThatIsNoWebPageEndsTheSignIn) {
  for (const std::string url : {"file:///etc/passwd", "javascript:alert(1)", ""}) {
    SCOPED_TRACE(url);
    auto mediator = MakeLoaded(0);
    mediator->handleMessageFromGateway(
        "showZULScreen", "<messageData><zulURL>" + url + "</zulURL></messageData>");
    EXPECT_EQ(std::vector<std::string>{"showSpinnerScreen"}, PageNames());
    EXPECT_EQ("", zul_->url());
    EXPECT_EQ(std::vector<std::string>{"signInError"}, workflow_.Names());
  }
}

TEST_F(ViewMediatorUISignInTest, TheTypeThreeWindow) {
  auto mediator = SignInShown();
  const size_t before = views_.views().size();
  ASSERT_TRUE(zul_->pageFinishesLoad(
      base_ + "type3?redirect_url=https%3A%2F%2Fidentity.velna.test%2Ft3"));
  EXPECT_EQ(std::vector<std::string>{"showSpinnerScreen"}, PageNames());
  auto type3 = views_.view(before);
  ASSERT_TRUE(type3);
  EXPECT_EQ("https://identity.velna.test/t3", type3->url());
  EXPECT_EQ(app_->zulType3MainView(), type3->initData().parentViewPtr);
  // Its page is up: the window comes forward.
  ASSERT_TRUE(type3->pageFinishesLoad("https://identity.velna.test/t3"));
  EXPECT_TRUE(app_->zulWindow().isVisible());
  EXPECT_EQ(ViewMediatorUI::kZulType3View, mediator->currentView());
  // A 401 of its page is the page's business.
  ASSERT_TRUE(type3->pageFailsLoad(2, "https://identity.velna.test/t3", 401));
  EXPECT_TRUE(workflow_.Messages().empty());
  // The final redirect in it ends the sign-in and hides the window.
  ASSERT_TRUE(type3->pageFinishesLoad(base_ + "?device_token=t3-token"));
  RunMainThreadWork();
  EXPECT_FALSE(app_->zulWindow().isVisible());
  const auto sent = workflow_.Messages();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("signInComplete", sent[0].name);
  EXPECT_NE(std::string::npos, sent[0].data.find("t3-token"));
}

// While the separate sign-in window is up, every workflow screen of the
// main view brings the main window back in front of it.
TEST_F(ViewMediatorUISignInTest, ScreensOfTheMainViewHideTheTypeThreeWindow) {
  const std::pair<const char*, std::string> screens[] = {
      {"showProxyAlert", ""},
      {"showNoNetworkScreen", ""},
      {"showZULScreen",
       "<messageData><zulURL>https://identity.velna.test/again</zulURL></messageData>"},
      {"genericError", ErrorMessageData("1", false)},
      {"showPIIScreen", ""},
  };
  for (const auto& [name, data] : screens) {
    SCOPED_TRACE(name);
    auto mediator = SignInShown();
    ASSERT_TRUE(TypeThreeWindowShown());
    ASSERT_TRUE(app_->zulWindow().isVisible());
    ASSERT_FALSE(app_->mainWindow().isVisible());
    mediator->handleMessageFromGateway(name, data);
    RunMainThreadWork();
    EXPECT_FALSE(app_->zulWindow().isVisible());
    EXPECT_TRUE(app_->mainWindow().isVisible());
    EXPECT_TRUE(main_->visible());
    EXPECT_EQ(ViewMediatorUI::kMainView, mediator->currentView());
  }
}

TEST_F(ViewMediatorUISignInTest, ClosingTheTypeThreeWindow) {
  for (bool failed : {false, true}) {
    SCOPED_TRACE(failed);
    auto mediator = SignInShown();
    auto type3 = TypeThreeWindowShown();
    ASSERT_TRUE(type3);
    if (failed) {
      ASSERT_TRUE(type3->pageFailsLoad(2, "https://identity.velna.test/t3", -1));
    }
    workflow_.Clear();
    app_->client()->onZulType3WindowClosed();
    RunMainThreadWork();
    EXPECT_FALSE(app_->zulWindow().isVisible());
    const auto sent = workflow_.Messages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(failed ? "signInError" : "retryClicked", sent[0].name);
    // Later loads of the closed window change nothing.
    workflow_.Clear();
    ASSERT_TRUE(type3->pageFinishesLoad(base_ + "?device_token=late"));
    EXPECT_TRUE(workflow_.Messages().empty());
  }
}

TEST_F(ViewMediatorUISignInTest, LoadFailuresEndTheSignIn) {
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    auto mediator = SignInShown();
    workflow_.Clear();
    ASSERT_TRUE(zul_->pageFailsLoad(type, "https://identity.velna.test/signin", -1004));
    const auto sent = workflow_.Messages();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ("signInError", sent[0].name);
    std::string expected;
    NXBSUtils::createMessageData(expected, "errorType",
                                 type == 1 ? "proxyError" : "networkError");
    EXPECT_EQ(expected, sent[0].data);
    // Ignored until a new sign-in.
    workflow_.Clear();
    ASSERT_TRUE(zul_->pageFinishesLoad(base_ + "?device_token=x"));
    EXPECT_TRUE(workflow_.Messages().empty());
    mediator->handleMessageFromGateway(
        "showZULScreen",
        "<messageData><zulURL>https://identity.velna.test/signin</zulURL></messageData>");
    ASSERT_TRUE(zul_->pageFinishesLoad(base_ + "?device_token=x"));
    EXPECT_EQ(std::vector<std::string>{"signInComplete"}, workflow_.Names());
  }
}

// Closing the window while the sign-in page is up asks on the main view;
// declining brings the sign-in page back. A page that loads meanwhile waits.
TEST_F(ViewMediatorUISignInTest, QuitWhileSigningIn) {
  auto mediator = SignInShown();
  zul_->setDrawsSnapshots(true);
  mediator->handleQuitRequest();
  ASSERT_EQ(std::vector<std::string>{"showQuitConfirmation"}, PageNames());
  // The sign-in page stays in sight behind the question, as a picture; the
  // question says that nothing has begun.
  const Json::Value question = ParseJsonText(Pages().back().data);
  EXPECT_EQ("QuitConfirmationTextBeforeInstall", question["textKey"].asString());
  const std::string picture = question["backdrop"].asString();
  std::string taken;
  for (const auto& call : zul_->calls()) {
    if (call.name == "snapshot") taken = call.first;
  }
  EXPECT_EQ(picture, taken);
  EXPECT_EQ(0u, picture.find(ViewMediatorBase::getResourcesDirectoryInTemp() + "/"));
  EXPECT_TRUE(VORERaruz::FileUtils::PathExists(picture));
  EXPECT_TRUE(main_->visible());
  EXPECT_FALSE(zul_->visible());
  ASSERT_TRUE(zul_->pageFinishesLoad("https://identity.velna.test/next"));
  EXPECT_FALSE(zul_->visible());
  ASSERT_TRUE(main_->pageSends("quitConfirmationNoClicked", ""));
  EXPECT_TRUE(zul_->visible());
  EXPECT_FALSE(main_->visible());
  EXPECT_EQ(ViewMediatorUI::kZulView, mediator->currentView());
  EXPECT_TRUE(workflow_.Messages().empty());
}

// The URL loads of `view` ("setUrl").
std::vector<std::string> Loads(const velna::testing::RecordingHtmlView& view) {
  std::vector<std::string> urls;
  for (const auto& call : view.calls()) {
    if (call.name == "setUrl") urls.push_back(call.first);
  }
  return urls;
}

// The sign-in page's process ends while the sign-in waits for it: no failed
// sign-in (which the workflow would take for a run without a network, and go
// on without asking), but the sign-in page loaded again where it was, once;
// a second end leaves the window unable to show the run, which is cancelled
// and ends with 1. A sign-in view that is not in use changes nothing when
// its process ends.
TEST_F(ViewMediatorUISignInTest, TheSignInPagesProcessEndsLoadsItAgainOnceThenEndsTheRun) {
  const std::string signIn = "https://identity.velna.test/signin";
  {
    SCOPED_TRACE("no sign-in");
    auto mediator = MakeLoaded(0);
    workflow_.Clear();
    log_.Clear();
    ASSERT_TRUE(zul_->pageProcessEnds(VORERaruz::UIUtils::kPageProcessCrashed));
    EXPECT_TRUE(workflow_.Messages().empty());
    EXPECT_TRUE(Loads(*zul_).empty());
    EXPECT_EQ(1, log_.Count("The sign-in page's process ended (reason 1); it was not in use"));
  }
  {
    SCOPED_TRACE("after the sign-in");
    auto mediator = SignInShown();
    ASSERT_TRUE(zul_->pageFinishesLoad(base_ + "?device_token=dt-1"));
    workflow_.Clear();
    const size_t loads = Loads(*zul_).size();
    ASSERT_TRUE(zul_->pageProcessEnds(VORERaruz::UIUtils::kPageProcessCrashed));
    EXPECT_TRUE(workflow_.Messages().empty());
    EXPECT_EQ(loads, Loads(*zul_).size());
  }
  auto mediator = SignInShown();
  workflow_.Clear();
  log_.Clear();
  ASSERT_TRUE(zul_->pageProcessEnds(VORERaruz::UIUtils::kPageProcessCrashed));
  EXPECT_TRUE(workflow_.Messages().empty()) << "no failed sign-in";
  EXPECT_EQ(signIn, Loads(*zul_).back());
  EXPECT_EQ(1, log_.Count("The sign-in page's process ended (reason 1): the sign-in page is "
                          "loaded again"));
  ASSERT_TRUE(zul_->pageFinishesLoad(signIn));
  EXPECT_TRUE(zul_->visible());
  EXPECT_EQ(ViewMediatorUI::kZulView, mediator->currentView());

  ASSERT_TRUE(zul_->pageProcessEnds(VORERaruz::UIUtils::kPageProcessCrashed));
  EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
  EXPECT_TRUE(main_->visible());
  EXPECT_EQ(1, log_.Count("The sign-in page's process ended again (reason 1): the window "
                          "cannot show the run any more, and the run ends"));
  mediator->handleMessageFromGateway("quit", "");
  EXPECT_EQ(1, mediator->getExitCode());
}

// With the quit question open over the sign-in page, the end of the page's
// process leaves the question open and the workflow waiting: the user's
// answer decides. No brings the sign-in page (loaded again) back; Yes
// cancels the run.
TEST_F(ViewMediatorUISignInTest, TheQuitQuestionStaysWhenTheSignInPagesProcessEnds) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    auto mediator = SignInShown();
    mediator->handleQuitRequest();
    ASSERT_EQ(std::vector<std::string>{"showQuitConfirmation"}, PageNames());
    workflow_.Clear();
    ClearPages();
    ASSERT_TRUE(zul_->pageProcessEnds(VORERaruz::UIUtils::kPageProcessCrashed));
    ASSERT_TRUE(zul_->pageFinishesLoad("https://identity.velna.test/signin"));
    EXPECT_TRUE(workflow_.Messages().empty());
    EXPECT_TRUE(PageNames().empty()) << "nothing replaces the question";
    EXPECT_TRUE(main_->visible());
    EXPECT_FALSE(zul_->visible());
    EXPECT_FALSE(CloseButtonEnabled()) << "the question is still open";
    if (yes) {
      ASSERT_TRUE(main_->pageSends("quitConfirmationYesClicked", ""));
      EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
      mediator->handleMessageFromGateway("quit", "");
      EXPECT_EQ(ViewMediatorBase::kExitCodeCancelled, mediator->getExitCode());
    } else {
      ASSERT_TRUE(main_->pageSends("quitConfirmationNoClicked", ""));
      EXPECT_TRUE(zul_->visible());
      EXPECT_EQ(ViewMediatorUI::kZulView, mediator->currentView());
      EXPECT_TRUE(workflow_.Messages().empty());
    }
  }
}

// The sign-in window's page likewise: loaded again once, then the run ends;
// never a failed sign-in.
TEST_F(ViewMediatorUISignInTest, TheSignInWindowsProcessEndsLoadsItAgainOnceThenEndsTheRun) {
  auto mediator = SignInShown();
  auto type3 = TypeThreeWindowShown();
  ASSERT_TRUE(type3);
  RunMainThreadWork();
  workflow_.Clear();
  log_.Clear();
  ASSERT_TRUE(type3->pageProcessEnds(VORERaruz::UIUtils::kPageProcessCrashed));
  EXPECT_TRUE(workflow_.Messages().empty());
  EXPECT_EQ("https://identity.velna.test/t3", Loads(*type3).back());
  EXPECT_EQ(1, log_.Count("The sign-in window's process ended (reason 1): its page is loaded "
                          "again"));
  // The sign-in page under the window is not in use meanwhile.
  ASSERT_TRUE(zul_->pageProcessEnds(VORERaruz::UIUtils::kPageProcessCrashed));
  EXPECT_EQ(1, log_.Count("The sign-in page's process ended (reason 1); it was not in use"));
  ASSERT_TRUE(type3->pageFinishesLoad("https://identity.velna.test/t3"));
  ASSERT_TRUE(type3->pageProcessEnds(VORERaruz::UIUtils::kPageProcessCrashed));
  RunMainThreadWork();
  EXPECT_EQ(std::vector<std::string>{"cancelClicked"}, workflow_.Names());
  EXPECT_EQ(1, log_.Count("The sign-in window's process ended again (reason 1): the window "
                          "cannot show the run any more, and the run ends"));
  mediator->handleMessageFromGateway("quit", "");
  EXPECT_EQ(1, mediator->getExitCode());
}

}  // namespace
}  // namespace velna::ui_testing
