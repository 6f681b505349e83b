#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ui/webview/html_view.h"

// The page side of an HTML view, apart from the toolkit: the script that
// builds the page's bridge object, what a call of that object does, the
// script that calls the page, how load failures are numbered, and which
// pages a view may show. The WebKitGTK view calls these on the main thread.
namespace VORERaruz::UIUtils::PageBridge {

// The name under which our own pages post to native code
// (window.webkit.messageHandlers.<name>). Only views of our own pages (those
// with a message callback) register it; views of foreign pages have no
// handler that a page could post to.
constexpr const char* kScriptHandlerName = "velnaPageBridge";

// The script world of the frame-load script, apart from every page's own
// scripts: they can neither see its handler nor change what it reads.
constexpr const char* kFrameLoadWorld = "velna-frame-loads";
// The handler of that world: it receives the address of a child frame that
// finished loading.
constexpr const char* kFrameLoadHandlerName = "velnaFrameLoads";

// Longest page log text written to the log, in bytes; longer texts are cut
// at a character boundary and marked with "...".
constexpr size_t kMaxPageLogBytes = 8192;

// A new key for the posts of one view's bridge: 32 hexadecimal digits from
// the kernel's random source; "" when that source failed.
std::string NewPostKey();

// The script run at the start of every top-level document: it defines
// window[jsObjectName] with messageFromHtml (posting every call with its
// arguments as texts, and `postKey`) and, when `withLogMethods`, the five
// log methods; and it refuses drags and drops in the page. Only this script,
// in the page's top frame, knows the key: the handler is there in every
// frame of the view, and a post of a child frame (a carousel of the media,
// a page of another site) does not carry it.
std::string BuildBridgeScript(const HtmlViewInitData& initData, bool withLogMethods,
                              const std::string& postKey);

// The script run in every frame, in the world kFrameLoadWorld, that reports a
// child frame's finished load: the address the frame was loaded from, read
// before any script of the page runs, posted once at the frame's own load
// event.
std::string BuildFrameLoadScript();

// One call the page made on the bridge object, as posted: the method ("m" for
// messageFromHtml, or a log method's name), the arguments as texts and the
// key the post carried ("" when none). Posted text that is not such a call
// gives false.
struct PageCall {
  std::string method;
  std::vector<std::string> arguments;
  std::string key;
};
[[nodiscard]] bool ParsePageCall(const std::string& postedJson, PageCall& call);

// Whether `call` came from the bridge script of the view whose key is
// `postKey` (the top frame of its page): it carries that key, which is not
// empty.
bool FromTheTopFrame(const PageCall& call, const std::string& postKey);

// Acts on one call: messageFromHtml with exactly two arguments reaches the
// message callback; a log method writes its first argument (capped) at its
// level with component "JS" when the view has log methods. Anything else is
// ignored: a page's word is never a load report.
void DispatchPageCall(const PageCall& call, const HtmlViewInitData& initData,
                      bool withLogMethods);

// `text` cut to at most `maxBytes` bytes of whole UTF-8 characters, with
// "..." appended when it was cut.
std::string CapLogText(const std::string& text, size_t maxBytes = kMaxPageLogBytes);

// The script that calls the page's messageFromNative(message, data): both
// texts (and the function's name) JSON-encoded; nothing happens when the page
// has no such function.
std::string BuildMessageFromNativeScript(const std::string& functionName,
                                         const std::string& message, const std::string& data);

// `text` as a JavaScript string literal (JSON-encoded).
std::string ScriptString(const std::string& text);

// A load failure as the callbacks see it.
struct LoadFailure {
  int32_t type = kLoadFailureOther;
  int32_t code = kLoadErrorGeneric;
};
// The failure for an error of the toolkit (GLib error domain name and code).
LoadFailure ClassifyLoadError(const std::string& domain, int code);

// The network layer may cancel a page load that no other load replaced (it
// happens on busy machines right after the load starts), which would leave
// the view on the page before it for good. Such a load is worth starting
// again, `kCancelledLoadRetries` times at the most for one load asked for.
// A load that a new navigation replaced (the toolkit's own cancel) or that
// a navigation decision stopped is not.
constexpr int kCancelledLoadRetries = 2;
bool MayLoadAgainAfter(const std::string& domain, int code, int retriesSoFar);

// What the load callbacks get for one failed load: a warning when the page's
// URL and the failing URL differ, or are the same and the load was cancelled;
// otherwise an error for the failing URL. Nothing without a failing URL.
void ReportLoadFailure(const HtmlViewInitData& initData, const std::string& mainUrl,
                       const std::string& failingUrl, const LoadFailure& failure);
// The same for an HTTP status: only statuses above 400; a warning when the
// page's URL and the response's differ, else an error of type 2.
void ReportHttpStatus(const HtmlViewInitData& initData, const std::string& mainUrl,
                      const std::string& responseUrl, int status);
// A failure, or an HTTP status above 400 (type 2, the status as code), of
// anything but the page itself (its images, scripts, child frames, or what
// its script fetched): always a warning, with `pageUrl` (the address the page
// was loaded from) as the main URL, even when the two addresses are the same:
// nothing a page fetches can pass for the failure of the page.
void ReportSubresourceFailure(const HtmlViewInitData& initData, const std::string& pageUrl,
                              const std::string& url, const LoadFailure& failure);
void ReportSubresourceStatus(const HtmlViewInitData& initData, const std::string& pageUrl,
                             const std::string& url, int status);

// Whether a child frame's finished load of `frameUrl` reaches the
// load-complete callback: only when the frame is of the same origin (scheme,
// host and port) as the page, loaded from `pageUrl`. A frame of another site
// (an advert, a widget) cannot lead the view's owner by loading an address
// of its own choosing.
bool ReportsFrameLoad(const std::string& pageUrl, const std::string& frameUrl);

// The URI to load for what setUrl was given: an absolute path becomes a
// file:// URI; anything with a scheme is kept; anything else gives "".
std::string ToUri(const std::string& urlOrPath);

// The folder a view created on a local page is kept in: the folder of that
// page, "" when initUrl is not a local page (the view is not confined).
std::string ConfinementFolder(const std::string& initUrl);

// True when a view confined to `folder` may show `uri`: a file:// URI whose
// path lies below `folder` (no ".." parts), or about:blank. Every URI is
// allowed when `folder` is "".
bool MayShow(const std::string& folder, const std::string& uri);

}  // namespace VORERaruz::UIUtils::PageBridge
