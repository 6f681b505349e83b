#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace VORERaruz::internal {

struct TransferState;

// What one transfer sends.
struct TransferRequest {
  std::string url;
  std::string method;
  std::vector<std::string> headerLines;  // "Name: value"
  const std::string* body = nullptr;     // sent when not null (POST and PUT)
  long timeoutSeconds = 0;
  size_t maxBodySize = 0;
  std::string extraCaFile;  // added to the default trust store when not empty
};

// What one transfer got back.
struct TransferResult {
  CURLcode code = CURLE_OK;
  long status = 0;         // status of the last response head, 0 when none came
  long connectStatus = 0;  // status of a proxy's answer to CONNECT, 0 when none
  long verifyResult = 0;   // the X509 verification result of the TLS peer
  long osErrno = 0;
  long proxyAuthAvailable = 0;  // CURLAUTH_* bits of the last 407's challenges
  long httpAuthAvailable = 0;   // CURLAUTH_* bits of the last 401's challenges
  bool bodyTooLarge = false;
  bool cancelled = false;
  bool headComplete = false;  // the last response head ended with its empty line
  std::string errorText;
  std::vector<std::string> headerLines;  // fields of the last response head, as received
  std::string body;
};

// The transfer's result for a failure of libcurl's multi interface: out of
// memory stays out of memory (CURLE_OUT_OF_MEMORY); any other failure means
// the transfer could not be run (CURLE_FAILED_INIT).
CURLcode TransferCodeOfMultiError(CURLMcode code);

// One libcurl easy handle that carries a request over several attempts: the
// credentials applied to it stay for the following attempts, as the
// authentication state machine of the connector expects.
//
// Proxies come from the environment (http_proxy, https_proxy, all_proxy,
// no_proxy), read by libcurl at each transfer. TLS peer and host
// verification are always on. Redirects are not followed. Only http and
// https are allowed.
//
// Not thread-safe; Run() blocks for at most the request's time-out, and
// returns within a few tens of milliseconds once its cancel or stop mark is
// set.
class CurlTransfer {
 public:
  CurlTransfer();
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // False when the handles could not be made.
  bool valid() const { return curl_ != nullptr && multi_ != nullptr; }

  // Runs one transfer. `cancel` and `stop` (when not null) are polled while
  // it runs; when either turns true the transfer stops and the result says
  // `cancelled`.
  TransferResult Run(const TransferRequest& request, const std::atomic<bool>& cancel,
                     const std::atomic<bool>* stop = nullptr);

  // Answers later 407 (proxy) or 401 (server) challenges with `scheme` (one
  // CURLAUTH_* bit) and the pair; false when libcurl refuses them.
  bool UseProxyCredentials(long scheme, const std::string& user, const std::string& password);
  bool UseServerCredentials(long scheme, const std::string& user, const std::string& password);

 private:
  struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  // Runs the transfer set up on curl_ in multi_, looking at the marks of
  // `state` between short waits; libcurl's result.
  CURLcode Perform(const TransferState& state);

  CURL* curl_ = nullptr;
  // The transfer runs in it; it keeps the connections between attempts.
  CURLM* multi_ = nullptr;
  std::unique_ptr<curl_slist, SlistFree> headers_;
  std::string caFile_;  // read by the TLS set-up callback during Run()
};

}  // namespace VORERaruz::internal
