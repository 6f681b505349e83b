#pragma once

// A scripted HTTP/1.1 server on 127.0.0.1 for network tests.
//
//   velna::testing::TestHttpServer server;            // listening at once
//   HttpResponse answer;
//   answer.body = "hello";
//   answer.etag = "\"v1\"";
//   server.SetRoute("/file", answer);                 // GET, HEAD, Range...
//   std::string url = server.Url("/file");            // http://127.0.0.1:<port>/file
//   ... run the client ...
//   EXPECT_EQ(1, server.RequestCount("/file"));
//   EXPECT_EQ("bytes=0-1", server.Requests()[0].Header("Range"));
//
// What a route answers:
// - status, reason, headers and a body from memory (`body`) or from a file
//   (`bodyFile`, read when served, so it may change between requests);
// - HEAD: the same head as GET, no body;
// - byte ranges (`ranges`, on by default for 200 answers): a single
//   "Range: bytes=a-b", "a-" or "-n" gets 206 with Content-Range, an
//   unsatisfiable one 416 with "Content-Range: bytes */<size>" (and the
//   validators, unless `validatorsOn416` is false, as nginx answers); a
//   list of ranges gets the whole body;
// - `etag`: sent as ETag; "If-None-Match" with it gets 304, and "If-Range"
//   with another value gets the whole body (200), unless it is the
//   "Last-Modified" value given in `headers`;
// - `requiredCookie` ("name=value"): a request whose Cookie header lacks it
//   gets 403 (use a "Set-Cookie" header on another route to hand it out);
// - Retry-After, Set-Cookie, Location and any other field: put it in `headers`;
// - gzip: GzipText() (testing/http/gzip.h) makes the body, and a
//   "Content-Encoding: gzip" header announces it; DamagedGzipText() makes a
//   body that is not valid gzip;
// - faults (HttpFaults below): delay before the answer, a stall in the middle
//   of the body, a connection dropped after N body bytes, a body shorter than
//   announced, Range ignored, a wrong Content-Range, a per-connection rate
//   limit, an answer that never comes, a connection closed without answer,
//   a connection closed after each answer, a body without Content-Length
//   (ended by closing the connection) or in chunks, and bytes after the body,
//   up to a body without end.
//
// Scripts: SetRoute() serves one answer for every request to a path;
// SetRouteSequence() serves its answers in order and repeats the last;
// SetRouteHandler() calls a function per request; SetFallbackHandler() one
// for every path without a route. A request to a path with no route (and no
// fallback) gets 404 "no route" and is kept in UnexpectedRequests(); with
// SetStrict(true) it is also reported to the reporter that the test main
// installs (SetUnexpectedRequestReporter), which fails the running test.
//
// Every request (method, target, path, query, headers, body, connection) is
// logged in arrival order for assertions, including those to unknown paths
// (unless SetKeepLog(false): a long-running server keeps no log).
// Connections are kept alive between requests unless the client asks for
// "Connection: close" or a fault ends them. Each connection's requests carry
// the same connectionId, so a test can see which requests shared one.
//
// TLS: pass a StreamFactory from MakeTlsStreamFactory() (tls_server_stream.h)
// and the server speaks HTTPS; Url() then starts with "https://".
//
// Threads: one thread per connection serves requests, unless the server is
// made with a number of workers (ConnectionThreads, loopback_server.h): then
// that many threads serve every connection, and idle ones hold none (a
// long-running server facing many clients); route handlers run on those
// threads. Every public method may be called from any thread. The
// destructor stops the server and joins its threads; a stalled or never
// answering connection is cut at once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http/http_wire.h"
#include "testing/http/loopback_server.h"

namespace velna::testing {

// Misbehaviour of one answer. Byte counts are of the body as sent (after
// range selection); -1 means "off".
struct HttpFaults {
  // Waits this long before the status line (added latency, or a stall before
  // the answer).
  std::chrono::milliseconds delay{0};
  // After this many body bytes, waits `stallFor` before going on.
  int64_t stallAfterBytes = -1;
  std::chrono::milliseconds stallFor{0};
  // Closes the connection after this many body bytes (0: right after the head).
  int64_t dropAfterBytes = -1;
  // Announces the full Content-Length but sends this many bytes fewer, then
  // closes.
  int64_t shortBodyBy = 0;
  // Answers a Range request with the whole body and 200.
  bool ignoreRange = false;
  // Sent as Content-Range of a 206 in place of the true one
  // (e.g. "bytes 5-9/100" for a request of 0-4).
  std::string contentRange;
  // Limits the body's pace on this connection (bytes per second, 0: none).
  int64_t bytesPerSecond = 0;
  // Reads the request and never answers; the connection stays open until the
  // client closes it or the server stops.
  bool neverAnswer = false;
  // Reads the request and closes the connection without a byte of answer.
  bool closeWithoutAnswer = false;
  // Sends the whole answer with "Connection: close", then closes the
  // connection (a server without keep-alive).
  bool closeAfterAnswer = false;
  // Sends no Content-Length: the body ends when the server closes the
  // connection.
  bool noContentLength = false;
  // Sends the body with "Transfer-Encoding: chunked" (no Content-Length).
  bool chunked = false;
  // Bytes sent after the body (counted in the Content-Length when there is
  // one); -1: without end, until the client goes (at most kEndlessBytes).
  int64_t extraBytes = 0;
  static constexpr int64_t kEndlessBytes = 4LL * 1024 * 1024 * 1024;
};

struct HttpResponse {
  int status = 200;
  std::string reason;      // "" = the usual phrase
  HttpHeaderList headers;  // sent first, as given; a "Content-Length" here replaces ours
  std::string body;
  std::string bodyFile;        // when set, the body is this file's content
  bool ranges = true;          // serve Range requests on a 200 answer
  std::string etag;            // sent as ETag when set (give the quotes: "\"v1\"")
  // A 416 for a range past the end carries the ETag and any Last-Modified
  // of `headers`; false: neither (as nginx answers).
  bool validatorsOn416 = true;
  std::string requiredCookie;  // see above
  HttpFaults faults;

  // Shorthands.
  static HttpResponse Text(int status, const std::string& body);
  HttpResponse& Header(const std::string& name, const std::string& value);
};

using HttpHandler = std::function<HttpResponse(const HttpRequestRecord& request)>;

// Receives a description of each request that a strict server did not
// expect. Process-wide; without a reporter such requests are only kept.
using UnexpectedRequestReporter = void (*)(const std::string& description);
void SetUnexpectedRequestReporter(UnexpectedRequestReporter reporter);

class TestHttpServer : public LoopbackServer {
 public:
  // Starts listening on 127.0.0.1 at a free port. With a stream factory the
  // connections go through it (TLS).
  explicit TestHttpServer(StreamFactory streamFactory = nullptr,
                          ConnectionThreads threads = {});
  ~TestHttpServer() override;

  // "http://127.0.0.1:<port>" (or "https://" with TLS) + path.
  std::string Url(const std::string& path = "") const;
  // "127.0.0.1:<port>"
  std::string HostPort() const;

  // Scripts (see the top of this file). Paths are matched exactly, without
  // the query. Replace any earlier script of the same path.
  void SetRoute(const std::string& path, HttpResponse response);
  void SetRouteSequence(const std::string& path, std::vector<HttpResponse> responses);
  void SetRouteHandler(const std::string& path, HttpHandler handler);
  void RemoveRoute(const std::string& path);
  // Serves every request whose path has no route (null: 404 "no route").
  void SetFallbackHandler(HttpHandler handler);

  // A request to an unknown path fails the current test.
  void SetStrict(bool strict);

  // Whether requests are logged (true by default).
  void SetKeepLog(bool keep);

  // The request log, in arrival order (a request is logged once its head
  // and body are read, before the answer).
  std::vector<HttpRequestRecord> Requests() const;
  std::vector<HttpRequestRecord> UnexpectedRequests() const;
  // Requests logged for `path` (all requests when empty).
  int RequestCount(const std::string& path = "") const;
  void ClearLog();

  // Waits until at least `count` requests are logged (all paths); false on
  // time-out.
  bool WaitForRequests(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

 protected:
  void ServeConnection(ServerStream& stream, int connectionId) override;
  bool ServeRequest(ServerStream& stream, int connectionId, std::string& carry) override;

 private:
  struct Route {
    std::vector<HttpResponse> sequence;
    size_t next = 0;
    HttpHandler handler;
  };

  HttpResponse Resolve(const HttpRequestRecord& request);
  // Sends one answer; false when the connection must be closed afterwards.
  bool Answer(ServerStream& stream, const HttpRequestRecord& request,
              const HttpResponse& response);
  bool SendBody(ServerStream& stream, const HttpResponse& response, int fileFd, int64_t offset,
                int64_t length);
  // Sends `data` as it is, or as one chunk of a chunked body.
  static bool WritePiece(ServerStream& stream, const std::string& data, bool chunked);

  bool tls_;
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable logChanged_;
  std::map<std::string, Route> routes_;
  HttpHandler fallback_;
  bool strict_ = false;
  bool keepLog_ = true;
  std::vector<HttpRequestRecord> log_;
  std::vector<HttpRequestRecord> unexpected_;
};

}  // namespace velna::testing
