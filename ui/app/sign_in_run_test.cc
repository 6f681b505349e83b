// The sign-in in the real WebKitGTK views under Xvfb, against the stand-in
// identity service on loopback: the pages are driven by script through the
// tester library, as a user would fill them in.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/strings/string_utils.h"
#include "standins/identity_common/identity_tokens.h"
#include "startup/platform/main_thread.h"
#include "startup/utils/nxbs_utils.h"
#include "testing/http/test_http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/web_services_process.h"
#include "ui/app/window_run_testutil.h"
#include "ui/testsupport/page_forgery_testutil.h"

namespace velna::ui_testing {
namespace {

namespace MainThread = VORERaruz::MainThread;
using velna::testing::WebServicesProcess;
using velna::testing::WebServicesProcessOptions;

const char* kMainPage = R"(<!DOCTYPE html><html><body><p>Velna Installer</p>
<script>
function messageFromNative(message, data) {}
window.addEventListener("load", function () {
  JSObject.messageFromHtml("documentReady", "");
});
</script></body></html>)";

constexpr const char* kMainTitle = "Install Velna Draw";
constexpr const char* kSignInTitle = "Sign in to Velna";

std::string Encoded(std::string text) {
  EXPECT_TRUE(StringUtils::GetURLEncodedString(text));
  return text;
}

// The text of `element` in a message's XML data.
std::string ElementText(const std::string& data, const std::string& element) {
  const std::string open = "<" + element + ">";
  const size_t start = data.find(open);
  const size_t end = data.find("</" + element + ">");
  if (start == std::string::npos || end == std::string::npos || end < start) return "";
  return data.substr(start + open.size(), end - start - open.size());
}

// An HTML page with `body`.
velna::testing::HttpResponse HtmlPage(const std::string& body) {
  return velna::testing::HttpResponse::Text(
             200, "<!DOCTYPE html><html><body>" + body + "</body></html>")
      .Header("Content-Type", "text/html");
}

bool WindowVisible(const std::string& title) {
  bool visible = false;
  MainThread::RunAndWait([&] { visible = WindowTitled(title) != nullptr; });
  return visible;
}

class SignInRunTest : public WindowRunTestBase {
 protected:
  void SetUp() override {
    WindowRunTestBase::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    media_.WriteFile("Velna Installer.app/Contents/Resources/main.html", kMainPage);
    // A copy of the fixtures, so that a test may add pages to the site.
    std::filesystem::copy(VELNA_WEB_SERVICES_FIXTURES, fixtures_.path(),
                          std::filesystem::copy_options::recursive);
    services_ = std::make_unique<WebServicesProcess>(WebServicesProcessOptions{
        VELNA_WEB_SERVICES, fixtures_.path(), work_.path(), true, {}});
    ASSERT_NE(services_->port(), 0);
    // The web views trust the stand-in's authority as the HTTP clients do.
    ca_ = std::make_unique<velna::testing::ScopedEnv>("VELNA_CA_FILE", services_->caFile());
    // The stand-in under its other name is the redirect base, as
    // scripts/start-web-services sets it: the identity service's pages do
    // not lie under it.
    auto hosts = config_.getServiceHosts();
    hosts.installerPages = "localhost:" + std::to_string(services_->port());
    config_.setServiceHosts(hosts);
    base_ = "https://" + hosts.installerPages + "/";
  }

  // A failed run shows what the views and the mediator did.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : log_.Lines()) {
      if (line.find("|ViewMediatorUI|") != std::string::npos ||
          line.find("|HtmlView|") != std::string::npos) {
        printf("log: %s\n", line.substr(0, 300).c_str());
      }
    }
    for (const auto& message : workflow_.Messages()) {
      printf("to the workflow: %s %s\n", message.name.c_str(), message.data.c_str());
    }
  }

  // The device sign-in page of the stand-in with `extra` query settings.
  std::string SignInPage(const std::string& extra = "") const {
    return services_->Url(
        "/zul/authorize/v1/?client_id=QV_NX_ESD_5_0&locale=en_US"
        "&response_type=device&device_id=dev-1&device_name=box"
        "&redirect_uri=" +
        Encoded(base_) + extra);
  }

  // Runs the window with `steps` on the workflow's thread once the page is
  // loaded, then quits.
  void RunWindow(const std::function<void(ViewMediatorUI&)>& steps) {
    auto mediator = MakeMediator();
    std::thread workflow([&] {
      if (WaitFor([&] { return Count("UILoaded") == 1; })) {
        steps(*mediator);
      } else {
        ADD_FAILURE() << "the page did not load";
      }
      mediator->handleMessageFromGateway("quit", "");
    });
    mediator->run();
    workflow.join();
  }

  static void ShowSignIn(ViewMediatorUI& mediator, const std::string& url) {
    std::string data;
    NXBSUtils::createMessageData(data, "zulURL", url);
    mediator.handleMessageFromGateway("showZULScreen", data);
  }

  // Waits until the page of `view` holds the element `id`.
  bool WaitForElement(const std::string& view, const std::string& id) {
    return WaitFor([&] {
      return RunScript(view, "document.getElementById('" + id + "') ? 'yes' : 'no'") == "yes";
    });
  }

  // Fills in the sign-in form of `view` for the first fixture user and
  // sends it.
  void SignInOnForm(const std::string& view) {
    ASSERT_TRUE(WaitForElement(view, "signin")) << view;
    EXPECT_EQ("sent", RunScript(view, R"((function () {
      document.getElementById('email').value = 'ada.marlow@velna.test';
      document.getElementById('password').value = 'velna-demo';
      document.getElementById('signin').click();
      return 'sent';
    })())"));
  }

  // The device tokens of the "signInComplete" messages, each checked to be
  // the stand-in's token of the user who signed in.
  std::vector<std::string> SignedInTokens() {
    std::vector<std::string> tokens;
    for (const auto& message : workflow_.Messages()) {
      if (message.name != "signInComplete") continue;
      tokens.push_back(ElementText(message.data, "deviceToken"));
      velna::standins::TokenClaims claims;
      EXPECT_TRUE(velna::standins::ReadToken(tokens.back(), claims)) << tokens.back();
      EXPECT_EQ(claims.email, "ada.marlow@velna.test");
    }
    return tokens;
  }

  std::vector<std::string> ErrorTypes() {
    std::vector<std::string> types;
    for (const auto& message : workflow_.Messages()) {
      if (message.name == "signInError")
        types.push_back(ElementText(message.data, "errorType"));
    }
    return types;
  }

  std::vector<std::string> DesktopCalls() {
    std::lock_guard<std::mutex> lock(desktop_->mutex);
    return desktop_->calls;
  }

  velna::testing::TempDir work_;
  velna::testing::TempDir fixtures_;
  std::unique_ptr<WebServicesProcess> services_;
  std::unique_ptr<velna::testing::ScopedEnv> ca_;
  std::string base_;
};

TEST_F(SignInRunTest, TheFullSignInWithADelegationRound) {
  // After the round the form comes in the main window, then in the separate
  // one.
  const std::string afterTheRound[] = {"", "type3"};
  RunWindow([&](ViewMediatorUI& mediator) {
    for (const std::string& then : afterTheRound) {
      SCOPED_TRACE(then);
      const size_t calls = DesktopCalls().size();
      const int signedIn = Count("signInComplete");
      ShowSignIn(mediator, SignInPage("&flow=delegation&then=" + then));
      // The round opens the browser's page and shows the waiting page.
      ASSERT_TRUE(WaitForElement("zul", "continue"));
      EXPECT_TRUE(WaitFor([&] { return mediator.currentView() == ViewMediatorUI::kZulView; }));
      ASSERT_TRUE(WaitFor([&] { return DesktopCalls().size() == calls + 1; }));
      const std::string call = DesktopCalls().back();
      EXPECT_EQ(call.rfind("open " + services_->Url("/zul/delegation/v1/browser?"), 0), 0u)
          << call;
      EXPECT_EQ(call.substr(call.size() - 2), " 1");
      // Back from the browser: the round ends with the form.
      EXPECT_EQ("ok", RunScript("zul", "document.getElementById('continue').click(); 'ok'"));
      if (then.empty()) {
        SignInOnForm("zul");
      } else {
        ASSERT_TRUE(WaitFor([&] { return WindowVisible(kSignInTitle); }));
        SignInOnForm("zulType3");
      }
      ASSERT_TRUE(WaitFor([&] { return Count("signInComplete") == signedIn + 1; }));
      EXPECT_TRUE(
          WaitFor([&] { return !WindowVisible(kSignInTitle) && WindowVisible(kMainTitle); }));
      EXPECT_EQ(mediator.currentView(), ViewMediatorUI::kMainView);
    }
  });
  // No "&" after the token: it runs to the end of the address.
  const auto tokens = SignedInTokens();
  EXPECT_EQ(tokens.size(), 2u);
  for (const std::string& token : tokens) {
    EXPECT_EQ(token.find('&'), std::string::npos);
    EXPECT_EQ(log_.Count(token), 0);
  }
  EXPECT_TRUE(ErrorTypes().empty());
}

TEST_F(SignInRunTest, TheSeparateWindowAnsweringUnauthorizedStillSignsIn) {
  RunWindow([&](ViewMediatorUI& mediator) {
    ShowSignIn(mediator, SignInPage("&state=s1&flow=type3-unauthorized"));
    // The window's page answers 401: ignored, the window shows it.
    ASSERT_TRUE(WaitFor([&] { return WindowVisible(kSignInTitle); }));
    EXPECT_FALSE(WindowVisible(kMainTitle));
    EXPECT_EQ(mediator.currentView(), ViewMediatorUI::kZulType3View);
    SignInOnForm("zulType3");
    ASSERT_TRUE(WaitFor([&] { return Count("signInComplete") == 1; }));
    EXPECT_TRUE(
        WaitFor([&] { return !WindowVisible(kSignInTitle) && WindowVisible(kMainTitle); }));
  });
  // The token ends at the "&" of the state that follows it.
  EXPECT_EQ(SignedInTokens().size(), 1u);
  EXPECT_TRUE(ErrorTypes().empty());
  EXPECT_GE(log_.Count("Ignoring error in zulType3 html type: 2"), 1);
}

TEST_F(SignInRunTest, ClosingTheSeparateWindowRetriesOrReportsItsFailure) {
  RunWindow([&](ViewMediatorUI& mediator) {
    // Closed while its page is fine: the workflow retries.
    ShowSignIn(mediator, SignInPage("&flow=type3"));
    ASSERT_TRUE(WaitFor([&] { return WindowVisible(kSignInTitle); }));
    ASSERT_TRUE(WaitForElement("zulType3", "signin"));
    CloseWindowTitled(kSignInTitle);
    EXPECT_TRUE(WaitFor([&] { return Count("retryClicked") == 1; }));
    EXPECT_TRUE(
        WaitFor([&] { return !WindowVisible(kSignInTitle) && WindowVisible(kMainTitle); }));
    EXPECT_TRUE(ErrorTypes().empty());

    // A page of the window that fails ends the sign-in; closing the window
    // then reports the failure again, and no retry.
    ShowSignIn(mediator, SignInPage("&flow=type3"));
    ASSERT_TRUE(WaitFor([&] { return WindowVisible(kSignInTitle); }));
    ASSERT_TRUE(WaitForElement("zulType3", "signin"));
    EXPECT_EQ("ok", RunScript("zulType3", "location.href = '/zul/missing'; 'ok'"));
    ASSERT_TRUE(WaitFor([&] { return ErrorTypes().size() == 1; }));
    CloseWindowTitled(kSignInTitle);
    EXPECT_TRUE(WaitFor([&] { return ErrorTypes().size() == 2; }));
    EXPECT_TRUE(WaitFor([&] { return !WindowVisible(kSignInTitle); }));
  });
  EXPECT_EQ(ErrorTypes(), (std::vector<std::string>{"networkError", "networkError"}));
  EXPECT_EQ(Count("retryClicked"), 1);
  EXPECT_EQ(Count("signInComplete"), 0);
  EXPECT_GE(log_.Count("Error in zulType3 html type: 2"), 1);
}

// A page of another site in a sign-in view, and the frames in it, in the
// page's world: they post load reports of their own making to every handler
// in every shape, send them as messages of the bridge, and change their own
// addresses; frames of another origin really load addresses under the
// redirect base (a token, a delegation round, a separate window). The
// substitutes: BASE the redirect base, SITE the stand-in's address of the
// hostile pages.
const std::string kForgingScript = PageForgeryScript(
    "[\"BASE?device_token=FORGED\", \"BASEdelegation_start?internal_url=\" + "
    "encodeURIComponent(\"https://evil.velna.test/\") + \"&external_url=\" + "
    "encodeURIComponent(\"https://evil.velna.test/\"), "
    "\"BASEtype3?external_url=\" + encodeURIComponent(\"https://evil.velna.test/\")]");

const char* kHostilePage = R"(<!DOCTYPE html><html><body><p>Another site</p>
<iframe src="BASEhostile/frame.html?device_token=FORGED"></iframe>
<iframe src="BASEdelegation_start?internal_url=SITEframe.html&external_url=SITEframe.html">
</iframe>
<iframe src="BASEtype3?external_url=SITEframe.html"></iframe>
<iframe src="SITEframe.html"></iframe>
</body></html>)";

std::string Substituted(std::string text, const std::string& base, const std::string& site) {
  for (const auto& [name, value] :
       {std::pair{std::string("BASE"), base}, std::pair{std::string("SITE"), site}}) {
    for (size_t at = text.find(name); at != std::string::npos;
         at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

// Load reports come from the sign-in views' own load events only: what a
// page or a frame of another site says, or loads in a frame, neither signs
// in, opens the browser nor opens the separate window; real loads still
// sign in.
TEST_F(SignInRunTest, ForgedLoadReportsOfARemotePageAndItsFramesAreIgnored) {
  const std::string site = services_->Url("/hostile/");
  for (const char* name : {"site/hostile/page.html", "site/hostile/frame.html"}) {
    const std::string page = std::string(name).find("page") != std::string::npos
                                 ? kHostilePage + kForgingScript
                                 : "<p>A frame</p>" + kForgingScript;
    fixtures_.WriteFile(name, Substituted(page, base_, site));
  }
  const std::string hostile = site + "page.html";
  auto attemptsDone = [&](const std::string& view) {
    return WaitFor([&] { return RunScript(view, "document.body.dataset.done") == "yes"; });
  };
  const char* kOtherOrigin = "Not reporting the load of a frame of another origin";
  // The identity service's page leads the sign-in view on to the page, as a
  // link there would.
  velna::testing::TestHttpServer identity;
  identity.SetRoute("/signin",
                    HtmlPage("<script>location.replace('" + hostile + "');</script>"));
  RunWindow([&](ViewMediatorUI& mediator) {
    // The page in the separate window. The sign-in view has then been to
    // the redirect base, whose certificate the views now trust: the frames
    // under it load in the sign-in view too.
    ShowSignIn(mediator, base_ + "type3?external_url=" + Encoded(hostile));
    ASSERT_TRUE(WaitFor([&] { return WindowVisible(kSignInTitle); }));
    ASSERT_TRUE(attemptsDone("zulType3"));
    EXPECT_EQ("FORGED", RunScript("zulType3", "forge(); 'FORGED'"));
    EXPECT_TRUE(WaitFor([&] { return log_.Count(kOtherOrigin) >= 3; }));
    EXPECT_EQ(mediator.currentView(), ViewMediatorUI::kZulType3View);
    CloseWindowTitled(kSignInTitle);
    ASSERT_TRUE(WaitFor([&] { return Count("retryClicked") == 1; }));

    // The same page in the sign-in view.
    ShowSignIn(mediator, identity.Url("/signin"));
    ASSERT_TRUE(attemptsDone("zul"));
    EXPECT_EQ("FORGED", RunScript("zul", "forge(); 'FORGED'"));
    EXPECT_TRUE(WaitFor([&] { return log_.Count(kOtherOrigin) >= 6; }));
    EXPECT_EQ(mediator.currentView(), ViewMediatorUI::kZulView);
    EXPECT_EQ(Count("signInComplete"), 0);

    // A real sign-in afterwards.
    ShowSignIn(mediator, SignInPage());
    SignInOnForm("zul");
    ASSERT_TRUE(WaitFor([&] { return Count("signInComplete") == 1; }));
  });
  EXPECT_EQ(SignedInTokens().size(), 1u);
  EXPECT_TRUE(ErrorTypes().empty());
  // The browser never opened, and the separate window only for the real
  // type-3 address.
  EXPECT_TRUE(DesktopCalls().empty()) << ::testing::PrintToString(DesktopCalls());
  EXPECT_EQ(log_.Count("evil.velna.test"), 0);
  EXPECT_EQ(log_.Count("FORGED"), 0);
}

// Pages of another site that the sign-in view reaches from the identity
// service's page (as a link there would lead to them) and that lead it on
// to a round through the browser or to a separate window of their choosing:
// by their script, by their script before they have finished loading, and
// by a redirect. None of them opens anything: each ends the sign-in.
TEST_F(SignInRunTest, APageOfAnotherSiteLeadsToNoWindowAndNoBrowser) {
  velna::testing::TestHttpServer otherSite;
  const std::string delegation =
      base_ + "delegation_start?internal_url=" + Encoded(otherSite.Url("/wait")) +
      "&external_url=" + Encoded("https://evil.velna.test/phish");
  const std::string window = base_ + "type3?external_url=" + Encoded(otherSite.Url("/wait"));
  auto page = [](const std::string& script) {
    return HtmlPage(script + "<p>Another site</p>");
  };
  otherSite.SetRoute("/wait", page(""));
  otherSite.SetRoute("/loaded", page("<script>window.addEventListener('load', function () {"
                                     " setTimeout(function () { location.href = '" +
                                     delegation + "'; }, 0); });</script>"));
  otherSite.SetRoute("/at-once", page("<script>location.replace('" + window + "');</script>"));
  otherSite.SetRoute("/redirect", velna::testing::HttpResponse::Text(302, "")
                                      .Header("Location", window)
                                      .Header("Cache-Control", "no-store"));
  const std::string paths[] = {"/loaded", "/at-once", "/redirect"};
  RunWindow([&](ViewMediatorUI& mediator) {
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      const size_t errors = ErrorTypes().size();
      ShowSignIn(mediator, SignInPage());
      ASSERT_TRUE(WaitForElement("zul", "signin"));
      EXPECT_EQ("ok", RunScript("zul", "location.href = '" + otherSite.Url(path) + "'; 'ok'"));
      ASSERT_TRUE(WaitFor([&] { return ErrorTypes().size() == errors + 1; }));
      EXPECT_EQ(ErrorTypes().back(), "networkError");
      EXPECT_FALSE(WindowVisible(kSignInTitle));
    }
  });
  EXPECT_TRUE(DesktopCalls().empty()) << ::testing::PrintToString(DesktopCalls());
  EXPECT_EQ(otherSite.RequestCount("/wait"), 0);
  EXPECT_EQ(log_.Count("Refusing the sign-in's round through the browser: the page before it "
                       "was not the identity service's (" +
                       otherSite.Url("/loaded") + ")"),
            1);
  EXPECT_EQ(log_.Count("Refusing the sign-in's separate window: the page before it was not the "
                       "identity service's (" +
                       otherSite.Url("/at-once") + ")"),
            1);
  EXPECT_EQ(log_.Count("Refusing the sign-in's separate window: the page before it was not the "
                       "identity service's (" +
                       otherSite.Url("/redirect") + ")"),
            1);
  EXPECT_EQ(Count("signInComplete"), 0);
}

// A page of another site in the sign-in view goes to the identity service
// and has it redirect to the redirect base with a round through the browser
// or a separate window of its making: the identity service's redirect is
// the last step, but it leads only to the redirect base itself (the stand-in
// answers any other redirect_uri with its error page, 400). An
// identity service that redirected wherever it was asked still opens
// nothing: the redirect's query ends at its "#", and a delegation's page
// must be the identity service's own.
TEST_F(SignInRunTest, APageOfAnotherSiteThroughTheIdentityServicesRedirectOpensNothing) {
  const std::string phish = "https://evil.velna.test/phish";
  velna::testing::TestHttpServer otherSite;
  otherSite.SetRoute("/wait", HtmlPage("<p>Another site</p>"));
  // The identity service's sign-in page asking to be redirected to `redirect`.
  auto signInRedirectingTo = [&](const std::string& redirect, const std::string& flow) {
    return services_->Url(
        "/zul/authorize/v1/?client_id=QV_NX_ESD_5_0&locale=en_US&response_type=device"
        "&device_id=dev-1&device_name=box&flow=" +
        flow + "&redirect_uri=" + Encoded(redirect));
  };
  const std::string throughTheStandIn[] = {
      signInRedirectingTo(base_ + "delegation_start?external_url=" + phish + "#", "delegation"),
      signInRedirectingTo(
          base_ + "delegation_start?internal_url=" + Encoded(otherSite.Url("/wait")) +
              "&external_url=" + Encoded(phish) + "#",
          "delegation"),
      signInRedirectingTo(base_ + "type3?external_url=" + Encoded(otherSite.Url("/wait")) + "#",
                          "type3"),
      signInRedirectingTo(
          base_ + "delegation_end?internal_url=" + Encoded(otherSite.Url("/wait")) + "#",
          "delegation"),
  };
  // An identity service that redirects wherever it is asked.
  velna::testing::TestHttpServer lenient;
  lenient.SetRoute("/signin", HtmlPage("<p id=\"lenient\">Sign in</p>"));
  const std::string wait = Encoded(lenient.Url("/wait"));
  auto redirectTo = [](const std::string& location) {
    return velna::testing::HttpResponse::Text(302, "")
        .Header("Location", location)
        .Header("Cache-Control", "no-store");
  };
  const std::string lenientRedirects[] = {
      base_ + "delegation_start?external_url=" + phish + "#&internal_url=" + wait,
      base_ + "delegation_start?internal_url=" + Encoded(otherSite.Url("/wait")) +
          "&external_url=" + Encoded(phish),
      base_ + "delegation_end?internal_url=" + Encoded(otherSite.Url("/wait")),
      base_ + "delegation_error?internal_url=" + Encoded(otherSite.Url("/wait")) +
          "#&internal_url=" + wait,
  };
  for (size_t i = 0; i < std::size(lenientRedirects); ++i) {
    lenient.SetRoute("/go" + std::to_string(i), redirectTo(lenientRedirects[i]));
  }
  otherSite.SetRoute("/hop", HtmlPage("<script>location.href = decodeURIComponent("
                                      "location.hash.substring(1));</script>"));
  RunWindow([&](ViewMediatorUI& mediator) {
    for (const std::string& url : throughTheStandIn) {
      SCOPED_TRACE(url);
      const size_t errors = ErrorTypes().size();
      ShowSignIn(mediator, SignInPage());
      ASSERT_TRUE(WaitForElement("zul", "signin"));
      // A link of the identity page to another site, whose page goes on to
      // the identity service.
      EXPECT_EQ("ok", RunScript("zul", "location.href = '" + otherSite.Url("/hop") + "#" +
                                           Encoded(url) + "'; 'ok'"));
      // The service answers with its page of a request that is not valid
      // (400), which the sign-in view shows.
      ASSERT_TRUE(
          WaitFor([&] { return RunScript("zul", "document.title") == "Sign-in error"; }));
      EXPECT_EQ(mediator.currentView(), ViewMediatorUI::kZulView);
      EXPECT_EQ(ErrorTypes().size(), errors);
      EXPECT_FALSE(WindowVisible(kSignInTitle));
    }
    for (size_t i = 0; i < std::size(lenientRedirects); ++i) {
      SCOPED_TRACE(lenientRedirects[i]);
      const size_t errors = ErrorTypes().size();
      ShowSignIn(mediator, lenient.Url("/signin"));
      ASSERT_TRUE(WaitForElement("zul", "lenient"));
      EXPECT_EQ("ok", RunScript("zul", "location.href = '/go" + std::to_string(i) + "'; 'ok'"));
      ASSERT_TRUE(WaitFor([&] { return ErrorTypes().size() == errors + 1; }));
      EXPECT_EQ(ErrorTypes().back(), "networkError");
    }
  });
  EXPECT_TRUE(DesktopCalls().empty()) << ::testing::PrintToString(DesktopCalls());
  EXPECT_EQ(otherSite.RequestCount("/hop"), static_cast<int>(std::size(throughTheStandIn)));
  EXPECT_EQ(otherSite.RequestCount("/wait"), 0);
  EXPECT_EQ(lenient.RequestCount("/wait"), 0);
  EXPECT_EQ(log_.Count("Refusing the sign-in's delegation page: it is not the identity "
                       "service's"),
            static_cast<int>(std::size(lenientRedirects)));
  EXPECT_EQ(Count("signInComplete"), 0);
  EXPECT_EQ(Count("retryClicked"), 0);
}

TEST_F(SignInRunTest, ALoadFailureOfTheSignInPageEndsTheSignIn) {
  velna::testing::TempDir refusingWork;
  WebServicesProcess refusing(WebServicesProcessOptions{
      VELNA_WEB_SERVICES, VELNA_WEB_SERVICES_FIXTURES, refusingWork.path(), false, {"refuse"}});
  ASSERT_NE(refusing.port(), 0);
  struct Case {
    std::string url;
    std::string errorType;
  };
  const Case cases[] = {
      // Nobody listens: the connection is refused.
      {refusing.Url("/zul/authorize/v1/"), "proxyError"},
      // The service has no such page.
      {services_->Url("/zul/authorize/v2/"), "networkError"},
  };
  RunWindow([&](ViewMediatorUI& mediator) {
    for (const Case& c : cases) {
      const size_t before = ErrorTypes().size();
      ShowSignIn(mediator, c.url);
      EXPECT_TRUE(WaitFor([&] { return ErrorTypes().size() == before + 1; })) << c.url;
      EXPECT_NE(mediator.currentView(), ViewMediatorUI::kZulView) << c.url;
    }
  });
  ASSERT_EQ(ErrorTypes().size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(ErrorTypes()[i], cases[i].errorType) << cases[i].url;
  EXPECT_EQ(Count("signInComplete"), 0);
}

}  // namespace
}  // namespace velna::ui_testing
