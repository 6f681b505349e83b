/*
 * Sends one HTTP request through libcurl, answers authentication challenges from a proxy or
 * server, and turns the outcome into a result code. sendHTTPRequest checks the arguments, builds a
 * Call and runs attempt, which performs one transfer and records the schemes the answer offered.
 * On a proxy challenge applyAuthenticationCredentials picks one of those schemes and sets it on
 * the same transfer, and the next attempt uses it. So credentials can be applied only after an
 * attempt has filled the Call. The GUID for cancelling is replaced on each attempt and is guarded
 * by guidMutex_, because other threads may read it.
 */
#include "foundation/http/http_connector.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/http/curl_url.h"
#include "foundation/http/internal/cancel_ports.h"
#include "foundation/http/internal/curl_result_map.h"
#include "foundation/http/internal/curl_transfer.h"
#include "foundation/http/internal/proxy_report.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/threading/thread_stop.h"

namespace VORERaruz {
namespace {

constexpr const char* kComponent = "HTTPConnector";
constexpr const char* kMasked = "****";

// Attempts of one call, at most: the proxy-authentication steps may loop when
// a proxy and a server keep alternating 407 and 401.
constexpr int kMaxAttempts = 6;

// Header field names and values longer than this are skipped when read.
constexpr size_t kMaxHeaderText = 2047;

// The stream states that the log reports (as the platform's stream status
// numbers: 2 open, 5 at end, 7 error).
constexpr int kStreamOpen = 2;
constexpr int kStreamAtEnd = 5;
constexpr int kStreamError = 7;

// Serves both the request and the response log, which is why it lists "set-cookie" as well as the
// request's fields.
bool IsSecretHeader(const std::string& name) {
  std::string lower = StringUtils::ToLower(name);
  return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" ||
         lower == "set-cookie";
}

// A request whose body may hold secrets: a form, a request that carries
// credentials, or a body that names a password, a secret or a token.
bool IsSensitiveRequest(const HTTPRequest& request) {
  // One match is enough to mask the bodies. Names are lowered first, since HTTP field names have
  // no case.
  for (const auto& [name, value] : request.headers) {
    std::string lower = StringUtils::ToLower(name);
    if (lower == "authorization" || lower == "proxy-authorization" || lower == "cookie") {
      return true;
    }
    if (lower == "content-type") {
      std::string type = StringUtils::ToLower(value);
      // A substring test, because the value may carry parameters, as in "multipart/form-data;
      // boundary=x".
      if (type.find("application/x-www-form-urlencoded") != std::string::npos ||
          type.find("multipart/form-data") != std::string::npos) {
        return true;
      }
    }
  }
  // Looks for the words anywhere in the lowered body, so "accessToken" matches "token". Harmless
  // text may match too; that costs only a less detailed log.
  std::string body = StringUtils::ToLower(request.body);
  for (const char* word : {"password", "passwd", "secret", "token", "credential"}) {
    if (body.find(word) != std::string::npos) return true;
  }
  return false;
}

// Used for the method and for header names. Accepts the codes 33 to 126 without the separators
// listed; bytes above 127 fail whether char is signed or not, and empty text is refused.
bool IsValidToken(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return c > 32 && c < 127 && c != ':' && c != '(' && c != ')' && c != ',' && c != ';' &&
           c != '<' && c != '>' && c != '@' && c != '[' && c != ']' && c != '"' && c != '/' &&
           c != '\\' && c != '{' && c != '}' && c != '?' && c != '=';
  });
}

bool IsValidHeaderValue(const std::string& value) {
  return value.find_first_of("\r\n", 0) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

// The default header fields the request does not set itself, then the
// request's own, as "Name: value" lines.
std::vector<std::string> ComposeHeaderLines(const HTTPRequest& request, void* logger) {
  // A list and not a map, so the defaults stay in front of the request's own fields.
  std::vector<std::pair<std::string, std::string>> fields;
  auto addDefault = [&](const char* name, const char* value) {
    if (request.headers.find(name) == request.headers.end()) fields.emplace_back(name, value);
  };
  addDefault("User-Agent", "Vorella");
  addDefault("Content-Type", "text/xml; charset=utf-8");
  addDefault("Connection", "close");
  if (request.compress) addDefault("Accept-Encoding", "compress, gzip");
  for (const auto& field : request.headers) fields.push_back(field);

  std::vector<std::string> lines;
  for (const auto& [name, value] : fields) {
    // A caller can suppress a default by giving the field an empty value: addDefault finds the
    // name and adds nothing, and the empty field is then dropped here.
    if (name.empty() || value.empty()) continue;
    // A line break would let the text end the head and start another request.
    if (!IsValidToken(name) || !IsValidHeaderValue(value)) {
      // Only this field is left out; the request still goes out with the others. The text of the
      // field is kept out of the log.
      UtilLogTo(logger, 40, kComponent, "Skipping a request header field that is not valid");
      continue;
    }
    lines.push_back(name + ": " + value);
  }
  return lines;
}

// True when `url` parses and its scheme is http or https.
bool IsHttpUrl(const std::string& url) {
  const velna::curlurl::Handle handle = velna::curlurl::NewHandle();
  // With flags 0 libcurl does not guess a scheme, so "host/path" is refused here and does not pass
  // as http.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  std::string scheme;
  if (!velna::curlurl::GetPart(handle.get(), CURLUPART_SCHEME, scheme)) return false;
  scheme = StringUtils::ToLower(scheme);
  return scheme == "http" || scheme == "https";
}

std::string PercentEncode(const std::string& text) {
  std::string encoded = text;
  // The encoder works on a copy, so `text` is still unchanged for the fallback below.
  if (StringUtils::GetURLEncodedString(encoded)) return encoded;
  // Not UTF-8: libcurl encodes any bytes.
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return "";
  encoded = escaped;
  curl_free(escaped);
  return encoded;
}

// The authentication scheme to answer a challenge with, from the schemes the
// answer offered: the strongest that works without a Kerberos ticket first.
long PickScheme(long available) {
  // `available` is a bit mask. With Basic (1) and Digest (2) offered it is 3: NTLM (8) gives 3 & 8
  // = 0, Digest gives 3 & 2 = 2, so Digest is returned before Basic is tried. The caller treats 0
  // as a failure.
  for (long scheme : {CURLAUTH_NTLM, CURLAUTH_DIGEST, CURLAUTH_BASIC, CURLAUTH_NEGOTIATE}) {
    if (available & static_cast<long>(scheme)) return scheme;
  }
  return 0;
}

std::string Trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  // Text of blanks only has to leave here, since substr with npos as its start would throw.
  // Otherwise "  ab " gives begin 2 and last 3, so 3 - 2 + 1 = 2 characters.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

}  // namespace

// What lives across the attempts of one sendHTTPRequest call: the request
// message (a libcurl handle with the credentials applied to it) and what the
// last answer offered for authentication.
struct HTTPConnector::Call {
  // One transfer object serves all attempts of the call, so credentials set between two attempts
  // are still there for the next one.
  internal::CurlTransfer transfer;
  std::string url;
  std::vector<std::string> headerLines;
  // Decided once from the request. It also masks the logged response body, since the answer to a
  // sensitive request may repeat its secrets.
  bool sensitive = false;
  // CURLAUTH bit masks, overwritten by each attempt that runs a transfer. 0 means that nothing was
  // offered, and then no credentials can be applied.
  long proxyAuthAvailable = 0;
  long httpAuthAvailable = 0;
};

HTTPConnector::HTTPConnector() = default;

// An empty user name is refused and leaves the stored pair as it was; an empty password is
// accepted. The pair is first used when a proxy has answered 407.
bool HTTPConnector::setProxyCredentials(const std::string& userName,
                                        const std::string& password) {
  if (userName.empty()) {
    UtilLogTo(logger_, 10, kComponent,
              "Empty userName while setting proxy credentials for HTTP request");
    return false;
  }
  proxyUserName_ = userName;
  proxyPassword_ = password;
  return true;
}

void HTTPConnector::setLogger(void* logger) { logger_ = logger; }

// The limit is used twice in an attempt: for the body as received and again for the text unpacked
// from gzip.
void HTTPConnector::setMaxBodySize(size_t bytes) { maxBodySize_ = bytes; }

// Returns a copy made under the lock. Each attempt stores a new GUID, so one read during an
// earlier attempt does not name the current one.
std::string HTTPConnector::getCancelPortGUID() const {
  std::lock_guard<std::mutex> lock(guidMutex_);
  return cancelPortGuid_;
}

bool HTTPConnector::SendCancelPortMessage(const std::string& guid, int messageId) {
  return internal::CancelPort::Send(guid, messageId);
}

std::string HTTPConnector::AddQueryParamsToUrl(
    const std::string& url, const std::multimap<std::string, std::string>& params) {
  // Parsed only to learn whether the URL already has parameters. They are not merged: a key that
  // is already there is appended a second time.
  std::map<std::string, std::string> existing;
  (void)StringUtils::GetURLQueryParamsList(url, existing);
  std::string result = url;
  bool first = true;
  for (const auto& [key, value] : params) {
    std::string separator = "&";
    // Only the first pair needs a choice; later ones take "&". With a=1 and b=2, "/p" becomes
    // "/p?a=1&b=2", "/p?x=0" becomes "/p?x=0&a=1&b=2", and "/p?" becomes "/p?a=1&b=2" because its
    // separator is already in place.
    if (first) {
      separator = existing.empty() ? "?" : "&";
      // "http://host/path?" already has its separator.
      if (!result.empty() && (result.back() == '?' || result.back() == '&')) separator.clear();
      first = false;
    }
    result += separator + PercentEncode(key) + "=" + PercentEncode(value);
  }
  return result;
}

// Returns kSuccess for an answer with a status outside 400 to 599, the status itself for an error
// answer other than 407, and one of the connector's own codes for the rest. responseHeaders may be
// null when the caller doesn't want them.
int HTTPConnector::sendHTTPRequest(const HTTPRequest& request,
                                   std::map<std::string, std::string>* responseHeaders,
                                   std::string& responseBody) {
  if (request.baseUrl.empty() || request.method.empty()) {
    UtilLogTo(logger_, 50, kComponent, "Invalid arguments to SendHTTPRequest");
    return kInvalidArguments;
  }
  Call call;
  call.sensitive = bodiesMasked_ || IsSensitiveRequest(request);
  // The port goes directly behind baseUrl, so baseUrl has to end with the host: one ending in
  // "host", port 8080 and path "/x" give "host:8080/x". Port 0 adds nothing.
  call.url = request.baseUrl + (request.port != 0 ? ":" + std::to_string(request.port) : "") +
             request.path;
  logRequest(request, call.sensitive);

  int result;
  // The method is checked as a token because it is sent as text at the start of the request, where
  // a space or line break would change its meaning.
  if (!call.transfer.valid() || !IsValidToken(request.method) || !IsHttpUrl(call.url)) {
    UtilLogTo(logger_, 50, kComponent, "Unable to create the HTTP request message");
    result = kSetupFailed;
  } else {
    call.headerLines = ComposeHeaderLines(request, logger_);
    result = attempt(request, call, responseHeaders, responseBody);
    // `attempts` counts the transfers made so far; `pass` says whether the proxy credentials are
    // in their first or second round.
    int attempts = 1;
    int pass = 1;
    // Answering a proxy's 407: with the stored credentials, once, or twice
    // when a user name is set; a 401 from the server in between is answered
    // with empty credentials.
    while (result == kProxyAuthAfterServerAuth) {
      // The refused answer must not leak into the next one: attempt adds to the header map without
      // emptying it and leaves responseBody alone when the new body is empty.
      responseBody.clear();
      if (responseHeaders) responseHeaders->clear();
      if (!applyAuthenticationCredentials(call, true, proxyUserName_, proxyPassword_)) {
        result = kSetupFailed;
        break;
      }
      result = attempt(request, call, responseHeaders, responseBody);
      ++attempts;
      if (result == 401) {
        responseBody.clear();
        if (!applyAuthenticationCredentials(call, false, "", "")) {
          result = kSetupFailed;
          break;
        }
        result = attempt(request, call, responseHeaders, responseBody);
        ++attempts;
        // In the first pass the answer after the server round is final, whatever it is. A further
        // 407 then reaches the caller as kProxyAuthAfterServerAuth.
        if (pass == 1) break;
        // Bounded: a proxy and a server that keep alternating 407 and 401
        // would otherwise go on for ever.
        if (attempts >= kMaxAttempts) {
          // Example with a user name and the answers 407, 407, 401, 407, 401, 407: the second
          // answer starts pass 2, the fourth comes at attempts = 4 and loops again, and the sixth
          // reaches kMaxAttempts and becomes kProxyAuthFailed.
          if (result == kProxyAuthAfterServerAuth) result = kProxyAuthFailed;
          break;
        }
        continue;
      }
      if (result != kProxyAuthAfterServerAuth) break;
      // A proxy that keeps answering 407 ends here after two transfers without a user name, and
      // after three with one.
      if (proxyUserName_.empty() || pass == 2) {
        result = kProxyAuthFailed;
        break;
      }
      pass = 2;
    }
  }
  logResponse(call.url, responseHeaders);
  return result;
}

// Runs one transfer and translates its outcome. Every return before the header fields are read
// leaves responseHeaders and responseBody untouched.
int HTTPConnector::attempt(const HTTPRequest& request, Call& call,
                           std::map<std::string, std::string>* responseHeaders,
                           std::string& responseBody) {
  UtilLogTo(logger_, 20, kComponent, "URL: %s", call.url.c_str());
  internal::LogProxySettings(logger_);

  std::string guid;
  // Without a GUID the request still goes out, under an empty id.
  if (!StringUtils::GUIDString(guid)) guid.clear();
  {
    std::lock_guard<std::mutex> lock(guidMutex_);
    cancelPortGuid_ = guid;
  }
  // Declared before the port, so it is destroyed after it; the port works with this mark for as
  // long as it exists.
  std::atomic<bool> cancelMark{false};
  internal::CancelPort port(guid, cancelMark);
  if (ThreadStopRequested()) {
    UtilLogTo(logger_, 20, kComponent, "The request is stopped before it goes out");
    return kSetupFailed;
  }

  // Here 0 means no time. Passed on to libcurl, a timeout of 0 would mean no limit at all.
  if (request.timeout <= 0) {
    // No time at all: the attempt is over before it starts.
    UtilLogTo(logger_, 20, kComponent, "HTTP stream status received: %d.", kStreamOpen);
    return kTimedOut;
  }

  internal::TransferRequest transfer;
  transfer.url = call.url;
  transfer.method = request.method;
  transfer.headerLines = call.headerLines;
  // A body given with another method is not sent, and the method names are compared in upper case.
  // The transfer gets a pointer and not a copy, so the request must stay unchanged until Run
  // returns.
  if ((request.method == "POST" || request.method == "PUT") && !request.body.empty()) {
    transfer.body = &request.body;
  }
  transfer.timeoutSeconds = request.timeout;
  transfer.maxBodySize = maxBodySize_;
  if (const char* caFile = getenv("VELNA_CA_FILE")) transfer.extraCaFile = caFile;

  internal::TransferResult result = call.transfer.Run(transfer, cancelMark, ThreadStopFlag());
  // Stored before the error checks, because a 407 to CONNECT counts as a failed transfer and yet
  // its offered schemes are needed for the next attempt.
  call.proxyAuthAvailable = result.proxyAuthAvailable;
  call.httpAuthAvailable = result.httpAuthAvailable;

  // A proxy's 407 to CONNECT ends libcurl's transfer with an error, but it is
  // an answer like a 407 to a plain request.
  bool connectRefused = result.code != CURLE_OK && result.connectStatus == 407;
  if (result.code != CURLE_OK && !connectRefused) {
    if (result.cancelled || result.code == CURLE_OPERATION_TIMEDOUT) {
      UtilLogTo(logger_, 20, kComponent, "HTTP stream status received: %d.", kStreamOpen);
      // The condition reads as (cancelled or mark set) ? kSetupFailed : kTimedOut. Reading the
      // mark again lets a cancel that arrives together with the timeout count as a cancel.
      return result.cancelled || cancelMark.load() ? kSetupFailed : kTimedOut;
    }
    UtilLogTo(logger_, 20, kComponent, "HTTP stream status received: %d.", kStreamError);
    UtilLogTo(logger_, 50, kComponent, "Stream error: %d, %d", static_cast<int>(result.code),
              static_cast<int>(result.osErrno));
    UtilLogTo(logger_, 50, kComponent, "Stream error detail: %s", result.errorText.c_str());
    return internal::MapTransferError(result);
  }
  UtilLogTo(logger_, 20, kComponent, "HTTP stream status received: %d.", kStreamAtEnd);

  // For a refused CONNECT the status comes from the proxy's answer to the tunnel request, as the
  // real request was not sent through it.
  long status = connectRefused ? 407 : result.status;
  if (status <= 0 || !result.headComplete) {
    // An answer without a status line is not a success with an empty body.
    UtilLogTo(logger_, 50, kComponent, "Unable to get Response Header properties");
    return kStreamErrorHTTP;
  }
  lastStatus_ = static_cast<int>(status);
  UtilLogTo(logger_, 30, kComponent, "HTTP status code received: %d.", lastStatus_);
  int code = kSuccess;
  if (status == 407) {
    UtilLogTo(logger_, 50, kComponent,
              "HTTP Request Status code received: 407. The proxy requires authentication.");
    // 407 gets a code of its own, which keeps the loop in sendHTTPRequest going. Error answers
    // don't return here: their headers and body are still read for the caller.
    code = kProxyAuthAfterServerAuth;
  } else if (status >= 400 && status <= 599) {
    UtilLogTo(logger_, 50, kComponent, "received response code %d", lastStatus_);
    code = lastStatus_;
  }

  // Header fields.
  UtilLogTo(logger_, 20, kComponent, "Reading HTTP response header...");
  std::map<std::string, std::string> fields;
  if (result.headerLines.empty()) {
    UtilLogTo(logger_, 50, kComponent, "Response Header count is 0.");
  }
  for (size_t i = 0; i < result.headerLines.size(); ++i) {
    const std::string& line = result.headerLines[i];
    // Splits at the first colon, so a value such as "10:20:30" stays whole. A line without a colon
    // gets an empty name and is skipped below.
    size_t colon = line.find(':');
    std::string name = colon == std::string::npos ? "" : Trim(line.substr(0, colon));
    std::string value = colon == std::string::npos ? "" : Trim(line.substr(colon + 1));
    if (name.empty() || name.size() > kMaxHeaderText || value.size() > kMaxHeaderText) {
      UtilLogTo(logger_, 40, kComponent,
                "Unable to get HTTP response header key and value at index %d",
                static_cast<int>(i));
      continue;
    }
    // A repeated field name keeps its last value, so of two Set-Cookie lines only the second
    // remains.
    fields[name] = value;
  }
  if (responseHeaders) {
    // Merges into the caller's map: equal names are overwritten and other entries stay.
    for (const auto& [name, value] : fields) (*responseHeaders)[name] = value;
  }

  // Body.
  UtilLogTo(logger_, 20, kComponent, "Reading HTTP response message...");
  if (result.body.empty()) {
    UtilLogTo(logger_, 50, kComponent, "Response message is empty");
  } else {
    responseBody = std::move(result.body);
    UtilLogTo(logger_, 20, kComponent, "RESPONSE Message- \n %s",
              call.sensitive ? kMasked : responseBody.c_str());
  }

  // gzip: header names compared without case, as HTTP defines them.
  bool gzip = false;
  // Searches the local fields and not responseHeaders, which may be null.
  for (const auto& [name, value] : fields) {
    if (StringUtils::ToLower(name) == "content-encoding" &&
        StringUtils::ToLower(value).find("gzip") != std::string::npos) {
      gzip = true;
    }
  }
  if (gzip && !responseBody.empty()) {
    std::string inflated;
    if (StringUtils::GunzipString(responseBody, inflated, maxBodySize_)) {
      responseBody = std::move(inflated);
    } else {
      // On failure the caller receives the packed bytes, and the result code is unchanged.
      UtilLogTo(logger_, 40, kComponent, "Some error occured in unzip");
    }
  }
  return code;
}

bool HTTPConnector::applyAuthenticationCredentials(Call& call, bool proxy,
                                                   const std::string& userName,
                                                   const std::string& password) {
  // Proxy and server offers are kept apart, since one may offer schemes that the other doesn't.
  long available = proxy ? call.proxyAuthAvailable : call.httpAuthAvailable;
  if (available == 0) {
    UtilLogTo(logger_, 50, kComponent,
              "Failed to create authentication object from response in "
              "applyAuthenticationCredentials");
    return false;
  }
  long scheme = PickScheme(available);
  // Something was offered, but none of the four schemes PickScheme knows, for example only Bearer.
  if (scheme == 0) {
    UtilLogTo(logger_, 50, kComponent,
              "Failed to create proxy authentication object. Stream error: %d, %d in "
              "applyAuthenticationCredentials",
              0, static_cast<int>(available));
    return false;
  }
  // "DOMAIN\user": libcurl takes the domain from the name itself for NTLM;
  // the other schemes have no account domain and get the bare name.
  std::string name = userName;
  size_t backslash = name.find('\\');
  if (backslash != std::string::npos && scheme != static_cast<long>(CURLAUTH_NTLM)) {
    name = name.substr(backslash + 1);
  }
  bool applied = proxy ? call.transfer.UseProxyCredentials(scheme, name, password)
                       : call.transfer.UseServerCredentials(scheme, name, password);
  if (!applied) {
    UtilLogTo(logger_, 50, kComponent,
              "Failed to apply credentials to authenticate. Stream error: %d, %d in "
              "applyAuthenticationCredentials",
              0, static_cast<int>(scheme));
    return false;
  }
  return true;
}

void HTTPConnector::logRequest(const HTTPRequest& request, bool sensitive) {
  std::string headers;
  for (const auto& [name, value] : request.headers) {
    // Authorization is left out of the log entirely, while the other secret fields appear with
    // their name and a masked value.
    if (StringUtils::ToLower(name) == "authorization") continue;
    headers += name + " : " + (IsSecretHeader(name) ? kMasked : value) + "\n";
  }
  // Built in the same way as call.url in sendHTTPRequest; keep the two in step, or the log shows
  // another URL than the one requested.
  std::string url = request.baseUrl +
                    (request.port != 0 ? ":" + std::to_string(request.port) : "") +
                    request.path;
  // An empty body is logged as empty even for a sensitive request, so the log still shows that
  // there was none.
  UtilLogTo(logger_, 30, kComponent,
            "Sending HTTP request message:\nMethod = %s\nURL = %s\nRequest headers:\n%sMessage "
            "body: %sTimeout: %d\nCompression: %s",
            request.method.c_str(), url.c_str(), headers.c_str(),
            sensitive && !request.body.empty() ? kMasked : request.body.c_str(),
            request.timeout, request.compress ? "true" : "false");
}

// Logs the headers from the caller's map, so the list is empty when the caller passed null.
void HTTPConnector::logResponse(const std::string& url,
                                const std::map<std::string, std::string>* responseHeaders) {
  std::string headers;
  if (responseHeaders) {
    for (const auto& [name, value] : *responseHeaders) {
      headers += name + " : " + (IsSecretHeader(name) ? kMasked : value) + "\n";
    }
  }
  UtilLogTo(logger_, 30, kComponent,
            "Received HTTP response:\nURL = %s\nResponse code = %d\nResponse headers:\n%s",
            url.c_str(), getHTTPResponseCode(), headers.c_str());
}

}  // namespace VORERaruz
