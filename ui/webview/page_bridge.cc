/*
 * Holds the logic of the page bridge and of load reporting as plain functions over strings and
 * HtmlViewInitData, without touching a web view. One group builds the scripts that run in pages
 * and handles what they post back: a call is parsed by ParsePageCall, matched to its view's key by
 * FromTheTopFrame and then handed to DispatchPageCall, which does not check the key itself.
 * Another group turns toolkit errors and HTTP statuses into callback codes and picks the error or
 * the warning callback. The last decides which addresses a view may show.
 */
#include "ui/webview/page_bridge.h"

#include <gio/gio.h>
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <memory>

#include "foundation/base/random.h"
#include "foundation/logging/util_log.h"

namespace VORERaruz::UIUtils::PageBridge {
namespace {

struct LogMethod {
  const char* name;
  int level;
};
// Read at both ends: BuildBridgeScript makes a page function from each entry, and DispatchPageCall
// looks the posted name up here again.
constexpr LogMethod kLogMethods[] = {
    {"logError", 50}, {"logWarn", 40}, {"logInfo", 30}, {"logDebug", 20}, {"logTrace", 10}};

std::string Quoted(const std::string& text) { return Json::valueToQuotedString(text.c_str()); }

// Memory allocated by GLib has to go back through g_free, not delete.
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, GFree>;

// Lowers ASCII letters only, whatever the locale. Null, which GLib returns for an address without
// a host, becomes an empty string.
std::string Lower(const char* text) {
  if (!text) return "";
  GText lower(g_ascii_strdown(text, -1));
  return lower.get();
}

}  // namespace

std::string NewPostKey() { return velna::RandomHex(16); }

// Each bridge function turns its arguments into strings and posts method, arguments and key as one
// JSON text, the shape ParsePageCall reads. The message function posts the fixed name 'm' whatever
// messageFromHtmlFnName says, so the dispatcher needs no configured name.
std::string BuildBridgeScript(const HtmlViewInitData& initData, bool withLogMethods,
                              const std::string& postKey) {
  // What a post needs is taken before any script of the page runs, so that
  // nothing the page replaces later sees the key.
  std::string script =
      "(function () {\n"
      "  var handler = window.webkit && window.webkit.messageHandlers &&\n"
      "      window.webkit.messageHandlers." +
      std::string(kScriptHandlerName) +
      ";\n"
      "  var send = handler ? handler.postMessage.bind(handler) : null;\n"
      "  var stringify = JSON.stringify;\n"
      "  var text = String;\n"
      "  var key = " +
      Quoted(postKey) +
      ";\n"
      "  function post(method, args) {\n"
      "    if (!send) return;\n"
      "    var texts = [];\n"
      "    for (var i = 0; i < args.length; ++i) texts[i] = text(args[i]);\n"
      "    send(stringify({method: method, arguments: texts, key: key}));\n"
      "  }\n"
      "  var bridge = {};\n"
      "  bridge[" +
      Quoted(initData.messageFromHtmlFnName) +
      "] = function () {\n"
      "    post('m', arguments);\n"
      "  };\n";
  if (withLogMethods) {
    for (const LogMethod& method : kLogMethods) {
      script += "  bridge." + std::string(method.name) + " = function () { post('" +
                method.name + "', arguments); };\n";
    }
  }
  // Freezing the object and fixing the window property keep page scripts from replacing the
  // functions. The drag listeners run in the capture phase, before those on the page's elements,
  // so a dropped file does not take the page's place.
  script +=
      "  Object.freeze(bridge);\n"
      "  Object.defineProperty(window, " +
      Quoted(initData.jsObjectName) +
      ", {value: bridge, writable: false, configurable: false});\n"
      "  var refuse = function (event) { event.preventDefault(); };\n"
      "  ['dragstart', 'dragover', 'drop'].forEach(function (name) {\n"
      "    window.addEventListener(name, refuse, true);\n"
      "  });\n"
      "})();\n";
  return script;
}

// The address is read when the script starts, not when the load event fires, so a history change
// made by the frame while it loads does not alter the report.
std::string BuildFrameLoadScript() {
  // Runs in a world of its own: the page's scripts share the document with
  // it, but not its handler, its variables or the objects it reads through.
  // Only the frame's own load event counts (not a load event of an image
  // seen on the way down, nor one the page dispatched itself), once.
  return std::string(
             "(function () {\n"
             "  if (window.top === window) return;\n"
             "  var handler = window.webkit && window.webkit.messageHandlers &&\n"
             "      window.webkit.messageHandlers.") +
         kFrameLoadHandlerName +
         ";\n"
         "  if (!handler) return;\n"
         "  var address = String(window.location.href);\n"
         "  var reported = false;\n"
         "  window.addEventListener('load', function (event) {\n"
         "    if (reported || !event.isTrusted || event.target !== document) return;\n"
         "    reported = true;\n"
         "    handler.postMessage(address);\n"
         "  }, true);\n"
         "})();\n";
}

// Accepts an object with a string method, an array of strings as arguments and, optionally, a
// string key. On false, call may already be partly filled, because the arguments are checked while
// they are copied, so it must not be used.
bool ParsePageCall(const std::string& postedJson, PageCall& call) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  try {
    if (!reader->parse(postedJson.data(), postedJson.data() + postedJson.size(), &root,
                       &errors)) {
      return false;
    }
  } catch (const Json::Exception&) {
    // The reader throws instead of failing when the nesting passes its
    // stack limit; such a call is refused like any other bad one.
    return false;
  }
  // isObject has to come first, since looking up a name in an array or a number is an error in
  // JsonCpp. A missing member reads as null and fails its type test.
  if (!root.isObject() || !root["method"].isString() || !root["arguments"].isArray()) {
    return false;
  }
  // A call without a key is accepted here with an empty one, which FromTheTopFrame then refuses.
  // isMember is asked first because root["key"] would itself add a null member.
  if (root.isMember("key") && !root["key"].isString()) return false;
  call.method = root["method"].asString();
  call.key = root.isMember("key") ? root["key"].asString() : "";
  call.arguments.clear();
  for (const Json::Value& argument : root["arguments"]) {
    if (!argument.isString()) return false;
    call.arguments.push_back(argument.asString());
  }
  return true;
}

// An empty postKey matches nothing, so a view without a key does not accept calls that lack one.
bool FromTheTopFrame(const PageCall& call, const std::string& postKey) {
  if (postKey.empty() || call.key.size() != postKey.size()) return false;
  // Every character is compared, whatever the first difference.
  unsigned char difference = 0;
  // Equal characters XOR to 0 and the OR keeps every bit once set, so one mismatch is enough: 'a'
  // against 'b' leaves 3.
  for (size_t i = 0; i < postKey.size(); ++i) {
    difference |= static_cast<unsigned char>(call.key[i] ^ postKey[i]);
  }
  return difference == 0;
}

// Sends 'm' to the message callback and a known log name to the process log; other names are
// dropped without a report. The 'm' branch returns even when the argument count is wrong, so such
// a call does not reach the log lookup.
void DispatchPageCall(const PageCall& call, const HtmlViewInitData& initData,
                      bool withLogMethods) {
  if (call.method == "m") {
    if (initData.messageCallbackFnPtr && call.arguments.size() == 2) {
      initData.messageCallbackFnPtr(call.arguments[0].c_str(), call.arguments[1].c_str(),
                                    initData.callbackContext);
    }
    return;
  }
  if (!withLogMethods) return;
  for (const LogMethod& method : kLogMethods) {
    if (call.method != method.name) continue;
    UtilLogFunction log = GetLogFunction();
    if (!log) return;
    const std::string text =
        CapLogText(call.arguments.empty() ? "undefined" : call.arguments[0]);
    // The page's text is an argument of the format, never the format itself, so percent signs in
    // it are printed as they stand.
    log(method.level, "VORERaruz", "JS", "", "", "%s", text.c_str());
    return;
  }
}

// The dots come on top of the limit, so the result can be maxBytes + 3 bytes long. With maxBytes
// 4, "abcé" takes 5 bytes and the cut would fall inside é, so end steps back to 3 and the result
// is "abc...".
std::string CapLogText(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  size_t end = maxBytes;
  // Back off continuation bytes so that no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "...";
}

std::string ScriptString(const std::string& text) { return Quoted(text); }

// The function is looked up when the script runs, so a page that has not defined it simply misses
// the message. The name and both texts go in as quoted literals and cannot end the string they
// stand in.
std::string BuildMessageFromNativeScript(const std::string& functionName,
                                         const std::string& message, const std::string& data) {
  const std::string function = "window[" + Quoted(functionName) + "]";
  return "if (typeof " + function + " === 'function') " + function + "(" + Quoted(message) +
         ", " + Quoted(data) + ");";
}

// Begins with a default LoadFailure and overrides only what a known domain and code call for, so
// an unknown pair keeps the defaults. Only refused or unreachable connections change the type; the
// other cases set just the code.
LoadFailure ClassifyLoadError(const std::string& domain, int code) {
  LoadFailure failure;
  if (domain == "g-io-error-quark") {
    switch (code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        failure = {kLoadFailureCannotConnect, kLoadErrorCannotConnectToHost};
        break;
      case G_IO_ERROR_CANCELLED:
        failure.code = kLoadErrorCancelled;
        break;
      case G_IO_ERROR_TIMED_OUT:
        failure.code = -1001;
        break;
      case G_IO_ERROR_NOT_FOUND:
        failure.code = -1100;
        break;
      default:
        break;
    }
  } else if (domain == "g-resolver-error-quark") {
    failure.code = kLoadErrorCannotFindHost;
  } else if (domain == "WebKitNetworkError") {
    // Cancelled 302, file does not exist 303, unknown protocol 300.
    if (code == 302) failure.code = kLoadErrorCancelled;
    if (code == 303) failure.code = -1100;
    if (code == 300) failure.code = -1002;
  } else if (domain == "WebKitPolicyError") {
    // A load that a navigation decision stopped counts as cancelled.
    failure.code = kLoadErrorCancelled;
  } else if (domain == "soup-tls-error-quark" || domain == "g-tls-error-quark") {
    failure.code = -1202;
  }
  return failure;
}

// Looks at the raw domain because ClassifyLoadError gives several kinds of cancellation the same
// code, and only GIO's own earns another try. retriesSoFar counts the retries already made, so
// exactly kCancelledLoadRetries are allowed.
bool MayLoadAgainAfter(const std::string& domain, int code, int retriesSoFar) {
  return domain == "g-io-error-quark" && code == G_IO_ERROR_CANCELLED &&
         retriesSoFar < kCancelledLoadRetries;
}

// A failure at another address than mainUrl is a warning, and so is a cancelled load of the page
// itself. With mainUrl empty there is no page to compare with, so even a cancellation is an error.
// When the chosen callback is null the report is dropped, not passed to the other one.
void ReportLoadFailure(const HtmlViewInitData& initData, const std::string& mainUrl,
                       const std::string& failingUrl, const LoadFailure& failure) {
  if (failingUrl.empty()) return;
  const bool warning =
      !mainUrl.empty() && (mainUrl != failingUrl || failure.code == kLoadErrorCancelled);
  if (warning) {
    if (initData.loadWarningCallbackFnPtr) {
      initData.loadWarningCallbackFnPtr(failure.type, mainUrl.c_str(), failingUrl.c_str(),
                                        failure.code, initData.callbackContext);
    }
  } else if (initData.loadErrorCallbackFnPtr) {
    initData.loadErrorCallbackFnPtr(failure.type, failingUrl.c_str(), failure.code,
                                    initData.callbackContext);
  }
}

void ReportHttpStatus(const HtmlViewInitData& initData, const std::string& mainUrl,
                      const std::string& responseUrl, int status) {
  // 400 itself is not reported; 401 is the first status that is.
  if (status <= 400 || responseUrl.empty()) return;
  if (!mainUrl.empty() && mainUrl != responseUrl) {
    if (initData.loadWarningCallbackFnPtr) {
      initData.loadWarningCallbackFnPtr(kLoadFailureOther, mainUrl.c_str(), responseUrl.c_str(),
                                        status, initData.callbackContext);
    }
  } else if (initData.loadErrorCallbackFnPtr) {
    initData.loadErrorCallbackFnPtr(kLoadFailureOther, responseUrl.c_str(), status,
                                    initData.callbackContext);
  }
}

// Does not compare the addresses, so a resource that shares the page's address still counts as a
// warning only.
void ReportSubresourceFailure(const HtmlViewInitData& initData, const std::string& pageUrl,
                              const std::string& url, const LoadFailure& failure) {
  if (url.empty() || !initData.loadWarningCallbackFnPtr) return;
  initData.loadWarningCallbackFnPtr(failure.type, pageUrl.c_str(), url.c_str(), failure.code,
                                    initData.callbackContext);
}

void ReportSubresourceStatus(const HtmlViewInitData& initData, const std::string& pageUrl,
                             const std::string& url, int status) {
  if (status <= 400) return;
  ReportSubresourceFailure(initData, pageUrl, url, {kLoadFailureOther, status});
}

bool ReportsFrameLoad(const std::string& pageUrl, const std::string& frameUrl) {
  struct Origin {
    std::string scheme;
    std::string host;
    int port = -1;
    // Stays false for text that does not parse, so two unreadable addresses do not match through
    // their equal empty fields.
    bool valid = false;
  };
  auto originOf = [](const std::string& uri) {
    Origin origin;
    // With scheme normalization an omitted port equals the scheme's default, so https without a
    // port and https with port 443 share an origin.
    GUri* parsed = g_uri_parse(uri.c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
    if (!parsed) return origin;
    const char* scheme = g_uri_get_scheme(parsed);
    const char* host = g_uri_get_host(parsed);
    origin.scheme = Lower(scheme);
    origin.host = Lower(host);
    origin.port = g_uri_get_port(parsed);
    // scheme and host point into parsed, so they are copied before this releases it.
    g_uri_unref(parsed);
    // Only real places have an origin to share; about:, data: and the like
    // have none.
    origin.valid =
        origin.scheme == "file" ||
        ((origin.scheme == "https" || origin.scheme == "http") && !origin.host.empty());
    return origin;
  };
  const Origin page = originOf(pageUrl);
  const Origin frame = originOf(frameUrl);
  return page.valid && frame.valid && page.scheme == frame.scheme && page.host == frame.host &&
         page.port == frame.port;
}

std::string ToUri(const std::string& urlOrPath) {
  if (!urlOrPath.empty() && urlOrPath[0] == '/') {
    GText uri(g_filename_to_uri(urlOrPath.c_str(), nullptr, nullptr));
    return uri ? std::string(uri.get()) : std::string();
  }
  GText scheme(g_uri_parse_scheme(urlOrPath.c_str()));
  return scheme ? urlOrPath : std::string();
}

// A view created on /opt/app/main.html is confined to /opt/app. A web address or an unusable text
// gives an empty folder, which MayShow takes as no limit.
std::string ConfinementFolder(const std::string& initUrl) {
  const std::string uri = ToUri(initUrl);
  if (uri.rfind("file://", 0) != 0) return {};
  GText path(g_filename_from_uri(uri.c_str(), nullptr, nullptr));
  if (!path) return {};
  GText folder(g_path_get_dirname(path.get()));
  return folder ? std::string(folder.get()) : std::string();
}

bool MayShow(const std::string& folder, const std::string& uri) {
  if (folder.empty()) return true;
  if (uri == "about:blank") return true;
  if (uri.rfind("file://", 0) != 0) return false;
  // The query and fragment do not name a file.
  const std::string withoutExtras = uri.substr(0, uri.find_first_of("?#"));
  // Decoding comes before the checks below, so a step written as %2e%2e is seen as "..".
  GText path(g_filename_from_uri(withoutExtras.c_str(), nullptr, nullptr));
  if (!path) return false;
  const std::string file = path.get();
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  if (file.rfind(prefix, 0) != 0) return false;
  // No step out of the folder, however it is spelled.
  std::string rest = "/" + file.substr(prefix.size()) + "/";
  // The slashes added around rest let a step at either end match too: /tmp/res/.. leaves "/../"
  // and is refused, while a file named ..a leaves "/..a/" and passes.
  return rest.find("/../") == std::string::npos && rest.find("/./") == std::string::npos;
}

}  // namespace VORERaruz::UIUtils::PageBridge
