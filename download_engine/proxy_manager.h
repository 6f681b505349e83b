#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "download_engine/dle_records.h"

struct DLEEngineSettings;

// The proxy settings of the system at one moment. Immutable once made:
// readers keep their own reference, so a refresh never frees one in use.
struct ProxySettings {
  std::string httpProxy;   // http_proxy
  std::string httpsProxy;  // https_proxy or HTTPS_PROXY
  std::string allProxy;    // all_proxy or ALL_PROXY
  std::string noProxy;     // no_proxy or NO_PROXY

  // Reads the environment variables above (lower case first). HTTP_PROXY in
  // upper case is ignored, as by libcurl: CGI programs receive it from
  // request headers.
  static ProxySettings FromEnvironment();

  // The proxy for a request over `https` ("" for none), before no_proxy.
  const std::string& proxyFor(bool https) const;
};

// Holds the current proxy snapshot of one download.
//
// Threading: any thread may take the snapshot while another refreshes it.
class ProxyManager {
 public:
  ProxyManager();

  // The current snapshot; never null.
  std::shared_ptr<const ProxySettings> snapshot() const;
  // Replaces the snapshot by a fresh reading of the environment.
  void proxyHasChanged();
  // Replaces the snapshot by `settings` (tests and callers with their own
  // source of settings).
  void setSettings(ProxySettings settings);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const ProxySettings> current_;
};

// The HTTP state shared by every request of one download: its proxy
// settings, the last "Set-Cookie" value seen, and the download's settings
// (not owned).
//
// Threading: init, refresh and close run while no request of the download
// runs; the cookie value and the proxy snapshot may be used from any thread.
class DLEHttpSession {
 public:
  // Null `settings` fills `error` with -10 "Input preference is null".
  [[nodiscard]] bool init(DLEEngineSettings* settings, DLEErrorStruct& error);
  // Forgets the cookie value and reads the proxy settings again.
  void refresh();
  bool close();

  ProxyManager* proxyManager() const { return proxyManager_.get(); }
  DLEEngineSettings* settings() const { return settings_; }

  void setCookieValue(const std::string& value);
  std::string cookieValue() const;

 private:
  DLEEngineSettings* settings_ = nullptr;
  std::unique_ptr<ProxyManager> proxyManager_;
  mutable std::mutex cookieMutex_;
  std::string cookieValue_;
};
