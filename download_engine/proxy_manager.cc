/*
 * Reads proxy settings from the environment and hands them out as immutable snapshots behind a
 * shared pointer. The session owns a manager from init to close, next to a cookie value guarded by
 * a mutex of its own. A refresh builds a complete new snapshot and swaps it in, so a reader gets
 * either the old settings or the new ones, never a mix.
 */
#include "download_engine/proxy_manager.h"

#include <cstdlib>

namespace {

// A variable set to an empty string counts as unset, so the next name is still tried.
std::string FirstSet(const char* lower, const char* upper) {
  if (const char* value = getenv(lower); value && *value) return value;
  if (upper) {
    if (const char* value = getenv(upper); value && *value) return value;
  }
  return std::string();
}

}  // namespace

ProxySettings ProxySettings::FromEnvironment() {
  ProxySettings settings;
  settings.httpProxy = FirstSet("http_proxy", nullptr);
  settings.httpsProxy = FirstSet("https_proxy", "HTTPS_PROXY");
  settings.allProxy = FirstSet("all_proxy", "ALL_PROXY");
  settings.noProxy = FirstSet("no_proxy", "NO_PROXY");
  return settings;
}

// Returns a reference into this object, so a caller must keep its snapshot alive while using it.
const std::string& ProxySettings::proxyFor(bool https) const {
  const std::string& specific = https ? httpsProxy : httpProxy;
  return specific.empty() ? allProxy : specific;
}

ProxyManager::ProxyManager()
    : current_(std::make_shared<const ProxySettings>(ProxySettings::FromEnvironment())) {}

std::shared_ptr<const ProxySettings> ProxyManager::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_;
}

void ProxyManager::proxyHasChanged() { setSettings(ProxySettings::FromEnvironment()); }

void ProxyManager::setSettings(ProxySettings settings) {
  auto next = std::make_shared<const ProxySettings>(std::move(settings));
  // The lock covers only the swap. Declared after next, it is released before next lets go of the
  // old snapshot.
  std::lock_guard<std::mutex> lock(mutex_);
  current_.swap(next);
  // The old snapshot is released here, or later by its last reader.
}

bool DLEHttpSession::init(DLEEngineSettings* settings, DLEErrorStruct& error) {
  if (settings == nullptr) {
    error.errorCode = kDleErrInvalidCall;
    error.resumable = 1;
    error.message = "Input preference is null";
    return false;
  }
  settings_ = settings;
  setCookieValue(std::string());
  proxyManager_ = std::make_unique<ProxyManager>();
  return true;
}

void DLEHttpSession::refresh() {
  setCookieValue(std::string());
  // Refresh in place: a request on another thread may still hold the
  // manager; it keeps its own reference to the old snapshot.
  if (proxyManager_) {
    proxyManager_->proxyHasChanged();
  } else {
    // No manager exists before init or after close, so one is made, which reads the environment
    // itself.
    proxyManager_ = std::make_unique<ProxyManager>();
  }
}

// A pointer obtained earlier from proxyManager() dangles after this.
bool DLEHttpSession::close() {
  proxyManager_.reset();
  return true;
}

void DLEHttpSession::setCookieValue(const std::string& value) {
  std::lock_guard<std::mutex> lock(cookieMutex_);
  cookieValue_ = value;
}

std::string DLEHttpSession::cookieValue() const {
  std::lock_guard<std::mutex> lock(cookieMutex_);
  return cookieValue_;
}
