/*
 * Checks which variables the proxy settings come from, that a snapshot outlives its replacement,
 * and what a session resets on refresh and close. Scoped variables set up the environment that a
 * test reads.
 */
#include "download_engine/proxy_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "download_engine/engine_settings.h"
#include "testing/scoped_env.h"

namespace {

using velna::testing::ScopedEnv;

TEST(ProxyManagerTest, SnapshotFromTheEnvironment) {
  ScopedEnv http("http_proxy", "http://p1:3128");
  ScopedEnv httpUpper("HTTP_PROXY", "http://ignored:1");
  ScopedEnv https("https_proxy", std::nullopt);
  // With no lower-case value, the upper-case name must supply the https proxy; for http the
  // upper-case value above must not show up.
  ScopedEnv httpsUpper("HTTPS_PROXY", "http://p2:3128");
  ScopedEnv all("all_proxy", "socks5://p3:1080");
  ScopedEnv no("no_proxy", "localhost,127.0.0.1");
  const ProxySettings settings = ProxySettings::FromEnvironment();
  EXPECT_EQ(settings.httpProxy, "http://p1:3128");
  EXPECT_EQ(settings.httpsProxy, "http://p2:3128");
  EXPECT_EQ(settings.noProxy, "localhost,127.0.0.1");
  EXPECT_EQ(settings.proxyFor(false), "http://p1:3128");
  EXPECT_EQ(settings.proxyFor(true), "http://p2:3128");
  ProxySettings onlyAll;
  onlyAll.allProxy = "http://a:1";
  // httpsProxy is empty here, so the choice falls back to allProxy.
  EXPECT_EQ(onlyAll.proxyFor(true), "http://a:1");
}

TEST(ProxyManagerTest, RefreshKeepsSnapshotsInUseAlive) {
  ScopedEnv http("http_proxy", "http://before:1");
  ProxyManager manager;
  std::shared_ptr<const ProxySettings> held = manager.snapshot();
  {
    ScopedEnv changed("http_proxy", "http://after:2");
    manager.proxyHasChanged();
  }
  EXPECT_EQ(held->httpProxy, "http://before:1");
  // The scope of the changed variable has ended, yet the manager keeps what it read at the
  // refresh.
  EXPECT_EQ(manager.snapshot()->httpProxy, "http://after:2");

  // Readers and a refreshing thread at once (run under the sanitizers).
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    for (int i = 0; i < 500; ++i) {
      ProxySettings next;
      next.httpProxy = "http://p" + std::to_string(i) + ":1";
      manager.setSettings(next);
    }
    done = true;
  });
  while (!done) {
    auto snapshot = manager.snapshot();
    // A snapshot must be whole at any moment, whether it holds the first reading or one of the 500
    // replacements.
    EXPECT_EQ(snapshot->httpProxy.rfind("http://", 0), 0u);
  }
  // The thread uses done and manager by reference, so it must finish before they go out of scope;
  // destroying a std::thread that is still joinable would also end the process.
  refresher.join();
}

TEST(DLEHttpSessionTest, InitRefreshAndClose) {
  DLEHttpSession session;
  DLEErrorStruct error;
  EXPECT_FALSE(session.init(nullptr, error));
  EXPECT_EQ(error.errorCode, -10);
  EXPECT_EQ(error.message, "Input preference is null");
  DLEEngineSettings settings;
  ASSERT_TRUE(session.init(&settings, error));
  ASSERT_NE(session.proxyManager(), nullptr);
  session.setCookieValue("a=b");
  ProxyManager* before = session.proxyManager();
  session.refresh();
  EXPECT_EQ(session.cookieValue(), "");
  // The same object must survive a refresh, because a request may still hold the pointer.
  EXPECT_EQ(session.proxyManager(), before);
  EXPECT_TRUE(session.close());
  EXPECT_EQ(session.proxyManager(), nullptr);
}

}  // namespace
