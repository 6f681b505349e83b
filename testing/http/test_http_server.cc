/*
 * Serves scripted HTTP/1.1 answers over loopback connections and records what clients asked for.
 * ServeRequest() reads one request, has Resolve() log it and choose the answer, and passes both to
 * Answer(). Answer() settles status, range, headers and faults, sends the head, and leaves the
 * bytes and their pace to SendBody(). Along this path a false result means that the connection has
 * to end. Scripts, flags and logs are shared by the test's threads and the connection threads
 * under mutex_, which is released before a handler runs or an answer is written.
 */
#include "testing/http/test_http_server.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "foundation/base/scoped_fd.h"

namespace velna::testing {
namespace {

// Upper bound of one body piece, and so of one HTTP chunk and one file read; stopping() is checked
// between pieces.
constexpr int64_t kChunkBytes = 16 * 1024;

// Atomic because connection threads load it in Resolve() while another thread may set it: each
// server's mutex_ guards only that server, and this pointer is shared by all of them.
std::atomic<UnexpectedRequestReporter> g_unexpectedRequestReporter{nullptr};

bool WantsClose(const HttpRequestRecord& request) {
  std::string connection = request.Header("Connection");
  if (request.version == "HTTP/1.0") return !EqualsIgnoreCase(connection, "keep-alive");
  return EqualsIgnoreCase(connection, "close");
}

}  // namespace

void SetUnexpectedRequestReporter(UnexpectedRequestReporter reporter) {
  g_unexpectedRequestReporter.store(reporter);
}

HttpResponse HttpResponse::Text(int status, const std::string& body) {
  HttpResponse response;
  response.status = status;
  response.body = body;
  return response;
}

HttpResponse& HttpResponse::Header(const std::string& name, const std::string& value) {
  headers.emplace_back(name, value);
  return *this;
}

// Start() comes last, once routes, log and mutex exist, because a connection may be served from
// then on. The factory is passed on by copy, so tls_ can still test it after the base is built.
TestHttpServer::TestHttpServer(StreamFactory streamFactory, ConnectionThreads threads)
    : LoopbackServer(streamFactory), tls_(streamFactory != nullptr) {
  Start(threads);
}

// Stops here and not only in the base class: connection threads use this class's routes, log and
// mutex, which are gone by the time the base destructor runs.
TestHttpServer::~TestHttpServer() { Stop(); }

std::string TestHttpServer::Url(const std::string& path) const {
  return std::string(tls_ ? "https://" : "http://") + HostPort() + path;
}

std::string TestHttpServer::HostPort() const { return "127.0.0.1:" + std::to_string(port()); }

void TestHttpServer::SetRoute(const std::string& path, HttpResponse response) {
  SetRouteSequence(path, {std::move(response)});
}

void TestHttpServer::SetRouteSequence(const std::string& path,
                                      std::vector<HttpResponse> responses) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A new script starts at its first answer, even if it replaces a sequence that was partly
  // played.
  routes_[path] = Route{std::move(responses), 0, nullptr};
}

void TestHttpServer::SetRouteHandler(const std::string& path, HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = Route{{}, 0, std::move(handler)};
}

void TestHttpServer::RemoveRoute(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.erase(path);
}

void TestHttpServer::SetFallbackHandler(HttpHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(handler);
}

void TestHttpServer::SetStrict(bool strict) {
  std::lock_guard<std::mutex> lock(mutex_);
  strict_ = strict;
}

void TestHttpServer::SetKeepLog(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepLog_ = keep;
}

std::vector<HttpRequestRecord> TestHttpServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<HttpRequestRecord> TestHttpServer::UnexpectedRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unexpected_;
}

int TestHttpServer::RequestCount(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path.empty()) return static_cast<int>(log_.size());
  return static_cast<int>(std::count_if(
      log_.begin(), log_.end(), [&](const auto& request) { return request.path == path; }));
}

void TestHttpServer::ClearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.clear();
  unexpected_.clear();
}

// Counts what the log holds, not what arrives after the call: earlier requests count, and those
// removed by ClearLog() do not. While logging is off nothing is added, so a count not yet reached
// ends in the time-out.
bool TestHttpServer::WaitForRequests(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return logChanged_.wait_for(lock, timeout,
                              [&] { return static_cast<int>(log_.size()) >= count; });
}

// Logs the request and picks its answer under one lock, so log order and sequence order agree when
// several connections ask at once.
HttpResponse TestHttpServer::Resolve(const HttpRequestRecord& request) {
  HttpHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keepLog_) {
      log_.push_back(request);
      logChanged_.notify_all();
    }
    auto it = routes_.find(request.path);
    if (it == routes_.end() && fallback_) {
      handler = fallback_;
    } else if (it == routes_.end()) {
      if (keepLog_) unexpected_.push_back(request);
      const UnexpectedRequestReporter reporter = g_unexpectedRequestReporter.load();
      // Strictness does not depend on the log being kept. The reporter runs with mutex_ held, so
      // it must not call back into this server's locking methods.
      if (strict_ && reporter) {
        reporter("unexpected request: " + request.method + " " + request.target);
      }
      return HttpResponse::Text(404, "no route");
    } else if (!it->second.handler) {
      Route& route = it->second;
      // A route with neither answers nor a handler gets the same 404 as a missing one, but is not
      // counted as unexpected.
      if (route.sequence.empty()) return HttpResponse::Text(404, "no route");
      HttpResponse response = route.sequence[route.next];
      // Stops at the last index, which makes the last answer repeat: with two answers, next goes
      // 0, 1, 1.
      if (route.next + 1 < route.sequence.size()) ++route.next;
      return response;
    } else {
      // Copied, so the route may be replaced or removed while the handler runs. Handlers of
      // different connections may run at the same time.
      handler = it->second.handler;
    }
  }
  // Outside the lock: a handler may look at the log.
  return handler(request);
}

void TestHttpServer::ServeConnection(ServerStream& stream, int connectionId) {
  std::string carry;
  while (ServeRequest(stream, connectionId, carry)) {
  }
}

bool TestHttpServer::ServeRequest(ServerStream& stream, int connectionId, std::string& carry) {
  HttpRequestRecord request;
  request.connectionId = connectionId;
  // The same carry goes into every read on a connection, so bytes received past the end of one
  // request can begin the next.
  ReadRequestResult result = ReadHttpRequest(stream, carry, request);
  if (result == ReadRequestResult::kClosed) return false;
  if (result == ReadRequestResult::kMalformed) {
    // A malformed request never reaches Resolve(), so it is neither logged nor counted by
    // WaitForRequests().
    stream.Write(
        BuildResponseHead(400, "", {{"Content-Length", "0"}, {"Connection", "close"}}));
    return false;
  }
  HttpResponse response = Resolve(request);
  return Answer(stream, request, response);
}

bool TestHttpServer::Answer(ServerStream& stream, const HttpRequestRecord& request,
                            const HttpResponse& script) {
  HttpResponse response = script;
  // A reference into the local copy: where response is replaced below by a 403 or 500, the faults
  // go back to their defaults too, and that error is sent plainly.
  const HttpFaults& faults = response.faults;
  if (faults.closeWithoutAnswer) return false;
  if (faults.neverAnswer) {
    // Hold the connection open without a byte until the client gives up
    // (its end is seen as a failed read) or the server stops.
    char byte;
    while (!stopping() && stream.Read(&byte, 1) > 0) {
    }
    return false;
  }

  if (!response.requiredCookie.empty() &&
      request.Header("Cookie").find(response.requiredCookie) == std::string::npos) {
    response = HttpResponse::Text(403, "cookie missing");
  }

  // The representation: from memory or from a file.
  velna::ScopedFd file;
  int64_t total = static_cast<int64_t>(response.body.size());
  // Opened and measured for each answer, so the size used for ranges and Content-Length is the
  // file's size at this request.
  if (!response.bodyFile.empty()) {
    file.reset(open(response.bodyFile.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!file || fstat(file.get(), &st) != 0) {
      response = HttpResponse::Text(500, "cannot read " + response.bodyFile);
      // Without a descriptor SendBody() takes the bytes from memory, here the error text.
      file.reset();
      total = static_cast<int64_t>(response.body.size());
    } else {
      total = st.st_size;
    }
  }

  int status = response.status;
  int64_t offset = 0;
  int64_t length = total;
  HttpHeaderList headers = response.headers;
  const bool isHead = request.method == "HEAD";

  // Checked before Range, so a matching If-None-Match gives 304 even when a range is asked for.
  if (status == 200 && !response.etag.empty() &&
      request.Header("If-None-Match") == response.etag) {
    status = 304;
    length = 0;
  } else if (status == 200 && response.ranges && !faults.ignoreRange &&
             request.HasHeader("Range")) {
    std::string ifRange = request.Header("If-Range");
    const std::optional<std::string> lastModified = FindHeader(headers, "Last-Modified");
    bool rangeApplies = ifRange.empty() || ifRange == response.etag ||
                        (lastModified && ifRange == *lastModified);
    // Any other kind of range, such as a list, leaves status, offset and length alone, and the
    // whole body goes out with 200. For 10 bytes, "bytes=7-" gives first 7 and last 9, so offset 7
    // and length 3.
    ByteRange range = ParseRange(request.Header("Range"), total);
    if (rangeApplies && range.kind == ByteRange::Kind::kSatisfiable) {
      status = 206;
      offset = range.first;
      length = range.last - range.first + 1;
      headers.emplace_back("Content-Range", faults.contentRange.empty()
                                                ? "bytes " + std::to_string(range.first) + "-" +
                                                      std::to_string(range.last) + "/" +
                                                      std::to_string(total)
                                                : faults.contentRange);
    } else if (rangeApplies && range.kind == ByteRange::Kind::kUnsatisfiable) {
      status = 416;
      offset = 0;
      length = 0;
      headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
      if (!response.validatorsOn416) {
        // Has to happen before the ETag header is added from this field further down.
        response.etag.clear();
        std::erase_if(headers, [](const auto& header) {
          return strcasecmp(header.first.c_str(), "Last-Modified") == 0;
        });
      }
    }
  }
  // A reason scripted for the 200 would not fit the new status; empty selects the usual phrase.
  if (status == 206 || status == 416) response.reason.clear();

  const bool announced = !faults.noContentLength && !faults.chunked;
  if (faults.chunked) {
    headers.emplace_back("Transfer-Encoding", "chunked");
  } else if (announced && !FindHeader(headers, "Content-Length")) {
    // Follows the range, not the whole representation: 10 bytes with 3 extra announce 13. Endless
    // extra bytes (-1) add nothing here.
    headers.emplace_back("Content-Length",
                         std::to_string(length + std::max<int64_t>(faults.extraBytes, 0)));
  }
  if (!response.etag.empty()) headers.emplace_back("ETag", response.etag);
  if (response.ranges && (status == 200 || status == 206)) {
    headers.emplace_back("Accept-Ranges", "bytes");
  }
  // Every fault that leaves the client unable to find the end of the body, or that cuts it, rules
  // out reuse. It is decided before the head is written so that "Connection: close" can be
  // announced.
  bool keepAlive = !WantsClose(request) && faults.dropAfterBytes < 0 &&
                   faults.shortBodyBy <= 0 && !faults.closeAfterAnswer &&
                   !faults.noContentLength && faults.extraBytes >= 0;
  if (!keepAlive) headers.emplace_back("Connection", "close");

  if (faults.delay.count() > 0 && !SleepFor(faults.delay)) return false;
  if (!stream.Write(BuildResponseHead(status, response.reason, headers))) return false;
  // A chunked answer counts as having a body even at length 0, because its terminating chunk must
  // still be sent.
  const bool hasBody = length != 0 || faults.extraBytes != 0 || faults.chunked;
  if (isHead || status == 304 || !hasBody) return keepAlive;
  if (!SendBody(stream, response, file.get(), offset, length)) return false;
  return keepAlive;
}

// In chunked form `data` must not be empty, since a chunk of size 0 ends the body; SendBody()
// passes at least one byte.
bool TestHttpServer::WritePiece(ServerStream& stream, const std::string& data, bool chunked) {
  if (!chunked) return stream.Write(data);
  char size[32];
  std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
  return stream.Write(size + data + "\r\n");
}

bool TestHttpServer::SendBody(ServerStream& stream, const HttpResponse& response, int fileFd,
                              int64_t offset, int64_t length) {
  const HttpFaults& faults = response.faults;
  // The body, then the extra bytes (a pattern that is not the body's).
  const int64_t extra = faults.extraBytes < 0 ? HttpFaults::kEndlessBytes : faults.extraBytes;
  // With length 10, shortBodyBy 4 gives 6 bytes to send, and extraBytes 3 alone gives 13.
  int64_t toSend =
      std::max<int64_t>(0, length - std::max<int64_t>(0, faults.shortBodyBy)) + extra;
  // A drop point at or past the end is no drop: the body is sent in full.
  bool drop = faults.dropAfterBytes >= 0 && faults.dropAfterBytes < toSend;
  if (drop) toSend = faults.dropAfterBytes;
  bool stalled = false;

  int64_t chunkLimit = kChunkBytes;
  if (faults.bytesPerSecond > 0) {
    // About 20 pieces a second keep the pace even: 10,000 bytes per second gives pieces of 500.
    // The lower bound of 1 keeps the loop moving at very low rates.
    chunkLimit = std::clamp<int64_t>(faults.bytesPerSecond / 20, 1, kChunkBytes);
  }
  auto start = std::chrono::steady_clock::now();
  std::string chunk;
  int64_t sent = 0;
  while (sent < toSend) {
    if (!stalled && faults.stallAfterBytes >= 0 && sent >= faults.stallAfterBytes) {
      stalled = true;
      if (!SleepFor(faults.stallFor)) return false;
    }
    int64_t size = std::min(chunkLimit, toSend - sent);
    // Ends this piece exactly at the stall point, so with stallAfterBytes 4 the client has 4 bytes
    // before the wait.
    if (!stalled && faults.stallAfterBytes > sent) {
      size = std::min(size, faults.stallAfterBytes - sent);
    }
    if (sent >= length) {
      chunk.assign(static_cast<size_t>(size), '~');
    } else if (fileFd >= 0) {
      // Stops at the body's end, so body and filler bytes never share a piece.
      chunk.resize(static_cast<size_t>(std::min(size, length - sent)));
      ssize_t n = pread(fileFd, chunk.data(), chunk.size(), offset + sent);
      // The file became shorter after it was measured, or the read failed. The announced length
      // can't be met, so the connection ends.
      if (n <= 0) return false;
      chunk.resize(static_cast<size_t>(n));
    } else {
      chunk.assign(response.body, static_cast<size_t>(offset + sent),
                   static_cast<size_t>(std::min(size, length - sent)));
    }
    if (stopping() || !WritePiece(stream, chunk, faults.chunked)) return false;
    sent += static_cast<int64_t>(chunk.size());
    if (faults.bytesPerSecond > 0) {
      // Due times are reckoned from the start of the body, not from the last piece, so time lost
      // in writes and sleeps does not add up. At 10,000 bytes per second, 500 bytes are due after
      // 50 ms.
      auto due = start + std::chrono::microseconds(sent * 1'000'000 / faults.bytesPerSecond);
      auto now = std::chrono::steady_clock::now();
      if (due > now &&
          !SleepFor(std::chrono::duration_cast<std::chrono::milliseconds>(due - now))) {
        return false;
      }
    }
  }
  // Before the final chunk, so a chunked body that was cut also lacks its terminator.
  if (drop || faults.shortBodyBy > 0) return false;
  if (faults.chunked && !stream.Write("0\r\n\r\n")) return false;
  // Without a Content-Length the close is what marks the end of the body.
  return !faults.noContentLength;
}

}  // namespace velna::testing
