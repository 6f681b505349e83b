/*
 * Records the calls made to a web view and lets a test answer as the page would.
 * ScopedRecordingHtmlViews installs a factory, from which an HtmlView gets a thin wrapper that
 * passes its calls on to a RecordingHtmlView; a shared list holds that view too, so a test can
 * read it later. create() stores the init data with the callbacks, so it comes before the page's
 * side is played. A mutex guards each view's state, and callbacks and waiting work run after it is
 * released, so they may call the view again.
 */
#include "ui/testsupport/recording_html_view_testutil.h"

#include <fstream>
#include <utility>

namespace velna::testing {

using VORERaruz::UIUtils::HtmlViewInitData;

// The caller must hold mutex_: this method does not lock, and the mutex is not recursive, so
// locking here would hang its callers.
void RecordingHtmlView::record(const std::string& name, const std::string& first,
                               const std::string& second) {
  calls_.push_back({name, first, second});
}

bool RecordingHtmlView::create(const HtmlViewInitData& initData) {
  std::lock_guard<std::mutex> lock(mutex_);
  initData_ = initData;
  visible_ = initData.showOnInit;
  record("create", initData.initUrl);
  // The proxy user and password of the init data are recorded like a separate call. A view made
  // through HtmlView with an address therefore starts with "create", "setAuthProxy", "setUrl".
  record("setAuthProxy", initData.proxyUserName, initData.proxyPassword);
  return true;
}

bool RecordingHtmlView::setUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_ = url;
  // Tells the next one-argument pageFinishesLoad() that the owner asked for the load, so it
  // reports "" as what led to it.
  askedSinceFinished_ = true;
  record("setUrl", url);
  return true;
}

void RecordingHtmlView::sendMessageToView(const std::string& message, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("sendMessageToView", message, data);
}

// The call is recorded whether the work runs now or waits. The inner block ends the lock before
// work() runs, since the work may well call this view.
void RecordingHtmlView::afterPageMessages(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record("afterPageMessages");
    if (holdsPageMessages_) {
      waitingWork_.push_back(std::move(work));
      return;
    }
  }
  work();
}

void RecordingHtmlView::holdPageMessages(bool hold) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    holdsPageMessages_ = hold;
  }
  // Comes after the lock is released, because runPageMessages() takes the same mutex.
  if (!hold) runPageMessages();
}

void RecordingHtmlView::runPageMessages() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taking the whole list at once lets the steps run without the lock. Work that a step adds
    // while messages are held lands in the emptied list and waits for the next run.
    work.swap(waitingWork_);
  }
  for (auto& step : work) step();
}

void RecordingHtmlView::setAuthProxy(const std::string& user, const std::string& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  record("setAuthProxy", user, password);
}

void RecordingHtmlView::showView() {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = true;
  record("showView");
}

void RecordingHtmlView::hideView() {
  std::lock_guard<std::mutex> lock(mutex_);
  visible_ = false;
  record("hideView");
}

std::string RecordingHtmlView::executeScript(const std::string& script, int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The index is kept as text in the call's second field: 0 becomes "0".
  record("executeScript", script, std::to_string(index));
  return {};
}

bool RecordingHtmlView::snapshot(const std::string& pngPath) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Recorded before the check, so a snapshot that fails still shows up in calls().
  record("snapshot", pngPath);
  if (!drawsSnapshots_) return false;
  std::ofstream picture(pngPath, std::ios::binary | std::ios::trunc);
  picture << std::string("\x89PNG\r\n\x1a\n", 8);
  // Flushing first brings out a failed write, which would otherwise stay in the buffer and be
  // missed by the result.
  return static_cast<bool>(picture.flush());
}

void RecordingHtmlView::setDrawsSnapshots(bool draws) {
  std::lock_guard<std::mutex> lock(mutex_);
  drawsSnapshots_ = draws;
}

void RecordingHtmlView::destroy() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Just a mark: the recorded calls and the init data stay readable, and the object lives as long
  // as someone shares it.
  destroyed_ = true;
  record("destroy");
}

bool RecordingHtmlView::pageSends(const std::string& message, const std::string& data) {
  // A copy taken under the lock, so the callback below runs without it and may send messages back
  // to this view. The text pointers handed over are valid for the length of the call.
  HtmlViewInitData init = initData();
  if (!init.messageCallbackFnPtr) return false;
  init.messageCallbackFnPtr(message.c_str(), data.c_str(), init.callbackContext);
  return true;
}

bool RecordingHtmlView::pageFinishesLoad(const std::string& url) {
  std::string from;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After setUrl("a"), finishing "a" reports "" as its origin; finishing "b" next, with no
    // setUrl between, reports "a". The flag starts out true, so a first load reports "" as well.
    from = askedSinceFinished_ ? "" : finished_;
  }
  return pageFinishesLoad(url, from);
}

bool RecordingHtmlView::pageFinishesLoad(const std::string& url, const std::string& from) {
  HtmlViewInitData init = initData();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Updated before the callback, so that a setUrl() made inside it counts for the next load and
    // is not wiped out afterwards. It is also updated when no callback is set and the result is
    // false.
    finished_ = url;
    askedSinceFinished_ = false;
  }
  // The callback that takes the origin wins when both are set; the plain one is then not called,
  // so a load is reported once.
  if (init.loadCompleteFromCallbackFnPtr) {
    init.loadCompleteFromCallbackFnPtr(url.c_str(), from.c_str(), init.callbackContext);
    return true;
  }
  if (!init.loadCompleteCallbackFnPtr) return false;
  init.loadCompleteCallbackFnPtr(url.c_str(), init.callbackContext);
  return true;
}

bool RecordingHtmlView::pageFailsLoad(int type, const std::string& url, int code) {
  HtmlViewInitData init = initData();
  if (!init.loadErrorCallbackFnPtr) return false;
  init.loadErrorCallbackFnPtr(type, url.c_str(), code, init.callbackContext);
  return true;
}

bool RecordingHtmlView::pageWarns(int type, const std::string& mainUrl,
                                  const std::string& errorUrl, int code) {
  HtmlViewInitData init = initData();
  if (!init.loadWarningCallbackFnPtr) return false;
  init.loadWarningCallbackFnPtr(type, mainUrl.c_str(), errorUrl.c_str(), code,
                                init.callbackContext);
  return true;
}

bool RecordingHtmlView::pageProcessEnds(int reason) {
  HtmlViewInitData init = initData();
  if (!init.processEndedCallbackFnPtr) return false;
  init.processEndedCallbackFnPtr(reason, init.callbackContext);
  return true;
}

HtmlViewInitData RecordingHtmlView::initData() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return initData_;
}

std::vector<RecordingHtmlView::Call> RecordingHtmlView::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::pair<std::string, std::string>> RecordingHtmlView::messagesToPage() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<std::string, std::string>> messages;
  for (const Call& call : calls_) {
    // Filters the full record, so the pairs keep the order in which they were sent.
    if (call.name == "sendMessageToView") messages.emplace_back(call.first, call.second);
  }
  return messages;
}

bool RecordingHtmlView::visible() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return visible_;
}

bool RecordingHtmlView::destroyed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return destroyed_;
}

std::string RecordingHtmlView::url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

// The views made; the factory holds it too, so it outlives a factory call
// that races with the end of the scope.
struct ScopedRecordingHtmlViews::Shared {
  mutable std::mutex mutex;
  std::vector<std::shared_ptr<RecordingHtmlView>> views;
};

namespace {

// Hands out a view that the list keeps alive too.
class ListedView : public VORERaruz::UIUtils::HtmlViewBackend {
 public:
  // The HtmlView owns this wrapper and drops it on release; the view behind it stays, as the list
  // shares it.
  explicit ListedView(std::shared_ptr<RecordingHtmlView> view) : view_(std::move(view)) {}
  bool create(const HtmlViewInitData& initData) override { return view_->create(initData); }
  bool setUrl(const std::string& url) override { return view_->setUrl(url); }
  void sendMessageToView(const std::string& message, const std::string& data) override {
    view_->sendMessageToView(message, data);
  }
  void afterPageMessages(std::function<void()> work) override {
    view_->afterPageMessages(std::move(work));
  }
  void setAuthProxy(const std::string& user, const std::string& password) override {
    view_->setAuthProxy(user, password);
  }
  void showView() override { view_->showView(); }
  void hideView() override { view_->hideView(); }
  std::string executeScript(const std::string& script, int index) override {
    return view_->executeScript(script, index);
  }
  bool snapshot(const std::string& pngPath) override { return view_->snapshot(pngPath); }
  void destroy() override { view_->destroy(); }

 private:
  std::shared_ptr<RecordingHtmlView> view_;
};

}  // namespace

ScopedRecordingHtmlViews::ScopedRecordingHtmlViews() : shared_(std::make_shared<Shared>()) {
  // The factory captures this pointer and not `this`, so a copy of the factory still in use after
  // the scope ends finds a valid list.
  std::shared_ptr<Shared> shared = shared_;
  VORERaruz::UIUtils::SetHtmlViewBackendFactory(
      [shared]() -> std::unique_ptr<VORERaruz::UIUtils::HtmlViewBackend> {
        auto view = std::make_shared<RecordingHtmlView>();
        // Creation order is set here, when the factory is called, which comes before the view's
        // create(). A view whose creation fails later is listed too.
        std::lock_guard<std::mutex> lock(shared->mutex);
        shared->views.push_back(view);
        return std::make_unique<ListedView>(view);
      });
}

ScopedRecordingHtmlViews::~ScopedRecordingHtmlViews() {
  // With no factory set, HtmlView goes back to the module's backend. Nothing is restored, so an
  // inner scope that ends also ends the recording of an outer one.
  VORERaruz::UIUtils::SetHtmlViewBackendFactory(nullptr);
}

std::vector<std::shared_ptr<RecordingHtmlView>> ScopedRecordingHtmlViews::views() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->views;
}

std::shared_ptr<RecordingHtmlView> ScopedRecordingHtmlViews::view(size_t index) const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return index < shared_->views.size() ? shared_->views[index] : nullptr;
}

}  // namespace velna::testing
