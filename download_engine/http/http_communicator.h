#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "download_engine/engine_settings.h"
#include "download_engine/errors/download_error_info.h"
#include "download_engine/http/remote_representation.h"
#include "download_engine/http/transfer_context.h"
#include "download_engine/proxy_manager.h"
#include "foundation/base/clock.h"

namespace DLEHTTPCommunicator {

// Results of downloadRemainingData.
enum ReadResult : int {
  kReadError = 0,
  kReadMoreData = 1,
  kReadComplete = 2,
  kReadNotInitialised = 3,
};

// The download engine's HTTP client for one transfer at a time, over
// libcurl's multi interface (one easy handle per request, HTTP/1.1). HEAD
// requests block until their answer; GETs are opened by initHttpDownload or
// initSingleStreamDownload and pulled with downloadRemainingData, which
// copies the body straight from libcurl's buffer into the caller's buffer.
//
// Cookies are shared by every communicator of the process. A proxy's 407 is
// answered with the proxy credentials of the settings (Basic or NTLM; NTLM
// handshakes one at a time in the process), at most twice per request. TLS
// peer and host verification are always on; VELNA_CA_FILE adds a CA bundle.
// Redirects are followed, never from https to http.
//
// Connections: requests run on a libcurl multi handle whose connection
// cache keeps a finished request's keep-alive connection for the next one.
// By default the communicator makes its own (HEAD, probe and ETag check:
// short-lived, their connections close with them); useTransferContext lends
// it the multi handle of the thread that runs it, so the jobs a download
// thread runs one after another share that thread's connections. A transfer
// that ends before its answer is complete (cut, refused, cancelled, paused)
// is removed with connection reuse forbidden, so no connection with unread
// bytes ever serves a later request.
//
// Threading: the owning thread (the one that last called initialize or
// useTransferContext) makes every call and is the only thread that calls
// libcurl on the easy and multi handles; no other thread uses the
// communicator, except for cancelAndClose:
// - cancelAndClose on the owning thread cancels and closes the request.
// - cancelAndClose on any other thread (watchdog, stop, terminate) only
//   marks the communicator cancelled, wakes a waiting read at once
//   (curl_multi_wakeup, safe from any thread) and returns when the read has
//   returned; it never touches the handles. The owning thread removes the
//   request itself: its next read answers 0 and closes it, and its own
//   cancelAndClose or useTransferContext closes it too. So a borrowed multi
//   handle is never used by two threads at once, and the owner may start its
//   next request on it right after.
// - Whoever lends a multi handle takes it back on the owning thread with
//   useTransferContext(nullptr) before the communicator may be used or
//   destroyed elsewhere; that closes any request still attached to it.
// Every failure is kept in getErrorInfo().
class HttpCommunicator {
 public:
  // Waits of one read call: at most kReadWaits polls of kReadPollMillis.
  static constexpr int kReadWaits = 10;
  static constexpr int kReadPollMillis = 1000;
  // HEAD requests give up after this long.
  static constexpr long kHeadTimeoutSeconds = 60;
  static constexpr long kConnectTimeoutSeconds = 30;
  // Limits of the byte-range probe.
  static constexpr int64_t kProbeReadTimeoutMillis = 6000;
  static constexpr int64_t kProbeTotalMillis = 121000;
  static constexpr int kProbeMaxRetries = 3;
  // Longest wait for another request's NTLM handshake with the proxy, and
  // how often a waiting request looks for a cancel.
  static constexpr int64_t kNtlmWaitMillis = 120000;
  static constexpr int64_t kNtlmPollMillis = 50;
  // Response heads larger than this are refused.
  static constexpr size_t kMaxHeaderBytes = 64 * 1024;
  // libcurl's receive buffer of a GET.
  static constexpr long kReceiveBufferBytes = 64 * 1024;

  HttpCommunicator(DLEHttpSession* session, DLEEngineSettings* settings,
                   const velna::Clock& clock = velna::SystemClock());
  ~HttpCommunicator();
  HttpCommunicator(const HttpCommunicator&) = delete;
  HttpCommunicator& operator=(const HttpCommunicator&) = delete;

  // Arms the communicator (again): clears the cancelled mark. Makes the
  // calling thread the owner. Always true.
  bool initialize(DLEHttpSession* session, DLEEngineSettings* settings);

  // Owner only, between requests: closes any request and runs the next ones
  // on `context`'s multi handle (null: on the communicator's own). The
  // context must outlive its use here, i.e. until the owning thread calls
  // useTransferContext(nullptr) or another context. Makes the calling
  // thread the owner.
  void useTransferContext(TransferContext* context);

  // HEAD of the download's URL (or of the HEAD path); `size` = Content-Length
  // (0 when absent). False on any failure, including an error status.
  [[nodiscard]] bool getRemoteFileSize(uint64_t& size);
  // HEAD of `path` on the download's host. Fails on transport errors and a
  // 407 that survives the credentials; an error status with headers still
  // succeeds (the status error stays recorded).
  [[nodiscard]] bool createAndSendRequest(const std::string& path);
  // True when the server answers a request for the last two bytes with 206
  // and Content-Length 2 (sizes 0 and 1: true without a request). When the
  // HEAD carried validators and the answer (206, or a 416 as servers send
  // it, with or without validators) states another total without naming
  // another version (RemoteRepresentation::changedIn), the last two bytes of
  // that total are asked for once more; when that answer is a two-byte 206
  // that names the HEAD's version (RemoteRepresentation::namedIn) with the
  // same total, the two ranged answers agree and `fileSize` becomes their
  // total. Ranged answers that disagree, or a second answer that does not
  // name the version, give false (single stream, measured against the
  // HEAD's size as before).
  [[nodiscard]] bool checkByteRangeAcceptanceByServer(uint64_t& fileSize, bool forceNewHead);

  // Opens a GET of bytes start..end (inclusive). Only a 206 whose
  // Content-Range is exactly start..end is accepted. With an expected
  // version (expectRepresentation) the request carries If-Range, and the
  // answer is measured against that version:
  // - another version of the file, which its own validators must say (a
  //   strong ETag or a Last-Modified date other than the expected one) and
  //   whose size it must state, fails with kErrRepresentationChanged;
  //   changedRepresentation() then tells what the answer described;
  // - anything else that is not the expected version (another media type, a
  //   200 without such validators, a total that contradicts the expected
  //   one under the same validators) is not the file: a failed attempt of
  //   type kErrParse, never bytes of the file.
  [[nodiscard]] bool initHttpDownload(uint64_t start, uint64_t end);
  // The version requests must come from (an empty one: no checks beyond the
  // range itself).
  void expectRepresentation(const RemoteRepresentation& expected) { expected_ = expected; }
  const RemoteRepresentation& changedRepresentation() const { return changed_; }
  // Opens a GET of the whole file. Only a 200 is the file, and only of the
  // expected media type. Its body is bounded: by the expected size (an
  // answer that states another one under the same validators is refused;
  // a body that runs past it or ends short of it fails); by the size the
  // answer states when its validators say it is another version, or when no
  // size is expected; else by the bounds of boundUnknownSize. Failures are
  // of type kErrParse (not the file), kErrConnection (ended short),
  // kErrHttpFatal (past the client's cap) or kErrFileSystem with the
  // disk-full code (past the room on the volume).
  [[nodiscard]] bool initSingleStreamDownload();
  // Bounds of a whole-file answer of a size nothing states: the client's
  // cap and the room on the target volume (0: none).
  void boundUnknownSize(uint64_t cap, uint64_t room) {
    streamCap_ = cap;
    streamRoom_ = room;
  }
  // The version a whole-file answer turned out to be (after it was accepted).
  const RemoteRepresentation& answeredRepresentation() const { return answered_; }
  // Copies up to `maxBytes` next bytes of the open GET into `data`. 1 with
  // `bytesRead` possibly 0: call again; 2: the answer is complete (the last
  // bytes may come with it); 0: error or cancelled; 3: not initialised.
  // Waits at most kReadWaits x kReadPollMillis.
  int downloadRemainingData(uint8_t* data, uint64_t& bytesRead, uint64_t maxBytes);

  // Value of a header of the last response ("" when absent). Always true.
  bool getResponseHeaderValue(const std::string& name, std::string& value) const;
  long statusCode() const { return status_; }
  DownloadErrorInfo getErrorInfo() const { return error_; }

  // Ends all work: a read in progress returns 0 at once; called on the
  // owning thread it also closes the request (see the top of this class).
  // Always true.
  bool cancelAndClose();

  // The URL of `path` on the download's host (`path` empty: the download's
  // own path), with the port when it is not the scheme's default, its
  // percent-escapes normalised unless the raw-URL preference is set.
  std::string buildURLString(const std::string& host, const std::string& path,
                             bool withPort) const;

 private:
  struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  };
  struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
  };

  enum class Mode { kHead, kRanged, kWhole };

  bool isOwner() const;
  // The multi handle requests run on: the lent one, else our own (made on
  // first use). Null when libcurl has no memory.
  CURLM* transferMulti();

  bool openRequest(Mode mode, const std::string& url, uint64_t start, uint64_t end);
  bool applyProxyCredentials(const std::string& challenge);
  void closeRequest();
  void releaseNtlmLock();
  // Waits for the process's NTLM handshake turn: at most kNtlmWaitMillis,
  // and no longer than until the communicator is cancelled. False (error
  // set) when the turn did not come.
  bool acquireNtlmLock();
  // Drives the transfer until it is done, data arrived, or the waits ran
  // out. Returns false when cancelled.
  bool pump(bool untilDone, int waits);
  void collectDone();
  bool runHead(const std::string& url, bool failOnStatus);
  bool checkResponse();
  // The size, validators and media type the current answer states (its
  // total from Content-Length, or from Content-Range for 206 and 416).
  RemoteRepresentation answerRepresentation(bool& lengthStated) const;
  // Measures a ranged answer against expected_; false with the error set
  // (and changed_ filled for another version) when it is not the expected
  // version.
  bool rangedAnswerIsExpected();
  // Measures a whole-file answer against expected_ and fixes the bound of
  // its body; false with the error set when it is not the file.
  bool wholeAnswerIsTheFile();
  // Sets the error of an answer that is not the file and logs why.
  void refuseAnswer(const char* why, const RemoteRepresentation& answer);
  // Handles a finished or failed transfer; kReadComplete, kReadError, or
  // kReadMoreData when the request was sent again with credentials.
  int finishTransfer();
  bool proxyChallenge(std::string& challenge) const;
  bool retryWithCredentials();
  void setError(int32_t type, int64_t code, const std::string& message);
  bool enterRead();
  void leaveRead();

  static size_t HeaderCallback(char* data, size_t size, size_t count, void* self);
  static size_t WriteCallback(char* data, size_t size, size_t count, void* self);
  size_t onHeader(const char* data, size_t length);
  size_t onBody(const char* data, size_t length);

  const velna::Clock& clock_;
  DLEHttpSession* session_;
  DLEEngineSettings* settings_;

  // Guards cancelled_/reading_ changes, owner_ and multi_ (read by other
  // threads in cancelAndClose), and the owner's close in cancelAndClose.
  std::mutex mutex_;
  std::condition_variable readingDone_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> cancelled_{false};
  bool reading_ = false;
  std::thread::id owner_;

  // Declared before easy_: an easy handle goes before its multi handle.
  std::unique_ptr<CURLM, MultiDeleter> ownMulti_;
  CURLM* multi_ = nullptr;  // ownMulti_ or a lent context's; written by the owner
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<curl_slist, ListDeleter> headerList_;
  char curlError_[CURL_ERROR_SIZE] = {};

  // The request being run.
  Mode mode_ = Mode::kHead;
  std::string url_;
  bool requestOpen_ = false;
  uint64_t rangeStart_ = 0;
  uint64_t rangeEnd_ = 0;
  bool enforceRange_ = true;
  RemoteRepresentation expected_;
  RemoteRepresentation changed_;
  RemoteRepresentation answered_;
  uint64_t streamCap_ = 0;
  uint64_t streamRoom_ = 0;
  // The bound of a whole-file body, whether it is the file's known size
  // (the body must then end exactly there), and the error past it.
  uint64_t bodyLimit_ = UINT64_MAX;
  bool bodySizeKnown_ = false;
  DownloadErrorInfo bodyLimitError_;
  int credentialPasses_ = 0;
  int readWaits_ = kReadWaits;  // the probe reads with shorter waits
  std::string proxyUser_;   // credentials applied after a 407
  std::string proxyAuthScheme_;
  // Held from a request sent with NTLM credentials until its answer.
  std::unique_lock<std::timed_mutex> ntlmLock_;

  // The response being received.
  std::vector<std::pair<std::string, std::string>> headers_;
  size_t headerBytes_ = 0;
  long status_ = 0;
  bool responseChecked_ = false;
  bool responseRefused_ = false;  // status or range refused: error_ is set
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  uint64_t bodyBytes_ = 0;

  // The caller's buffer during one read, and the bytes of libcurl's last
  // chunk that did not fit into it.
  uint8_t* destination_ = nullptr;
  uint64_t destinationSize_ = 0;
  uint64_t destinationUsed_ = 0;
  std::string overflow_;
  size_t overflowOffset_ = 0;
  bool paused_ = false;

  DownloadErrorInfo error_;
};

}  // namespace DLEHTTPCommunicator
