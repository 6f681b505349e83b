/*
 * Checks how the shared credentials follow the view list, and that a pair is read whole while
 * another thread replaces it. Addresses of local integers serve as views, since the manager only
 * compares pointers. Both tests work on the same process-wide state, so each removes the views it
 * added before it ends.
 */
#include "ui/webview/html_view_proxy_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

TEST(HTMLViewProxyManagerTest, LastCredentialsWinAndTheLastViewForgetsThem) {
  int first = 0;
  int second = 0;
  HTMLViewProxyManager::addWebViewReference(&first);
  HTMLViewProxyManager::addWebViewReference(&first);  // listed once
  HTMLViewProxyManager::addWebViewReference(&second);
  EXPECT_EQ(HTMLViewProxyManager::webViewCount(), 2u);
  HTMLViewProxyManager::setProxyCrdentials("alice", "one");
  HTMLViewProxyManager::setProxyCrdentials("bob", "");
  EXPECT_EQ(HTMLViewProxyManager::getProxyCredentials().userName, "bob");
  EXPECT_EQ(HTMLViewProxyManager::getProxyCredentials().password, "");
  HTMLViewProxyManager::removeWebViewReference(&first);
  EXPECT_EQ(HTMLViewProxyManager::getProxyCredentials().userName, "bob");
  HTMLViewProxyManager::removeWebViewReference(&first);  // not listed: nothing
  HTMLViewProxyManager::removeWebViewReference(&second);
  EXPECT_EQ(HTMLViewProxyManager::webViewCount(), 0u);
  EXPECT_EQ(HTMLViewProxyManager::getProxyCredentials().userName, "");
}

TEST(HTMLViewProxyManagerTest, ReadersNeverSeeHalfAPair) {
  int view = 0;
  HTMLViewProxyManager::addWebViewReference(&view);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto pair = HTMLViewProxyManager::getProxyCredentials();
      // Both halves come from one user name, so a mix of two writes, such as user5 with
      // user4-secret, counts as torn. The empty pair seen before the first write is skipped.
      if (!pair.userName.empty() && pair.password != pair.userName + "-secret") ++torn;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string user = "user" + std::to_string(i);
    HTMLViewProxyManager::setProxyCrdentials(user, user + "-secret");
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  HTMLViewProxyManager::removeWebViewReference(&view);
}

}  // namespace
