#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/webview/html_view.h"

namespace velna::testing {

// A web view without a display for tests of the window mediator: it records
// every call it gets and lets the test play the page (messages, load events).
// Thread-safe; the callbacks it plays run on the test's calling thread.
class RecordingHtmlView : public VORERaruz::UIUtils::HtmlViewBackend {
 public:
  struct Call {
    std::string name;  // "create", "setUrl", "sendMessageToView", "setAuthProxy",
                       // "showView", "hideView", "executeScript", "snapshot", "destroy"
    std::string first;
    std::string second;
  };

  bool create(const VORERaruz::UIUtils::HtmlViewInitData& initData) override;
  bool setUrl(const std::string& url) override;
  void sendMessageToView(const std::string& message, const std::string& data) override;
  // Runs `work` at once, or, while the page holds its messages, keeps it
  // until runPageMessages().
  void afterPageMessages(std::function<void()> work) override;
  void setAuthProxy(const std::string& user, const std::string& password) override;
  void showView() override;
  void hideView() override;
  std::string executeScript(const std::string& script, int index) override;
  bool snapshot(const std::string& pngPath) override;
  void destroy() override;

  // The page's side: each calls the matching callback of the init data when
  // it is set; false when it is not.
  bool pageSends(const std::string& message, const std::string& data);
  // A finished load of `url`. What led to it (for the callback that takes
  // it) is "" when setUrl came since the last finished load (the owner asked
  // for it), else the address of that load (the page before led to it);
  // the second form names it.
  bool pageFinishesLoad(const std::string& url);
  bool pageFinishesLoad(const std::string& url, const std::string& from);
  bool pageFailsLoad(int type, const std::string& url, int code);
  bool pageWarns(int type, const std::string& mainUrl, const std::string& errorUrl, int code);
  // The page's process ends.
  bool pageProcessEnds(int reason);
  // While held, the page has not yet run the messages it got: work handed
  // to afterPageMessages waits. Letting go runs what waits.
  void holdPageMessages(bool hold);
  // The page runs what it got: the work that waits runs, in order, on the
  // calling thread.
  void runPageMessages();
  // From now on snapshot() writes a small PNG picture and succeeds (by
  // default it draws nothing and fails).
  void setDrawsSnapshots(bool draws);

  VORERaruz::UIUtils::HtmlViewInitData initData() const;
  std::vector<Call> calls() const;
  // The (message, data) pairs sent to the page, in order.
  std::vector<std::pair<std::string, std::string>> messagesToPage() const;
  bool visible() const;
  bool destroyed() const;
  std::string url() const;

 private:
  void record(const std::string& name, const std::string& first = {},
              const std::string& second = {});

  mutable std::mutex mutex_;
  VORERaruz::UIUtils::HtmlViewInitData initData_;
  std::vector<Call> calls_;
  bool visible_ = false;
  bool destroyed_ = false;
  bool drawsSnapshots_ = false;
  bool holdsPageMessages_ = false;
  std::vector<std::function<void()>> waitingWork_;
  std::string url_;
  // The last finished load, and whether setUrl came after it.
  std::string finished_;
  bool askedSinceFinished_ = true;
};

// While it lives, every HtmlView made gets a RecordingHtmlView; views() lists
// them in creation order (they stay readable after their HtmlView is gone).
class ScopedRecordingHtmlViews {
 public:
  ScopedRecordingHtmlViews();
  ~ScopedRecordingHtmlViews();
  ScopedRecordingHtmlViews(const ScopedRecordingHtmlViews&) = delete;
  ScopedRecordingHtmlViews& operator=(const ScopedRecordingHtmlViews&) = delete;

  std::vector<std::shared_ptr<RecordingHtmlView>> views() const;
  // The n-th view made (0-based), null when there are fewer.
  std::shared_ptr<RecordingHtmlView> view(size_t index) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace velna::testing
