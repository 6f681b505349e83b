/*
 * Keeps one process-wide pair of proxy credentials and the list of registered views behind a
 * single mutex. Each function fetches that state, takes the lock and finishes its work under it,
 * so a pair is replaced and copied out whole.
 */
#include "ui/webview/html_view_proxy_manager.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct State {
  std::mutex mutex;
  HTMLViewProxyManager::Credentials credentials;
  std::vector<const void*> views;
};

State& TheState() {
  // Never deleted, so a view that leaves while static objects are being destroyed still finds a
  // live mutex.
  static State* state = new State;  // lives to the end of the process
  return *state;
}

}  // namespace

void HTMLViewProxyManager::setProxyCrdentials(const std::string& userName,
                                              const std::string& password) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.credentials = {userName, password};
}

HTMLViewProxyManager::Credentials HTMLViewProxyManager::getProxyCredentials() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.credentials;
}

void HTMLViewProxyManager::addWebViewReference(const void* view) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (std::find(state.views.begin(), state.views.end(), view) == state.views.end()) {
    state.views.push_back(view);
  }
}

void HTMLViewProxyManager::removeWebViewReference(const void* view) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = std::find(state.views.begin(), state.views.end(), view);
  // An unlisted view returns before the emptiness check, so a stray removal does not clear
  // credentials set while the list is empty.
  if (found == state.views.end()) return;
  state.views.erase(found);
  if (state.views.empty()) state.credentials = {};
}

size_t HTMLViewProxyManager::webViewCount() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.views.size();
}
