// HtmlView's backend over WebKitGTK 4.1.
#include "ui/webview/webkit_html_view.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/process_utils.h"
#include "startup/platform/main_thread.h"
#include "ui/webview/html_view_proxy_manager.h"
#include "ui/webview/page_bridge.h"

namespace VORERaruz::UIUtils {
namespace {

using VORERaruz::FileUtils;
namespace MainThread = VORERaruz::MainThread;

constexpr const char* kComponent = "HtmlView";
constexpr const char* kDebugMarker = "webview.debug";
constexpr FileUtils::PathType kMakerSupportFolder = 20;
// How long a script run or a snapshot may take before the caller gives up.
constexpr guint kWaitSeconds = 60;

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

std::mutex openerMutex;
NewWindowOpener& Opener() {
  static auto* opener = new NewWindowOpener;
  return *opener;
}

void OpenInBrowser(const std::string& url) {
  NewWindowOpener opener;
  {
    std::lock_guard<std::mutex> lock(openerMutex);
    opener = Opener();
  }
  if (opener) {
    opener(url);
  } else if (!VORERaruz::ProcessUtils::OpenURL(url, false)) {
    UtilLog(40, kComponent, "Could not open %s in the browser", url.c_str());
  }
}

bool DebugMarkerPresent() {
  std::string marker;
  if (!FileUtils::GetDirectoryPath(kMakerSupportFolder, marker)) return false;
  return FileUtils::AppendPath(marker, kDebugMarker) && FileUtils::PathExists(marker);
}

std::string EnvValue(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if (!value || !*value) value = std::getenv(upper);
  return value ? value : "";
}

std::string WithScheme(const std::string& proxy) {
  return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
}

// The proxies of the environment.
struct ProxyConfig {
  std::string http = EnvValue("http_proxy", "HTTP_PROXY");
  std::string https = EnvValue("https_proxy", "HTTPS_PROXY");
  std::string all = EnvValue("all_proxy", "ALL_PROXY");
  std::string noProxy = EnvValue("no_proxy", "NO_PROXY");

  bool any() const { return !http.empty() || !https.empty() || !all.empty(); }
  std::string key() const { return http + '\n' + https + '\n' + all + '\n' + noProxy; }
};

void ApplyProxySettings(WebKitWebContext* context, const ProxyConfig& config) {
  WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
  if (!config.any()) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  std::vector<std::string> ignored;
  size_t start = 0;
  while (start <= config.noProxy.size()) {
    size_t end = config.noProxy.find_first_of(", ", start);
    if (end == std::string::npos) end = config.noProxy.size();
    if (end > start) ignored.push_back(config.noProxy.substr(start, end - start));
    start = end + 1;
  }
  std::vector<const char*> ignoredList;
  for (const std::string& host : ignored) ignoredList.push_back(host.c_str());
  ignoredList.push_back(nullptr);
  const std::string fallback = config.all.empty() ? "" : WithScheme(config.all);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      fallback.empty() ? nullptr : fallback.c_str(), ignoredList.data());
  if (!config.http.empty()) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http",
                                                       WithScheme(config.http).c_str());
  }
  if (!config.https.empty()) {
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https",
                                                       WithScheme(config.https).c_str());
  }
  webkit_website_data_manager_set_network_proxy_settings(
      manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

// One ephemeral session for the views of the process: nothing is kept on
// disk, and the sign-in views share their cookies as one private session
// would. A new session starts when the proxies change, so that what the
// network layer learnt of one proxy never reaches another host. Main thread.
//
// A proxy that refused our credentials leaves the session unable to answer
// that proxy again; once other credentials are set, views start a new
// session at their next load (SessionGeneration).
int& SessionGeneration() {
  static int generation = 0;
  return generation;
}
bool& SessionRefusedByProxy() {
  static bool refused = false;
  return refused;
}

WebKitWebContext* SharedContext(const ProxyConfig& config) {
  static WebKitWebContext* context = nullptr;  // lives to the end of the process
  static std::string* contextKey = new std::string;
  const std::string key = config.key() + '\n' + std::to_string(SessionGeneration());
  if (context && *contextKey == key) return context;
  // Views made earlier keep their own reference to the old session.
  if (context) g_object_unref(context);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  ApplyProxySettings(context, config);
  *contextKey = key;
  return context;
}

// What the toolkit's signals work on. Owned by the backend; signals and
// posted work hold weak references, so that nothing runs on a view that is
// gone.
struct Core {
  HtmlViewInitData init;
  GtkWidget* view = nullptr;  // our reference
  WebKitUserContentManager* content = nullptr;
  std::string folder;  // the only folder a local view may show
  bool withLogMethods = false;
  // The key of the posts of the page's top frame (BuildBridgeScript); a post
  // without it comes from another frame and is refused.
  std::string postKey;
  // Posts refused so far (only the first few are logged: a frame may post
  // as often as it likes).
  int refusedPosts = 0;
  bool debugMode = false;
  bool mainLoadFailed = false;
  // The address the page now shown was loaded from, as the view committed
  // it (after redirects; a page's script changing its own address through
  // the history does not change it). "" before the first page.
  std::string pageUri;
  // The address that led to the page now shown (HtmlLoadCompleteFromCallback).
  std::string pageFrom;
  // What led to the load under way, unless a redirect did.
  std::string provisionalFrom;
  // The last redirect of a main resource: the resource (only compared,
  // never used) and the address that redirected; set again (to "") by each
  // first request of a main resource.
  const void* redirectedResource = nullptr;
  std::string redirectedFrom;
  // What led to the next load to start, when the view itself starts it:
  // nothing (the owner asked, setUrl), or the address that led to the load
  // it starts again. Unset: the page leads to it.
  std::optional<std::string> nextLoadFrom;
  // Counts the loads asked for and started in the view, so that work posted
  // for one load knows when another has come after it.
  unsigned loadSerial = 0;
  // Loads started again after the network layer cancelled them, since the
  // last load asked for.
  int cancelledLoadRetries = 0;
  // Whether the view's loads go through a proxy of ours.
  bool proxyConfigured = false;
  // The session generation of the view's web view.
  int generation = 0;
  // Hosts whose certificate this view trusted through VELNA_CA_FILE, with
  // the number of times it did.
  std::map<std::string, int> hostsTrustedByExtraCa;
};
using CoreRef = std::weak_ptr<Core>;

std::shared_ptr<Core> Lock(gpointer data) {
  std::shared_ptr<Core> core = static_cast<CoreRef*>(data)->lock();
  return core && core->view ? core : nullptr;
}

gulong Connect(gpointer instance, const char* signal, GCallback callback,
               const std::shared_ptr<Core>& core) {
  return g_signal_connect_data(
      instance, signal, callback, std::make_unique<CoreRef>(core).release(),
      [](gpointer data, GClosure*) {
        std::unique_ptr<CoreRef> owned(static_cast<CoreRef*>(data));
      },
      GConnectFlags(0));
}

std::string ViewUri(const Core& core) {
  const gchar* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(core.view));
  return uri ? uri : "";
}

// The text a script posted; null when it posted anything else.
GText PostedText(WebKitJavascriptResult* result) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!value || !jsc_value_is_string(value)) return nullptr;
  return GText(jsc_value_to_string(value));
}

void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return;
  GText text = PostedText(result);
  PageBridge::PageCall call;
  if (!text || !PageBridge::ParsePageCall(text.get(), call)) return;
  if (!PageBridge::FromTheTopFrame(call, core->postKey)) {
    constexpr int kLoggedRefusals = 5;
    if (core->refusedPosts++ < kLoggedRefusals) {
      UtilLog(40, kComponent,
              "Refused a post to the page's bridge from a frame that is not our page's top "
              "frame (%s)",
              call.method == "m" && !call.arguments.empty() ? call.arguments[0].c_str()
                                                            : call.method.c_str());
    }
    return;
  }
  // A copy: the callback may replace this very view.
  const HtmlViewInitData init = core->init;
  PageBridge::DispatchPageCall(call, init, core->withLogMethods);
}

bool ReportsLoads(const HtmlViewInitData& init) {
  return init.loadCompleteFromCallbackFnPtr || init.loadCompleteCallbackFnPtr;
}

// A finished load to the callback that takes it.
void ReportLoad(const HtmlViewInitData& init, const std::string& uri, const std::string& from) {
  if (init.loadCompleteFromCallbackFnPtr) {
    init.loadCompleteFromCallbackFnPtr(uri.c_str(), from.c_str(), init.callbackContext);
  } else if (init.loadCompleteCallbackFnPtr) {
    init.loadCompleteCallbackFnPtr(uri.c_str(), init.callbackContext);
  }
}

// A child frame finished loading: posted by the frame-load script in its own
// script world, which no page script reaches.
void OnFrameLoaded(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return;
  GText text = PostedText(result);
  if (!text || !ReportsLoads(core->init)) return;
  if (!PageBridge::ReportsFrameLoad(core->pageUri, text.get())) {
    UtilLog(20, kComponent, "Not reporting the load of a frame of another origin");
    return;
  }
  const HtmlViewInitData init = core->init;
  const std::string page = core->pageUri;
  ReportLoad(init, text.get(), page);
}

// What led to the load under way: the address that redirected its main
// resource last, else what led to the load when it started.
std::string LoadFrom(const Core& core) {
  const void* main = webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(core.view));
  if (main != nullptr && main == core.redirectedResource && !core.redirectedFrom.empty()) {
    return core.redirectedFrom;
  }
  return core.provisionalFrom;
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return;
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      core->mainLoadFailed = false;
      ++core->loadSerial;
      core->provisionalFrom = core->nextLoadFrom.value_or(core->pageUri);
      core->nextLoadFrom.reset();
      break;
    case WEBKIT_LOAD_REDIRECTED:  // the main resource's request tells from where
      break;
    case WEBKIT_LOAD_COMMITTED:
      // The view's address is now the one the new page came from; what the
      // page does to its address through the history reaches us only after
      // this.
      core->pageUri = ViewUri(*core);
      core->pageFrom = LoadFrom(*core);
      break;
    case WEBKIT_LOAD_FINISHED:
      if (core->mainLoadFailed || !ReportsLoads(core->init)) break;
      {
        const HtmlViewInitData init = core->init;
        const std::string uri = core->pageUri;
        const std::string from = core->pageFrom;
        ReportLoad(init, uri, from);
      }
      break;
  }
}

// Loads `uri` again once the main loop comes back to it, unless another
// load came in the meantime: that one is what the view is to show, and
// loading this page would cancel it.
void LoadAgainUnlessReplaced(const std::shared_ptr<Core>& core, const std::string& uri,
                             const char* why) {
  std::weak_ptr<Core> weak = core;
  const unsigned serial = core->loadSerial;
  // The load started again was led to where it failed as the first was.
  const std::string from = LoadFrom(*core);
  MainThread::Post([weak, uri, serial, why, from] {
    std::shared_ptr<Core> again = weak.lock();
    if (!again || !again->view) return;
    if (again->loadSerial != serial ||
        webkit_web_view_is_loading(WEBKIT_WEB_VIEW(again->view))) {
      UtilLog(20, kComponent, "Not loading %s again: another load came after it", uri.c_str());
      return;
    }
    UtilLog(30, kComponent, "Loading %s again: %s", uri.c_str(), why);
    again->nextLoadFrom = from;
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(again->view), uri.c_str());
  });
}

gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error,
                      gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return TRUE;
  core->mainLoadFailed = true;
  const std::string domain = g_quark_to_string(error->domain);
  const std::string url = failingUri ? failingUri : "";
  // The error first: addresses can be long enough to be cut from the line.
  UtilLog(20, kComponent, "Load failed: %s (%s %d): %s", error->message, domain.c_str(),
          error->code, url.c_str());
  // A load started again is not over: only its last attempt is reported.
  if (!url.empty() &&
      PageBridge::MayLoadAgainAfter(domain, error->code, core->cancelledLoadRetries)) {
    ++core->cancelledLoadRetries;
    LoadAgainUnlessReplaced(core, url, "the network layer cancelled it");
    return TRUE;
  }
  const HtmlViewInitData init = core->init;
  PageBridge::ReportLoadFailure(init, url, url,
                                PageBridge::ClassifyLoadError(domain, error->code));
  return TRUE;  // the view stays as it is, without the toolkit's error page
}

const char* TerminationReason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed or was killed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it passed its memory limit";
    default:
      return "the toolkit ended it";
  }
}

int32_t TerminationCode(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return kPageProcessCrashed;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return kPageProcessOutOfMemory;
    default:
      return kPageProcessEndedByTheView;
  }
}

// The page's process ended: the view shows nothing any more, and its page
// neither answers nor hears anything until the view loads a page again.
void OnWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                            gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return;
  UtilLog(40, kComponent, "The process of the page %s ended: %s", core->pageUri.c_str(),
          TerminationReason(reason));
  if (!core->init.processEndedCallbackFnPtr) return;
  const HtmlViewInitData init = core->init;
  init.processEndedCallbackFnPtr(TerminationCode(reason), init.callbackContext);
}

// Whether the CA bundle named by VELNA_CA_FILE (the test and demo
// services' own authority, trusted by the HTTP clients too) vouches for
// `certificate` as the server of `uri`.
bool TrustedByExtraCa(GTlsCertificate* certificate, const std::string& uri) {
  const char* file = getenv("VELNA_CA_FILE");
  if (file == nullptr || *file == '\0' || certificate == nullptr) return false;
  GError* error = nullptr;
  GTlsDatabase* database = g_tls_file_database_new(file, &error);
  if (database == nullptr) {
    UtilLog(40, kComponent, "The CA file %s cannot be read: %s", file,
            error ? error->message : "");
    if (error) g_error_free(error);
    return false;
  }
  GSocketConnectable* identity = g_network_address_parse_uri(uri.c_str(), 443, nullptr);
  GTlsCertificateFlags flags = G_TLS_CERTIFICATE_VALIDATE_ALL;
  if (identity != nullptr) {
    flags = g_tls_database_verify_chain(database, certificate,
                                        G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                                        nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    g_object_unref(identity);
  }
  if (error) g_error_free(error);
  g_object_unref(database);
  return flags == 0;
}

// A certificate the system does not trust: accepted for its host when
// VELNA_CA_FILE vouches for it, and the page loaded again; otherwise
// load-failed reports the failure. The toolkit's network process may get the
// page's next load before it learns of the accepted certificate, so a host is
// trusted a second time, not more.
constexpr int kTrustAttemptsPerHost = 2;

gboolean OnLoadFailedWithTlsErrors(WebKitWebView* view, gchar* failingUri,
                                   GTlsCertificate* certificate, GTlsCertificateFlags,
                                   gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  const std::string uri = failingUri ? failingUri : "";
  GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_NONE, nullptr);
  const std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  if (!core || host.empty() || core->hostsTrustedByExtraCa[host] >= kTrustAttemptsPerHost ||
      !TrustedByExtraCa(certificate, uri)) {
    return FALSE;
  }
  const int attempt = ++core->hostsTrustedByExtraCa[host];
  core->mainLoadFailed = true;  // no load report for this attempt
  webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view),
                                                    certificate, host.c_str());
  UtilLog(30, kComponent, "Trusting the certificate of %s issued by the CA of VELNA_CA_FILE%s",
          host.c_str(), attempt > 1 ? " (again)" : "");
  LoadAgainUnlessReplaced(core, uri, "its certificate is now trusted");
  return TRUE;
}

bool IsMainResource(const Core& core, WebKitWebResource* resource) {
  return webkit_web_view_get_main_resource(WEBKIT_WEB_VIEW(core.view)) == resource;
}

void OnResourceFailed(WebKitWebResource* resource, GError* error, gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  // The page's own failure comes through load-failed.
  if (!core || IsMainResource(*core, resource)) return;
  const gchar* uri = webkit_web_resource_get_uri(resource);
  const HtmlViewInitData init = core->init;
  PageBridge::ReportSubresourceFailure(
      init, core->pageUri, uri ? uri : "",
      PageBridge::ClassifyLoadError(g_quark_to_string(error->domain), error->code));
}

void OnResourceResponse(GObject* object, GParamSpec*, gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return;
  WebKitURIResponse* response = webkit_web_resource_get_response(WEBKIT_WEB_RESOURCE(object));
  if (!response) return;
  const int status = static_cast<int>(webkit_uri_response_get_status_code(response));
  if (status <= 400) return;
  const std::string uri =
      webkit_uri_response_get_uri(response) ? webkit_uri_response_get_uri(response) : "";
  const HtmlViewInitData init = core->init;
  // The page's own answer is the page's failure, also while the view still
  // names the page before it (a link or a script going to the next page).
  if (IsMainResource(*core, WEBKIT_WEB_RESOURCE(object))) {
    PageBridge::ReportHttpStatus(init, uri, uri, status);
  } else {
    PageBridge::ReportSubresourceStatus(init, core->pageUri, uri, status);
  }
}

// A request of a page's main resource went out: its first, or one that a
// redirect asked for (`redirected`, the answer of the address before).
void OnMainRequestSent(WebKitWebResource* resource, WebKitURIRequest*,
                       WebKitURIResponse* redirected, gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return;
  const gchar* from = redirected ? webkit_uri_response_get_uri(redirected) : nullptr;
  core->redirectedResource = resource;
  core->redirectedFrom = from ? from : "";
}

void OnResourceLoadStarted(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*,
                           gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return;
  Connect(resource, "failed", G_CALLBACK(OnResourceFailed), core);
  Connect(resource, "notify::response", G_CALLBACK(OnResourceResponse), core);
  if (IsMainResource(*core, resource)) {
    Connect(resource, "sent-request", G_CALLBACK(OnMainRequestSent), core);
  }
}

std::string ActionUri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

// Whether the user's own click or key started the navigation (a page's
// script clicking a link itself does not count).
bool FollowedByTheUser(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return action && webkit_navigation_action_is_user_gesture(action);
}

// Whether the navigation walks the view's history (back or forward), in
// the page or in one of its frames.
bool WalksTheHistory(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  return action && webkit_navigation_action_get_navigation_type(action) ==
                       WEBKIT_NAVIGATION_TYPE_BACK_FORWARD;
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                        WebKitPolicyDecisionType type, gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  if (!core) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    const std::string uri = ActionUri(decision);
    webkit_policy_decision_ignore(decision);
    if (!FollowedByTheUser(decision)) {
      UtilLog(40, kComponent, "Refused a new window the user did not ask for: %s", uri.c_str());
    } else if (uri.rfind("http://", 0) == 0 || uri.rfind("https://", 0) == 0) {
      OpenInBrowser(uri);
    } else {
      UtilLog(40, kComponent, "Refused to open a new window on %s", uri.c_str());
    }
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // The views keep no history: whatever asks for it (the page's script,
    // its Back link, an input the toolkit may map to it), a view never goes
    // back or forward to a page it showed before.
    if (WalksTheHistory(decision)) {
      UtilLog(30, kComponent, "Refused to go back or forward: the views keep no history");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    const std::string uri = ActionUri(decision);
    if (!PageBridge::MayShow(core->folder, uri)) {
      UtilLog(40, kComponent, "Refused to leave our own pages for %s", uri.c_str());
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                       gpointer data) {
  std::shared_ptr<Core> core = Lock(data);
  return core && core->debugMode ? FALSE : TRUE;
}

// The pair last given to a proxy. The network session may offer that pair
// again by itself; a refusal of the pair we hold now ends the challenge
// instead of asking again and again. Main thread.
HTMLViewProxyManager::Credentials& LastAnsweredPair() {
  static auto* pair = new HTMLViewProxyManager::Credentials;
  return *pair;
}

gboolean OnAuthenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
  // Challenges of the site itself go to the toolkit's own handling.
  if (!webkit_authentication_request_is_for_proxy(request)) return FALSE;
  std::shared_ptr<Core> core = Lock(data);
  const HTMLViewProxyManager::Credentials credentials =
      HTMLViewProxyManager::getProxyCredentials();
  HTMLViewProxyManager::Credentials& last = LastAnsweredPair();
  const bool refusedBefore = webkit_authentication_request_is_retry(request) &&
                             last.userName == credentials.userName &&
                             last.password == credentials.password;
  // Only a proxy of ours gets the credentials (a site answering 407 gets
  // nothing). Going on without credentials lets the proxy's 407 reach the page
  // as its answer and keeps the session able to answer the next challenge.
  if (!core || !core->proxyConfigured || credentials.userName.empty() || refusedBefore) {
    UtilLog(40, kComponent, "Proxy authentication refused or without credentials");
    if (core && core->proxyConfigured) SessionRefusedByProxy() = true;
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
  }
  last = credentials;
  WebKitCredential* credential =
      webkit_credential_new(credentials.userName.c_str(), credentials.password.c_str(),
                            WEBKIT_CREDENTIAL_PERSISTENCE_NONE);
  webkit_authentication_request_authenticate(request, credential);
  webkit_credential_free(credential);
  return TRUE;
}

// After a proxy refused the session, other credentials start a new one.
void RenewSessionIfRefused() {
  if (!SessionRefusedByProxy()) return;
  const HTMLViewProxyManager::Credentials credentials =
      HTMLViewProxyManager::getProxyCredentials();
  const HTMLViewProxyManager::Credentials& last = LastAnsweredPair();
  if (credentials.userName == last.userName && credentials.password == last.password) return;
  SessionRefusedByProxy() = false;
  ++SessionGeneration();
}

gboolean RefuseDragMotion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                          gpointer) {
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean RefuseDrop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

// An answer that a nested loop waits for, with a bound.
struct AsyncWait {
  GMainLoop* loop = nullptr;
  bool done = false;
  bool ok = false;
  std::string text;
};
using AsyncRef = std::shared_ptr<AsyncWait>;

gpointer Hold(const AsyncRef& wait) { return std::make_unique<AsyncRef>(wait).release(); }

AsyncRef Release(gpointer data) {
  std::unique_ptr<AsyncRef> owned(static_cast<AsyncRef*>(data));
  return *owned;
}

void Finish(const AsyncRef& wait) {
  wait->done = true;
  if (wait->loop) g_main_loop_quit(wait->loop);
}

bool WaitFor(const AsyncRef& wait) {
  if (wait->done) return true;
  struct Timer {
    GMainLoop* loop;
    bool fired = false;
  } timer{g_main_loop_new(nullptr, FALSE)};
  wait->loop = timer.loop;
  const guint source = g_timeout_add_seconds(
      kWaitSeconds,
      [](gpointer data) -> gboolean {
        auto* timer = static_cast<Timer*>(data);
        timer->fired = true;
        g_main_loop_quit(timer->loop);
        return G_SOURCE_REMOVE;
      },
      &timer);
  g_main_loop_run(timer.loop);
  if (!timer.fired) g_source_remove(source);
  wait->loop = nullptr;
  g_main_loop_unref(timer.loop);
  return wait->done;
}

// The toolkit hands script results in one shared JavaScriptCore context that
// it drops after a while of disuse, tearing its engine down and up again. We
// keep that context for the life of the process instead: one engine, and no
// teardown of the engine while views come and go (its teardown runs through
// template code of the C++ library that a sanitizer build of ours replaces).
// Main thread.
void KeepScriptContext(JSCValue* value) {
  static JSCContext* kept = nullptr;
  JSCContext* context = jsc_value_get_context(value);
  if (!context || context == kept) return;
  if (kept) g_object_unref(kept);
  kept = JSC_CONTEXT(g_object_ref(context));
}

// Ends once the page has drawn what the scripts before it changed: at the
// second frame from its start (the first draws the change). Calls that
// start before the same first frame wait for the same second one, and each
// ends after every call before it. A hidden page draws nothing: it ends at
// once, or as the page hides. A page that draws nothing else (stalled) is
// waited for 2 s at most; a new screen's first frame takes a fifth of a
// second on a quiet machine, more on a busy one. It runs in a script world
// of its own, which no page reaches.
constexpr const char* kAfterPaintWorld = "velna-after-paint";
constexpr const char* kAfterPagePainted = R"(
if (!globalThis.nextPaint) {
  let wait = null;
  const painted = new Promise((done) => {
    const end = () => {
      clearTimeout(bound);
      document.removeEventListener('visibilitychange', end);
      if (globalThis.nextPaint === wait) globalThis.nextPaint = null;
      done();
    };
    const bound = setTimeout(end, document.hidden ? 0 : 2000);
    document.addEventListener('visibilitychange', end);
    requestAnimationFrame(() => {
      if (globalThis.nextPaint === wait) globalThis.nextPaint = null;
      requestAnimationFrame(end);
    });
  });
  wait = Promise.all([globalThis.lastPaint, painted]);
  globalThis.nextPaint = wait;
  globalThis.lastPaint = wait;
}
await globalThis.nextPaint;
)";

// The page's frame reaches the view a moment after the page has drawn it,
// later on a busy machine: `work` runs once the view has drawn after that
// (what it shows beside the page then changes with the page's frame, not a
// frame before it), or after kViewDrawWaitMillis when the view had drawn it
// already and draws nothing more. Main thread.
constexpr guint kViewDrawWaitMillis = 100;

void AfterViewDraws(WebKitWebView* view, std::function<void()> work) {
  struct Waiting {
    std::function<void()> work;
    GtkWidget* view;  // a reference of ours while it waits
    gulong drawn = 0;
    guint bound = 0;

    static void Finish(Waiting* waiting) {
      if (waiting->bound != 0) g_source_remove(waiting->bound);
      if (g_signal_handler_is_connected(waiting->view, waiting->drawn))
        g_signal_handler_disconnect(waiting->view, waiting->drawn);
      g_object_unref(waiting->view);
      std::unique_ptr<Waiting> owned(waiting);
      owned->work();
    }
  };
  // The callbacks own it: the first of them to come ends the wait.
  Waiting* waiting =
      std::make_unique<Waiting>(Waiting{std::move(work), GTK_WIDGET(g_object_ref(view))})
          .release();
  waiting->drawn = g_signal_connect_after(
      view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
        Waiting::Finish(static_cast<Waiting*>(data));
        return FALSE;
      }),
      waiting);
  waiting->bound = g_timeout_add(
      kViewDrawWaitMillis,
      +[](gpointer data) -> gboolean {
        auto* waiting = static_cast<Waiting*>(data);
        waiting->bound = 0;
        Waiting::Finish(waiting);
        return G_SOURCE_REMOVE;
      },
      waiting);
}

class WebKitHtmlView : public HtmlViewBackend {
 public:
  WebKitHtmlView() : core_(std::make_shared<Core>()) {}
  ~WebKitHtmlView() override {
    if (!destroyed_) destroy();
  }

  bool create(const HtmlViewInitData& initData) override {
    bool made = false;
    MainThread::RunAndWait([&] { made = build(initData); });
    return made;
  }

  bool setUrl(const std::string& url) override {
    bool started = false;
    MainThread::RunAndWait([&] {
      if (!core_->view) return;
      const std::string uri = PageBridge::ToUri(url);
      if (uri.empty() || !PageBridge::MayShow(core_->folder, uri)) {
        UtilLog(40, kComponent, "Refused to load %s", url.c_str());
        return;
      }
      RenewSessionIfRefused();
      if (core_->generation != SessionGeneration()) remakeWidget();
      ++core_->loadSerial;
      core_->cancelledLoadRetries = 0;
      core_->nextLoadFrom = std::string();  // asked for: no page led to it
      webkit_web_view_load_uri(WEBKIT_WEB_VIEW(core_->view), uri.c_str());
      started = true;
    });
    return started;
  }

  void sendMessageToView(const std::string& message, const std::string& data) override {
    std::string script = PageBridge::BuildMessageFromNativeScript(
        core_->init.messageFromNativeFnName, message, data);
    CoreRef ref = core_;
    MainThread::Post([ref, script = std::move(script)] {
      std::shared_ptr<Core> core = ref.lock();
      if (!core || !core->view) return;
      webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(core->view), script.c_str(), -1,
                                          nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void afterPageMessages(std::function<void()> work) override {
    CoreRef ref = core_;
    MainThread::Post([ref, work = std::move(work)]() mutable {
      std::shared_ptr<Core> core = ref.lock();
      if (!core || !core->view) {
        work();
        return;
      }
      // The page runs scripts in the order they come: this one starts after
      // every message posted before it, and ends once the page has drawn
      // what they changed.
      auto held = std::make_unique<std::function<void()>>(std::move(work));
      webkit_web_view_call_async_javascript_function(
          WEBKIT_WEB_VIEW(core->view), kAfterPagePainted, -1, nullptr, kAfterPaintWorld,
          nullptr, nullptr,
          [](GObject* object, GAsyncResult* outcome, gpointer data) {
            std::unique_ptr<std::function<void()>> work(
                static_cast<std::function<void()>*>(data));
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(object), outcome, &error);
            if (value) {
              KeepScriptContext(value);
              g_object_unref(value);
            }
            if (error) g_error_free(error);
            AfterViewDraws(WEBKIT_WEB_VIEW(object), std::move(*work));
          },
          held.release());  // the callback owns it
    });
  }

  void setAuthProxy(const std::string& user, const std::string& password) override {
    HTMLViewProxyManager::setProxyCrdentials(user, password);
    HTMLViewProxyManager::addWebViewReference(core_.get());
  }

  void showView() override {
    MainThread::RunAndWait([&] {
      if (core_->view) ShowWithKeyboard(core_->view);
    });
  }

  void hideView() override {
    MainThread::RunAndWait([&] {
      if (core_->view) gtk_widget_hide(core_->view);
    });
  }

  std::string executeScript(const std::string& script, int index) override {
    std::string result;
    MainThread::RunAndWait([&] {
      if (!core_->view) return;
      const std::string code = index == 0 ? script
                                          : "(function () { var frame = window.frames[0];"
                                            " return frame ? frame.eval(" +
                                                PageBridge::ScriptString(script) +
                                                ") : undefined; })()";
      AsyncRef wait = std::make_shared<AsyncWait>();
      webkit_web_view_evaluate_javascript(
          WEBKIT_WEB_VIEW(core_->view), code.c_str(), -1, nullptr, nullptr, nullptr,
          [](GObject* object, GAsyncResult* outcome, gpointer data) {
            AsyncRef wait = Release(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                WEBKIT_WEB_VIEW(object), outcome, &error);
            if (value) {
              KeepScriptContext(value);
              if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
                GText text(jsc_value_to_string(value));
                if (text) wait->text = text.get();
              }
              wait->ok = true;
              g_object_unref(value);
            }
            if (error) g_error_free(error);
            Finish(wait);
          },
          Hold(wait));
      if (WaitFor(wait) && wait->ok) result = wait->text;
    });
    return result;
  }

  bool snapshot(const std::string& pngPath) override {
    bool written = false;
    MainThread::RunAndWait([&] {
      if (!core_->view) return;
      AsyncRef wait = std::make_shared<AsyncWait>();
      wait->text = pngPath;
      webkit_web_view_get_snapshot(
          WEBKIT_WEB_VIEW(core_->view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
          WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
          [](GObject* object, GAsyncResult* outcome, gpointer data) {
            AsyncRef wait = Release(data);
            GError* error = nullptr;
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), outcome, &error);
            if (surface) {
              wait->ok = cairo_surface_write_to_png(surface, wait->text.c_str()) ==
                         CAIRO_STATUS_SUCCESS;
              cairo_surface_destroy(surface);
            }
            if (error) g_error_free(error);
            Finish(wait);
          },
          Hold(wait));
      written = WaitFor(wait) && wait->ok;
    });
    return written;
  }

  void destroy() override {
    destroyed_ = true;
    HTMLViewProxyManager::removeWebViewReference(core_.get());
    MainThread::RunAndWait([&] {
      Core& core = *core_;
      if (!core.view) return;
      GtkWidget* view = core.view;
      core.view = nullptr;  // every signal still queued finds the view gone
      if (core.content) {
        if (core.withLogMethods) {
          webkit_user_content_manager_unregister_script_message_handler(
              core.content, PageBridge::kScriptHandlerName);
        }
        webkit_user_content_manager_unregister_script_message_handler_in_world(
            core.content, PageBridge::kFrameLoadHandlerName, PageBridge::kFrameLoadWorld);
        webkit_user_content_manager_remove_all_scripts(core.content);
      }
      if (GtkWidget* parent = gtk_widget_get_parent(view)) {
        gtk_container_remove(GTK_CONTAINER(parent), view);
      }
      gtk_widget_destroy(view);
      g_object_unref(view);
      if (core.content) g_object_unref(core.content);
      core.content = nullptr;
    });
  }

 private:
  bool build(const HtmlViewInitData& initData) {
    if (!gtk_init_check(nullptr, nullptr)) {
      UtilLog(50, kComponent, "No display for the web view");
      return false;
    }
    Core& core = *core_;
    core.debugMode = DebugMarkerPresent();
    core.init = initData;
    core.withLogMethods = initData.messageCallbackFnPtr != nullptr;
    core.postKey = PageBridge::NewPostKey();
    if (core.withLogMethods && core.postKey.empty()) {
      UtilLog(50, kComponent,
              "No key for the posts of the page's bridge: the page cannot reach us");
    }
    core.folder = PageBridge::ConfinementFolder(initData.initUrl);

    core.content = webkit_user_content_manager_new();
    addUserContent(initData);

    makeWidget(static_cast<GtkWidget*>(initData.parentViewPtr), -1);
    if (initData.showOnInit) ShowWithKeyboard(core.view);
    setAuthProxy(initData.proxyUserName, initData.proxyPassword);
    return true;
  }

  // The page's bridge and the frame-load script. Only a view of our own
  // pages (one with a message callback) takes messages from its page; the
  // bridge of any other view posts nowhere. The frame loads come from a
  // script world of their own, out of reach of every page. Main thread.
  void addUserContent(const HtmlViewInitData& initData) {
    Core& core = *core_;
    auto handle = [&](const char* name, GCallback callback) {
      const std::string signal = std::string("script-message-received::") + name;
      Connect(core.content, signal.c_str(), callback, core_);
    };
    if (core.withLogMethods) {
      handle(PageBridge::kScriptHandlerName, G_CALLBACK(OnScriptMessage));
      webkit_user_content_manager_register_script_message_handler(
          core.content, PageBridge::kScriptHandlerName);
    }
    handle(PageBridge::kFrameLoadHandlerName, G_CALLBACK(OnFrameLoaded));
    webkit_user_content_manager_register_script_message_handler_in_world(
        core.content, PageBridge::kFrameLoadHandlerName, PageBridge::kFrameLoadWorld);

    const std::string bridge =
        PageBridge::BuildBridgeScript(initData, core.withLogMethods, core.postKey);
    const std::string frames = PageBridge::BuildFrameLoadScript();
    WebKitUserScript* scripts[] = {
        webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_new_for_world(frames.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                         PageBridge::kFrameLoadWorld, nullptr, nullptr)};
    for (WebKitUserScript* script : scripts) {
      webkit_user_content_manager_add_script(core.content, script);
      webkit_user_script_unref(script);
    }
  }

  // Makes the web view in the current session and puts it into `parent` at
  // `position` (-1: at the end). Main thread.
  void makeWidget(GtkWidget* parent, int position) {
    Core& core = *core_;
    const ProxyConfig proxies;
    core.proxyConfigured = proxies.any();
    WebKitWebContext* context = SharedContext(proxies);
    core.generation = SessionGeneration();
    core.hostsTrustedByExtraCa.clear();  // a new session trusts nothing yet
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, core.debugMode);
    webkit_settings_set_enable_tabs_to_links(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                              "user-content-manager", core.content, "settings",
                                              settings, nullptr));
    g_object_unref(settings);
    core.view = GTK_WIDGET(g_object_ref_sink(view));

    Connect(view, "load-changed", G_CALLBACK(OnLoadChanged), core_);
    Connect(view, "load-failed", G_CALLBACK(OnLoadFailed), core_);
    Connect(view, "load-failed-with-tls-errors", G_CALLBACK(OnLoadFailedWithTlsErrors), core_);
    Connect(view, "resource-load-started", G_CALLBACK(OnResourceLoadStarted), core_);
    Connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), core_);
    Connect(view, "create", G_CALLBACK(OnCreate), core_);
    Connect(view, "context-menu", G_CALLBACK(OnContextMenu), core_);
    Connect(view, "authenticate", G_CALLBACK(OnAuthenticate), core_);
    Connect(view, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), core_);
    g_signal_connect(view, "drag-motion", G_CALLBACK(RefuseDragMotion), nullptr);
    g_signal_connect(view, "drag-drop", G_CALLBACK(RefuseDrop), nullptr);

    gtk_widget_set_hexpand(view, TRUE);
    gtk_widget_set_vexpand(view, TRUE);
    gtk_widget_set_no_show_all(view, TRUE);  // shown and hidden by this view only
    if (!parent) return;
    if (GTK_IS_BOX(parent)) {
      gtk_box_pack_start(GTK_BOX(parent), view, TRUE, TRUE, 0);
      if (position >= 0) gtk_box_reorder_child(GTK_BOX(parent), view, position);
    } else if (GTK_IS_CONTAINER(parent)) {
      gtk_container_add(GTK_CONTAINER(parent), view);
    }
  }

  // Puts a web view of the current session in place of the old one, where
  // it was and as visible as it was. Main thread.
  void remakeWidget() {
    GtkWidget* old = core_->view;
    GtkWidget* parent = gtk_widget_get_parent(old);
    int position = -1;
    if (parent && GTK_IS_BOX(parent)) {
      gtk_container_child_get(GTK_CONTAINER(parent), old, "position", &position, nullptr);
    }
    const bool visible = gtk_widget_get_visible(old);
    core_->view = nullptr;
    if (parent) gtk_container_remove(GTK_CONTAINER(parent), old);
    gtk_widget_destroy(old);
    g_object_unref(old);
    makeWidget(parent, position);
    if (visible) ShowWithKeyboard(core_->view);
  }

  // A shown view has its window's keyboard focus: Return and Tab reach the
  // page without a click first.
  static void ShowWithKeyboard(GtkWidget* view) {
    gtk_widget_show(view);
    gtk_widget_grab_focus(view);
  }

  std::shared_ptr<Core> core_;
  bool destroyed_ = false;
};

}  // namespace

std::unique_ptr<HtmlViewBackend> MakeWebKitHtmlViewBackend() {
  return std::make_unique<WebKitHtmlView>();
}

void SetNewWindowOpener(NewWindowOpener opener) {
  std::lock_guard<std::mutex> lock(openerMutex);
  Opener() = std::move(opener);
}

}  // namespace VORERaruz::UIUtils

// The module's entry (kWebViewModuleEntry), looked up by the executable.
extern "C" [[gnu::visibility("default")]] void VelnaWebViewMakeBackend(
    std::unique_ptr<VORERaruz::UIUtils::HtmlViewBackend>* backend) {
  *backend = VORERaruz::UIUtils::MakeWebKitHtmlViewBackend();
}
