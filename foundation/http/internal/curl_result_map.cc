#include "foundation/http/internal/curl_result_map.h"

#include <openssl/x509_vfy.h>

#include "foundation/http/http_connector.h"

namespace VORERaruz::internal {
namespace {

// A certificate that did not verify: expired (or not yet valid) is 99; a
// name that does not match, or a chain that lacks its issuer, is 98 ("no
// root"); any other failure (unknown CA, self-signed, untrusted) is 97.
int MapVerificationFailure(long verifyResult) {
  switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return HTTPConnector::kSSLCertificateExpired;
    // libcurl checks the name itself before it reads the chain's result, which
    // then still holds its "not verified yet" value.
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_OK:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return HTTPConnector::kSSLNoRootCertificate;
    default:
      return HTTPConnector::kSSLUnknownRootCertificate;
  }
}

}  // namespace

int MapTransferError(const TransferResult& result) {
  if (result.cancelled) return HTTPConnector::kSetupFailed;
  if (result.bodyTooLarge) return HTTPConnector::kBodyTooLarge;
  switch (result.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HTTPConnector::kTimedOut;

    // The request could not be set up.
    case CURLE_FAILED_INIT:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_OUT_OF_MEMORY:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_UNKNOWN_OPTION:
    case CURLE_ABORTED_BY_CALLBACK:
      return HTTPConnector::kSetupFailed;

    // Operating-system (socket) errors.
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_INTERFACE_FAILED:
      return HTTPConnector::kStreamErrorPosix;

    // Name lookup.
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HTTPConnector::kStreamErrorHostLookup;

    // The proxy's own protocol failed (SOCKS, HTTPS proxy hand-shake).
    case CURLE_PROXY:
      return HTTPConnector::kStreamErrorNetServices;

    // The answer is not HTTP as it should be: no status (empty reply), a
    // malformed head, HTTP/0.9, a body shorter than announced.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return HTTPConnector::kStreamErrorHTTP;

    // TLS verification.
    case CURLE_PEER_FAILED_VERIFICATION:
      return MapVerificationFailure(result.verifyResult);
    case CURLE_SSL_CACERT_BADFILE:
      return HTTPConnector::kSSLNoRootCertificate;

    case CURLE_FILESIZE_EXCEEDED:
      return HTTPConnector::kBodyTooLarge;

    default:
      return HTTPConnector::kStreamErrorOther;
  }
}

}  // namespace VORERaruz::internal
