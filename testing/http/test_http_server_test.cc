/*
 * Checks the scripted server from the outside, over raw sockets, so that the exact bytes of an
 * answer can be compared. Most tests set routes, send a hand-written request through Get() or
 * Exchange(), and look at the status line, header lines and body; others read the server's request
 * log as well. Exchange() reads until the connection ends, so its requests ask for a close or meet
 * a fault that causes one. Tests that need a connection to stay open, or to be left early, work on
 * the socket directly. The gzip helpers are checked at the end against zlib.
 */
#include "testing/http/test_http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "foundation/base/scoped_fd.h"
#include "testing/http/gzip.h"
#include "testing/http/loopback_client.h"
#include "testing/temp_dir.h"

namespace velna::testing {
namespace {

using std::chrono::milliseconds;

// Uses EXPECT because the fatal ASSERT macros work only in functions returning void; after a
// failure the caller goes on with an empty descriptor.
velna::ScopedFd Connect(uint16_t port) {
  velna::ScopedFd fd = ConnectToLoopback(port);
  EXPECT_TRUE(fd);
  return fd;
}

// Sends `request` as is and returns everything the server sends until it
// closes the connection (or 10 s pass).
std::string Exchange(uint16_t port, const std::string& request) {
  velna::ScopedFd fd = Connect(port);
  // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
  // the test process.
  EXPECT_EQ(static_cast<ssize_t>(request.size()),
            send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL));
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd.get(), buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  // A close, an error and a time-out all end up here with the bytes received so far, so callers
  // must check the content.
  return answer;
}

// `extra` holds complete header lines, each with its own CRLF. "Connection: close" makes the
// server end the connection after the answer, which is what lets Exchange() return promptly.
std::string Get(uint16_t port, const std::string& path, const std::string& extra = "",
                const std::string& method = "GET") {
  return Exchange(port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra +
                            "Connection: close\r\n\r\n");
}

// Returns the bytes after the first blank line as sent, with any chunk framing left in. A missing
// blank line gives "" just like an empty body, so tests expecting no body also check the head.
std::string BodyOf(const std::string& answer) {
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string StatusLineOf(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

// The line breaks on both sides force a match of the whole line: "Content-Length: 1" is not found
// in "Content-Length: 10". The last header matches too, as its CRLF comes before the blank line's.
bool HasLine(const std::string& answer, const std::string& line) {
  return answer.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Each digit equals its own offset, so a body shows directly which range was served: "234" is
// bytes 2 to 4.
HttpResponse Digits() {
  HttpResponse response;
  response.body = "0123456789";
  response.etag = "\"v1\"";
  return response;
}

TEST(TestHttpServerTest, ServesRoutesAndLogsEveryRequest) {
  TestHttpServer server;
  // Header() returns a reference to the temporary from Text(); SetRoute() takes its answer by
  // value, so the route keeps its own copy.
  server.SetRoute("/a", HttpResponse::Text(200, "alpha").Header("X-Test", "1"));
  std::string answer = Get(server.port(), "/a?q=1", "Cookie: c=1\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(answer));
  EXPECT_TRUE(HasLine(answer, "X-Test: 1"));
  EXPECT_TRUE(HasLine(answer, "Content-Length: 5"));
  EXPECT_EQ("alpha", BodyOf(answer));

  // The server is not strict, so the unknown path is only recorded, in the request log and in the
  // unexpected list, and does not fail the test.
  answer = Get(server.port(), "/missing");
  EXPECT_EQ("HTTP/1.1 404 Not Found", StatusLineOf(answer));

  auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/a?q=1", requests[0].target);
  EXPECT_EQ("/a", requests[0].path);
  EXPECT_EQ("q=1", requests[0].query);
  // Sent as "Cookie" and looked up as "cookie": header names are matched without regard to case.
  EXPECT_EQ("c=1", requests[0].Header("cookie"));
  EXPECT_EQ(1, server.RequestCount("/a"));
  ASSERT_EQ(1u, server.UnexpectedRequests().size());
  EXPECT_EQ("/missing", server.UnexpectedRequests()[0].path);

  // An address in the query is no absolute target.
  answer = Get(server.port(), "/a?u=https://h.velna.test/p?x=1");
  EXPECT_EQ("alpha", BodyOf(answer));
  EXPECT_EQ("/a", server.Requests().back().path);
  EXPECT_EQ("u=https://h.velna.test/p?x=1", server.Requests().back().query);
}

TEST(TestHttpServerTest, ReadsRequestBodiesPlainAndChunked) {
  TestHttpServer server;
  server.SetRoute("/post", HttpResponse::Text(201, ""));
  // The answer itself is not needed. A request is logged before it is answered, so once Exchange()
  // has seen the connection end the log can be read without waiting.
  Exchange(server.port(),
           "POST /post HTTP/1.1\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  Exchange(server.port(),
           "PUT /post HTTP/1.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
           "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  auto requests = server.Requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("hello", requests[0].body);
  EXPECT_EQ("PUT", requests[1].method);
  // The chunks of 3 and 2 bytes are joined without their size lines. The PUT reaches the same
  // route as the POST because routes are matched by path alone.
  EXPECT_EQ("abcde", requests[1].body);
}

TEST(TestHttpServerTest, AnswersRangesEtagsAndHead) {
  TestHttpServer server;
  server.SetRoute("/d", Digits());
  // One row per request against the same 10-byte body. An end past the body is cut to the last
  // byte, so "5-100" becomes 5-9; a start equal to the size, "10-", can't be satisfied; a list of
  // ranges and an outdated If-Range fall back to the whole body.
  struct Case {
    std::string extra;
    std::string method;
    std::string status;
    std::string body;
    std::string contentRange;  // expected header line, "" for none
  } cases[] = {
      {"", "GET", "HTTP/1.1 200 OK", "0123456789", ""},
      {"Range: bytes=2-4\r\n", "GET", "HTTP/1.1 206 Partial Content", "234",
       "Content-Range: bytes 2-4/10"},
      {"Range: bytes=7-\r\n", "GET", "HTTP/1.1 206 Partial Content", "789",
       "Content-Range: bytes 7-9/10"},
      {"Range: bytes=-2\r\n", "GET", "HTTP/1.1 206 Partial Content", "89",
       "Content-Range: bytes 8-9/10"},
      {"Range: bytes=5-100\r\n", "GET", "HTTP/1.1 206 Partial Content", "56789",
       "Content-Range: bytes 5-9/10"},
      {"Range: bytes=10-\r\n", "GET", "HTTP/1.1 416 Range Not Satisfiable", "",
       "Content-Range: bytes */10"},
      {"Range: bytes=0-1,4-5\r\n", "GET", "HTTP/1.1 200 OK", "0123456789", ""},
      {"Range: bytes=2-4\r\nIf-Range: \"old\"\r\n", "GET", "HTTP/1.1 200 OK", "0123456789", ""},
      {"Range: bytes=2-4\r\nIf-Range: \"v1\"\r\n", "GET", "HTTP/1.1 206 Partial Content", "234",
       "Content-Range: bytes 2-4/10"},
      {"If-None-Match: \"v1\"\r\n", "GET", "HTTP/1.1 304 Not Modified", "", ""},
      {"", "HEAD", "HTTP/1.1 200 OK", "", ""},
  };
  for (const auto& c : cases) {
    // Names the row in failure messages, since all rows share the checks below.
    SCOPED_TRACE(c.method + " " + c.extra);
    std::string answer = Get(server.port(), "/d", c.extra, c.method);
    EXPECT_EQ(c.status, StatusLineOf(answer));
    EXPECT_EQ(c.body, BodyOf(answer));
    // Holds for 304 and 416 as well; the latter because validatorsOn416 is true by default.
    EXPECT_TRUE(HasLine(answer, "ETag: \"v1\""));
    if (!c.contentRange.empty()) {
      EXPECT_TRUE(HasLine(answer, c.contentRange));
    }
  }
  // HEAD announces the length of the GET body.
  EXPECT_TRUE(HasLine(Get(server.port(), "/d", "", "HEAD"), "Content-Length: 10"));
}

TEST(TestHttpServerTest, ServesBodiesFromFiles) {
  TempDir dir;
  // Larger than one 16 KiB piece, so the file is read in seven steps. The letters repeat every 26
  // bytes, which does not divide the piece size, so a piece read from a wrong multiple of it would
  // usually show.
  std::string big(100'000, 'x');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  HttpResponse response;
  response.bodyFile = dir.WriteFile("big.bin", big);
  TestHttpServer server;
  server.SetRoute("/big", response);
  EXPECT_EQ(big, BodyOf(Get(server.port(), "/big")));
  // Offset 70,000 lies inside the fifth piece of the full body. 70,000 % 26 is 8, so the ten bytes
  // are "ijklmnopqr".
  EXPECT_EQ(big.substr(70'000, 10),
            BodyOf(Get(server.port(), "/big", "Range: bytes=70000-70009\r\n")));
}

TEST(TestHttpServerTest, RangeFaultsLieAsAsked) {
  TestHttpServer server;
  HttpResponse ignore = Digits();
  ignore.faults.ignoreRange = true;
  server.SetRoute("/ignore", ignore);
  HttpResponse wrong = Digits();
  // Claims as many bytes as the true range 2-4, so only the position is wrong; the body sent is
  // still "234".
  wrong.faults.contentRange = "bytes 5-7/10";
  server.SetRoute("/wrong", wrong);

  std::string answer = Get(server.port(), "/ignore", "Range: bytes=2-4\r\n");
  EXPECT_EQ("HTTP/1.1 200 OK", StatusLineOf(answer));
  EXPECT_EQ("0123456789", BodyOf(answer));

  answer = Get(server.port(), "/wrong", "Range: bytes=2-4\r\n");
  EXPECT_EQ("HTTP/1.1 206 Partial Content", StatusLineOf(answer));
  EXPECT_TRUE(HasLine(answer, "Content-Range: bytes 5-7/10"));
  EXPECT_EQ("234", BodyOf(answer));
}

TEST(TestHttpServerTest, CutsBodiesShortAndDropsConnections) {
  TestHttpServer server;
  HttpResponse shortBody = Digits();
  // 10 bytes are announced and 10 - 4 = 6 are sent.
  shortBody.faults.shortBodyBy = 4;
  server.SetRoute("/short", shortBody);
  HttpResponse drop = Digits();
  drop.faults.dropAfterBytes = 3;
  server.SetRoute("/drop", drop);
  HttpResponse closeAtOnce = Digits();
  closeAtOnce.faults.closeWithoutAnswer = true;
  server.SetRoute("/nothing", closeAtOnce);

  std::string answer = Get(server.port(), "/short");
  EXPECT_TRUE(HasLine(answer, "Content-Length: 10"));
  EXPECT_EQ("012345", BodyOf(answer));
  // The drop counts bytes after range selection: the range starts at offset 4 and has 6 bytes, of
  // which 3 are sent, "456".
  answer = Get(server.port(), "/drop", "Range: bytes=4-\r\n");
  EXPECT_TRUE(HasLine(answer, "Content-Length: 6"));
  EXPECT_EQ("456", BodyOf(answer));
  EXPECT_EQ("", Get(server.port(), "/nothing"));
}

TEST(TestHttpServerTest, SendsBodiesWithoutLengthInChunksAndWithoutEnd) {
  TestHttpServer server;
  HttpResponse unannounced = Digits();
  unannounced.faults.noContentLength = true;
  server.SetRoute("/unannounced", unannounced);
  HttpResponse chunked = Digits();
  chunked.faults.chunked = true;
  // Extra bytes go inside the chunked framing as chunks of their own, ahead of the terminating
  // one.
  chunked.faults.extraBytes = 2;
  server.SetRoute("/chunked", chunked);
  HttpResponse longer = Digits();
  longer.faults.extraBytes = 3;
  server.SetRoute("/longer", longer);
  HttpResponse endless = Digits();
  endless.faults.noContentLength = true;
  // -1 asks for filler without end, so Exchange() can't be used for this route: it would keep
  // collecting.
  endless.faults.extraBytes = -1;
  server.SetRoute("/endless", endless);

  std::string answer = Get(server.port(), "/unannounced");
  EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(HasLine(answer, "Connection: close"));
  EXPECT_EQ("0123456789", BodyOf(answer));
  answer = Get(server.port(), "/chunked");
  EXPECT_TRUE(HasLine(answer, "Transfer-Encoding: chunked"));
  // "a" is 10 in hexadecimal, the size of the body's chunk; the two filler bytes follow as a
  // second chunk, then the empty chunk that ends the body.
  EXPECT_EQ("a\r\n0123456789\r\n2\r\n~~\r\n0\r\n\r\n", BodyOf(answer));
  answer = Get(server.port(), "/longer");
  EXPECT_TRUE(HasLine(answer, "Content-Length: 13"));
  EXPECT_EQ("0123456789~~~", BodyOf(answer));
  // Without end: the client reads what it wants and goes.
  velna::ScopedFd fd = Connect(server.port());
  const std::string request = "GET /endless HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(static_cast<ssize_t>(request.size()),
            send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL));
  std::string received;
  char buffer[65536];
  // 4 MiB is far beyond the 10-byte body, which shows that the filler keeps coming. The socket is
  // declared after the server, so it closes first when the test ends.
  while (received.size() < 4u * 1024 * 1024) {
    const ssize_t n = recv(fd.get(), buffer, sizeof buffer, 0);
    // A close or a failed read before that amount ends the test here; otherwise the loop would not
    // finish.
    ASSERT_GT(n, 0);
    received.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_EQ("0123456789~~~", BodyOf(received).substr(0, 13));
}

TEST(TestHttpServerTest, StallsDelaysAndRateLimits) {
  TestHttpServer server;
  HttpResponse stall = Digits();
  // The server sends "0123", waits, then sends the rest.
  stall.faults.stallAfterBytes = 4;
  stall.faults.stallFor = milliseconds(300);
  server.SetRoute("/stall", stall);
  HttpResponse slow;
  slow.body = std::string(4000, 's');
  slow.faults.bytesPerSecond = 10'000;  // 0.4 s for the body
  slow.faults.delay = milliseconds(100);
  server.SetRoute("/slow", slow);

  // The clock starts before the connection is made, and only lower bounds are checked, so a slow
  // machine can't fail this test by being slow.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ("0123456789", BodyOf(Get(server.port(), "/stall")));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));

  start = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.body, BodyOf(Get(server.port(), "/slow")));
  // The delay of 100 ms plus 4000 bytes at 10,000 per second make 500 ms; the bound leaves some
  // room for rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(450));
}

TEST(TestHttpServerTest, StopCutsConnectionsThatNeverGetAnAnswer) {
  // On the heap so that the test can destroy the server while its client is still connected.
  auto server = std::make_unique<TestHttpServer>();
  HttpResponse never;
  never.faults.neverAnswer = true;
  server->SetRoute("/never", never);
  velna::ScopedFd fd = Connect(server->port());
  std::string request = "GET /never HTTP/1.1\r\nHost: x\r\n\r\n";
  send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // Logging comes before answering, so the server has read the request and the stop below meets a
  // connection still owed an answer.
  ASSERT_TRUE(server->WaitForRequests(1));
  auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  char byte;
  // 0 means an orderly end without a byte of answer; a time-out or reset would give -1.
  EXPECT_EQ(0, recv(fd.get(), &byte, 1, 0));
}

TEST(TestHttpServerTest, KeepsConnectionsAliveAndPlaysSequences) {
  TestHttpServer server;
  server.SetRouteSequence("/seq", {HttpResponse::Text(503, "busy").Header("Retry-After", "1"),
                                   HttpResponse::Text(200, "ok")});
  // All three requests go out in one send, so the server must find the second and third in data it
  // may already have read. Only the last asks for a close, which ends Exchange().
  std::string answer = Exchange(server.port(),
                                "GET /seq HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /seq HTTP/1.1\r\nHost: x\r\n\r\n"
                                "GET /seq HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(std::string::npos, answer.find("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_NE(std::string::npos, answer.find("Retry-After: 1\r\n"));
  size_t first = answer.find("HTTP/1.1 200 OK");
  ASSERT_NE(std::string::npos, first);
  // The sequence has two answers for three requests, so the second 200 is the last answer
  // repeated.
  EXPECT_NE(std::string::npos, answer.find("HTTP/1.1 200 OK", first + 1));
  EXPECT_EQ(1, server.ConnectionCount());
  auto requests = server.Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(requests[0].connectionId, requests[2].connectionId);
}

// A connection counts as open until the server has seen it end: a kept-alive
// one until its client closes it, one whose client went while its answer was
// held back until that answer fails. Once none is open, every request sent
// on them is logged. So with a thread per connection and with a pool.
TEST(TestHttpServerTest, ConnectionsCountAsOpenUntilTheServerHasSeenThemEnd) {
  // 0 workers means a thread per connection, 2 means a pool of two threads.
  for (const size_t workers : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(workers);
    TestHttpServer server(nullptr, ConnectionThreads{workers});
    HttpResponse late = HttpResponse::Text(200, "late");
    late.faults.delay = milliseconds(200);
    server.SetRoute("/late", late);
    server.SetRoute("/ok", HttpResponse::Text(200, "ok"));
    EXPECT_EQ(0, server.OpenConnectionCount());

    velna::ScopedFd kept = Connect(server.port());
    const std::string get = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(static_cast<ssize_t>(get.size()),
              send(kept.get(), get.data(), get.size(), MSG_NOSIGNAL));
    std::string answer;
    char buffer[4096];
    ssize_t n;
    // Reads only up to the end of the body: the connection is kept alive, so waiting for it to
    // close would run into the time-out.
    while (answer.find("\r\n\r\nok") == std::string::npos &&
           (n = recv(kept.get(), buffer, sizeof buffer, 0)) > 0) {
      answer.append(buffer, n);
    }
    EXPECT_EQ(1, server.OpenConnectionCount());
    EXPECT_FALSE(server.WaitUntilNoOpenConnection(milliseconds(100)));

    const std::string getLate = "GET /late HTTP/1.1\r\nHost: x\r\n\r\n";
    for (int i = 0; i < 5; ++i) {
      // Closed at the end of each round, right after sending, so the client is gone while its
      // answer is still held back for 200 ms.
      velna::ScopedFd gone = Connect(server.port());
      ASSERT_EQ(static_cast<ssize_t>(getLate.size()),
                send(gone.get(), getLate.data(), getLate.size(), MSG_NOSIGNAL));
    }
    kept.reset();
    ASSERT_TRUE(server.WaitUntilNoOpenConnection());
    EXPECT_EQ(0, server.OpenConnectionCount());
    // One request for /ok and five for /late. The abandoned ones count too, because they are
    // logged before the delay begins.
    EXPECT_EQ(6, server.RequestCount());
    EXPECT_EQ(5, server.RequestCount("/late"));
  }
}

TEST(TestHttpServerTest, ChecksCookiesAndRunsHandlers) {
  TestHttpServer server;
  server.SetRoute("/login", HttpResponse::Text(200, "").Header("Set-Cookie", "sid=42; Path=/"));
  HttpResponse secret = HttpResponse::Text(200, "inside");
  secret.requiredCookie = "sid=42";
  server.SetRoute("/secret", secret);
  server.SetRouteHandler("/echo", [](const HttpRequestRecord& request) {
    return HttpResponse::Text(200, request.method + ":" + request.query);
  });

  EXPECT_TRUE(HasLine(Get(server.port(), "/login"), "Set-Cookie: sid=42; Path=/"));
  // Get() keeps no cookies between calls, so the Set-Cookie from /login has no effect here and the
  // request arrives without one.
  EXPECT_EQ("HTTP/1.1 403 Forbidden", StatusLineOf(Get(server.port(), "/secret")));
  // The required cookie is looked for anywhere in the header, so another one may come before it.
  EXPECT_EQ("inside", BodyOf(Get(server.port(), "/secret", "Cookie: a=1; sid=42\r\n")));
  EXPECT_EQ("GET:x=1", BodyOf(Get(server.port(), "/echo?x=1")));
}

// Unpacks in a single call. *ok is true only if the stream is complete and passes its checks;
// after a failure the result is whatever was unpacked until then.
std::string Gunzip(const std::string& data, bool* ok) {
  z_stream stream{};
  inflateInit2(&stream, 31);
  // Room for 64 KiB. Z_FINISH needs the whole output to fit, so longer data would set *ok to false
  // even if it is sound.
  std::string out(1 << 16, '\0');
  // zlib's input pointer is not const by default, but inflate() does not write through it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  *ok = inflate(&stream, Z_FINISH) == Z_STREAM_END;
  out.resize(stream.total_out);
  inflateEnd(&stream);
  return out;
}

TEST(TestHttpServerTest, GzipHelpersMakeGoodAndDamagedBodies) {
  bool ok = false;
  EXPECT_EQ("hello hello hello", Gunzip(GzipText("hello hello hello"), &ok));
  EXPECT_TRUE(ok);
  std::string damaged = DamagedGzipText("hello hello hello");
  // The first byte of the gzip signature is still there, so the damage lies further in and shows
  // only when the data is unpacked.
  EXPECT_EQ('\x1f', damaged[0]);
  Gunzip(damaged, &ok);
  EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace velna::testing
