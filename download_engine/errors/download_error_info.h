#pragma once

#include <cstdint>
#include <string>

// Engine error types: chosen where a failure happens, turned into a DLE code
// and an action by DownloadErrorPolicy.
enum DleErrorType : int32_t {
  kErrNone = 0,
  kErrFileSystem = 1,
  kErrType2 = 2,
  kErrType3 = 3,
  kErrType4 = 4,
  kErrHttpFatal = 5,
  kErrNotFound = 6,
  kErrServerUnreachable = 7,   // ERROR_HTTP_SERVER_UNREACHABLE
  kErrConnection = 8,          // ERROR_HTTP_CONNECTION_ERR
  kErrTimeout = 9,             // http_timeout_error
  kErrServerAuth = 10,
  kErrProxyAuth = 11,
  kErrIntermittent = 12,       // ERROR_HTTP_INTERMITTENT
  kErrBackoff = 13,            // http_backoff_error
  kErrParse = 14,
  kErrRedirectLoop = 15,
  kErrDeadConnection = 16,
  kErrHttpOther = 17,
  kErrSegmentValidation = 18,  // ERROR_SEGMENT_VALIDATION_FAILURE
  kErrNotInitialised = 19,
  // A ranged answer described another version of the file than the one
  // being assembled; the download starts again from zero (never handed to
  // the policy).
  kErrRepresentationChanged = 20,
};

// The engine's internal error record.
struct DownloadErrorInfo {
  int32_t type = kErrNone;
  int64_t extendedCode = 0;  // HTTP status, errno, file error code or libcurl code
  uint64_t retryAfterSeconds = 0;
  std::string message;
  uint64_t segmentIndex = 0;
};
