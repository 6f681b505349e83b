#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>

#include "download_engine/errors/download_error_info.h"

// The communicator's classification of HTTP failures into engine error
// types (see docs/platform.md for both tables).
namespace DLEHTTPCommunicator {

// What the status mapping depends on.
struct StatusContext {
  bool singleStream = false;
  bool noRetrial = false;
  std::string retryAfter;       // the response's Retry-After value, "" when absent
  uint64_t maxRetryAfter = 60;  // longest acceptable Retry-After, seconds
};

// True when `status` is an error; `out` then holds its type, the status as
// extended code, an empty message and (type 13) the Retry-After seconds.
// A success leaves `out` untouched.
[[nodiscard]] bool mapHttpStatusToError(long status, const StatusContext& context,
                                        DownloadErrorInfo& out);

// Classifies a failed transfer: `code` is libcurl's result, `osErrno` the
// errno libcurl saw on the socket (CURLINFO_OS_ERRNO, 0 when none), `detail`
// libcurl's error text (may be empty).
void mapTransferError(CURLcode code, long osErrno, const std::string& detail,
                      DownloadErrorInfo& out);

}  // namespace DLEHTTPCommunicator
