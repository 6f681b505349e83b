#include "foundation/http/internal/curl_transfer.h"

#include <gtest/gtest.h>

#include "foundation/http/http_connector.h"
#include "foundation/http/internal/curl_result_map.h"

namespace {

using VORERaruz::internal::TransferCodeOfMultiError;

// A failure of the multi interface keeps what it says when that is out of
// memory; every other one is a transfer that could not be run.
TEST(CurlTransferTest, MultiInterfaceFailuresKeepOutOfMemory) {
  struct Case {
    CURLMcode multi;
    CURLcode transfer;
  };
  const Case cases[] = {
      {CURLM_OUT_OF_MEMORY, CURLE_OUT_OF_MEMORY},
      {CURLM_BAD_HANDLE, CURLE_FAILED_INIT},
      {CURLM_BAD_EASY_HANDLE, CURLE_FAILED_INIT},
      {CURLM_INTERNAL_ERROR, CURLE_FAILED_INIT},
      {CURLM_ADDED_ALREADY, CURLE_FAILED_INIT},
      {CURLM_RECURSIVE_API_CALL, CURLE_FAILED_INIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(curl_multi_strerror(c.multi));
    EXPECT_EQ(c.transfer, TransferCodeOfMultiError(c.multi));
    // Either way the request could not be set up.
    VORERaruz::internal::TransferResult result;
    result.code = TransferCodeOfMultiError(c.multi);
    EXPECT_EQ(VORERaruz::HTTPConnector::kSetupFailed,
              VORERaruz::internal::MapTransferError(result));
  }
}

}  // namespace
