/*
 * Pins the two classifiers down with tables: a row gives the inputs and the error type, code and
 * text expected for them. The loops build a fresh error record per row, so no result can leak from
 * one row into the next, and they add the row's inputs to a failure message to tell which one
 * broke. A separate test covers the Retry-After limit, which the status table leaves at its
 * default.
 */
#include "download_engine/http/http_error_mapping.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

using DLEHTTPCommunicator::mapHttpStatusToError;
using DLEHTTPCommunicator::mapTransferError;
using DLEHTTPCommunicator::StatusContext;

// One row of the status table. With type -1 the call must report no error, and retryAfterSeconds
// is then not compared.
struct StatusCase {
  long status;
  bool singleStream;
  bool noRetrial;
  const char* retryAfter;
  int32_t type;  // -1: success
  uint64_t retryAfterSeconds;
};

TEST(HttpErrorMappingTest, StatusTable) {
  // The context counts as much as the status: 408 is type 9 by default, 13 for a single stream and
  // 5 once retrials are off, even for a single stream. Under the default limit of 60 seconds, "60"
  // still gives 13, while "120" gives 5 but reports the 120. "45abc" is read as 45. Without a
  // single stream the header has no effect: 503 with "30" stays 12 with 0 seconds.
  const StatusCase cases[] = {
      {100, false, false, "", -1, 0},  {200, false, false, "", -1, 0},
      {206, false, false, "", -1, 0},  {304, false, false, "", -1, 0},
      {207, false, false, "", 5, 0},   {302, false, false, "", 5, 0},
      {400, false, false, "", 5, 0},   {402, false, false, "", 5, 0},
      {403, false, false, "", 5, 0},   {502, false, false, "", 5, 0},
      {401, false, false, "", 10, 0},  {404, false, false, "", 6, 0},
      {407, false, false, "", 11, 0},  {408, false, false, "", 9, 0},
      {408, true, false, "", 13, 0},   {408, false, true, "", 5, 0},
      {408, true, true, "", 5, 0},     {429, true, false, "", 13, 0},
      {429, true, true, "", 5, 0},     {429, false, false, "", 5, 0},
      {503, false, false, "", 12, 0},  {504, false, false, "", 12, 0},
      {503, false, true, "", 5, 0},    {503, true, false, "30", 13, 30},
      {503, true, false, "120", 5, 120}, {503, true, false, "", 13, 0},
      {504, true, false, "60", 13, 60},  {429, true, false, "45abc", 13, 45},
      {503, false, false, "30", 12, 0},
  };
  for (const StatusCase& c : cases) {
    StatusContext context;
    context.singleStream = c.singleStream;
    context.noRetrial = c.noRetrial;
    context.retryAfter = c.retryAfter;
    DownloadErrorInfo info;
    // 99 is a type that no row expects, so finding it again after a success shows that the field
    // was not written.
    info.type = 99;
    const bool error = mapHttpStatusToError(c.status, context, info);
    const std::string label = std::to_string(c.status) + (c.singleStream ? " single" : "") +
                              (c.noRetrial ? " no-retrial" : "") + " " + c.retryAfter;
    if (c.type < 0) {
      EXPECT_FALSE(error) << label;
      EXPECT_EQ(info.type, 99) << label;  // untouched
      continue;
    }
    // A missed error ends the test here, since the fields below would hold nothing worth
    // comparing.
    ASSERT_TRUE(error) << label;
    EXPECT_EQ(info.type, c.type) << label;
    EXPECT_EQ(info.extendedCode, c.status) << label;
    EXPECT_EQ(info.message, "") << label;
    EXPECT_EQ(info.retryAfterSeconds, c.retryAfterSeconds) << label;
  }
}

TEST(HttpErrorMappingTest, RetryAfterMaximumComesFromTheSettings) {
  StatusContext context;
  context.singleStream = true;
  context.retryAfter = "100";
  // A wait of 100 seconds would exceed the default limit of 60; raising the limit to 120 makes it
  // acceptable.
  context.maxRetryAfter = 120;
  DownloadErrorInfo info;
  ASSERT_TRUE(mapHttpStatusToError(503, context, info));
  EXPECT_EQ(info.type, kErrBackoff);
  EXPECT_EQ(info.retryAfterSeconds, 100u);
}

struct TransferCase {
  CURLcode code;
  long osErrno;
  int32_t type;
  int64_t extended;
  const char* message;  // nullptr: not checked
};

TEST(HttpErrorMappingTest, TransferTable) {
  // A socket errno, when there is one, becomes the extended code and can decide the type: a failed
  // connect is 8 for ECONNREFUSED but 7 for ENETUNREACH. Without one the libcurl code is reported,
  // except that a failed connect gives EHOSTUNREACH and a timeout ETIMEDOUT.
  const TransferCase cases[] = {
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 8, ECONNREFUSED, nullptr},
      {CURLE_COULDNT_CONNECT, ENETUNREACH, 7, ENETUNREACH, nullptr},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, 7, EHOSTUNREACH, nullptr},
      {CURLE_COULDNT_CONNECT, ETIMEDOUT, 9, ETIMEDOUT, nullptr},
      {CURLE_COULDNT_CONNECT, 0, 7, EHOSTUNREACH, nullptr},
      {CURLE_RECV_ERROR, ECONNRESET, 8, ECONNRESET, nullptr},
      {CURLE_RECV_ERROR, ENETRESET, 8, ENETRESET, nullptr},
      {CURLE_SEND_ERROR, EPIPE, 8, EPIPE, nullptr},
      {CURLE_RECV_ERROR, 0, 8, CURLE_RECV_ERROR, "Connection Dropped"},
      {CURLE_GOT_NOTHING, 0, 8, CURLE_GOT_NOTHING, "Connection Dropped"},
      {CURLE_PARTIAL_FILE, 0, 8, CURLE_PARTIAL_FILE, "Connection Dropped"},
      {CURLE_OPERATION_TIMEDOUT, 0, 9, ETIMEDOUT, nullptr},
      {CURLE_COULDNT_RESOLVE_HOST, 0, 7, CURLE_COULDNT_RESOLVE_HOST, "Network unavailable."},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, 7, CURLE_COULDNT_RESOLVE_PROXY, "Network unavailable."},
      {CURLE_URL_MALFORMAT, 0, 6, CURLE_URL_MALFORMAT,
       "Could not retreive url for request/response."},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, 6, CURLE_UNSUPPORTED_PROTOCOL,
       "Could not retreive url for request/response."},
      {CURLE_TOO_MANY_REDIRECTS, 0, 15, CURLE_TOO_MANY_REDIRECTS,
       "A loop was detected during redirection."},
      {CURLE_WEIRD_SERVER_REPLY, 0, 14, CURLE_WEIRD_SERVER_REPLY,
       "Could not parse the request/response."},
      {CURLE_LOGIN_DENIED, 0, 10, CURLE_LOGIN_DENIED, nullptr},
      {CURLE_PEER_FAILED_VERIFICATION, 0, 5, CURLE_PEER_FAILED_VERIFICATION, "detail"},
      {CURLE_SSL_CONNECT_ERROR, 0, 5, CURLE_SSL_CONNECT_ERROR, "detail"},
      {CURLE_WRITE_ERROR, 0, 5, CURLE_WRITE_ERROR, "detail"},
      {CURLE_OUT_OF_MEMORY, 0, 5, CURLE_OUT_OF_MEMORY, "detail"},
  };
  for (const TransferCase& c : cases) {
    DownloadErrorInfo info;
    // The rows of type 5 expect this text back unchanged; the other rows with a message expect a
    // fixed text in its place.
    mapTransferError(c.code, c.osErrno, "detail", info);
    EXPECT_EQ(info.type, c.type) << c.code << "/" << c.osErrno;
    EXPECT_EQ(info.extendedCode, c.extended) << c.code << "/" << c.osErrno;
    if (c.message) {
      EXPECT_EQ(info.message, c.message) << c.code;
    }
  }
}

}  // namespace
