/*
 * Fetches one download's file over HTTP, with the caller pulling the bytes out of a libcurl multi
 * handle. openRequest builds a HEAD, ranged or whole-file request, pump drives it, the header and
 * body callbacks check the answer and fill the caller's buffer, and finishTransfer settles the
 * result or sends the request again with proxy credentials. Call initialize first, then one of the
 * init calls, then downloadRemainingData while it returns kReadMoreData. The owner thread alone
 * drives the handles; cancelAndClose from another thread wakes the owner and waits for its read to
 * return, using mutex_, cancelled_ and reading_.
 */
#include "download_engine/http/http_communicator.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "download_engine/engine_log.h"
#include "download_engine/errors/download_error_policy.h"
#include "download_engine/errors/file_error_codes.h"
#include "download_engine/http/http_error_mapping.h"
#include "download_engine/http/internal/curl_process_state.h"

namespace DLEHTTPCommunicator {
namespace {

// The end also loses CR and LF, because libcurl passes header lines with their line ending. Text
// made of blanks alone gives an empty string, as begin and end meet.
std::string Trim(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' ||
                         text[end - 1] == '\r' || text[end - 1] == '\n')) {
    --end;
  }
  return text.substr(begin, end - begin);
}

// The cast matters: isxdigit is undefined for the negative values that a signed char can take.
bool IsHex(char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; }

// Expects a character that IsHex accepted; 'b' and 'B' both give 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (tolower(static_cast<unsigned char>(c)) - 'a') + 10;
}

// Replaces every percent-escape, then escapes again the characters that may
// not stand in a URL (controls, blank, non-ASCII and "%<>\"\\^`{|}").
std::string NormaliseEscapes(const std::string& url) {
  // Decoding first keeps an existing escape from being escaped twice: "a%20b" becomes "a b" and
  // then "a%20b" again, not "a%2520b". A lone percent sign, as in "100%", comes out as "100%25",
  // and lower-case escapes such as %e4 come out as %E4. An escaped character outside the listed
  // set stays decoded, so %2F ends up as a slash.
  std::string decoded;
  decoded.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    // An escape needs two more characters inside the string; a cut one such as "%4" at the end is
    // kept as text.
    if (url[i] == '%' && i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2])) {
      decoded += static_cast<char>(HexValue(url[i + 1]) * 16 + HexValue(url[i + 2]));
      i += 2;
    } else {
      decoded += url[i];
    }
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(decoded.size());
  for (char c : decoded) {
    const auto byte = static_cast<unsigned char>(c);
    // The unsigned byte makes the upper test cover DEL and all bytes from 0x80, which as signed
    // chars could be negative. A zero byte is caught by the first test; strchr would match it too,
    // as the end of its list.
    if (byte <= 0x20 || byte >= 0x7f || strchr("%<>\"\\^`{|}", c) != nullptr) {
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0f];
    } else {
      encoded += c;
    }
  }
  return encoded;
}

// Refuses empty text, signs and the "*" that stands for an unknown total. Together with the
// callers' limit of 19 digits this keeps std::stoull from throwing, since the largest 19-digit
// number still fits in 64 bits.
bool AllDigits(const std::string& text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

HttpCommunicator::HttpCommunicator(DLEHttpSession* session, DLEEngineSettings* settings,
                                   const velna::Clock& clock)
    : clock_(clock), session_(session), settings_(settings) {
  // Sets up libcurl's global state and the shared cookie, DNS and TLS session store before this
  // object makes a handle.
  internal::SharedCurlState();
}

// By the rules in the header, no other thread uses the communicator now and
// no lent multi handle is attached any more (or it is still alive and used
// by this thread alone).
HttpCommunicator::~HttpCommunicator() { closeRequest(); }

// Arms the communicator for the calling thread, which becomes the owner. If it is already armed,
// the owner still changes but the session and settings passed in are ignored. After a cancel
// initialised_ is false, so the call goes through and clears the cancelled state and the
// remembered proxy scheme.
bool HttpCommunicator::initialize(DLEHttpSession* session, DLEEngineSettings* settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = std::this_thread::get_id();
  if (initialised_) return true;
  session_ = session;
  settings_ = settings;
  // Runs with mutex_ held, so closeRequest must not take that mutex itself: std::mutex cannot be
  // locked twice by one thread.
  closeRequest();
  requestOpen_ = false;
  cancelled_ = false;
  reading_ = false;
  proxyAuthScheme_.clear();
  proxyUser_.clear();
  initialised_ = true;
  return true;
}

std::string HttpCommunicator::buildURLString(const std::string& host, const std::string& path,
                                             bool withPort) const {
  const bool https = settings_->https == 1;
  std::string url = https ? "https://" : "http://";
  url += host.empty() ? settings_->host : host;
  if (withPort && !(https && settings_->port == 443) && !(!https && settings_->port == 80)) {
    url += ":" + std::to_string(settings_->port);
  }
  url += "/";
  url += path.empty() ? settings_->path : path;
  return settings_->rawUrl ? url : NormaliseEscapes(url);
}

bool HttpCommunicator::isOwner() const {
  // A communicator nobody has armed yet is used by whoever calls it.
  return owner_ == std::thread::id() || owner_ == std::this_thread::get_id();
}

// The open request is closed first, because its easy handle has to be removed from the old multi
// handle before multi_ points elsewhere. The lent handle is borrowed and not freed here. A null
// context makes transferMulti fall back to the communicator's own handle.
void HttpCommunicator::useTransferContext(TransferContext* context) {
  closeRequest();
  std::lock_guard<std::mutex> lock(mutex_);
  owner_ = std::this_thread::get_id();
  multi_ = context != nullptr ? context->multi() : nullptr;
}

// The own multi handle is created at first need and kept for later requests. multi_ is set under
// the mutex because cancelAndClose reads it from another thread to wake the poll. The result is
// null if libcurl could not create a handle, which openRequest checks.
CURLM* HttpCommunicator::transferMulti() {
  if (multi_ != nullptr) return multi_;
  if (!ownMulti_) ownMulti_.reset(curl_multi_init());
  std::lock_guard<std::mutex> lock(mutex_);
  multi_ = ownMulti_.get();
  return multi_;
}

// Also clears the retry delay, so that a wait taken from an earlier answer does not stick to a new
// error.
void HttpCommunicator::setError(int32_t type, int64_t code, const std::string& message) {
  error_.type = type;
  error_.extendedCode = code;
  error_.message = message;
  error_.retryAfterSeconds = 0;
}

// Testing cancelled_ and setting reading_ under one lock leaves a cancelling thread two outcomes:
// it finds the read running and waits for it, or the read finds the cancel and does not begin.
// After true, leaveRead must follow.
bool HttpCommunicator::enterRead() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cancelled_) return false;
  reading_ = true;
  return true;
}

// Wakes the thread that waits in cancelAndClose for reading_ to fall.
void HttpCommunicator::leaveRead() {
  std::lock_guard<std::mutex> lock(mutex_);
  reading_ = false;
  readingDone_.notify_all();
}

// Does nothing when the lock is not held, so callers need not check. It has to run on the thread
// that took the lock, as a std::timed_mutex requires.
void HttpCommunicator::releaseNtlmLock() {
  if (!ntlmLock_.owns_lock()) return;
  dle::LogTrace("Inside checkAuthFailAndRetry: Releasing NTLM critical section");
  ntlmLock_.unlock();
}

// Waits in short slices instead of one long one, so that a cancel is noticed within about one
// slice. The lock goes into ntlmLock_ only on success; on either failure nothing is held and
// error_ says why. checkResponse or closeRequest gives it back.
bool HttpCommunicator::acquireNtlmLock() {
  std::unique_lock<std::timed_mutex> lock(internal::NtlmMutex(), std::defer_lock);
  // Real time, not the injected clock: the other handshake runs in real time.
  const auto giveUp =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kNtlmWaitMillis);
  while (!lock.try_lock_for(std::chrono::milliseconds(kNtlmPollMillis))) {
    if (cancelled_) {
      setError(kErrConnection, 0, "Cancelled while waiting to authenticate with the proxy.");
      return false;
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
      dle::LogError(
          "Inside checkAuthFailAndRetry: gave up waiting for the NTLM critical section");
      setError(kErrTimeout, 0, "Timed out waiting to authenticate with the proxy.");
      return false;
    }
  }
  ntlmLock_ = std::move(lock);
  dle::LogTrace("Inside checkAuthFailAndRetry: NTLM detected, acquired critical section");
  return true;
}

// Drops the current request and may be called when none is open. status_, headers_ and error_ are
// left alone on purpose: getRemoteFileSize and the byte-range probe read headers after the request
// has been closed. It belongs on the owner thread, since it touches the multi handle.
void HttpCommunicator::closeRequest() {
  releaseNtlmLock();
  if (easy_) {
    // A transfer that did not run to its end (cut, refused, cancelled,
    // paused) may leave unread bytes on its connection: it must not go back
    // into the cache. libcurl closes such a connection itself when a
    // transfer is removed early; forbidding reuse makes sure. An answer
    // that did run to its end was read whole, so its connection stays
    // usable whatever its status.
    if (!done_ || result_ != CURLE_OK) {
      curl_easy_setopt(easy_.get(), CURLOPT_FORBID_REUSE, 1L);
    }
    // libcurl wants the easy handle out of the multi handle before the easy handle is freed.
    if (multi_) curl_multi_remove_handle(multi_, easy_.get());
    easy_.reset();
  }
  // Freed after the easy handle, because libcurl keeps a pointer to this list and does not copy
  // it.
  headerList_.reset();
  requestOpen_ = false;
  paused_ = false;
  overflow_.clear();
  overflowOffset_ = 0;
}

// Clears what the last answer left behind, then builds the request and adds it to the multi
// handle; the transfer itself advances in pump. start and end are both inclusive and count for a
// ranged request alone. The proxy scheme, proxy user and pass count are not reset here, because a
// repeat with credentials comes through this method and needs them.
bool HttpCommunicator::openRequest(Mode mode, const std::string& url, uint64_t start,
                                   uint64_t end) {
  closeRequest();
  mode_ = mode;
  url_ = url;
  rangeStart_ = start;
  rangeEnd_ = end;
  headers_.clear();
  // Reset once per request and not per response, so the limit in onHeader covers the headers of
  // redirects and proxy answers together.
  headerBytes_ = 0;
  status_ = 0;
  responseChecked_ = false;
  responseRefused_ = false;
  done_ = false;
  result_ = CURLE_OK;
  bodyBytes_ = 0;
  changed_ = RemoteRepresentation();
  answered_ = RemoteRepresentation();
  // No limit until wholeAnswerIsTheFile has seen the answer's headers and set one.
  bodyLimit_ = UINT64_MAX;
  bodySizeKnown_ = false;
  // libcurl may leave the buffer untouched when it has no message, and an old text would then be
  // reported with the new error.
  curlError_[0] = '\0';
  if (transferMulti() == nullptr) {
    setError(kErrHttpFatal, CURLE_OUT_OF_MEMORY, "Could not set up the HTTP request.");
    return false;
  }
  // NTLM handshakes of the whole process go one at a time.
  if (proxyAuthScheme_ == "NTLM" && !ntlmLock_.owns_lock() && !acquireNtlmLock()) return false;
  easy_.reset(curl_easy_init());
  if (!easy_) {
    setError(kErrHttpFatal, CURLE_OUT_OF_MEMORY, "Could not set up the HTTP request.");
    return false;
  }
  CURL* easy = easy_.get();
  const bool https = settings_->https == 1;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for time-outs, which is not allowed in a program that runs
  // transfers on several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, internal::SharedCurlState());
  curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  // The buffer and the this pointers below are used as long as the easy handle lives, so the
  // object must not go away before closeRequest has run.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlError_);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpCommunicator::HeaderCallback);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpCommunicator::WriteCallback);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  // A download that started over https never continues over http.
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_->userAgent.c_str());
  internal::ApplyTlsSettings(easy);
  // A HEAD gets a limit on its whole duration. Body requests get none here, as their time depends
  // on the size; their callers wait in bounded reads instead.
  if (mode == Mode::kHead) {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, kHeadTimeoutSeconds);
  } else {
    // Bodies are pulled in larger pieces than libcurl's default: a quarter
    // of the receive and poll calls per byte.
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  }

  // Range first, then the extra headers; a later header of the same name
  // replaces an earlier one.
  std::vector<HTTPHeader> fields;
  // Both ends of a Range are inclusive: 0 and 1048575 ask for exactly 1 MiB.
  if (mode == Mode::kRanged) {
    fields.push_back({"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end)});
    // Bytes of another version of the file come back as the whole new
    // version (200), never as a range of it.
    const std::string condition = expected_.ifRangeValue();
    if (!condition.empty()) fields.push_back({"If-Range", condition});
  }
  for (const HTTPHeader& header : settings_->extraHeaders) {
    // Names are compared without regard to case, so an extra "if-range" takes the place of the
    // computed If-Range and is not sent beside it.
    auto same = std::find_if(fields.begin(), fields.end(), [&](const HTTPHeader& field) {
      return strcasecmp(field.headerName.c_str(), header.headerName.c_str()) == 0;
    });
    if (same != fields.end()) {
      same->headerValue = header.headerValue;
    } else {
      fields.push_back(header);
    }
  }
  curl_slist* list = nullptr;
  for (const HTTPHeader& field : fields) {
    // libcurl sends a header without a value when the line ends in a semicolon; with a colon and
    // nothing after it, the header would be left out.
    const std::string line = field.headerValue.empty()
                                 ? field.headerName + ";"
                                 : field.headerName + ": " + field.headerValue;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) {
      // A failed append leaves the old list with the caller, so it has to be freed here.
      curl_slist_free_all(list);
      setError(kErrHttpFatal, CURLE_OUT_OF_MEMORY, "Could not set up the HTTP request.");
      return false;
    }
    list = next;
  }
  headerList_.reset(list);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);

  // The proxy comes from the download's snapshot only, never from libcurl's
  // own reading of the environment.
  std::shared_ptr<const ProxySettings> proxy;
  // The snapshot is held by a shared pointer while the options are set. libcurl copies these
  // strings, so neither the snapshot nor proxyUrl has to outlive this call.
  if (session_ && session_->proxyManager()) proxy = session_->proxyManager()->snapshot();
  const std::string proxyUrl = proxy ? proxy->proxyFor(https) : std::string();
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
  if (proxy && !proxy->noProxy.empty()) {
    curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy->noProxy.c_str());
  }
  if (!proxyAuthScheme_.empty()) {
    // Any scheme other than "NTLM" or "Basic", such as the "Any" from proxyChallenge, lets libcurl
    // choose between the two.
    const long scheme = proxyAuthScheme_ == "NTLM" ? static_cast<long>(CURLAUTH_NTLM)
                        : proxyAuthScheme_ == "Basic"
                            ? static_cast<long>(CURLAUTH_BASIC)
                            : static_cast<long>(CURLAUTH_BASIC | CURLAUTH_NTLM);
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH, scheme);
    curl_easy_setopt(easy, CURLOPT_PROXYUSERNAME, proxyUser_.c_str());
    curl_easy_setopt(easy, CURLOPT_PROXYPASSWORD, settings_->proxyPassword.c_str());
  }

  // The handle never joined the multi handle, so it is freed directly and requestOpen_ stays false
  // from closeRequest.
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    easy_.reset();
    setError(kErrHttpFatal, CURLE_FAILED_INIT, "Could not set up the HTTP request.");
    return false;
  }
  // The flag stands for an open body request. It makes a second init call return at once, and a
  // HEAD must not have that effect.
  requestOpen_ = mode != Mode::kHead;
  return true;
}

size_t HttpCommunicator::HeaderCallback(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpCommunicator*>(self)->onHeader(data, size * count);
}

size_t HttpCommunicator::WriteCallback(char* data, size_t size, size_t count, void* self) {
  return static_cast<HttpCommunicator*>(self)->onBody(data, size * count);
}

// Gets one complete header line per call. Returning a count other than length makes libcurl abort
// the transfer; responseRefused_ then tells finishTransfer to keep the error set here and not to
// map libcurl's write error over it.
size_t HttpCommunicator::onHeader(const char* data, size_t length) {
  headerBytes_ += length;
  if (headerBytes_ > kMaxHeaderBytes) {
    setError(kErrParse, 0, "Could not parse the request/response.");
    responseRefused_ = true;
    return 0;
  }
  const std::string line(data, length);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect, a 100 or a proxy's CONNECT answer).
    headers_.clear();
    responseChecked_ = false;
    return length;
  }
  // Splits at the first colon, so a value such as a URL keeps its own. The blank line that ends a
  // header block has no colon and is skipped. Repeated names are stored in the order they came.
  const size_t colon = line.find(':');
  if (colon != std::string::npos) {
    headers_.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return length;
}

// Judges an answer by its status and headers: at the first body bytes from onBody, or at the end
// for an answer without a body. The ranged check comes before the status mapping, so that a 200 or
// 416 naming another version is reported as a changed file and not as a plain status error. Each
// refusal also sets responseRefused_, which stops later chunks.
bool HttpCommunicator::checkResponse() {
  responseChecked_ = true;
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
  // Any other status means that the proxy handshake is over, so another download may start its own
  // while this body is still being read.
  if (status_ != 407) releaseNtlmLock();
  StatusContext context;
  context.singleStream = settings_->singleStream != 0;
  context.noRetrial = settings_->noRetrial != 0;
  getResponseHeaderValue("Retry-After", context.retryAfter);
  context.maxRetryAfter = settings_->maxRetryAfter;
  // enforceRange_ is off during the byte-range probe, which judges the status and size itself.
  if (mode_ == Mode::kRanged && enforceRange_ && !rangedAnswerIsExpected()) {
    responseRefused_ = true;
    return false;
  }
  if (mapHttpStatusToError(status_, context, error_)) {
    responseRefused_ = true;
    return false;
  }
  if (mode_ == Mode::kWhole && !wholeAnswerIsTheFile()) {
    responseRefused_ = true;
    return false;
  }
  if (mode_ == Mode::kRanged && enforceRange_) {
    // Bytes of another range would land at the wrong offset of the file.
    std::string contentRange;
    getResponseHeaderValue("Content-Range", contentRange);
    unsigned long long first = 0;
    unsigned long long last = 0;
    // Both ends must be the ones asked for. A request for 100-199 answered with "bytes
    // 100-149/1000" is refused, and so is a missing header, as nothing is parsed from it.
    const bool parsed = sscanf(contentRange.c_str(), "bytes %llu-%llu/", &first, &last) == 2;
    if (status_ != 206 || !parsed || first != rangeStart_ || last != rangeEnd_) {
      dle::LogError("The server answered %ld with Content-Range \"%s\" for bytes %llu-%llu",
                    status_, contentRange.c_str(), static_cast<unsigned long long>(rangeStart_),
                    static_cast<unsigned long long>(rangeEnd_));
      setError(kErrParse, status_, "Could not parse the request/response.");
      responseRefused_ = true;
      return false;
    }
  }
  return true;
}

// Describes the file as the last headers state it. lengthStated separates a stated size of zero
// from no usable size, since total is 0 in both cases.
RemoteRepresentation HttpCommunicator::answerRepresentation(bool& lengthStated) const {
  RemoteRepresentation answer;
  getResponseHeaderValue("ETag", answer.etag);
  getResponseHeaderValue("Last-Modified", answer.lastModified);
  getResponseHeaderValue("Content-Type", answer.contentType);
  std::string size;
  if (status_ == 206 || status_ == 416) {
    std::string contentRange;
    getResponseHeaderValue("Content-Range", contentRange);
    const size_t slash = contentRange.rfind('/');
    if (slash != std::string::npos) size = Trim(contentRange.substr(slash + 1));
  } else {
    getResponseHeaderValue("Content-Length", size);
  }
  lengthStated = AllDigits(size) && size.size() <= 19;
  answer.total = lengthStated ? std::stoull(size) : 0;
  return answer;
}

void HttpCommunicator::refuseAnswer(const char* why, const RemoteRepresentation& answer) {
  dle::LogError(
      "The server's answer is not the file (%s): status %ld, size %llu, type \"%s\", ETag "
      "\"%s\", Last-Modified \"%s\" (expected size %llu, type \"%s\", ETag \"%s\")",
      why, status_, static_cast<unsigned long long>(answer.total), answer.contentType.c_str(),
      answer.etag.c_str(), answer.lastModified.c_str(),
      static_cast<unsigned long long>(expected_.total), expected_.contentType.c_str(),
      expected_.etag.c_str());
  setError(kErrParse, status_, "The server answered with something other than the file.");
}

// Compares a ranged answer with the version this download expects. False comes with error_ set:
// kErrRepresentationChanged when the answer names another version with a size, else a parse error.
// True does not mean that the range fits; checkResponse tests that afterwards.
bool HttpCommunicator::rangedAnswerIsExpected() {
  if (!expected_.known()) return true;
  // Other statuses say nothing about the file and are left to mapHttpStatusToError.
  if (status_ != 200 && status_ != 206 && status_ != 416) return true;
  bool lengthStated = false;
  const RemoteRepresentation answer = answerRepresentation(lengthStated);
  // A 416 carries an error page, so its Content-Type is not that of the file.
  if (status_ != 416 && !expected_.sameMediaType(answer)) {
    refuseAnswer("another media type", answer);
    return false;
  }
  if (expected_.changedIn(answer)) {
    if (!lengthStated || answer.total == 0) {
      refuseAnswer("other validators and no size", answer);
      return false;
    }
    dle::LogError(
        "The server answered bytes %llu-%llu with another version of the file: status "
        "%ld, size %llu, ETag \"%s\", Last-Modified \"%s\" (expected size %llu, ETag "
        "\"%s\")",
        static_cast<unsigned long long>(rangeStart_),
        static_cast<unsigned long long>(rangeEnd_), status_,
        static_cast<unsigned long long>(answer.total), answer.etag.c_str(),
        answer.lastModified.c_str(), static_cast<unsigned long long>(expected_.total),
        expected_.etag.c_str());
    // Keeps the version the server now has, with its size, beside the error. A type the answer
    // left out is filled in from the expected one.
    changed_ = answer;
    if (changed_.contentType.empty()) changed_.contentType = expected_.contentType;
    setError(kErrRepresentationChanged, status_,
             "The file changed on the server during the download.");
    return false;
  }
  if (status_ == 200) {
    // The whole of something, and nothing says that the file changed.
    refuseAnswer("a whole answer to a range request", answer);
    return false;
  }
  // Runs for answers that changedIn did not flag, so a differing total contradicts the known file.
  // An expected total of 0 means that the size is not known and cannot be compared.
  if (lengthStated && expected_.total != 0 && answer.total != expected_.total) {
    refuseAnswer("another size under the same validators", answer);
    return false;
  }
  return true;
}

// Decides whether a whole-file answer may be taken and how many bytes it may bring. On success
// bodyLimit_ holds that number for onBody, and bodySizeKnown_ tells finishTransfer whether the
// body must reach it exactly. Another version is acceptable here, unlike in a ranged request,
// provided that the answer states its size.
bool HttpCommunicator::wholeAnswerIsTheFile() {
  bool lengthStated = false;
  const RemoteRepresentation answer = answerRepresentation(lengthStated);
  if (status_ != 200) {
    refuseAnswer("not a whole answer", answer);
    return false;
  }
  if (!expected_.sameMediaType(answer)) {
    refuseAnswer("another media type", answer);
    return false;
  }
  const bool changed = expected_.changedIn(answer);
  if (changed && !lengthStated) {
    refuseAnswer("other validators and no size", answer);
    return false;
  }
  // Prepared now for the case that the body runs past its limit later; the cap or the volume's
  // room replaces the type and text below.
  bodyLimitError_ = DownloadErrorInfo();
  bodyLimitError_.type = kErrParse;
  bodyLimitError_.extendedCode = status_;
  bodyLimitError_.message = "The server sent more than the file.";
  answered_ = answer;
  // Same version and known size: the expected total is the limit even if the answer states no
  // length.
  if (!changed && expected_.total != 0) {
    // The size the server gave the file before.
    if (lengthStated && answer.total != expected_.total) {
      refuseAnswer("another size under the same validators", answer);
      return false;
    }
    bodyLimit_ = expected_.total;
    bodySizeKnown_ = true;
    return true;
  }
  if (changed) {
    dle::LogWarn("The whole file is another version than expected: size %llu, ETag \"%s\"",
                 static_cast<unsigned long long>(answer.total), answer.etag.c_str());
  }
  // A size that only this answer states, or none: within the client's cap
  // and the room on the volume, whichever is less.
  bodySizeKnown_ = lengthStated;
  bodyLimit_ = lengthStated ? answer.total : UINT64_MAX;
  uint64_t bound = UINT64_MAX;
  // Zero means that no such bound was given. With a cap of 100 and room for 80 the bound is 80 and
  // the error is a full disk; with a cap of 80 and room for 100 it is 80 and the error is the size
  // cap. Equal values count as the cap.
  if (streamCap_ != 0 && (streamRoom_ == 0 || streamCap_ <= streamRoom_)) {
    bound = streamCap_;
    bodyLimitError_.type = kErrHttpFatal;
    bodyLimitError_.message = "The file is larger than the largest size allowed for it.";
  } else if (streamRoom_ != 0) {
    bound = streamRoom_;
    bodyLimitError_.type = kErrFileSystem;
    bodyLimitError_.extendedCode = kFileErrDiskFull;
    bodyLimitError_.message = "There is no room for the file on its volume.";
  }
  if (bound >= bodyLimit_) return true;
  if (lengthStated) {
    // Refused before a byte is taken.
    dle::LogError("The file's %llu bytes are more than may be written (%llu): %s",
                  static_cast<unsigned long long>(answer.total),
                  static_cast<unsigned long long>(bound), bodyLimitError_.message.c_str());
    error_ = bodyLimitError_;
    return false;
  }
  // No length was stated, so the bound itself is the limit and onBody stops the transfer when the
  // bytes reach past it. bodySizeKnown_ stays false: ending below the bound is no error.
  bodyLimit_ = bound;
  return true;
}

// Takes one chunk from libcurl, which aborts the transfer on a return value other than length. The
// first chunk triggers checkResponse, so no byte of a refused answer reaches the caller's buffer.
size_t HttpCommunicator::onBody(const char* data, size_t length) {
  if (!responseChecked_ && !checkResponse()) return 0;
  if (responseRefused_) return 0;
  // bodyBytes_ counts accepted bytes, including those still in overflow_. For the range 0-9 with 8
  // bytes taken, a chunk of 3 makes 11 and is refused.
  if (mode_ == Mode::kRanged && enforceRange_ &&
      bodyBytes_ + length > rangeEnd_ - rangeStart_ + 1) {
    setError(kErrParse, status_, "Could not parse the request/response.");
    responseRefused_ = true;
    return 0;
  }
  // Written as a subtraction because bodyLimit_ may be UINT64_MAX, where a sum could wrap.
  // bodyBytes_ does not exceed bodyLimit_, as larger chunks are turned away here.
  if (mode_ == Mode::kWhole && length > bodyLimit_ - bodyBytes_) {
    // Never a byte past what the file may hold.
    dle::LogError("The answer runs past the %llu bytes it may bring",
                  static_cast<unsigned long long>(bodyLimit_));
    error_ = bodyLimitError_;
    responseRefused_ = true;
    return 0;
  }
  const uint64_t space = destination_ ? destinationSize_ - destinationUsed_ : 0;
  // No room, or no read in progress. On a pause libcurl keeps the whole chunk and delivers it
  // again later, so nothing is counted or copied here.
  if (space == 0) {
    paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t fits = static_cast<size_t>(std::min<uint64_t>(space, length));
  memcpy(destination_ + destinationUsed_, data, fits);
  destinationUsed_ += fits;
  // With room for 1000 bytes and a chunk of 1500, the last 500 are kept. Nothing older is
  // overwritten: downloadRemainingData drains overflow_ before it lets more data in, and once the
  // buffer is full the next chunk pauses.
  if (fits < length) {
    // Only the tail of one chunk is kept; the next read hands it out first.
    overflow_.assign(data + fits, length - fits);
    overflowOffset_ = 0;
  }
  bodyBytes_ += length;
  return length;
}

// Must run before the handle is removed, because the result is read out of the multi handle's
// message queue. Messages for other handles are taken off the queue and ignored.
void HttpCommunicator::collectDone() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_.get()) {
      done_ = true;
      result_ = message->data.result;
    }
  }
}

// Drives the transfer on the calling thread. With untilDone it runs to the end, as a HEAD needs;
// otherwise it returns as soon as there is a byte for the caller, or after the given number of
// polls with nothing to show. False means cancelled and nothing else; a failed transfer returns
// true with done_ and result_ set.
bool HttpCommunicator::pump(bool untilDone, int waits) {
  int polls = 0;
  for (;;) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    collectDone();
    if (cancelled_) return false;
    if (done_) return true;
    if (!untilDone &&
        (destinationUsed_ > 0 || paused_ || destinationUsed_ == destinationSize_)) {
      return true;
    }
    if (!untilDone && polls >= waits) return true;
    // Waits for network activity up to the poll time. curl_multi_wakeup from a cancelling thread
    // ends the wait early, and the loop then sees cancelled_.
    curl_multi_poll(multi_, nullptr, 0, kReadPollMillis, nullptr);
    ++polls;
  }
}

// Over https the proxy refuses the CONNECT and not the request itself, so the 407 may show in the
// connect code alone. NTLM wins over Basic in whatever order they are offered; if neither is
// offered the scheme is "Any". Needs the easy handle, so call it before closeRequest.
bool HttpCommunicator::proxyChallenge(std::string& scheme) const {
  long connectCode = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (status_ != 407 && connectCode != 407) return false;
  scheme.clear();
  for (const auto& [name, value] : headers_) {
    if (strcasecmp(name.c_str(), "Proxy-Authenticate") != 0) continue;
    if (strncasecmp(value.c_str(), "NTLM", 4) == 0) {
      scheme = "NTLM";
    } else if (strncasecmp(value.c_str(), "Basic", 5) == 0 && scheme.empty()) {
      scheme = "Basic";
    }
  }
  if (scheme.empty()) scheme = "Any";
  return true;
}

// True means that the proxy asked for credentials, they are now set, and the caller should open
// the same request again. The scheme and user stay in place for later requests until initialize
// clears them.
bool HttpCommunicator::retryWithCredentials() {
  std::string scheme;
  if (!proxyChallenge(scheme)) return false;
  // At most two passes for one request, so credentials that the proxy keeps refusing end in an
  // error and not in a loop.
  if (credentialPasses_ >= 2) return false;
  ++credentialPasses_;
  // "DOMAIN\user": the domain counts only for NTLM, which takes it in the
  // user name; Basic sends the user alone.
  const std::string& account = settings_->proxyUserName;
  // For "CORP\ann" Basic sends "ann", while NTLM and "Any" send the text whole. A name without a
  // backslash is the same for all of them.
  const size_t backslash = account.find('\\');
  const std::string user =
      backslash == std::string::npos ? account : account.substr(backslash + 1);
  proxyAuthScheme_ = scheme;
  proxyUser_ = scheme == "Basic" ? user : account;
  if (settings_->https == 1 && settings_->brightrailDownload) {
    dle::LogInfo(
        "Switching BrightrailDownload to Off as we are downloading over HTTPS and proxy is "
        "available");
    settings_->brightrailDownload = 0;
  }
  return true;
}

// Sends a HEAD and waits for its end, once more for each pass with credentials. With failOnStatus
// false an error status still fills error_, but the call succeeds and leaves the headers for the
// caller to judge. The headers stay readable after the request is closed.
bool HttpCommunicator::runHead(const std::string& url, bool failOnStatus) {
  credentialPasses_ = 0;
  for (;;) {
    if (!openRequest(Mode::kHead, url, 0, 0)) return false;
    if (!enterRead()) {
      closeRequest();
      return false;
    }
    const bool finished = pump(true, 0);
    leaveRead();
    if (!finished) {
      closeRequest();
      return false;
    }
    curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
    if (retryWithCredentials()) continue;
    break;
  }
  std::string scheme;
  // Asked again after the loop, because the proxy may still refuse when no pass is left. A refused
  // CONNECT also ends in a transfer error, and the 407 is the more exact reason.
  const bool proxyRefused = proxyChallenge(scheme);
  if (result_ != CURLE_OK && !proxyRefused && !responseRefused_) {
    long osErrno = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErrno);
    mapTransferError(result_, osErrno, curlError_, error_);
    closeRequest();
    return false;
  }
  if (proxyRefused) {
    dle::LogError("Inside checkAuthFailAndRetry: AuthError");
    StatusContext context;
    (void)mapHttpStatusToError(407, context, error_);
    closeRequest();
    return false;
  }
  if (headers_.empty()) {
    dle::LogError("parseHeadersAndSaveCookies : No headers found!");
    setError(kErrParse, status_, "Could not parse the request/response.");
    closeRequest();
    return false;
  }
  std::string cookie;
  getResponseHeaderValue("Set-Cookie", cookie);
  if (!cookie.empty() && session_) session_->setCookieValue(cookie);
  // Has to come before closeRequest, since the status is read from the easy handle.
  const bool statusError = !checkResponse();
  closeRequest();
  return !(statusError && failOnStatus);
}

// Success with a size of 0 can mean that the server stated no usable length, so callers cannot
// take 0 for an empty file. A configured head path replaces the download's own path for this
// request.
bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
  size = 0;
  if (!initialised_) {
    setError(kErrNotInitialised, 0, "");
    return false;
  }
  std::string url = buildURLString("", "", true);
  if (!settings_->headPath.empty()) {
    url = buildURLString(settings_->host, settings_->headPath, true);
    dle::LogTrace("setting head call url as %s", url.c_str());
  }
  if (!runHead(url, true)) return false;
  std::string length;
  getResponseHeaderValue("Content-Length", length);
  if (AllDigits(length) && length.size() <= 19) size = std::stoull(length);
  return true;
}

// Succeeds with whatever status the server gave, as long as an answer with headers came and the
// proxy did not refuse it.
bool HttpCommunicator::createAndSendRequest(const std::string& path) {
  return runHead(buildURLString(settings_->host, path, true), false);
}

// Prepares a ranged request; the bytes move once downloadRemainingData is called. If a body
// request is already open it returns true and the new range is ignored, so close the old one
// first.
bool HttpCommunicator::initHttpDownload(uint64_t start, uint64_t end) {
  if (!initialised_) {
    setError(kErrNotInitialised, 0, "");
    return false;
  }
  if (requestOpen_) return true;
  // Both ends are inclusive, so equal values are valid and ask for one byte.
  if (end < start) {
    setError(kErrHttpOther, 0, "An unknown error has occured.");
    return false;
  }
  credentialPasses_ = 0;
  if (!openRequest(Mode::kRanged, buildURLString("", "", true), start, end)) return false;
  return true;
}

bool HttpCommunicator::initSingleStreamDownload() {
  if (!initialised_) {
    setError(kErrNotInitialised, 0, "");
    return false;
  }
  if (requestOpen_) return true;
  credentialPasses_ = 0;
  if (!openRequest(Mode::kWhole, buildURLString("", "", true), 0, 0)) return false;
  dle::LogTrace("Stream status %d", 1);
  return true;
}

// Settles a transfer that has ended and whose bytes have been handed out. The proxy check comes
// first, because a 407 has usually been refused by checkResponse already and would otherwise end
// the download before credentials were tried. After sending the request again it returns
// kReadMoreData, so the caller's loop simply goes on.
int HttpCommunicator::finishTransfer() {
  curl_easy_getinfo(easy_.get(), CURLINFO_RESPONSE_CODE, &status_);
  if (retryWithCredentials()) {
    // Send the same request again with the proxy credentials.
    const Mode mode = mode_;
    const std::string url = url_;
    if (!openRequest(mode, url, rangeStart_, rangeEnd_)) return kReadError;
    return kReadMoreData;
  }
  std::string scheme;
  if (proxyChallenge(scheme)) {
    StatusContext context;
    (void)mapHttpStatusToError(407, context, error_);
    return kReadError;
  }
  // error_ already holds the reason. The transfer itself ended in a write error caused by the
  // refusal, which would say less.
  if (responseRefused_) return kReadError;
  if (result_ != CURLE_OK) {
    long osErrno = 0;
    curl_easy_getinfo(easy_.get(), CURLINFO_OS_ERRNO, &osErrno);
    dle::LogError("downloadRemainingData: StreamError %d, bytesRead %llu", result_,
                  static_cast<unsigned long long>(bodyBytes_));
    mapTransferError(result_, osErrno, curlError_, error_);
    return kReadError;
  }
  // An answer without a body never reached onBody, so it is checked here.
  if (!responseChecked_ && !checkResponse()) return kReadError;
  // A range 0-9 that brought 7 bytes is short even if libcurl saw a clean end. For a whole file
  // bodyLimit_ is the exact size when bodySizeKnown_ is set, and just an upper bound otherwise.
  const bool endedShort =
      (mode_ == Mode::kRanged && enforceRange_ && bodyBytes_ != rangeEnd_ - rangeStart_ + 1) ||
      (mode_ == Mode::kWhole && bodySizeKnown_ && bodyBytes_ != bodyLimit_);
  if (endedShort) {
    // The answer ended before the range (or the file) did.
    dle::LogError("Http connection dropped (-4 ISSUE encountered)");
    setError(kErrConnection, CURLE_PARTIAL_FILE, "Connection Dropped");
    return kReadError;
  }
  std::string cookie;
  getResponseHeaderValue("Set-Cookie", cookie);
  if (!cookie.empty() && session_) session_->setCookieValue(cookie);
  return kReadComplete;
}

// Hands out up to maxBytes in the order of the file. kReadMoreData with zero bytes is normal:
// nothing arrived within the wait, or the request was sent again. kReadComplete may come together
// with the last bytes, so callers must use bytesRead before they stop. On an error bytesRead is 0.
int HttpCommunicator::downloadRemainingData(uint8_t* data, uint64_t& bytesRead,
                                            uint64_t maxBytes) {
  bytesRead = 0;
  if (cancelled_) {
    // Cancelled from another thread: the close is ours to do.
    closeRequest();
    return kReadError;
  }
  if (!easy_) return kReadError;
  if (!initialised_) {
    setError(kErrNotInitialised, 0, "");
    return kReadNotInitialised;
  }
  if (!enterRead()) return kReadError;
  destination_ = data;
  destinationSize_ = maxBytes;
  destinationUsed_ = 0;
  // Bytes left from the last chunk come before anything new, or the file's order would break.
  if (overflowOffset_ < overflow_.size()) {
    const size_t take =
        static_cast<size_t>(std::min<uint64_t>(maxBytes, overflow_.size() - overflowOffset_));
    memcpy(data, overflow_.data() + overflowOffset_, take);
    overflowOffset_ += take;
    destinationUsed_ = take;
    if (overflowOffset_ == overflow_.size()) {
      overflow_.clear();
      overflowOffset_ = 0;
    }
  }
  bool live = true;
  if (!done_ && destinationUsed_ < destinationSize_) {
    if (paused_) {
      // Cleared before the transfer resumes, because onBody can run inside curl_easy_pause and set
      // the flag again.
      paused_ = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may deliver data at once
    }
    live = pump(false, readWaits_);
  }
  // The buffer belongs to the caller and may be gone after the return; with a null destination a
  // late callback pauses and does not write.
  destination_ = nullptr;
  bytesRead = destinationUsed_;
  // This also stands when the transfer is done but overflow_ still holds bytes: the next call
  // hands them out, and finishTransfer waits until they are gone.
  int result = kReadMoreData;
  if (!live || cancelled_) {
    bytesRead = 0;
    result = kReadError;
  } else if (done_ && overflow_.empty()) {
    result = finishTransfer();
    if (result == kReadComplete) closeRequest();
    if (result == kReadError) bytesRead = 0;
  } else if (responseRefused_) {
    result = kReadError;
    bytesRead = 0;
  }
  // Comes last, after finishTransfer and closeRequest, so that a cancelling thread is not released
  // while the owner still uses the multi handle.
  leaveRead();
  return result;
}

// Returns true even if the header is missing; an empty value is the sign of that. Names match
// without regard to case, and the first of several equal names wins.
bool HttpCommunicator::getResponseHeaderValue(const std::string& name,
                                              std::string& value) const {
  value.clear();
  if (headers_.empty()) {
    dle::LogTrace("Response Header found Empty in Dictionary");
    return true;
  }
  for (const auto& [field, content] : headers_) {
    if (strcasecmp(field.c_str(), name.c_str()) == 0) {
      value = content;
      break;
    }
  }
  return true;
}

// Ends the use of this communicator until initialize is called again. On the owner thread the
// request is closed at once. From another thread the call sets the flag, wakes the read and waits;
// the owner closes the request at its next read or cancel.
bool HttpCommunicator::cancelAndClose() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool owner = isOwner();
  if (cancelled_) {
    // Another thread cancelled; the owner closes what is left.
    if (owner) closeRequest();
    return true;
  }
  cancelled_ = true;
  initialised_ = false;
  if (!owner) {
    // Only wake the owner's read and wait until it has returned: the owner
    // may be about to use the multi handle, which must never run on two
    // threads at once. The owner removes the request itself.
    if (multi_) curl_multi_wakeup(multi_);
    // wait_for gives up mutex_ while it sleeps, which leaveRead needs to clear reading_. 18001
    // waits of 100 ms bound the wait to about 30 minutes.
    for (int waits = 0; reading_ && waits < 18001; ++waits) {
      readingDone_.wait_for(lock, std::chrono::milliseconds(100));
    }
    if (reading_) {
      dle::LogError("Someone is waiting on streams and still blocked. Fatal Condition");
    }
    return true;
  }
  // Runs under mutex_, which closeRequest does not take.
  closeRequest();
  headers_.clear();
  return true;
}

// Finds out whether the server honours ranges by asking for the file's last two bytes. True means
// that segments may be used, and fileSize may then have been replaced by the size the ranged
// answers agree on. False means that the caller should fall back to a single stream.
bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t& fileSize, bool forceNewHead) {
  if (forceNewHead || headers_.empty()) {
    dle::LogTrace("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    const std::string& path =
        settings_->headPath.empty() ? settings_->path : settings_->headPath;
    if (!createAndSendRequest(path)) {
      dle::LogError(
          "Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
      return false;
    }
  }
  std::string acceptRanges;
  getResponseHeaderValue("Accept-Ranges", acceptRanges);
  dle::LogTrace(
      "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the "
      "Firewall/Proxy is there in network",
      acceptRanges.c_str());
  // Below two bytes there is no two-byte range to ask for, and size - 2 would wrap to a huge
  // offset.
  if (fileSize <= 1) {
    dle::LogTrace(
        "Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is "
        "supported");
    return true;
  }

  // The probe reads the status itself: a 200 must not count as a failure.
  // Its reads wait one poll each, so that its own time-out decides.
  struct ProbeMode {
    HttpCommunicator& self;
    explicit ProbeMode(HttpCommunicator& s) : self(s) {
      self.enforceRange_ = false;
      self.readWaits_ = 1;
    }
    // As a destructor this runs on each return below, so later downloads get their range check and
    // normal waits back.
    ~ProbeMode() {
      self.enforceRange_ = true;
      self.readWaits_ = kReadWaits;
    }
  } probeMode(*this);

  // The version the HEAD described. A ranged answer that states another
  // total (a 416 or a 206; many servers send a 416 without validators) and
  // does not name another version leads to a probe of that total's end; a
  // two-byte 206 there that names the HEAD's version by its validators and
  // states the same total confirms it: that is the file's true size.
  RemoteRepresentation head;
  // Copied now, because the probe's own answers replace headers_.
  getResponseHeaderValue("ETag", head.etag);
  getResponseHeaderValue("Last-Modified", head.lastModified);
  uint64_t size = fileSize;
  bool resized = false;

  DownloadErrorPolicy policy;
  const int64_t started = clock_.MonotonicMillis();
  int retries = 0;
  for (;;) {
    // Without this, initHttpDownload would find the last round's request still open and keep its
    // range.
    closeRequest();
    // For 5000 bytes this asks for 4998-4999.
    const bool opened = initHttpDownload(size - 2, size - 1);
    dle::LogTrace(
        "Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d",
        opened ? 1 : 0);
    uint8_t byte = 0;
    uint64_t got = 0;
    const int64_t readStarted = clock_.MonotonicMillis();
    int result = opened ? downloadRemainingData(&byte, got, 1) : kReadError;
    // One byte is enough: by then the headers are in and checked. The second byte may stay in
    // overflow_ and is dropped by the close.
    while (result == kReadMoreData && got == 0) {
      if (clock_.MonotonicMillis() - readStarted >= kProbeReadTimeoutMillis) {
        dle::LogTrace(
            "Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from "
            "the loop.");
        dle::LogTrace(
            "Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. Falling "
            "back to single stream.");
        closeRequest();
        return false;
      }
      clock_.SleepMillis(10);
      result = downloadRemainingData(&byte, got, 1);
    }
    bool lengthStated = false;
    // Usable after a refused read as well, since a 416 leaves its headers in headers_.
    const RemoteRepresentation answer = answerRepresentation(lengthStated);
    const bool statesTotal =
        opened && !cancelled_ && (status_ == 206 || status_ == 416) && lengthStated;
    const bool sameVersion = statesTotal && head.namedIn(answer);
    if (statesTotal && answer.total != size && resized) {
      // The ranged answers do not agree among themselves.
      dle::LogError(
          "The server's ranged answers give the file %llu and then %llu bytes (its HEAD "
          "said %llu). Falling back to single stream.",
          static_cast<unsigned long long>(size), static_cast<unsigned long long>(answer.total),
          static_cast<unsigned long long>(fileSize));
      closeRequest();
      return false;
    }
    // Only a HEAD with validators can have another size confirmed.
    if (statesTotal && answer.total >= 2 && answer.total != size && head.nameable() &&
        !head.changedIn(answer)) {
      dle::LogWarn(
          "The server's ranged answer (status %ld) gives the file %llu bytes where its HEAD "
          "said %llu: asking for the end of that size under the HEAD's validators.",
          status_, static_cast<unsigned long long>(answer.total),
          static_cast<unsigned long long>(fileSize));
      size = answer.total;
      resized = true;
      continue;
    }
    if (result == kReadError || result == kReadNotInitialised) {
      dle::LogTrace("Inside checkByteRangeAcceptanceByServer. Error: %d", result);
      // The policy decides which errors are worth another try; a cancel ends the probe whatever
      // the error is.
      if (cancelled_ || policy.handleError(error_) != kDleActionRetry) {
        dle::LogTrace("Unknown error occurred in 2byte call. Breaking from loop");
        closeRequest();
        return false;
      }
      dle::LogTrace(
          "Byte-Range Call: some intermittent error while fetching remote file size. Retrying "
          "now. Error code is %lld and error type is %d",
          static_cast<long long>(error_.extendedCode), error_.type);
      clock_.SleepMillis(100);
      const int64_t elapsed = clock_.MonotonicMillis() - started;
      // Bounded by count and by total time, whichever is reached first. The clock started before
      // the first round, so slow answers use up the time too.
      if (retries > kProbeMaxRetries || elapsed >= kProbeTotalMillis) {
        dle::LogTrace(
            "Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds "
            "is %lld",
            retries + 1, static_cast<long long>(elapsed / 1000));
        closeRequest();
        return false;
      }
      ++retries;
      continue;
    }
    std::string length;
    getResponseHeaderValue("Content-Length", length);
    const long status = status_;
    closeRequest();
    // After a change of size the 206 must also name the HEAD's version; two bytes of some other
    // file would prove nothing about this one.
    if (status == 206 && length == "2" && resized) {
      if (!sameVersion) {
        dle::LogError(
            "The server's answer for the end of %llu bytes does not name the file's version. "
            "Falling back to single stream.",
            static_cast<unsigned long long>(size));
        return false;
      }
      // Two ranged answers agree: that is the file's size.
      dle::LogWarn("The file has %llu bytes, as the server's ranged answers agree (its HEAD said "
                   "%llu).",
                   static_cast<unsigned long long>(size),
                   static_cast<unsigned long long>(fileSize));
      fileSize = size;
      return true;
    }
    // The plain case: exactly the two bytes asked for, at the size the HEAD gave. A 200 with the
    // whole file does not pass and leads to the single stream.
    if (status == 206 && length == "2") return true;
    dle::LogTrace(
        "Status Code: %ld and Content-Length: %s does not match the criteria of byte range "
        "acceptance by server",
        status, length.c_str());
    return false;
  }
}

}  // namespace DLEHTTPCommunicator
