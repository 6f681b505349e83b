/*
 * Turns the outcome of an HTTP transfer into one DownloadErrorInfo record holding an error class,
 * the underlying code and a message. Responses that carry a status are judged by
 * mapHttpStatusToError, while failures reported by libcurl go through mapTransferError, which
 * hands socket-level causes on to MapSocketErrno. Both paths write the record through Set. The
 * extended code can therefore be an HTTP status, an errno or a CURLcode, and has to be read
 * together with the type.
 */
#include "download_engine/http/http_error_mapping.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "download_engine/engine_log.h"

namespace DLEHTTPCommunicator {
namespace {

// Overwrites every field handled here, including the retry delay, so a reused record can't carry
// over a delay from an earlier error. A delay must therefore be stored after this call.
void Set(DownloadErrorInfo& out, int32_t type, int64_t code, const std::string& message) {
  out.type = type;
  out.extendedCode = code;
  out.message = message;
  out.retryAfterSeconds = 0;
}

// Socket errors: the POSIX-domain rows of the classification.
void MapSocketErrno(long number, DownloadErrorInfo& out) {
  const int error = static_cast<int>(number);
  // Copied into a string at once because strerror may reuse its buffer on a later call.
  const std::string text = strerror(error);
  if (error == ETIMEDOUT) {
    dle::LogError("handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout",
                  number);
    Set(out, kErrTimeout, number, text);
  } else if (error == ENETRESET || error == ECONNREFUSED || error == ECONNRESET ||
             error == ECONNABORTED || error == EPIPE) {
    dle::LogError(
        "handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR",
        number);
    Set(out, kErrConnection, number, text);
  } else {
    dle::LogError(
        "handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_SERVER_UNREACHABLE",
        number);
    Set(out, kErrServerUnreachable, number, text);
  }
}

}  // namespace

// Returns false and leaves out untouched for 100, 200 to 206 and 304; any other status, such as
// 207 or 302, fills out and returns true.
bool mapHttpStatusToError(long status, const StatusContext& context, DownloadErrorInfo& out) {
  if (status == 100 || (status >= 200 && status <= 206) || status == 304) return false;
  int32_t type = kErrHttpFatal;
  switch (status) {
    case 401:
      type = kErrServerAuth;
      break;
    case 404:
      type = kErrNotFound;
      break;
    case 407:
      type = kErrProxyAuth;
      break;
    case 408:
      // noRetrial wins over singleStream: with it set, the result is fatal whatever the stream
      // count.
      type = context.noRetrial ? kErrHttpFatal
                               : (context.singleStream ? kErrBackoff : kErrTimeout);
      break;
    case 429:
      type = context.singleStream && !context.noRetrial ? kErrBackoff : kErrHttpFatal;
      break;
    case 503:
    case 504:
      type = context.noRetrial ? kErrHttpFatal
                               : (context.singleStream ? kErrBackoff : kErrIntermittent);
      break;
    default:
      dle::LogError("Http error has occured - %ld", status);
      break;
  }
  Set(out, type, status, std::string());
  // The delay is read only for back-off results. Text that doesn't start with a positive number,
  // such as an HTTP date, gives 0 and the type stays back-off. With a maximum of 60, "60" is kept
  // as a back-off, while "120" turns the error fatal but leaves 120 in retryAfterSeconds.
  if (type == kErrBackoff && !context.retryAfter.empty()) {
    const long seconds = atol(context.retryAfter.c_str());
    out.retryAfterSeconds = seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
    if (out.retryAfterSeconds > context.maxRetryAfter) {
      dle::LogError(
          "Value in Retry-After Header (%llu) is greater than the Maximum Retryable value "
          "(%llu). Treating it as a Fatal error.",
          static_cast<unsigned long long>(out.retryAfterSeconds),
          static_cast<unsigned long long>(context.maxRetryAfter));
      out.type = kErrHttpFatal;
    }
  }
  dle::LogError("The error has come and the http error code is - %ld", status);
  return true;
}

// Call this only after a failed transfer: CURLE_OK has no case of its own and would end up as
// fatal in the default branch.
void mapTransferError(CURLcode code, long osErrno, const std::string& detail,
                      DownloadErrorInfo& out) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      // The record gets ETIMEDOUT as its extended code, not the CURLcode, so curl timeouts and
      // socket timeouts look the same to the caller.
      MapSocketErrno(ETIMEDOUT, out);
      return;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // A saved errno is more precise than the curl code, so it decides the class: ECONNREFUSED
      // gives a connection error, ENETUNREACH an unreachable server.
      if (osErrno != 0) {
        MapSocketErrno(osErrno, out);
        return;
      }
      if (code == CURLE_COULDNT_CONNECT) {
        // With no errno, a failed connect is treated as EHOSTUNREACH, which falls to the last
        // branch of MapSocketErrno and yields kErrServerUnreachable.
        MapSocketErrno(EHOSTUNREACH, out);
        return;
      }
      dle::LogError("Http connection dropped (-4 ISSUE encountered)");
      Set(out, kErrConnection, code, "Connection Dropped");
      return;
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      dle::LogError("Http connection dropped (-4 ISSUE encountered)");
      Set(out, kErrConnection, code, "Connection Dropped");
      return;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      dle::LogError("NetDBError error has occured - %ld", static_cast<long>(code));
      Set(out, kErrServerUnreachable, code, "Network unavailable.");
      return;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      dle::LogError("Http error has occured - %ld", static_cast<long>(code));
      // Shares its type with HTTP 404; only the extended code and message tell them apart.
      Set(out, kErrNotFound, code, "Could not retreive url for request/response.");
      return;
    case CURLE_TOO_MANY_REDIRECTS:
      dle::LogError("Http error has occured - %ld", static_cast<long>(code));
      Set(out, kErrRedirectLoop, code, "A loop was detected during redirection.");
      return;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_BAD_CONTENT_ENCODING:
      dle::LogError("Http error has occured - %ld", static_cast<long>(code));
      Set(out, kErrParse, code, "Could not parse the request/response.");
      return;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      dle::LogError("Http error has occured - %ld", static_cast<long>(code));
      Set(out, kErrServerAuth, code,
          "The type of authentication to be applied to a request is not supported.");
      return;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      dle::LogError("CFReadStreamGetError returned kCFStreamErrorDomainSSL (%d, %ld)\n", 3,
                    static_cast<long>(code));
      // The caller's detail text is preferred, with curl's generic description as the fallback, so
      // the message isn't left blank.
      Set(out, kErrHttpFatal, code, detail.empty() ? curl_easy_strerror(code) : detail);
      return;
    default:
      dle::LogError("CFReadStreamGetError returned (%d, %ld)\n", 0, static_cast<long>(code));
      Set(out, kErrHttpFatal, code, detail.empty() ? curl_easy_strerror(code) : detail);
      return;
  }
}

}  // namespace DLEHTTPCommunicator
