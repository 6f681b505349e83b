#pragma once

#include <curl/curl.h>

#include <memory>

namespace DLEHTTPCommunicator {

// One libcurl multi handle, and with it one connection cache, that a thread
// lends to the communicators it runs one after another. A request to a
// server that kept the previous request's connection open goes out on that
// connection: no new TCP connection and no new TLS handshake per segment.
// libcurl itself decides when a cached connection fits (same host, port,
// scheme, proxy and TLS settings) and drops connections the server closed
// or that a cut, refused or cancelled transfer left behind.
//
// Threading: made, used and destroyed on one thread (a download thread
// makes it when it starts and destroys it when its loop ends). Only that
// thread calls libcurl on multi(); other threads may only wake it
// (curl_multi_wakeup, which libcurl allows from any thread) while the
// owning thread is alive.
class TransferContext {
 public:
  // Idle connections kept per context; one is enough for a thread that runs
  // one transfer at a time, the rest cover redirects and other hosts.
  static constexpr long kMaxCachedConnections = 4;

  TransferContext();
  ~TransferContext();
  TransferContext(const TransferContext&) = delete;
  TransferContext& operator=(const TransferContext&) = delete;

  // Null when libcurl could not make the handle (out of memory); borrowers
  // then fall back to their own.
  CURLM* multi() const { return multi_.get(); }

 private:
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  std::unique_ptr<CURLM, MultiDeleter> multi_;
};

}  // namespace DLEHTTPCommunicator
