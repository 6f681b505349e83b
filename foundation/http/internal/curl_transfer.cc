#include "foundation/http/internal/curl_transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <mutex>

#include "foundation/system/user_file_access.h"

namespace VORERaruz::internal {

// What the callbacks of one transfer work on.
struct TransferState {
  TransferResult* result;
  size_t maxBodySize;
  const std::atomic<bool>* cancel;
  const std::atomic<bool>* stop;  // may be null
};

namespace {

// How long the transfer waits for its sockets at a time before it looks at
// the cancel and stop marks again. libcurl's own loop (curl_easy_perform)
// calls the progress callback only about once a second while the server
// says nothing, so a cancel would wait that long: a stopped run posting its
// last events would overrun its bound by most of a second.
constexpr int kStepMillis = 50;

bool Stopped(const TransferState& state) {
  return state.cancel->load() || (state.stop != nullptr && state.stop->load());
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  TransferResult& result = *state->result;
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new head (after 100 Continue, or after a proxy's CONNECT answer):
    // only the last one describes the response.
    result.headerLines.clear();
    result.headComplete = false;
  } else if (line.empty()) {
    result.headComplete = true;
  } else if (line[0] == ' ' || line[0] == '\t') {
    // A folded continuation of the previous field.
    size_t text = line.find_first_not_of(" \t");
    if (text != std::string::npos && !result.headerLines.empty()) {
      result.headerLines.back() += " " + line.substr(text);
    }
  } else {
    result.headerLines.push_back(line);
  }
  return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<TransferState*>(user);
  size_t length = size * count;
  if (state->result->body.size() + length > state->maxBodySize) {
    state->result->bodyTooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  state->result->body.append(data, length);
  return length;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<TransferState*>(user);
  if (Stopped(*state)) {
    state->result->cancelled = true;
    return 1;
  }
  return 0;
}

// Adds the extra CA file to the store that libcurl set up from the system
// bundle, so that a test CA is trusted besides the usual ones.
CURLcode OnSslContext(CURL*, void* sslContext, void* user) {
  const auto* caFile = static_cast<const std::string*>(user);
  if (caFile->empty()) return CURLE_OK;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  // The run's own file: read as the process, also on a thread that writes as
  // the console user.
  VORERaruz::ScopedProcessFileAccess asProcess;
  if (!store || X509_STORE_load_file(store, caFile->c_str()) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

CurlTransfer::CurlTransfer() {
  GlobalInit();
  curl_ = curl_easy_init();
  multi_ = curl_multi_init();
}

CurlTransfer::~CurlTransfer() {
  if (multi_) curl_multi_cleanup(multi_);
  if (curl_) curl_easy_cleanup(curl_);
}

CURLcode TransferCodeOfMultiError(CURLMcode code) {
  return code == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
}

CURLcode CurlTransfer::Perform(const TransferState& state) {
  if (const CURLMcode added = curl_multi_add_handle(multi_, curl_); added != CURLM_OK) {
    return TransferCodeOfMultiError(added);
  }
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (const CURLMcode performed = curl_multi_perform(multi_, &running);
        performed != CURLM_OK) {
      code = TransferCodeOfMultiError(performed);
      break;
    }
    if (running == 0) {
      int left = 0;
      code = CURLE_RECV_ERROR;  // ended without a word: not a success
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == curl_) {
          code = message->data.result;
        }
      }
      break;
    }
    if (Stopped(state)) {
      state.result->cancelled = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (const CURLMcode polled = curl_multi_poll(multi_, nullptr, 0, kStepMillis, nullptr);
        polled != CURLM_OK) {
      code = TransferCodeOfMultiError(polled);
      break;
    }
  }
  // The connection stays in the multi handle's cache for the next attempt
  // (an answer to a challenge goes out on it).
  curl_multi_remove_handle(multi_, curl_);
  return code;
}

bool CurlTransfer::UseProxyCredentials(long scheme, const std::string& user,
                                       const std::string& password) {
  return curl_easy_setopt(curl_, CURLOPT_PROXYAUTH, scheme) == CURLE_OK &&
         curl_easy_setopt(curl_, CURLOPT_PROXYUSERNAME, user.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl_, CURLOPT_PROXYPASSWORD, password.c_str()) == CURLE_OK;
}

bool CurlTransfer::UseServerCredentials(long scheme, const std::string& user,
                                        const std::string& password) {
  return curl_easy_setopt(curl_, CURLOPT_HTTPAUTH, scheme) == CURLE_OK &&
         curl_easy_setopt(curl_, CURLOPT_USERNAME, user.c_str()) == CURLE_OK &&
         curl_easy_setopt(curl_, CURLOPT_PASSWORD, password.c_str()) == CURLE_OK;
}

TransferResult CurlTransfer::Run(const TransferRequest& request,
                                 const std::atomic<bool>& cancel,
                                 const std::atomic<bool>* stop) {
  TransferResult result;
  TransferState state{&result, request.maxBodySize, &cancel, stop};
  char errorBuffer[CURL_ERROR_SIZE] = {};

  curl_slist* list = nullptr;
  for (const auto& line : request.headerLines) list = curl_slist_append(list, line.c_str());
  // No "Expect: 100-continue" round trip before a body.
  list = curl_slist_append(list, "Expect:");
  headers_.reset(list);
  caFile_ = request.extraCaFile;

  curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT, request.timeoutSeconds);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl_, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl_, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl_, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(curl_, CURLOPT_SSL_CTX_DATA, &caFile_);
  curl_easy_setopt(curl_, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(request.maxBodySize));
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, errorBuffer);

  // The method: libcurl's own modes for GET, HEAD and POST; any other
  // method as a custom request line.
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(curl_, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  if (request.method == "HEAD") {
    curl_easy_setopt(curl_, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body->data());
    if (request.method != "POST") {
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
  } else if (request.method != "GET") {
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  result.code = Perform(state);
  if (result.cancelled && result.code != CURLE_ABORTED_BY_CALLBACK) result.cancelled = false;
  if (result.code == CURLE_FILESIZE_EXCEEDED) result.bodyTooLarge = true;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl_, CURLINFO_HTTP_CONNECTCODE, &result.connectStatus);
  curl_easy_getinfo(curl_, CURLINFO_SSL_VERIFYRESULT, &result.verifyResult);
  curl_easy_getinfo(curl_, CURLINFO_OS_ERRNO, &result.osErrno);
  curl_easy_getinfo(curl_, CURLINFO_PROXYAUTH_AVAIL, &result.proxyAuthAvailable);
  curl_easy_getinfo(curl_, CURLINFO_HTTPAUTH_AVAIL, &result.httpAuthAvailable);
  result.errorText = errorBuffer[0] ? errorBuffer : curl_easy_strerror(result.code);

  // The handle keeps pointers to this call's buffers: drop them.
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, nullptr);
  return result;
}

}  // namespace VORERaruz::internal
