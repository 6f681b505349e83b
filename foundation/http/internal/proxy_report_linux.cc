/*
 * Picks a proxy setting for http and one for https from the environment, then parses each with
 * libcurl's URL API so that only host and port are logged.
 */
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/http/curl_url.h"
#include "foundation/http/internal/proxy_report.h"
#include "foundation/logging/util_log.h"

namespace VORERaruz::internal {
namespace {

constexpr const char* kComponent = "HTTPConnector";

const char* FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = getenv(name);
    // An empty variable counts as unset, so the next name is tried.
    if (value && *value) return value;
  }
  return nullptr;
}

// Host and port of a proxy setting ("http://user:pw@host:3128", "host:3128").
bool HostAndPort(const char* proxy, std::string& host, int& port) {
  const velna::curlurl::Handle url = velna::curlurl::NewHandle();
  // Guessing the scheme lets a bare "host:3128" parse.
  if (!url || curl_url_set(url.get(), CURLUPART_URL, proxy, CURLU_GUESS_SCHEME) != CURLUE_OK) {
    return false;
  }
  std::string portText;
  if (!velna::curlurl::GetPart(url.get(), CURLUPART_HOST, host) ||
      !velna::curlurl::GetPart(url.get(), CURLUPART_PORT, portText, CURLU_DEFAULT_PORT)) {
    return false;
  }
  port = atoi(portText.c_str());
  return !host.empty() && port > 0;
}

void Report(void* logger, const char* kind, const char* proxy) {
  UtilLogTo(logger, 30, kComponent, "Proxy Detected - Direct (%s)", kind);
  std::string host;
  int port = 0;
  // A setting that does not parse leaves just the line above; its raw text, which may hold a
  // password, is not logged.
  if (HostAndPort(proxy, host, port)) {
    UtilLogTo(logger, 30, kComponent, "Proxy URL: %s:%d", host.c_str(), port);
  }
}

}  // namespace

void LogProxySettings(void* logger) {
  // libcurl reads http_proxy in lower case only (HTTP_PROXY may come from a
  // CGI request), the others in either case.
  const char* all = FirstSet({"all_proxy", "ALL_PROXY"});
  const char* http = FirstSet({"http_proxy"});
  const char* https = FirstSet({"https_proxy", "HTTPS_PROXY"});
  // The general setting only fills gaps: with https_proxy "a:1" and all_proxy "b:2", http reports
  // b:2 and https a:1.
  if (!http) http = all;
  if (!https) https = all;
  if (http) Report(logger, "http", http);
  if (https) Report(logger, "https", https);
  if (!http && !https) UtilLogTo(logger, 30, kComponent, "No default proxy present on machine");
}

}  // namespace VORERaruz::internal
