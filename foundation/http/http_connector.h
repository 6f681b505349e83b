#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace VORERaruz {

// One request of the connector, filled by the caller.
struct HTTPRequest {
  std::string baseUrl;  // scheme, host and optional path prefix; required
  std::string path;     // appended to baseUrl unchanged (with its query, if any)
  std::string method;   // "GET", "POST", "PUT", ...; required
  std::map<std::string, std::string> headers;  // request header fields
  std::string body;                            // sent only for "POST" and "PUT"
  int32_t timeout = 0;                         // seconds the whole attempt may take
  int32_t port = 0;       // 0: none; else ":" + port goes between baseUrl and path
  bool compress = false;  // ask for compressed answers
};

// The program's small synchronous HTTP(S) client over libcurl: one request
// per sendHTTPRequest() call on the calling thread, waiting at most the
// request's time-out per attempt. It uses the proxies of the environment
// (http_proxy, https_proxy, all_proxy, no_proxy; a user name "DOMAIN\user"
// gives the NTLM domain), answers a proxy's 407 with the credentials set
// here, never follows redirects, always verifies TLS peers and host names
// (VELNA_CA_FILE names a PEM bundle trusted besides the system's), inflates
// gzip bodies, and logs request and response without secrets
// (Authorization is left out; Proxy-Authorization, Cookie and Set-Cookie
// values and the bodies of form and credential requests show as "****").
//
// Log lines carry the component "HTTPConnector" and go to the logger given
// to setLogger(), else to the utility-layer log hooks (util_log.h).
//
// Threads: a connector is used by one thread. getCancelPortGUID() and
// SendCancelPortMessage() may be called from any thread, to cancel a request
// that another thread is running. A request also honours the calling
// thread's stop flag (ThreadStopScope, foundation/threading/thread_stop.h):
// once it is set, a running request ends as cancelled (kSetupFailed) within
// a moment whatever the server does, and a later one does not go out.
class HTTPConnector {
 public:
  // Result codes of sendHTTPRequest (besides the HTTP statuses 400-599 other
  // than 407, which come back as they are).
  static constexpr int kSuccess = 0;
  static constexpr int kTimedOut = 2;
  static constexpr int kInvalidArguments = 4;
  static constexpr int kSetupFailed = 5;  // also: cancelled, credentials refused
  static constexpr int kProxyAuthAfterServerAuth = 190;
  static constexpr int kProxyAuthFailed = 191;
  static constexpr int kStreamErrorPosix = 65;
  static constexpr int kStreamErrorHostLookup = 66;
  static constexpr int kStreamErrorNetServices = 67;
  static constexpr int kStreamErrorHTTP = 68;
  static constexpr int kStreamErrorSystemConfiguration = 69;  // not produced on Linux
  static constexpr int kStreamErrorOther = 70;
  static constexpr int kBodyTooLarge = 71;
  static constexpr int kSSLUnknownRootCertificate = 97;
  static constexpr int kSSLNoRootCertificate = 98;
  static constexpr int kSSLCertificateExpired = 99;

  // The default cap on a response body (and on its inflation).
  static constexpr size_t kDefaultMaxBodySize = 64u * 1024 * 1024;

  HTTPConnector();

  // Stores the proxy credentials. An empty user name is refused (false,
  // the previous pair stays).
  bool setProxyCredentials(const std::string& userName, const std::string& password);

  // The connector's log lines go to this `zizi::Logger*` (not owned; it must
  // outlive the connector's use); null restores the utility-layer hooks.
  void setLogger(void* logger);

  // With `masked`, the request and response bodies of this connector's
  // requests show as "****" in its log lines, as those of form requests
  // always do: for bodies that carry personal data.
  void setBodiesMasked(bool masked) { bodiesMasked_ = masked; }

  // Caps the response body (bytes); a larger body ends the request with
  // kBodyTooLarge, and a gzip body that inflates beyond it stays compressed.
  void setMaxBodySize(size_t bytes);

  // Runs the request: one attempt, more when a proxy asks for credentials
  // (bounded). `responseHeaders` (may be null) receives the answer's header
  // fields and `responseBody` its body, inflated when gzip. Returns 0 for an
  // answer outside 400-599 (a 3xx is not followed), the status for 400-599
  // (but 407), or one of the codes above. Blocks; nothing throws.
  int sendHTTPRequest(const HTTPRequest& request,
                      std::map<std::string, std::string>* responseHeaders,
                      std::string& responseBody);

  // The last HTTP status received by this connector (kept across calls).
  int getHTTPResponseCode() const { return lastStatus_; }

  // The GUID of the current attempt's cancel port ("" before the first).
  std::string getCancelPortGUID() const;

  // Sends a message to the cancel port named `guid`: id 1 cancels the
  // attempt that owns the port (it ends with kSetupFailed); other ids are
  // ignored. False when no attempt has that port open.
  static bool SendCancelPortMessage(const std::string& guid, int messageId);

  // `url` followed by the pairs as "key=value", joined by "&", after "?"
  // when the url has no query parameters yet, else after "&". Keys and
  // values are percent-encoded.
  static std::string AddQueryParamsToUrl(const std::string& url,
                                         const std::multimap<std::string, std::string>& params);

 private:
  struct Call;
  int attempt(const HTTPRequest& request, Call& call,
              std::map<std::string, std::string>* responseHeaders, std::string& responseBody);
  bool applyAuthenticationCredentials(Call& call, bool proxy, const std::string& userName,
                                      const std::string& password);
  void logRequest(const HTTPRequest& request, bool sensitive);
  void logResponse(const std::string& url,
                   const std::map<std::string, std::string>* responseHeaders);

  std::string proxyUserName_;
  std::string proxyPassword_;
  void* logger_ = nullptr;
  mutable std::mutex guidMutex_;  // guards cancelPortGuid_
  std::string cancelPortGuid_;
  int lastStatus_ = 0;
  size_t maxBodySize_ = kDefaultMaxBodySize;
  bool bodiesMasked_ = false;
};

}  // namespace VORERaruz
