#include "download_engine/http/transfer_context.h"

#include "download_engine/http/internal/curl_process_state.h"

namespace DLEHTTPCommunicator {

TransferContext::TransferContext() {
  internal::SharedCurlState();  // libcurl's global set-up comes first
  multi_.reset(curl_multi_init());
  if (multi_) curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kMaxCachedConnections);
}

// Closes the cached connections on the owning thread.
TransferContext::~TransferContext() = default;

}  // namespace DLEHTTPCommunicator
