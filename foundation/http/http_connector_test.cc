/*
 * Drives HTTPConnector against scripted servers on the local machine and checks what
 * sendHTTPRequest() returns, what the server recorded and what was logged. The fixture clears the
 * proxy and CA variables; a test that needs one sets it with a ScopedEnv of its own, which has to
 * stay alive while the requests run. Result codes are mostly written as plain numbers, so changing
 * a constant in the header shows up here. The cancel and stop tests run the request on a worker
 * thread and act once the server has seen it, since only then is there a running attempt to end.
 * The time bounds lie well below the request's own time-out, so a pass cannot come from that
 * time-out.
 */
#include "foundation/http/http_connector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <thread>

#include "foundation/logging/logger.h"
#include "foundation/threading/thread_stop.h"
#include "testing/http/gzip.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/test_proxy_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace VORERaruz {
namespace {

using velna::testing::HttpResponse;
using velna::testing::ScopedEnv;
using velna::testing::ScopedNoProxyEnvironment;
using velna::testing::TestHttpServer;
using velna::testing::TestProxyServer;
using Headers = std::map<std::string, std::string>;

// Every test starts without proxies or an extra CA from the environment.
class HTTPConnectorTest : public ::testing::Test {
 protected:
  ScopedNoProxyEnvironment noProxy_;
  // A test body that declares its own ScopedEnv for this variable destroys it before the fixture's
  // members go, so the two changes are undone in reverse order.
  ScopedEnv caFile_{"VELNA_CA_FILE", std::nullopt};
};

// Fields not set here keep their defaults: no headers, an empty body, port 0 and no compression.
// Callers change the method or add a body on the returned copy. The time-out is always passed on
// because the struct's own default is 0.
HTTPRequest Get(const std::string& baseUrl, const std::string& path, int timeout = 10) {
  HTTPRequest request;
  request.baseUrl = baseUrl;
  request.path = path;
  request.method = "GET";
  request.timeout = timeout;
  return request;
}

// Serves `path` of `server` with a connection that takes the request and
// never answers it.
void RouteThatNeverAnswers(TestHttpServer& server, const std::string& path) {
  HttpResponse never;
  never.faults.neverAnswer = true;
  server.SetRoute(path, never);
}

// Looks for a substring in every recorded line, whatever its level. A false result also comes from
// an empty log, so a test that relies on absence should first check that something was logged.
bool LogMentions(const VORERaruz::testing::UtilLogRecorder& log, const std::string& text) {
  for (const auto& line : log.LevelTextLines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(HTTPConnectorTest, MissingMethodOrUrlSendsNothing) {
  TestHttpServer server;
  VORERaruz::testing::UtilLogRecorder log;
  HTTPConnector connector;
  Headers headers;
  std::string body;
  HTTPRequest request = Get(server.Url(), "/x");
  request.method = "";
  EXPECT_EQ(4, connector.sendHTTPRequest(request, &headers, body));
  // The request is built anew because the method was blanked above; this way the URL alone is
  // missing.
  request = Get("", "/x");
  EXPECT_EQ(4, connector.sendHTTPRequest(request, &headers, body));
  // No connection at all shows that the arguments are checked before any network work. The
  // whole-list comparison below also rules out further lines, such as the dump of the request.
  EXPECT_EQ(0, server.ConnectionCount());
  EXPECT_EQ((std::vector<std::string>{"50|Invalid arguments to SendHTTPRequest",
                                      "50|Invalid arguments to SendHTTPRequest"}),
            log.LevelTextLines());
}

TEST_F(HTTPConnectorTest, StatusesBodiesAndHeaders) {
  TestHttpServer server;
  server.SetRoute("/ok", HttpResponse::Text(200, "fine").Header("X-Answer", "42"));
  server.SetRoute("/moved", HttpResponse::Text(302, "moved body").Header("Location", "/ok"));
  server.SetRoute("/missing", HttpResponse::Text(404, "not here").Header("X-Why", "gone"));
  server.SetRoute("/broken", HttpResponse::Text(503, "later"));
  // The result code and the HTTP status are separate columns because they differ: the 302 returns
  // 0 while getHTTPResponseCode() gives 302, but the 404 shows up in both. The "/broken" row
  // checks a field the route does not set itself: "later" has 5 bytes, hence Content-Length 5.
  struct Case {
    std::string path;
    int code;
    int status;
    std::string body;
    std::string header;
    std::string value;
  } cases[] = {
      {"/ok", 0, 200, "fine", "X-Answer", "42"},
      {"/moved", 0, 302, "moved body", "Location", "/ok"},
      {"/missing", 404, 404, "not here", "X-Why", "gone"},
      {"/broken", 503, 503, "later", "Content-Length", "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A new connector for each row, because the last status is kept across calls and a stale one
    // could hide a missing update.
    HTTPConnector connector;
    Headers headers;
    std::string body;
    EXPECT_EQ(c.code, connector.sendHTTPRequest(Get(server.Url(), c.path), &headers, body));
    EXPECT_EQ(c.status, connector.getHTTPResponseCode());
    EXPECT_EQ(c.body, body);
    EXPECT_EQ(c.value, headers[c.header]);
  }
  // The redirection was not followed.
  EXPECT_EQ(1, server.RequestCount("/ok"));
}

TEST_F(HTTPConnectorTest, SendsDefaultAndOwnHeadersAndBodies) {
  TestHttpServer server;
  server.SetRoute("/echo", HttpResponse::Text(200, "ok"));
  HTTPConnector connector;
  std::string body;

  HTTPRequest get = Get("http://127.0.0.1", "/echo?a=1");
  get.port = server.port();
  // A GET must drop its body; the server's record is checked for an empty one below.
  get.body = "not sent";
  EXPECT_EQ(0, connector.sendHTTPRequest(get, nullptr, body));

  HTTPRequest post = Get(server.Url(), "/echo");
  post.method = "POST";
  post.body = "<xml/>";
  post.compress = true;
  // Covers three cases at once: User-Agent replaces the connector's default, X-Extra is added, and
  // X-Empty, having no value, is expected not to be sent at all.
  post.headers = {{"User-Agent", "Mine"}, {"X-Extra", "1"}, {"X-Empty", ""}};
  EXPECT_EQ(0, connector.sendHTTPRequest(post, nullptr, body));

  HTTPRequest put = post;
  put.method = "PUT";
  put.body = "put body";
  EXPECT_EQ(0, connector.sendHTTPRequest(put, nullptr, body));

  HTTPRequest del = Get(server.Url(), "/echo");
  del.method = "DELETE";
  EXPECT_EQ(0, connector.sendHTTPRequest(del, nullptr, body));

  auto requests = server.Requests();
  // The checks below index the requests in the order they were sent, so a wrong count has to end
  // the test here.
  ASSERT_EQ(4u, requests.size());
  EXPECT_EQ("GET", requests[0].method);
  EXPECT_EQ("/echo?a=1", requests[0].target);
  EXPECT_EQ("", requests[0].body);
  EXPECT_EQ("Vorella", requests[0].Header("User-Agent"));
  EXPECT_EQ("text/xml; charset=utf-8", requests[0].Header("Content-Type"));
  EXPECT_EQ("close", requests[0].Header("Connection"));
  EXPECT_FALSE(requests[0].HasHeader("Accept-Encoding"));

  EXPECT_EQ("POST", requests[1].method);
  EXPECT_EQ("<xml/>", requests[1].body);
  // "<xml/>" is 6 bytes long.
  EXPECT_EQ("6", requests[1].Header("Content-Length"));
  EXPECT_EQ("Mine", requests[1].Header("User-Agent"));
  EXPECT_EQ("1", requests[1].Header("X-Extra"));
  EXPECT_FALSE(requests[1].HasHeader("X-Empty"));
  EXPECT_EQ("compress, gzip", requests[1].Header("Accept-Encoding"));
  // libcurl can add "Expect: 100-continue" to an upload by itself and then holds the body back
  // while it waits for the server's go-ahead.
  EXPECT_FALSE(requests[1].HasHeader("Expect"));

  EXPECT_EQ("PUT", requests[2].method);
  EXPECT_EQ("put body", requests[2].body);
  EXPECT_EQ("DELETE", requests[3].method);
}

TEST_F(HTTPConnectorTest, HeaderFieldsWithLineBreaksAreNotSent) {
  TestHttpServer server;
  server.SetRoute("/x", HttpResponse::Text(200, "ok"));
  HTTPConnector connector;
  std::string body;
  HTTPRequest request = Get(server.Url(), "/x");
  // Written out as it stands, the first value would end its own line and start a second field,
  // X-Injected. The expected outcome is that the offending field is dropped whole while the
  // request still goes out with the other one and returns 0.
  request.headers = {{"X-Bad", "a\r\nX-Injected: 1"}, {"X-Good", "yes"}};
  EXPECT_EQ(0, connector.sendHTTPRequest(request, nullptr, body));
  auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_FALSE(requests[0].HasHeader("X-Injected"));
  EXPECT_FALSE(requests[0].HasHeader("X-Bad"));
  EXPECT_EQ("yes", requests[0].Header("X-Good"));
}

TEST_F(HTTPConnectorTest, TransportFailuresMapToTheirCodes) {
  TestHttpServer server;
  HttpResponse nothing;
  nothing.faults.closeWithoutAnswer = true;
  server.SetRoute("/nothing", nothing);
  HttpResponse shortBody = HttpResponse::Text(200, "0123456789");
  // The answer falls 3 bytes short of its 10-byte body. Such a partial body has to count as a
  // stream error (68), not as a shorter success.
  shortBody.faults.shortBodyBy = 3;
  server.SetRoute("/short", shortBody);
  HttpResponse big = HttpResponse::Text(200, std::string(5000, 'b'));
  server.SetRoute("/big", big);
  HttpResponse bigChunks = big;
  bigChunks.headers = {{"Content-Length", "5000"}};
  server.SetRoute("/big-unannounced", big);
  HttpResponse endless = HttpResponse::Text(200, "a body without end");
  // Without a Content-Length there is no announced size to refuse, so the cap can only take effect
  // by counting the bytes as they arrive.
  endless.faults.noContentLength = true;
  endless.faults.extraBytes = -1;
  server.SetRoute("/endless", endless);

  uint16_t closedPort;
  {
    // Starting a server and destroying it at the end of this block yields a port number that was
    // just in use and now has no listener, so connecting to it is refused.
    TestHttpServer gone;
    closedPort = gone.port();
  }
  // One row per failure class: 68 for a broken answer, 71 for a body over the cap (5000 bytes
  // against 1000), 66 for a failed host lookup, 65 for a refused connection and 5 for a scheme
  // other than HTTP. The lookup row relies on ".invalid", a top-level domain reserved so that it
  // does not resolve.
  struct Case {
    std::string url;
    int code;
    size_t maxBody;
  } cases[] = {
      {server.Url("/nothing"), 68, HTTPConnector::kDefaultMaxBodySize},
      {server.Url("/short"), 68, HTTPConnector::kDefaultMaxBodySize},
      {server.Url("/big"), 71, 1000},
      // The cap holds for a body that never ends (a small one: the time-out
      // of a loaded machine must not come first).
      {server.Url("/endless"), 71, 1024 * 1024},
      {"http://no-such-host.invalid/x", 66, HTTPConnector::kDefaultMaxBodySize},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/x", 65,
       HTTPConnector::kDefaultMaxBodySize},
      {"ftp://127.0.0.1/x", 5, HTTPConnector::kDefaultMaxBodySize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HTTPConnector connector;
    connector.setMaxBodySize(c.maxBody);
    Headers headers;
    std::string body;
    // The row's whole URL goes in as the base URL with an empty path; the two are simply joined,
    // so the result is the same address.
    EXPECT_EQ(c.code, connector.sendHTTPRequest(Get(c.url, ""), &headers, body));
    // Some rows do receive a status line, headers or part of a body before they fail. The outputs
    // must stay empty all the same, so that a caller cannot take a fragment for an answer.
    EXPECT_EQ("", body);
    EXPECT_TRUE(headers.empty());
  }
}

TEST_F(HTTPConnectorTest, ServerThatNeverAnswersTimesOut) {
  TestHttpServer server;
  // The route answers 404 on purpose: a status other than the initial 0 lets the last check tell a
  // kept status from one that was never set or was reset.
  server.SetRoute("/ok", HttpResponse::Text(404, "x"));
  RouteThatNeverAnswers(server, "/never");
  HTTPConnector connector;
  std::string body;
  EXPECT_EQ(404, connector.sendHTTPRequest(Get(server.Url(), "/ok"), nullptr, body));
  body.clear();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(2, connector.sendHTTPRequest(Get(server.Url(), "/never", 1), nullptr, body));
  auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under the 1 s time-out to allow for timer rounding, and shows
  // that the request waited instead of failing early. The upper one leaves room for a loaded
  // machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::seconds(15));
  // The last status stays from the previous answer.
  EXPECT_EQ(404, connector.getHTTPResponseCode());
}

TEST_F(HTTPConnectorTest, CancelEndsOnlyTheRequestItNames) {
  TestHttpServer server;
  RouteThatNeverAnswers(server, "/never");
  server.SetRoute("/ok", HttpResponse::Text(200, "after"));
  EXPECT_FALSE(HTTPConnector::SendCancelPortMessage("no-such-port", 1));

  HTTPConnector connector;
  // -1 is none of the connector's result codes, so it cannot be mistaken for a finished request.
  std::atomic<int> code{-1};
  std::thread worker([&] {
    std::string body;
    code = connector.sendHTTPRequest(Get(server.Url(), "/never", 30), nullptr, body);
  });
  // The GUID is read only after the server has the request: before the first attempt it is empty,
  // and a port can be reached only while its attempt runs.
  ASSERT_TRUE(server.WaitForRequests(1));
  std::string guid = connector.getCancelPortGUID();
  // A GUID in text form has 32 hexadecimal digits and 4 hyphens, 36 characters.
  ASSERT_EQ(36u, guid.size());
  // Other message ids are ignored.
  EXPECT_TRUE(HTTPConnector::SendCancelPortMessage(guid, 2));
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(HTTPConnector::SendCancelPortMessage(guid, 1));
  worker.join();
  EXPECT_EQ(5, code.load());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The port is gone with its attempt, and the next request is not cancelled.
  EXPECT_FALSE(HTTPConnector::SendCancelPortMessage(guid, 1));
  std::string body;
  EXPECT_EQ(0, connector.sendHTTPRequest(Get(server.Url(), "/ok"), nullptr, body));
  EXPECT_EQ("after", body);
  // Each attempt opens a port under a new GUID, so a late cancel meant for an old attempt cannot
  // hit a newer one.
  EXPECT_NE(guid, connector.getCancelPortGUID());
}

// A cancel ends a request whose server says nothing within a moment, not
// at libcurl's next look at its progress (about a second later while an
// HTTPS server says nothing): an event post that a stopped run aborts at
// its deadline must not hold the run's end that long.
TEST_F(HTTPConnectorTest, ACancelEndsARequestToASilentServerWithinAMoment) {
  velna::testing::TempDir dir;
  velna::testing::TestCertificateAuthority ca;
  // The TLS server's certificate is issued by this test CA, so without the variable the handshake
  // would fail and no request would ever be waiting to be cancelled.
  ScopedEnv caFile("VELNA_CA_FILE", ca.WriteCertificate(dir.Path("ca.pem")));
  TestHttpServer plain;
  TestHttpServer secure(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  for (TestHttpServer* server : {&plain, &secure}) {
    SCOPED_TRACE(server->Url());
    RouteThatNeverAnswers(*server, "/events");
    HTTPConnector connector;
    HTTPRequest post = Get(server->Url(), "/events", 30);
    post.method = "POST";
    post.body = "<eventList/>";
    // The second round reuses the connector, which shows that a cancelled attempt leaves nothing
    // behind that would spoil or cancel the next one.
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      std::atomic<int> code{-1};
      std::thread worker([&] {
        std::string body;
        code = connector.sendHTTPRequest(post, nullptr, body);
      });
      // The server's count runs on across the rounds, so round 2 has to wait for the second
      // request; waiting for 1 would return at once.
      ASSERT_TRUE(server->WaitForRequests(round));
      // Long enough for the transfer to be in its idle wait, where libcurl
      // looks at the progress only once a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(1300));
      const auto start = std::chrono::steady_clock::now();
      EXPECT_TRUE(HTTPConnector::SendCancelPortMessage(connector.getCancelPortGUID(), 1));
      worker.join();
      // Cancelled (5), not the request's own time-out: the cancel ended it.
      EXPECT_EQ(5, code.load());
      // The transfer looks at its mark every 50 ms; the bound only keeps
      // well below the request's 30 s, so that a busy machine passes too.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
  }
}

// A stop flag of the thread ends its running request within a moment,
// whatever the server does, and keeps later ones from going out; requests of
// other threads and after the scope run as before.
TEST_F(HTTPConnectorTest, AStopScopeEndsTheThreadsRequests) {
  TestHttpServer server;
  RouteThatNeverAnswers(server, "/never");
  server.SetRoute("/ok", HttpResponse::Text(200, "fine"));
  std::atomic<bool> stop{false};
  std::atomic<int> code{-1};
  std::atomic<int> later{-1};
  std::atomic<int> afterScope{-1};
  std::thread worker([&] {
    HTTPConnector connector;
    std::string body;
    {
      // The flag is tied to the thread that creates the scope, so the scope must be opened inside
      // the worker. It ends at the closing brace, before the third request, while the flag itself
      // stays set.
      VORERaruz::ThreadStopScope scope(stop);
      code = connector.sendHTTPRequest(Get(server.Url(), "/never", 60), nullptr, body);
      // Starts with the flag already set, so it must end as cancelled without reaching the server.
      later = connector.sendHTTPRequest(Get(server.Url(), "/ok"), nullptr, body);
    }
    afterScope = connector.sendHTTPRequest(Get(server.Url(), "/ok"), nullptr, body);
  });
  ASSERT_TRUE(server.WaitForRequests(1));
  // Another thread's request is not stopped by this thread's flag.
  HTTPConnector other;
  std::string otherBody;
  EXPECT_EQ(0, other.sendHTTPRequest(Get(server.Url(), "/ok"), nullptr, otherBody));
  const auto start = std::chrono::steady_clock::now();
  stop = true;
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(HTTPConnector::kSetupFailed, code.load());
  EXPECT_EQ(HTTPConnector::kSetupFailed, later.load());
  EXPECT_EQ(0, afterScope.load());
  // The request made after the stop never went out.
  EXPECT_EQ(1, server.RequestCount("/never"));
  // The two are the other thread's request and the one after the scope; had the request made under
  // the set flag gone out, there would be three.
  EXPECT_EQ(2, server.RequestCount("/ok"));
}

TEST_F(HTTPConnectorTest, GzipBodiesAreInflatedOrKeptWhenDamaged) {
  TestHttpServer server;
  server.SetRoute("/good", HttpResponse::Text(200, velna::testing::GzipText("hello gzip"))
                               .Header("Content-Encoding", "gzip"));
  std::string damaged = velna::testing::DamagedGzipText("hello gzip");
  server.SetRoute("/bad", HttpResponse::Text(200, damaged).Header("Content-Encoding", "gzip"));
  // A stream cut before its end: its first bytes would inflate, but a part
  // is not passed off as the whole answer.
  std::string text;
  // Scattered numbers (0, 7919, 5831, 3743, ...) compress poorly, so the stream stays long and its
  // first half still holds a good deal of text that could be inflated.
  for (int i = 0; i < 2000; ++i) text += std::to_string(i * 7919 % 10007) + " ";
  const std::string whole = velna::testing::GzipText(text);
  const std::string cut = whole.substr(0, whole.size() / 2);
  server.SetRoute("/cut", HttpResponse::Text(200, cut).Header("Content-Encoding", "gzip"));
  VORERaruz::testing::UtilLogRecorder log;
  HTTPConnector connector;
  HTTPRequest request = Get(server.Url(), "/good");
  request.compress = true;
  Headers headers;
  std::string body;
  EXPECT_EQ(0, connector.sendHTTPRequest(request, &headers, body));
  EXPECT_EQ("hello gzip", body);
  // The header still says gzip although the body has been inflated, so a caller must not inflate
  // again on the strength of this field.
  EXPECT_EQ("gzip", headers["Content-Encoding"]);
  EXPECT_FALSE(log.Contains("40|Some error occured in unzip"));

  for (const auto& [path, sent] : {std::pair<std::string, std::string>{"/bad", damaged},
                                   std::pair<std::string, std::string>{"/cut", cut}}) {
    SCOPED_TRACE(path);
    // Cleared for each path, so that the message from the first damaged body cannot satisfy the
    // check for the second.
    log.Clear();
    body.clear();
    request.path = path;
    // A failed inflation does not fail the request: the result is 0, the body holds the bytes as
    // received, and the level 40 line reports the problem.
    EXPECT_EQ(0, connector.sendHTTPRequest(request, &headers, body));
    EXPECT_EQ(sent, body);
    EXPECT_TRUE(log.Contains("40|Some error occured in unzip"));
  }
}

TEST_F(HTTPConnectorTest, SecretsNeverReachTheLog) {
  TestHttpServer server;
  server.SetRoute("/signin", HttpResponse::Text(200, "access_token=TOKENVALUE")
                                 .Header("Set-Cookie", "session=COOKIEVALUE"));
  VORERaruz::testing::UtilLogRecorder log;
  HTTPConnector connector;
  HTTPRequest request = Get(server.Url(), "/signin");
  request.method = "POST";
  // Each secret is a distinct marker word, so a leak names the field it came from. The form
  // content type is what gets both the request and the response body masked.
  request.headers = {{"Authorization", "Bearer AUTHVALUE"},
                     {"Proxy-Authorization", "Basic PROXYVALUE"},
                     {"Cookie", "c=CLIENTCOOKIE"},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "user=me&password=FORMSECRET";
  Headers headers;
  std::string body;
  EXPECT_EQ(0, connector.sendHTTPRequest(request, &headers, body));
  EXPECT_EQ("session=COOKIEVALUE", headers["Set-Cookie"]);
  auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  // Masking concerns the log only: the server must receive the real values, and the caller gets
  // the real cookie.
  EXPECT_EQ("Bearer AUTHVALUE", requests[0].Header("Authorization"));
  EXPECT_EQ("user=me&password=FORMSECRET", requests[0].body);

  // An empty log would pass all the absence checks below without proving anything.
  ASSERT_FALSE(log.LevelTextLines().empty());
  for (const char* secret :
       {"AUTHVALUE", "PROXYVALUE", "CLIENTCOOKIE", "FORMSECRET", "COOKIEVALUE", "TOKENVALUE"}) {
    EXPECT_FALSE(LogMentions(log, secret)) << secret;
  }
  EXPECT_TRUE(LogMentions(log, "Cookie : ****"));
  EXPECT_TRUE(LogMentions(log, "Set-Cookie : ****"));
  // The leading line break ties the match to the start of a line; otherwise the masked
  // "Proxy-Authorization : " line, which ends in the same text, would match.
  EXPECT_FALSE(LogMentions(log, "\nAuthorization : "));  // left out altogether
}

TEST_F(HTTPConnectorTest, PlainRequestsAreLoggedInFull) {
  TestHttpServer server;
  server.SetRoute("/p", HttpResponse::Text(200, "answer"));
  VORERaruz::testing::UtilLogRecorder log;
  HTTPConnector connector;
  HTTPRequest request = Get(server.Url(), "/p");
  request.method = "POST";
  request.body = "<a/>";
  request.headers = {{"X-One", "1"}};
  std::string body;
  EXPECT_EQ(0, connector.sendHTTPRequest(request, nullptr, body));
  // Pins the exact layout, including the missing line break between the body and "Timeout:". Only
  // the caller's own header is listed, not defaults such as User-Agent.
  EXPECT_TRUE(log.Contains(
      "30|Sending HTTP request message:\nMethod = POST\nURL = " + server.Url("/p") +
      "\nRequest headers:\nX-One : 1\nMessage body: <a/>Timeout: "
      "10\nCompression: false"));
  EXPECT_TRUE(log.Contains("20|URL: " + server.Url("/p")));
  EXPECT_TRUE(log.Contains("30|No default proxy present on machine"));
  EXPECT_TRUE(log.Contains("30|HTTP status code received: 200."));
  EXPECT_TRUE(log.Contains("20|RESPONSE Message- \n answer"));
}

TEST_F(HTTPConnectorTest, MaskedBodiesNeverReachTheLog) {
  TestHttpServer server;
  server.SetRoute("/events", HttpResponse::Text(200, "<ack who=\"ANSWERVALUE\"/>"));
  VORERaruz::testing::UtilLogRecorder log;
  HTTPConnector connector;
  // The request has no form content type, so its bodies would be logged in full, as in the test
  // above; this switch alone makes the difference.
  connector.setBodiesMasked(true);
  HTTPRequest request = Get(server.Url(), "/events");
  request.method = "POST";
  request.body = "<event user=\"PERSONVALUE\"/>";
  std::string body;
  EXPECT_EQ(0, connector.sendHTTPRequest(request, nullptr, body));
  EXPECT_EQ("<ack who=\"ANSWERVALUE\"/>", body);
  EXPECT_EQ(request.body, server.Requests().at(0).body);
  EXPECT_TRUE(LogMentions(log, "Message body: ****"));
  EXPECT_FALSE(LogMentions(log, "PERSONVALUE"));
  EXPECT_FALSE(LogMentions(log, "ANSWERVALUE"));
}

// A logger that keeps the lines handed to its `log` operation.
class RecordingLogger : public zizi::Logger {
 public:
  RecordingLogger() : Logger("HTTPConnectorTest") {}
  void log(int level, const char* tag, const char* detail, const char* format, ...) override {
    va_list arguments;
    va_start(arguments, format);
    // vsnprintf cuts longer lines at 1023 characters and still terminates them, which is enough
    // here because the tests compare short lines or the start of a long one.
    char buffer[1024];
    vsnprintf(buffer, sizeof buffer, format, arguments);
    va_end(arguments);
    // The form is level|tag|detail|text. The connector passes an empty tag and its component name
    // as the detail, which gives the "20||HTTPConnector|" seen below.
    lines.push_back(std::to_string(level) + "|" + tag + "|" + detail + "|" + buffer);
  }
  std::vector<std::string> lines;
};

TEST_F(HTTPConnectorTest, LinesGoToTheGivenLoggerInsteadOfTheHooks) {
  TestHttpServer server;
  server.SetRoute("/x", HttpResponse::Text(200, "ok"));
  VORERaruz::testing::UtilLogRecorder hooks;
  RecordingLogger logger;
  HTTPConnector connector;
  connector.setLogger(&logger);
  std::string body;
  EXPECT_EQ(0, connector.sendHTTPRequest(Get(server.Url(), "/x"), nullptr, body));
  EXPECT_TRUE(hooks.LevelTextLines().empty());
  ASSERT_FALSE(logger.lines.empty());
  // The fixed indexes also pin the order: first the dump of the request, then the URL line.
  EXPECT_EQ("20||HTTPConnector|URL: " + server.Url("/x"), logger.lines[1]);
  EXPECT_EQ(0u, logger.lines[0].find("30||HTTPConnector|Sending HTTP request message:"));

  size_t before = logger.lines.size();
  connector.setLogger(nullptr);
  EXPECT_EQ(0, connector.sendHTTPRequest(Get(server.Url(), "/x"), nullptr, body));
  // An unchanged count shows that null really detaches the logger, which matters because the
  // connector does not own it and must not use it after its lifetime.
  EXPECT_EQ(before, logger.lines.size());
  EXPECT_TRUE(hooks.Contains("30|HTTP status code received: 200."));
}

TEST_F(HTTPConnectorTest, TlsIsVerifiedAgainstTheSystemAndTheExtraCa) {
  velna::testing::TempDir dir;
  velna::testing::TestCertificateAuthority ca;
  velna::testing::TestCertificateAuthority otherCa("Other CA");
  std::string caPath = ca.WriteCertificate(dir.Path("ca.pem"));
  TestHttpServer valid(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  TestHttpServer expired(velna::testing::MakeTlsStreamFactory(ca.ExpiredServer()));
  TestHttpServer wrongName(velna::testing::MakeTlsStreamFactory(ca.WrongNameServer()));
  TestHttpServer unknown(velna::testing::MakeTlsStreamFactory(otherCa.ValidServer()));
  for (auto* server : {&valid, &expired, &wrongName, &unknown}) {
    server->SetRoute("/s", HttpResponse::Text(200, "secure"));
  }
  HTTPConnector connector;
  std::string body;
  // Without the test CA the server is unknown.
  EXPECT_EQ(97, connector.sendHTTPRequest(Get(valid.Url(), "/s"), nullptr, body));

  // Set after the connector was built and had already failed once; the success below shows that
  // the variable counts at request time, not at construction.
  ScopedEnv caFile("VELNA_CA_FILE", caPath);
  struct Case {
    TestHttpServer* server;
    int code;
  } cases[] = {{&valid, 0}, {&expired, 99}, {&wrongName, 98}, {&unknown, 97}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server->Url());
    body.clear();
    EXPECT_EQ(c.code, connector.sendHTTPRequest(Get(c.server->Url(), "/s"), nullptr, body));
    EXPECT_EQ(c.code == 0 ? "secure" : "", body);
  }
  // The certificate is judged during the handshake, so a rejected server does not get to see the
  // request or its headers.
  EXPECT_EQ(0, expired.RequestCount() + wrongName.RequestCount() + unknown.RequestCount());

  // A bundle that cannot be read fails even the valid server with 98; the connector does not
  // quietly go on with the system's certificates alone.
  ScopedEnv missingCa("VELNA_CA_FILE", dir.Path("missing.pem"));
  EXPECT_EQ(98, connector.sendHTTPRequest(Get(valid.Url(), "/s"), nullptr, body));
}

TEST_F(HTTPConnectorTest, ProxyThatAlwaysDemandsCredentials) {
  TestHttpServer origin;
  origin.SetRoute("/x", HttpResponse::Text(200, "origin"));
  struct Case {
    std::string userName;
    // With a stored user name the connector makes three attempts before giving up, with none just
    // two. The exact counts pin the bound that keeps a stubborn proxy from causing an endless
    // loop.
    int attempts;
  } cases[] = {{"user", 3}, {"", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userName);
    TestProxyServer proxy("user", "pw");
    proxy.SetRejectAll(true);
    ScopedEnv env("http_proxy", proxy.Url());
    VORERaruz::testing::UtilLogRecorder log;
    HTTPConnector connector;
    // An empty name would be refused by the setter, so that row leaves the connector without
    // credentials.
    if (!c.userName.empty()) {
      ASSERT_TRUE(connector.setProxyCredentials(c.userName, "pw"));
    }
    std::string body;
    EXPECT_EQ(191, connector.sendHTTPRequest(Get(origin.Url(), "/x"), nullptr, body));
    EXPECT_EQ(c.attempts, proxy.AttemptCount());
    // 407 is not handed back as a result code, the caller gets 191, but it remains readable as the
    // last status.
    EXPECT_EQ(407, connector.getHTTPResponseCode());
    EXPECT_EQ(0, origin.RequestCount());
    EXPECT_TRUE(log.Contains("30|Proxy Detected - Direct (http)"));
    EXPECT_TRUE(log.Contains("30|Proxy URL: 127.0.0.1:" + std::to_string(proxy.port())));
    EXPECT_FALSE(LogMentions(log, "pw"));
  }
}

TEST_F(HTTPConnectorTest, ProxyAcceptsTheCredentials) {
  velna::testing::TempDir dir;
  velna::testing::TestCertificateAuthority ca;
  ScopedEnv caFile("VELNA_CA_FILE", ca.WriteCertificate(dir.Path("ca.pem")));
  TestHttpServer origin;
  origin.SetRoute("/x", HttpResponse::Text(200, "through"));
  TestHttpServer secureOrigin(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  secureOrigin.SetRoute("/y", HttpResponse::Text(200, "tunnelled"));
  TestProxyServer proxy("user", "pw");
  ScopedEnv http("http_proxy", proxy.Url());
  ScopedEnv https("https_proxy", proxy.Url());

  HTTPConnector connector;
  // An empty user name is refused and the pair set before stays.
  ASSERT_TRUE(connector.setProxyCredentials("CORP\\user", "pw"));
  {
    VORERaruz::testing::UtilLogRecorder log;
    EXPECT_FALSE(connector.setProxyCredentials("", "other"));
    EXPECT_TRUE(
        log.Contains("10|Empty userName while setting proxy credentials for HTTP request"));
  }
  std::string body;
  EXPECT_EQ(0, connector.sendHTTPRequest(Get(origin.Url(), "/x"), nullptr, body));
  EXPECT_EQ("through", body);
  EXPECT_EQ(2, proxy.AttemptCount());  // without, then with the credentials
  body.clear();
  EXPECT_EQ(0, connector.sendHTTPRequest(Get(secureOrigin.Url(), "/y"), nullptr, body));
  EXPECT_EQ("tunnelled", body);
  // The count is cumulative: 2 for the plain request and 2 for this one. The second request
  // therefore again starts without credentials, although the proxy accepted them a moment ago.
  EXPECT_EQ(4, proxy.AttemptCount());
  EXPECT_EQ(2, proxy.ForwardedCount());
  // An https origin is reached through a tunnel, so the proxy sees CONNECT with a host and port
  // instead of the request itself.
  EXPECT_EQ("CONNECT", proxy.Requests().back().method);
}

TEST_F(HTTPConnectorTest, ProxyAndServerAlternatingChallengesAreBounded) {
  // The scripted server plays the proxy: two 407s, then 401 and 407 in turn.
  TestHttpServer proxy;
  std::atomic<int> count{0};
  proxy.SetRouteHandler("/x", [&](const velna::testing::HttpRequestRecord&) {
    int n = ++count;
    // By request number the answers are 407, 407, 401, 407, 401, 407. The connector must give up
    // with 191 after the sixth instead of following the alternation for ever.
    if (n <= 2 || n % 2 == 0) {
      return HttpResponse::Text(407, "proxy")
          .Header("Proxy-Authenticate", "Basic realm=\"proxy\"");
    }
    return HttpResponse::Text(401, "server").Header("WWW-Authenticate", "Basic realm=\"s\"");
  });
  ScopedEnv env("http_proxy", proxy.Url());
  HTTPConnector connector;
  ASSERT_TRUE(connector.setProxyCredentials("user", "pw"));
  std::string body;
  // Nothing needs to listen on port 9: the request goes to the proxy, which answers in the
  // origin's place.
  EXPECT_EQ(191, connector.sendHTTPRequest(Get("http://127.0.0.1:9", "/x"), nullptr, body));
  EXPECT_EQ(6, proxy.RequestCount());
}

TEST_F(HTTPConnectorTest, ProxyThenServerChallengeInTheFirstPass) {
  // 407, then the server's 401, then 407 again: the 407 after a 401 is 190.
  TestHttpServer proxy;
  proxy.SetRouteSequence(
      "/x", {HttpResponse::Text(407, "").Header("Proxy-Authenticate", "Basic realm=\"p\""),
             HttpResponse::Text(401, "").Header("WWW-Authenticate", "Basic realm=\"s\""),
             HttpResponse::Text(407, "").Header("Proxy-Authenticate", "Basic realm=\"p\"")});
  ScopedEnv env("http_proxy", proxy.Url());
  HTTPConnector connector;
  ASSERT_TRUE(connector.setProxyCredentials("user", "pw"));
  std::string body;
  // Differs from the test above in that a single 407 precedes the 401. The 407 that follows then
  // ends the call at once with 190, after three requests instead of six.
  EXPECT_EQ(190, connector.sendHTTPRequest(Get("http://127.0.0.1:9", "/x"), nullptr, body));
  auto requests = proxy.Requests();
  ASSERT_EQ(3u, requests.size());
  EXPECT_FALSE(requests[0].HasHeader("Proxy-Authorization"));
  EXPECT_EQ("Basic dXNlcjpwdw==", requests[1].Header("Proxy-Authorization"));
  EXPECT_EQ("Basic Og==", requests[2].Header("Authorization"));  // empty pair
}

TEST_F(HTTPConnectorTest, AddQueryParamsToUrl) {
  using Params = std::multimap<std::string, std::string>;
  // The first row gives "b" before "a" yet expects a=1&b=2, because a multimap is ordered by key;
  // equal keys keep their insertion order, as with the two "k" pairs. A url that already ends in
  // "?" gets no further separator, reserved characters in values are escaped ("a b&c=d" becomes
  // a%20b%26c%3Dd), and without pairs the url comes back unchanged, with no "?" added.
  struct Case {
    std::string url;
    Params params;
    std::string expected;
  } cases[] = {
      {"http://h/p", {{"b", "2"}, {"a", "1"}}, "http://h/p?a=1&b=2"},
      {"http://h/p?x=0", {{"a", "1"}}, "http://h/p?x=0&a=1"},
      {"http://h/p?", {{"a", "1"}}, "http://h/p?a=1"},
      {"http://h/p", {{"k", "a b&c=d"}, {"k", "2"}}, "http://h/p?k=a%20b%26c%3Dd&k=2"},
      {"http://h/p", {}, "http://h/p"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, HTTPConnector::AddQueryParamsToUrl(c.url, c.params)) << c.url;
  }
}

}  // namespace
}  // namespace VORERaruz
