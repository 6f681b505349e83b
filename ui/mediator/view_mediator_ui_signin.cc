// The window mediator's sign-in views: the identity service's pages in the
// zul view beside the main page, and in the separate type-3 window.
#include <cstring>
#include <map>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "startup/config/config_xml.h"
#include "ui/mediator/view_mediator_ui.h"
#include "ui/mediator/view_page_data.h"

using velna::ui::MaskSecretsForLog;
using VORERaruz::UtilLog;

namespace {

constexpr const char* kComponent = "ViewMediatorUI";
// Where, after the redirect base, the identity service's type-3 redirect
// carries the page's address.
constexpr size_t kType3AddressOffset = 19;
constexpr const char* kTokenParameter = "device_token=";
constexpr int32_t kHttpUnauthorized = 401;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::string Decoded(std::string text) {
  (void)StringUtils::GetURLDecodedString(text);
  return text;
}

// The parameters of a redirect's query, each value decoded (kept as sent
// when it does not decode). The query is read by a URL parser: it ends where
// the fragment begins, so that nothing after a "#" (which the identity
// service may carry over from what it was given) names a page; an address
// the parser refuses has none.
std::map<std::string, std::string> DecodedQuery(const std::string& url) {
  std::map<std::string, std::string> params;
  if (!StringUtils::GetURLQueryParamsList(url, params)) return {};
  for (auto& [key, value] : params) value = Decoded(value);
  return params;
}

const char* ErrorType(int32_t type) {
  return type == VORERaruz::UIUtils::kLoadFailureCannotConnect ? "proxyError" : "networkError";
}

// The device token of a final redirect: its query's "device_token" as sent
// (up to the next "&", or to the end); "" when there is none.
std::string DeviceToken(const std::string& url) {
  const size_t query = url.find('?');
  if (query == std::string::npos) return "";
  const std::string text = url.substr(query + 1, url.find('#', query) - query - 1);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    if (StartsWith(text.substr(start, end - start), kTokenParameter)) {
      return text.substr(start + strlen(kTokenParameter),
                         end - start - strlen(kTokenParameter));
    }
    start = end + 1;
  }
  return "";
}

ViewMediatorUI& Mediator(void* context) { return *static_cast<ViewMediatorUI*>(context); }
std::string Text(const char* text) { return text != nullptr ? text : ""; }

}  // namespace

std::string ViewMediatorUI::signInRedirectBase() const {
  if (config_ == nullptr) return "";
  return "https://" + config_->getServiceHosts().installerPages + "/";
}

VORERaruz::UIUtils::HtmlViewInitData ViewMediatorUI::zulViewInitData() {
  VORERaruz::UIUtils::HtmlViewInitData zul;
  zul.parentViewPtr = application_->mainView();
  zul.showOnInit = false;
  zul.callbackContext = this;
  zul.loadCompleteFromCallbackFnPtr = [](const char* url, const char* from, void* context) {
    UtilLog(20, kComponent, "zulHtmlLoadComplete: %s", MaskSecretsForLog(Text(url)).c_str());
    Mediator(context).handleLoadComplete(Text(url), Text(from));
    return true;
  };
  zul.loadErrorCallbackFnPtr = [](int32_t type, const char* url, int32_t code, void* context) {
    Mediator(context).onZulViewLoadError(type, Text(url), code);
    return true;
  };
  zul.loadWarningCallbackFnPtr = [](int32_t type, const char* mainUrl, const char* errorUrl,
                                    int32_t code, void*) {
    UtilLog(40, kComponent, "Warning in zul load type: %d mainUrl: %s errorUrl: %s code:%d",
            type, MaskSecretsForLog(Text(mainUrl)).c_str(),
            MaskSecretsForLog(Text(errorUrl)).c_str(), code);
    return true;
  };
  zul.processEndedCallbackFnPtr = [](int32_t reason, void* context) {
    Mediator(context).onZulViewProcessEnded(reason);
    return true;
  };
  return zul;
}

void ViewMediatorUI::sendSignInResult(const char* name, const char* key,
                                      const std::string& value) {
  signInWaiting_ = false;
  sendMessageToGateway(1, name, key, value);
}

// A sign-in page whose process ended is no failed sign-in (that would be
// taken for a run without a network, which goes on without asking): as the
// main page's, it is loaded again once, at the sign-in page it was on, and
// whatever was asked over it (the quit question) stays; a second end leaves
// the window unable to show the run, which ends.
void ViewMediatorUI::onZulViewProcessEnded(int reason) {
  const bool inUse = !zulViewError_ && currentView_ != kZulType3View;
  onSignInProcessEnded(reason, inUse,
                       {"sign-in page", "the sign-in page", "sign-in page", zulHtmlView_,
                        signInPageUrl_, signInProcessEnds_, false});
}

void ViewMediatorUI::onZulType3ViewProcessEnded(int reason) {
  const bool inUse =
      !zulType3ViewError_ && !zulType3ClosedByUser_ && currentView_ == kZulType3View;
  onSignInProcessEnded(reason, inUse,
                       {"sign-in window", "its page", "sign-in window's page",
                        zulType3HtmlView_, signInWindowUrl_, signInWindowProcessEnds_, true});
}

void ViewMediatorUI::onSignInProcessEnded(int reason, bool inUse, const SignInView& view) {
  if (!inUse || applicationEnded_ || quitAllowed_ || !signInWaiting_ ||
      pageState_ == PageState::kEnding) {
    UtilLog(30, kComponent, "The %s's process ended (reason %d); it was not in use", view.whose,
            reason);
    return;
  }
  std::string url;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    url = view.url;
  }
  if (view.processEnds.fetch_add(1) == 0) {
    UtilLog(40, kComponent, "The %s's process ended (reason %d): %s is loaded again",
            view.whose, reason, view.loadedAgain);
    if (!url.empty() && view.htmlView.setUrl(url)) return;
    UtilLog(50, kComponent, "The %s could not be loaded again: the run ends", view.page);
  } else {
    UtilLog(50, kComponent,
            "The %s's process ended again (reason %d): the window cannot show the run any "
            "more, and the run ends",
            view.whose, reason);
  }
  if (view.inItsOwnWindow) hideZulType3Window();
  losePage();
}

bool ViewMediatorUI::ledByTheIdentityService(const std::string& from) const {
  std::string before = from;
  if (before.empty()) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    before = signInPageUrl_;
  }
  return onTheIdentityService(before);
}

bool ViewMediatorUI::onTheIdentityService(const std::string& url) const {
  std::string service;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    service = signInServiceOrigin_;
  }
  return !service.empty() && velna::ui::WebOrigin(url) == service;
}

void ViewMediatorUI::handleLoadComplete(const std::string& url, const std::string& from) {
  if (zulViewError_) {
    UtilLog(40, kComponent, "Ignoring handleLoadComplete as zul html view is in error state");
    return;
  }
  const std::string base = signInRedirectBase();
  // A separate window and a round through the browser open pages of their
  // own choosing: only the identity service's page may lead to them, not a
  // page of any site the sign-in view reached. A refused one ends the
  // sign-in, as a page that is refused or fails to load does.
  const bool opensPages = !base.empty() && (StartsWith(url, base + "type3") ||
                                            StartsWith(url, base + "delegation_start"));
  if (opensPages && !ledByTheIdentityService(from)) {
    UtilLog(40, kComponent,
            "Refusing the sign-in's %s: the page before it was not the identity service's (%s)",
            StartsWith(url, base + "type3") ? "separate window" : "round through the browser",
            from.empty() ? "the page asked for" : MaskSecretsForLog(from).c_str());
    refuseSignInPage();
    return;
  }
  if (base.empty() || !StartsWith(url, base)) {
    // A page of the identity service itself.
    if (!quitConfirmationShown_) {
      (void)zulHtmlView_.showView();
      (void)mainHtmlView_.hideView();
      currentView_ = kZulView;
    } else {
      zulViewPendingAfterQuitConfirmation_ = true;
    }
  } else if (StartsWith(url, base + "type3")) {
    showSpinnerScreen();
    onZulType3Requested(url);
  } else if (StartsWith(url, base + "delegation_start")) {
    // The browser opens only beside the identity service's own page: a
    // refused one ends the sign-in and opens nothing.
    auto query = DecodedQuery(url);
    if (loadDelegationPage(query["internal_url"])) openWebAddress(query["external_url"], true);
  } else if (StartsWith(url, base + "delegation_end") ||
             StartsWith(url, base + "delegation_error")) {
    if (loadDelegationPage(DecodedQuery(url)["internal_url"])) application_->bringToFront();
  } else {
    // The final redirect.
    showOnlyMainView();
    onSignInComplete(url);
  }
}

// Only web pages go into the sign-in view: it has no page of our own to
// protect, and a local file has nothing to do with a sign-in. A refused
// page ends the sign-in, as a page that fails to load does: nothing else
// would ever answer the workflow.
bool ViewMediatorUI::loadSignInPage(const std::string& url) {
  if (!velna::ui::IsWebAddress(url)) {
    UtilLog(40, kComponent, "Refusing to load a sign-in page that is not http or https: %s",
            MaskSecretsForLog(url).c_str());
    refuseSignInPage();
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    signInPageUrl_ = url;
  }
  (void)zulHtmlView_.setUrl(url);
  return true;
}

// A delegation's page is the identity service's own (its waiting page, its
// sign-in page): a page of any other site would make the sign-in view's next
// steps that site's choice.
bool ViewMediatorUI::loadDelegationPage(const std::string& url) {
  if (!onTheIdentityService(url)) {
    UtilLog(40, kComponent,
            "Refusing the sign-in's delegation page: it is not the identity service's (%s)",
            url.empty() ? "none" : MaskSecretsForLog(url).c_str());
    refuseSignInPage();
    return false;
  }
  return loadSignInPage(url);
}

void ViewMediatorUI::refuseSignInPage() {
  zulViewError_ = true;
  sendSignInResult("signInError", "errorType", "networkError");
}

void ViewMediatorUI::onZulType3Requested(const std::string& url) {
  const std::string decoded = Decoded(url);
  const size_t offset = signInRedirectBase().size() + kType3AddressOffset;
  const std::string address = decoded.size() > offset ? decoded.substr(offset) : "";
  if (UIWindow* window = application_->zulType3Window(); window != nullptr) {
    window->setTitle(getLocalizedString("Type3WindowTitle"));
  }
  if (!velna::ui::IsWebAddress(address)) {
    UtilLog(40, kComponent,
            "Refusing a sign-in window for an address that is not http or https");
    sendSignInResult("signInError", "errorType", "networkError");
    return;
  }
  createZulType3View(address);
}

void ViewMediatorUI::createZulType3View(const std::string& url) {
  zulType3ViewError_ = false;
  zulType3ClosedByUser_ = false;
  VORERaruz::UIUtils::HtmlViewInitData init;
  init.parentViewPtr = application_->zulType3MainView();
  init.showOnInit = true;
  init.callbackContext = this;
  init.loadCompleteCallbackFnPtr = [](const char* url, void* context) {
    UtilLog(20, kComponent, "zulType3HtmlLoadComplete: %s",
            MaskSecretsForLog(Text(url)).c_str());
    Mediator(context).handleZulType3LoadComplete(Text(url));
    return true;
  };
  init.loadErrorCallbackFnPtr = [](int32_t type, const char* url, int32_t code, void* context) {
    Mediator(context).onZulType3ViewLoadError(type, Text(url), code);
    return true;
  };
  init.loadWarningCallbackFnPtr = [](int32_t type, const char* mainUrl, const char* errorUrl,
                                     int32_t code, void*) {
    UtilLog(40, kComponent,
            "Warning in zul type3 load type: %d mainUrl: %s errorUrl: %s code:%d", type,
            MaskSecretsForLog(Text(mainUrl)).c_str(), MaskSecretsForLog(Text(errorUrl)).c_str(),
            code);
    return true;
  };
  init.processEndedCallbackFnPtr = [](int32_t reason, void* context) {
    Mediator(context).onZulType3ViewProcessEnded(reason);
    return true;
  };
  init.headerForServerAuthDialog = getLocalizedString("ConnectingTo");
  init.titleForServerAuthDialog = getWindowTitle();
  if (!zulType3HtmlView_.createHtmlView(init)) {
    UtilLog(50, kComponent, "Failed to create the zul type3 html view");
    return;
  }
  std::string user;
  std::string password;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    user = proxyUserName_;
    password = proxyPassword_;
  }
  (void)zulType3HtmlView_.setAuthProxy(user, password);
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    signInWindowUrl_ = url;
  }
  (void)zulType3HtmlView_.setUrl(url);
  registerWithTester("zulType3", zulType3HtmlView_);
}

void ViewMediatorUI::handleZulType3LoadComplete(const std::string& url) {
  if (zulType3ViewError_) {
    UtilLog(40, kComponent,
            "Ignoring handleZulType3LoadComplete as zul type3 html view is in error state");
    return;
  }
  if (zulType3ClosedByUser_) {
    UtilLog(40, kComponent,
            "Ignoring handleZulType3LoadComplete as zul type3 html view is closed by user");
    return;
  }
  const std::string base = signInRedirectBase();
  if (!base.empty() && StartsWith(url, base)) {
    hideZulType3Window();
    onSignInComplete(url);
  } else {
    application_->showZulType3Window();
    currentView_ = kZulType3View;
  }
}

void ViewMediatorUI::onSignInComplete(const std::string& url) {
  const std::string token = DeviceToken(url);
  showSpinnerScreen();
  if (token.empty()) {
    // A redirect without its token did not sign anybody in.
    UtilLog(50, kComponent, "The sign-in redirect carries no device token");
    sendSignInResult("signInError", "errorType", "networkError");
    return;
  }
  UtilLog(30, kComponent, "Sign-in complete.");
  sendSignInResult("signInComplete", "deviceToken", token);
}

void ViewMediatorUI::onZulViewLoadError(int32_t type, const std::string& url, int32_t code) {
  UtilLog(50, kComponent, "Error in main html type: %d url: %s code: %d", type,
          MaskSecretsForLog(url).c_str(), code);
  zulViewError_ = true;
  sendSignInResult("signInError", "errorType", ErrorType(type));
}

void ViewMediatorUI::onZulType3ViewLoadError(int32_t type, const std::string& url,
                                             int32_t code) {
  UtilLog(50, kComponent, "Error in zulType3 html type: %d url: %s code: %d", type,
          MaskSecretsForLog(url).c_str(), code);
  if (type == VORERaruz::UIUtils::kLoadFailureOther && code == kHttpUnauthorized) {
    UtilLog(40, kComponent, "Ignoring error in zulType3 html type: %d url: %s code: %d", type,
            MaskSecretsForLog(url).c_str(), code);
    return;
  }
  zulType3ViewError_ = true;
  sendSignInResult("signInError", "errorType", ErrorType(type));
}
