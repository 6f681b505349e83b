/*
 * Puts a movable owner, HtmlView, in front of a backend that does the work. createHtmlView() gets
 * the backend from the factory set by SetHtmlViewBackendFactory(), or from the module when there
 * is none, and the other methods pass their calls to it. Without a backend they do nothing and
 * return false or an empty text. Letting go of a backend, by release, replacement or a failed
 * creation, calls its destroy() before it is deleted.
 */
#include "ui/webview/html_view.h"

#include <mutex>
#include <utility>

#include "ui/app/ui_application.h"
#include "ui/webview/webview_module.h"

namespace VORERaruz::UIUtils {
namespace {

std::mutex factoryMutex;

HtmlViewBackendFactory& Factory() {
  // Never deleted, so views made or factories set during static destruction still find it.
  static HtmlViewBackendFactory* factory = new HtmlViewBackendFactory;
  return *factory;
}

std::unique_ptr<HtmlViewBackend> MakeBackend() {
  HtmlViewBackendFactory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex);
    // Copied under the lock and called outside it, so a slow factory does not block others and one
    // that calls SetHtmlViewBackendFactory() does not hang.
    factory = Factory();
  }
  return factory ? factory() : MakeModuleHtmlViewBackend();
}

}  // namespace

void SetHtmlViewBackendFactory(HtmlViewBackendFactory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex);
  Factory() = std::move(factory);
}

HtmlView::HtmlView() = default;

HtmlView::~HtmlView() { release(); }

// The other view is left without a backend, so its destructor has nothing to destroy.
HtmlView::HtmlView(HtmlView&& other) noexcept : backend_(std::move(other.backend_)) {}

HtmlView& HtmlView::operator=(HtmlView&& other) noexcept {
  if (this != &other) {
    // The backend held so far needs its destroy() call; the move assignment alone would just
    // delete it.
    release();
    backend_ = std::move(other.backend_);
  }
  return *this;
}

void HtmlView::release() {
  if (!backend_) return;
  backend_->destroy();
  backend_.reset();
}

bool HtmlView::createHtmlView(const HtmlViewInitData& initData) {
  // The old view goes first, so a failed creation leaves none at all and not the previous one.
  release();
  std::unique_ptr<HtmlViewBackend> backend = MakeBackend();
  if (!backend || !backend->create(initData)) {
    // A backend whose create() failed still gets destroy(), to give back what it may have set up.
    if (backend) backend->destroy();
    return false;
  }
  backend_ = std::move(backend);
  // The backend is already kept here, so when setUrl() fails the result is false but the view
  // exists and can be given another address.
  if (!initData.initUrl.empty()) return setUrl(initData.initUrl);
  return true;
}

bool HtmlView::setUrl(const std::string& url) { return backend_ && backend_->setUrl(url); }

bool HtmlView::sendMessageToView(const std::string& message, const std::string& data) {
  if (!backend_) return false;
  backend_->sendMessageToView(message, data);
  return true;
}

bool HtmlView::afterPageMessages(std::function<void()> work) {
  if (!backend_) return false;
  backend_->afterPageMessages(std::move(work));
  return true;
}

bool HtmlView::setAuthProxy(const std::string& user, const std::string& password) {
  if (!backend_) return false;
  backend_->setAuthProxy(user, password);
  return true;
}

bool HtmlView::showView() {
  if (!backend_) return false;
  backend_->showView();
  return true;
}

bool HtmlView::hideView() {
  if (!backend_) return false;
  backend_->hideView();
  return true;
}

std::string HtmlView::executeScript(const std::string& script, int index) {
  return backend_ ? backend_->executeScript(script, index) : std::string();
}

bool HtmlView::snapshot(const std::string& pngPath) {
  return backend_ && backend_->snapshot(pngPath);
}

void UpdateWindowCloseButton(UIWindow* window, bool enable) {
  if (window) window->setCloseButtonEnabled(enable);
}

}  // namespace VORERaruz::UIUtils
