#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class UIWindow;

namespace VORERaruz::UIUtils {

// Callbacks of a view. Every callback runs on the main thread (the toolkit's
// thread) with the view's callbackContext; the results are not read. The
// text arguments are UTF-8 and live only for the call.
using HtmlMessageCallback = bool (*)(const char* message, const char* data, void* context);
using HtmlLoadCompleteCallback = bool (*)(const char* url, void* context);
// A finished load with the address that led to it (`from`): for the page,
// the address that redirected to it, else the page the view showed before
// when that page led to it (a link, its script, a form); "" when the view's
// owner asked for it (setUrl) and no redirect came. For a child frame, the
// page's address.
using HtmlLoadCompleteFromCallback = bool (*)(const char* url, const char* from, void* context);
using HtmlLoadErrorCallback = bool (*)(int32_t type, const char* url, int32_t code,
                                       void* context);
using HtmlLoadWarningCallback = bool (*)(int32_t type, const char* mainUrl,
                                         const char* errorUrl, int32_t code, void* context);
// The process that ran the view's page ended (`reason` below); the view
// shows nothing until its next load.
using HtmlProcessEndedCallback = bool (*)(int32_t reason, void* context);

// Why a page's process ended.
constexpr int32_t kPageProcessCrashed = 1;         // it crashed or was killed
constexpr int32_t kPageProcessOutOfMemory = 2;     // it passed its memory limit
constexpr int32_t kPageProcessEndedByTheView = 3;  // the toolkit ended it

// Load-failure types handed to the error and warning callbacks.
constexpr int32_t kLoadFailureCannotConnect = 1;  // the host refused or was unreachable
constexpr int32_t kLoadFailureOther = 2;          // anything else, HTTP statuses included

// Error codes of load failures, as the callbacks receive them (HTTP
// statuses are passed as their number).
constexpr int32_t kLoadErrorCancelled = -999;
constexpr int32_t kLoadErrorCannotConnectToHost = -1004;
constexpr int32_t kLoadErrorCannotFindHost = -1003;
constexpr int32_t kLoadErrorGeneric = -1;

// The creation parameters of one view.
struct HtmlViewInitData {
  // Where the view goes: a parent handed out by the application (the
  // UIApplication's mainView() or zulType3MainView()); null makes a view
  // that is not placed anywhere.
  void* parentViewPtr = nullptr;
  // Loaded at creation when not empty: an absolute file path, a file:// URL or
  // an http(s) URL. A view created on a local page is kept on local pages
  // below that page's folder (see HtmlView).
  std::string initUrl;
  bool showOnInit = true;
  // Kept for its meaning; every view runs in its own ephemeral session (no
  // cookies, cache or storage on disk) whatever its value.
  bool enablePrivateBrowsing = true;
  void* callbackContext = nullptr;
  HtmlMessageCallback messageCallbackFnPtr = nullptr;
  HtmlLoadCompleteCallback loadCompleteCallbackFnPtr = nullptr;
  // When set, finished loads reach it in place of loadCompleteCallbackFnPtr.
  HtmlLoadCompleteFromCallback loadCompleteFromCallbackFnPtr = nullptr;
  HtmlLoadErrorCallback loadErrorCallbackFnPtr = nullptr;
  HtmlLoadWarningCallback loadWarningCallbackFnPtr = nullptr;
  HtmlProcessEndedCallback processEndedCallbackFnPtr = nullptr;
  std::string jsObjectName = "JSObject";
  std::string messageFromHtmlFnName = "messageFromHtml";
  std::string messageFromNativeFnName = "messageFromNative";
  std::string proxyUserName;
  std::string proxyPassword;
  // Carried with the view; nothing reads them.
  std::string headerForServerAuthDialog = "Connecting to {0}";
  std::string titleForServerAuthDialog = "Velna Installer";
};

// One web view as the toolkit makes it. HtmlView forwards to it; the product
// makes the WebKitGTK one, tests may make their own (SetHtmlViewBackendFactory).
// Each operation's threading is the one HtmlView documents.
class HtmlViewBackend {
 public:
  virtual ~HtmlViewBackend() = default;

  // Builds the view under initData.parentViewPtr and sets the shared proxy
  // credentials to initData's (registering the view with the proxy manager).
  // Does not load initData.initUrl (HtmlView does, through setUrl). Main
  // thread.
  [[nodiscard]] virtual bool create(const HtmlViewInitData& initData) = 0;
  // Starts loading `url` (a path, file:// or http(s) URL). True when the load
  // was started; false for a text that is no URL or a local page the view may
  // not show.
  [[nodiscard]] virtual bool setUrl(const std::string& url) = 0;
  // Calls the page's messageFromNative(message, data) later on the main
  // thread; calls from one thread reach the page in their order.
  virtual void sendMessageToView(const std::string& message, const std::string& data) = 0;
  // Runs `work` on the main thread once the page has run every message that
  // this thread sent before and the view shows what they changed (something
  // drawn beside the page changes with it, not before it); at once on the
  // main thread when there is no page to run them.
  virtual void afterPageMessages(std::function<void()> work) = 0;
  virtual void setAuthProxy(const std::string& user, const std::string& password) = 0;
  virtual void showView() = 0;
  virtual void hideView() = 0;
  // Evaluates `script` in the page (index 0) or in its first child frame
  // (any other index) and returns the result as text, "" for undefined or a
  // failure. Waits for the result.
  virtual std::string executeScript(const std::string& script, int index) = 0;
  // Writes a PNG picture of what the view shows to `pngPath`. Waits.
  [[nodiscard]] virtual bool snapshot(const std::string& pngPath) = 0;
  // Leaves the proxy manager and takes the view out of its parent. Main
  // thread. Called once, before destruction.
  virtual void destroy() = 0;
};

using HtmlViewBackendFactory = std::function<std::unique_ptr<HtmlViewBackend>()>;

// Sets the factory of every later createHtmlView; an empty function brings
// back the product's (the WebKitGTK view). Tests use it to run without a
// display. Any thread; views being made meanwhile use the old or the new one.
void SetHtmlViewBackendFactory(HtmlViewBackendFactory factory);

// One HTML view of the installer and its page bridge.
//
// The page sees window[jsObjectName] (default "JSObject") with
//   messageFromHtml(message, data)  -> messageCallbackFnPtr, exactly two
//                                      arguments, else ignored;
//   logError/logWarn/logInfo/logDebug/logTrace(text)
//                                   -> the process log at 50/40/30/20/10,
//                                      component "JS", text capped in length.
// The log methods exist only on views that have a message callback (our own
// pages); views of foreign pages (the sign-in views) get a messageFromHtml
// that goes nowhere: no script of theirs reaches native code.
// Native to page: the page's global messageFromNative(message, data) gets
// both texts as JavaScript strings.
//
// Load events: a failed load of the page or of one of its resources, and a
// response with an HTTP status above 400, reach the error or warning callback
// (type kLoadFailureCannotConnect for a refused connection, else
// kLoadFailureOther; the code is the error code above or the status); a
// failure of anything but the page itself is only a warning. Load reports
// come from the view's own load events, never from a page's script: the
// page's finished load reaches the load-complete callback with the address
// the page was loaded from (after redirects), and a child frame's with the
// address that frame was loaded from, when the frame is of the page's own
// origin.
// The end of the process that runs the page (a crash, a kill, its memory
// limit) reaches the process-ended callback; the view then stays empty until
// it loads a page again (setUrl starts a new process).
// Links that open a new window go to the default browser. A view created on a
// local page stays on file:// pages below that page's folder; any other
// navigation of it is refused.
//
// Threads: createHtmlView, the destructor and move assignment on the main
// thread; sendMessageToView from any thread (asynchronous, in order);
// setUrl, showView, hideView, executeScript and snapshot from any thread (they
// run on the main thread and wait, inline when called there); setAuthProxy
// from any thread.
class HtmlView {
 public:
  HtmlView();  // empty
  ~HtmlView();
  HtmlView(const HtmlView&) = delete;
  HtmlView& operator=(const HtmlView&) = delete;
  HtmlView(HtmlView&& other) noexcept;
  HtmlView& operator=(HtmlView&& other) noexcept;

  // Makes the view (replacing one this object held); false when that fails.
  // When initUrl is not empty, the result of setUrl(initUrl); else true.
  bool createHtmlView(const HtmlViewInitData& initData);
  // Each does nothing and returns false when the view is empty.
  bool setUrl(const std::string& url);
  bool sendMessageToView(const std::string& message, const std::string& data);
  // `work` runs on the main thread once the page has run the messages sent
  // before it from this thread and the view shows what they changed
  // (HtmlViewBackend::afterPageMessages); false,
  // and `work` does not run, when the view is empty.
  bool afterPageMessages(std::function<void()> work);
  bool setAuthProxy(const std::string& user, const std::string& password);
  bool showView();
  bool hideView();

  // For test tools (the tester library's views): run script in the view and
  // take pictures of it. "" and false when empty.
  std::string executeScript(const std::string& script, int index = 0);
  bool snapshot(const std::string& pngPath);

  bool empty() const { return !backend_; }
  // The backend, for tests that drive their own; null when empty.
  HtmlViewBackend* backend() const { return backend_.get(); }

 private:
  void release();

  std::unique_ptr<HtmlViewBackend> backend_;
};

// Enables or disables the close button of `window` (a window of the
// UIApplication); null does nothing. Any thread.
void UpdateWindowCloseButton(UIWindow* window, bool enable);

}  // namespace VORERaruz::UIUtils
