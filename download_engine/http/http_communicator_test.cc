/*
 * Drives HttpCommunicator over real sockets against small HTTP, TLS and proxy servers started
 * inside the test process. A Download turns a URL and preferences into settings, a session and one
 * armed communicator; a test then sends a HEAD, probes for ranges, or opens a GET and drains it
 * with ReadAll. Results are judged from the return value, the bytes delivered and getErrorInfo,
 * and mostly also from the server's own log, which shows what was sent and over which connection.
 * Proxies and CA files reach the communicator through environment variables, so those are set
 * before the Download that should see them is built.
 */
#include "download_engine/http/http_communicator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download_engine/http/internal/curl_process_state.h"
#include "testing/fake_clock.h"
#include "testing/http/ntlm_proxy.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/test_proxy_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using DLEHTTPCommunicator::HttpCommunicator;
using velna::testing::FakeClock;
using velna::testing::HttpResponse;
using velna::testing::ScopedEnv;
using velna::testing::ScopedNoProxyEnvironment;
using velna::testing::TempDir;
using velna::testing::TestCertificateAuthority;
using velna::testing::TestHttpServer;
using velna::testing::TestProxyServer;

// Byte i is (i * 131 + i / 251) mod 256, so bytes 0, 1 and 2 are 0, 131 and 6. The product alone
// would repeat every 256 bytes; the quotient breaks that, making byte 256 a 1 where byte 0 is 0.
// Data delivered from an offset that is wrong by a multiple of 256 therefore still fails the
// comparison.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return text;
}

// A download's settings, session and one communicator for `url`.
class Download {
 public:
  // The communicator keeps a reference to the clock, so a test's FakeClock must be declared before
  // its Download. The checks are EXPECT because gtest's ASSERT macros return from the function and
  // cannot be used in a constructor. Calling initialize here makes the constructing thread the
  // owner.
  explicit Download(const std::string& url, const velna::Clock& clock = velna::SystemClock(),
                    DLEPrefStruct prefs = DLEPrefStruct()) {
    DLEInputStruct input;
    input.serverfullpath = url;
    input.preferences = std::move(prefs);
    EXPECT_TRUE(settings.initFromInput(input));
    DLEErrorStruct error;
    EXPECT_TRUE(session.init(&settings, error));
    communicator = std::make_unique<HttpCommunicator>(&session, &settings, clock);
    communicator->initialize(&session, &settings);
  }

  // Reads the open GET to its end in reads of `chunk` bytes; the result of
  // the last read.
  int ReadAll(std::string& out, size_t chunk = 65536) {
    std::string buffer(chunk, '\0');
    // The cap ends a test whose transfer keeps answering kReadMoreData without getting anywhere.
    // The -1 returned then is no ReadResult, so it cannot be mistaken for an outcome of the
    // communicator.
    for (int calls = 0; calls < 100000; ++calls) {
      uint64_t got = 0;
      const int result = communicator->downloadRemainingData(
          reinterpret_cast<uint8_t*>(buffer.data()), got, chunk);
      // Appended before the result is looked at, because the last bytes may arrive together with
      // kReadComplete. Bytes that came before an error stay in `out` too, which lets a test check
      // that a refused answer delivered nothing.
      out.append(buffer.data(), got);
      if (result != DLEHTTPCommunicator::kReadMoreData) return result;
    }
    return -1;
  }

  // Order matters: the communicator holds pointers to the settings and the session, and members
  // are destroyed in reverse, so it has to stay declared after both of them. Tests may change
  // `settings` after construction and the communicator sees the change through its pointer.
  DLEEngineSettings settings;
  DLEHttpSession session;
  std::unique_ptr<HttpCommunicator> communicator;
};

// No proxy of the machine may reach these tests.
class HttpCommunicatorTest : public ::testing::Test {
 protected:
  ScopedNoProxyEnvironment noProxy_;
  // Starts each test without an extra CA bundle from the machine's environment. Tests that need
  // one put their own ScopedEnv for the same variable inside the test body.
  ScopedEnv caFile_{"VELNA_CA_FILE", std::nullopt};
};

TEST_F(HttpCommunicatorTest, HeadWithLengthEtagAndHeaders) {
  TestHttpServer server;
  HttpResponse answer;
  answer.body = Pattern(1000);
  answer.etag = "\"v1\"";
  server.SetRoute("/dir/file.zip", answer);
  DLEPrefStruct prefs;
  prefs.extraHeaders = {{"X-Velna", "1"}};
  Download download(server.Url("/dir/file.zip"), velna::SystemClock(), prefs);
  uint64_t size = 0;
  ASSERT_TRUE(download.communicator->getRemoteFileSize(size));
  EXPECT_EQ(size, 1000u);
  std::string etag;
  // The value comes back with its quotes, since they are part of an entity tag and must survive
  // for later comparisons of versions.
  download.communicator->getResponseHeaderValue("etag", etag);
  EXPECT_EQ(etag, "\"v1\"");
  ASSERT_EQ(server.RequestCount(), 1);
  const auto request = server.Requests()[0];
  EXPECT_EQ(request.method, "HEAD");
  EXPECT_EQ(request.Header("User-Agent"), "Vorella");
  EXPECT_EQ(request.Header("X-Velna"), "1");
  EXPECT_EQ(request.version, "HTTP/1.1");
}

TEST_F(HttpCommunicatorTest, HeadWithEmptyOrMalformedLength) {
  TestHttpServer server;
  server.SetRoute("/empty", HttpResponse::Text(200, ""));
  server.SetRoute("/bad", HttpResponse::Text(200, "abc").Header("Content-Length", "x1"));
  Download empty(server.Url("/empty"));
  // Starts at a value other than 0, so the check below proves that the call wrote the 0 and did
  // not just leave `size` alone.
  uint64_t size = 7;
  ASSERT_TRUE(empty.communicator->getRemoteFileSize(size));
  EXPECT_EQ(size, 0u);
  // libcurl refuses a length that is not a number before the engine sees it.
  Download bad(server.Url("/bad"));
  EXPECT_FALSE(bad.communicator->getRemoteFileSize(size));
  EXPECT_EQ(bad.communicator->getErrorInfo().type, kErrParse);
}

TEST_F(HttpCommunicatorTest, HeadPathAndFailures) {
  TestHttpServer server;
  server.SetRoute("/head/path", HttpResponse::Text(200, "12345"));
  {
    DLEInputStruct input;
    input.serverfullpath = server.Url("/file.zip");
    input.serverfullpathForHeadCall = "http://elsewhere.invalid/head/path";
    Download download(server.Url("/file.zip"));
    // Loads the settings a second time, now with a HEAD path; the communicator built above picks
    // it up through its settings pointer. The host in that path ends in .invalid, a name reserved
    // never to resolve, so the request can only succeed if the path alone is used and the host
    // stays the download's own.
    ASSERT_TRUE(download.settings.initFromInput(input));
    uint64_t size = 0;
    ASSERT_TRUE(download.communicator->getRemoteFileSize(size));
    EXPECT_EQ(size, 5u);  // the HEAD path on the download's own host
  }
  {
    Download download(server.Url("/missing"));
    uint64_t size = 0;
    EXPECT_FALSE(download.communicator->getRemoteFileSize(size));
    EXPECT_EQ(download.communicator->getErrorInfo().type, kErrNotFound);
    EXPECT_EQ(download.communicator->getErrorInfo().extendedCode, 404);
    // createAndSendRequest keeps an error status recorded but succeeds.
    EXPECT_TRUE(download.communicator->createAndSendRequest("missing"));
  }
  {
    // The port is read while the server runs and used after it has stopped, which gives an address
    // where nothing listens. The HEAD then fails while connecting, without any HTTP status.
    const uint16_t port = server.port();
    server.Stop();
    Download download("http://127.0.0.1:" + std::to_string(port) + "/f");
    uint64_t size = 0;
    EXPECT_FALSE(download.communicator->getRemoteFileSize(size));
    EXPECT_EQ(download.communicator->getErrorInfo().type, kErrConnection);
  }
  {
    // Never armed with initialize, and without session or settings: each call has to fail with a
    // recorded error before it reaches for either pointer.
    HttpCommunicator idle(nullptr, nullptr);
    uint64_t size = 0;
    EXPECT_FALSE(idle.getRemoteFileSize(size));
    EXPECT_EQ(idle.getErrorInfo().type, kErrNotInitialised);
    EXPECT_FALSE(idle.initHttpDownload(0, 1));
    uint8_t byte;
    EXPECT_EQ(idle.downloadRemainingData(&byte, size, 1), DLEHTTPCommunicator::kReadError);
  }
}

TEST_F(HttpCommunicatorTest, RangedGetDeliversExactlyTheRange) {
  TestHttpServer server;
  const std::string body = Pattern(300000);
  HttpResponse answer;
  answer.body = body;
  server.SetRoute("/f.bin", answer);
  DLEPrefStruct prefs;
  prefs.extraHeaders = {{"X-Extra", "e"}};
  Download download(server.Url("/f.bin"), velna::SystemClock(), prefs);
  // Both ends are inclusive, so 100 to 199 is 100 bytes and matches substr(100, 100).
  ASSERT_TRUE(download.communicator->initHttpDownload(100, 199));
  std::string got;
  EXPECT_EQ(download.ReadAll(got), DLEHTTPCommunicator::kReadComplete);
  EXPECT_EQ(got, body.substr(100, 100));
  const auto request = server.Requests().back();
  EXPECT_EQ(request.Header("Range"), "bytes=100-199");
  EXPECT_EQ(request.Header("X-Extra"), "e");

  // Small reads: the tail of libcurl's chunks waits for the next read.
  ASSERT_TRUE(download.communicator->initHttpDownload(1000, 250999));
  got.clear();
  EXPECT_EQ(download.ReadAll(got, 777), DLEHTTPCommunicator::kReadComplete);
  EXPECT_EQ(got, body.substr(1000, 250000));
}

// Three ways a server can answer a range request without delivering that range. The first two are
// answers that are not the requested bytes (kErrParse); the third begins correctly but the
// connection ends early (kErrConnection).
TEST_F(HttpCommunicatorTest, IgnoredWrongAndShortRangesAreRefused) {
  struct Case {
    const char* name;
    velna::testing::HttpFaults faults;
    int32_t type;
  };
  velna::testing::HttpFaults ignore;
  ignore.ignoreRange = true;
  velna::testing::HttpFaults wrong;
  // Bytes 5 to 104 are also exactly 100 bytes, as many as the request for 0 to 99 wants. A check
  // of the length alone would accept them and write data shifted by five, so only comparing the
  // range itself catches this.
  wrong.contentRange = "bytes 5-104/5000";
  velna::testing::HttpFaults drop;
  drop.dropAfterBytes = 40;
  const Case cases[] = {{"ignored", ignore, kErrParse},
                        {"wrong", wrong, kErrParse},
                        {"dropped", drop, kErrConnection}};
  for (const Case& c : cases) {
    TestHttpServer server;
    HttpResponse answer;
    answer.body = Pattern(5000);
    answer.faults = c.faults;
    server.SetRoute("/f", answer);
    Download download(server.Url("/f"));
    // Opening succeeds even for these servers, because the answer is measured when it is read. A
    // caller must not take a true result here as proof that the range was accepted.
    ASSERT_TRUE(download.communicator->initHttpDownload(0, 99));
    std::string got;
    EXPECT_EQ(download.ReadAll(got), DLEHTTPCommunicator::kReadError) << c.name;
    EXPECT_EQ(download.communicator->getErrorInfo().type, c.type) << c.name;
  }
}

TEST_F(HttpCommunicatorTest, SingleStreamAndErrorStatus) {
  TestHttpServer server;
  const std::string body = Pattern(200000);
  server.SetRoute("/whole", HttpResponse::Text(200, body));
  server.SetRoute("/busy", HttpResponse::Text(503, "busy").Header("Retry-After", "30"));
  {
    Download download(server.Url("/whole"));
    ASSERT_TRUE(download.communicator->initSingleStreamDownload());
    std::string got;
    EXPECT_EQ(download.ReadAll(got), DLEHTTPCommunicator::kReadComplete);
    EXPECT_EQ(got, body);
    EXPECT_FALSE(server.Requests().back().HasHeader("Range"));
  }
  {
    Download download(server.Url("/busy"));
    download.settings.singleStream = 1;
    // True although the server will answer 503: the status is judged by the first read, which then
    // also takes the 30 seconds of Retry-After into the error info for the caller's back-off.
    ASSERT_TRUE(download.communicator->initSingleStreamDownload());
    std::string got;
    EXPECT_EQ(download.ReadAll(got), DLEHTTPCommunicator::kReadError);
    EXPECT_EQ(got, "");  // an error body never reaches the caller's buffer
    EXPECT_EQ(download.communicator->getErrorInfo().type, kErrBackoff);
    EXPECT_EQ(download.communicator->getErrorInfo().retryAfterSeconds, 30u);
  }
}

TEST_F(HttpCommunicatorTest, ByteRangeProbe) {
  TestHttpServer server;
  HttpResponse ranged;
  ranged.body = Pattern(5000);
  server.SetRoute("/ranged", ranged);
  HttpResponse plain = ranged;
  plain.ranges = false;
  server.SetRoute("/plain", plain);
  server.SetRoute("/gone", HttpResponse::Text(404, "no"));
  server.SetRouteSequence("/busy", {HttpResponse::Text(503, "busy")});

  struct Case {
    const char* path;
    uint64_t size;
    bool accepted;
    int gets;
  };
  // With size 5000 the probe asks for bytes 4998-4999. Sizes 0 and 1 have no last two bytes, so
  // they are accepted with no GET at all. A 404 settles the question after one GET, while a 503
  // says nothing about ranges and is asked again before the probe gives up.
  const Case cases[] = {
      {"/ranged", 5000, true, 1}, {"/plain", 5000, false, 1}, {"/ranged", 0, true, 0},
      {"/ranged", 1, true, 0},    {"/gone", 5000, false, 1},  {"/busy", 5000, false, 5},
  };
  for (const Case& c : cases) {
    server.ClearLog();
    FakeClock clock;
    Download download(server.Url(c.path), clock);
    uint64_t size = c.size;
    EXPECT_EQ(download.communicator->checkByteRangeAcceptanceByServer(size, true), c.accepted)
        << c.path << " " << c.size;
    // None of these answers agree on another total, so the caller's size must come back untouched
    // whether ranges were accepted or not.
    EXPECT_EQ(size, c.size);
    int gets = 0;
    for (const auto& request : server.Requests()) {
      // The log also holds HEAD requests, so only GETs are counted. For sizes 0 and 1 the
      // subtractions below would wrap around in uint64_t, but with no GET expected they are not
      // reached.
      if (request.method == "GET") {
        ++gets;
        EXPECT_EQ(request.Header("Range"),
                  "bytes=" + std::to_string(c.size - 2) + "-" + std::to_string(c.size - 1));
      }
    }
    EXPECT_EQ(gets, c.gets) << c.path << " " << c.size;
  }
}

// The probe at the end of a size the HEAD misstates: ranged answers that
// name the HEAD's version and agree on another total give the file's size;
// without the version's validators the HEAD's size stands.
TEST_F(HttpCommunicatorTest, ByteRangeProbeTakesTheTotalTheRangedAnswersAgreeOn) {
  TestHttpServer server;
  HttpResponse named;
  named.body = Pattern(5000);
  named.etag = "\"p1\"";
  server.SetRoute("/named", named);
  HttpResponse unnamed = named;
  unnamed.etag.clear();
  server.SetRoute("/unnamed", unnamed);
  struct Case {
    const char* path;
    uint64_t headSize;
    bool accepted;
    uint64_t size;
    int gets;
  };
  // Traced for /named: a HEAD size of 6000 asks for 5998-5999 and gets a 416 stating 5000; 4000
  // asks for 3998-3999 and gets a 206 stating 5000. Both then ask for 4998-4999, and the second
  // answer confirms 5000. For /unnamed no answer names a version, so there is no second GET and
  // the size stays what the HEAD said.
  const Case cases[] = {
      {"/named", 6000, true, 5000, 2},   // a 416, then the end of 5000
      {"/named", 4000, true, 5000, 2},   // a 206 of total 5000, then its end
      {"/named", 5000, true, 5000, 1},
      {"/unnamed", 6000, false, 6000, 1},
      {"/unnamed", 4000, true, 4000, 1},  // as before: the segments decide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.headSize));
    server.ClearLog();
    FakeClock clock;
    Download download(server.Url(c.path), clock);
    uint64_t size = c.headSize;
    EXPECT_EQ(download.communicator->checkByteRangeAcceptanceByServer(size, true), c.accepted);
    EXPECT_EQ(size, c.size);
    int gets = 0;
    for (const auto& request : server.Requests()) gets += request.method == "GET" ? 1 : 0;
    EXPECT_EQ(gets, c.gets);
  }
}

// A HEAD that overstates (a stale cache in front) before a server that
// answers a range past the end as nginx does: 416 with the real total and
// without validators. The 416 leads to a probe of that total's end, and a
// two-byte 206 there under the HEAD's validators with the same total
// confirms it; whatever disagrees leaves the HEAD's size and no ranges.
TEST_F(HttpCommunicatorTest, ByteRangeProbeBehindAServerWhose416CarriesNoValidators) {
  constexpr uint64_t kReal = 5000;
  constexpr uint64_t kHeadSays = 6000;
  const std::string body = Pattern(kReal);
  const std::string date = "Tue, 01 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* what;
    bool etag;              // the file has a strong ETag (else only its date)
    bool headValidators;    // the HEAD carries them
    bool confirmNamed;      // the two-byte 206 at the new end carries them
    uint64_t confirmTotal;  // the total that 206 states
    bool otherVersion416;   // the 416 names another version
    bool accepted;
    uint64_t size;
    int gets;
  };
  // The first two rows correct the size to 5000. In the next two the second GET is sent but does
  // not confirm: one answer names no version, the other states 5200 against the 416's 5000. The
  // last two stop after one GET, as there is either no HEAD version to compare with or the 416
  // names a different one.
  const Case cases[] = {
      {"nginx, strong ETag", true, true, true, kReal, false, true, kReal, 2},
      {"nginx, Last-Modified only", false, true, true, kReal, false, true, kReal, 2},
      {"the confirming 206 without validators", true, true, false, kReal, false, false,
       kHeadSays, 2},
      {"the confirming 206 states another total", true, true, true, 5200, false, false,
       kHeadSays, 2},
      {"a HEAD without validators", true, false, true, kReal, false, false, kHeadSays, 1},
      {"a 416 of another version", true, true, true, kReal, true, false, kHeadSays, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestHttpServer server;
    // The handler captures the loop's case, the body and the date by reference; all of them are
    // declared before the server and so outlive it. It plays the cache for a HEAD and the real
    // server for a GET.
    server.SetRouteHandler("/f", [&](const velna::testing::HttpRequestRecord& request) {
      HttpResponse plain;
      plain.body = body;
      HttpResponse file = plain;
      file.validatorsOn416 = false;
      if (c.etag) file.etag = "\"n1\"";
      file.Header("Last-Modified", date);
      if (request.method == "HEAD") {
        if (!c.headValidators) file = plain;
        // A HEAD answer has no body, so nothing in it contradicts the overstated 6000; the client
        // can only find out from the ranged answers.
        return file.Header("Content-Length", std::to_string(kHeadSays));
      }
      // This is the probe's first request: the last two bytes of the 6000 the HEAD claimed. The
      // range asked for afterwards, 4998-4999, does not match and falls through to the file.
      if (c.otherVersion416 && request.Header("Range") == "bytes=5998-5999") {
        HttpResponse refused = HttpResponse::Text(416, "");
        refused.etag = "\"other\"";
        return refused.Header("Content-Range", "bytes */" + std::to_string(kReal));
      }
      // Drops the validators from every ranged answer. The first answer, a 416, had none to begin
      // with, so in effect only the confirming 206 changes.
      if (!c.confirmNamed) file = plain;
      if (c.confirmTotal != kReal) {
        file.faults.contentRange = "bytes 4998-4999/" + std::to_string(c.confirmTotal);
      }
      return file;
    });
    FakeClock clock;
    Download download(server.Url("/f"), clock);
    uint64_t size = kHeadSays;
    EXPECT_EQ(download.communicator->checkByteRangeAcceptanceByServer(size, true), c.accepted);
    EXPECT_EQ(size, c.size);
    int gets = 0;
    for (const auto& request : server.Requests()) gets += request.method == "GET" ? 1 : 0;
    EXPECT_EQ(gets, c.gets);
  }
}

TEST_F(HttpCommunicatorTest, ProbeOfAStalledServerTimesOut) {
  TestHttpServer server;
  HttpResponse answer;
  answer.body = Pattern(100);
  answer.faults.neverAnswer = true;
  server.SetRoute("/stall", answer);
  server.SetRoute("/head", HttpResponse::Text(200, "x"));
  Download download(server.Url("/stall"));
  // The HEAD goes to a path that answers, because /stall would not answer a HEAD either. The probe
  // below is then called without forcing a new HEAD, so the time measured is that of the stalled
  // ranged GET.
  ASSERT_TRUE(download.communicator->createAndSendRequest("head"));
  const auto started = std::chrono::steady_clock::now();
  uint64_t size = 100;
  EXPECT_FALSE(download.communicator->checkByteRangeAcceptanceByServer(size, false));
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(HttpCommunicator::kProbeReadTimeoutMillis));
  // Between 6 seconds, the read timeout of the probe, and 30: a stalled server must not be retried
  // until the probe's total limit of 121 seconds is used up.
  EXPECT_LT(waited, std::chrono::seconds(30));
  server.Stop();
}

TEST_F(HttpCommunicatorTest, CookiesAreSentBackAcrossCommunicators) {
  TestHttpServer server;
  server.SetRoute("/login",
                  HttpResponse::Text(200, "ok").Header("Set-Cookie", "sid=abc123; Path=/"));
  HttpResponse guarded = HttpResponse::Text(200, "secret-body");
  guarded.requiredCookie = "sid=abc123";
  server.SetRoute("/file", guarded);
  Download first(server.Url("/file"));
  ASSERT_TRUE(first.communicator->createAndSendRequest("login"));
  EXPECT_EQ(first.session.cookieValue(), "sid=abc123; Path=/");

  // A second Download with its own session: the cookie can only get here through the store that
  // all communicators of the process share.
  Download second(server.Url("/file"));
  ASSERT_TRUE(second.communicator->initSingleStreamDownload());
  std::string got;
  EXPECT_EQ(second.ReadAll(got), DLEHTTPCommunicator::kReadComplete);
  EXPECT_EQ(got, "secret-body");
  // Searched for rather than compared, since the store belongs to the whole process and the header
  // may carry other cookies as well.
  EXPECT_NE(server.Requests().back().Header("Cookie").find("sid=abc123"), std::string::npos);
}

TEST_F(HttpCommunicatorTest, CancelFromAnotherThreadReturnsAtOnce) {
  TestHttpServer server;
  HttpResponse answer;
  answer.body = Pattern(1000);
  answer.faults.stallAfterBytes = 10;
  answer.faults.stallFor = std::chrono::seconds(60);
  server.SetRoute("/slow", answer);
  Download download(server.Url("/slow"));
  ASSERT_TRUE(download.communicator->initSingleStreamDownload());
  std::string got;
  uint8_t buffer[100];
  uint64_t bytes = 0;
  // Takes the ten bytes the server sends before it stalls. Reads may return kReadMoreData with 0
  // bytes, hence the loop. Once all ten are taken, the next read has nothing to deliver and really
  // waits, which is the state the cancel has to interrupt.
  while (got.size() < 10) {
    ASSERT_EQ(download.communicator->downloadRemainingData(buffer, bytes, sizeof buffer),
              DLEHTTPCommunicator::kReadMoreData);
    got.append(reinterpret_cast<char*>(buffer), bytes);
  }
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    download.communicator->cancelAndClose();
  });
  const auto started = std::chrono::steady_clock::now();
  const int result = download.communicator->downloadRemainingData(buffer, bytes, sizeof buffer);
  const auto waited = std::chrono::steady_clock::now() - started;
  canceller.join();
  EXPECT_EQ(result, DLEHTTPCommunicator::kReadError);
  EXPECT_EQ(bytes, 0u);
  EXPECT_LT(waited, std::chrono::seconds(5));  // a read waits up to 10 s otherwise
  // The cancelled mark stays until initialize clears it, so a read that starts after the cancel
  // fails as well instead of waiting on the stalled server.
  EXPECT_EQ(download.communicator->downloadRemainingData(buffer, bytes, sizeof buffer),
            DLEHTTPCommunicator::kReadError);
  server.Stop();
}

// The connection that carried the last logged request.
int LastConnection(const TestHttpServer& server) {
  const auto requests = server.Requests();
  // -1 stands for an empty log.
  return requests.empty() ? -1 : requests.back().connectionId;
}

TEST_F(HttpCommunicatorTest, LentConnectionsServeTheNextRequestOnlyWhenCleanlyDone) {
  TestHttpServer server;
  const std::string body = Pattern(5000);
  HttpResponse plain;
  plain.body = body;
  server.SetRoute("/f", plain);
  HttpResponse wrongRange = plain;
  wrongRange.faults.contentRange = "bytes 5-104/5000";
  server.SetRoute("/wrong", wrongRange);
  HttpResponse ignoredRange = plain;
  ignoredRange.faults.ignoreRange = true;
  server.SetRoute("/ignored", ignoredRange);
  server.SetRoute("/busy", HttpResponse::Text(503, Pattern(3000)));
  HttpResponse stalled = plain;
  stalled.faults.stallAfterBytes = 10;
  stalled.faults.stallFor = std::chrono::seconds(60);
  server.SetRoute("/slow", stalled);

  // Declared before every Download that borrows it, so it is destroyed after them; a communicator
  // may not outlive the context it is running on.
  DLEHTTPCommunicator::TransferContext context;
  // One communicator per request, as jobs have, all on this thread's context.
  auto fetch = [&](const std::string& path, uint64_t first, uint64_t last, std::string& got) {
    Download download(server.Url(path));
    download.communicator->useTransferContext(&context);
    EXPECT_TRUE(download.communicator->initHttpDownload(first, last));
    const int result = download.ReadAll(got);
    // Hands the multi handle back before the Download is destroyed. This closes a request that is
    // still attached, but leaves the context's kept connections open for the next call of fetch.
    download.communicator->useTransferContext(nullptr);
    return result;
  };

  std::string got;
  ASSERT_EQ(fetch("/f", 0, 99, got), DLEHTTPCommunicator::kReadComplete);
  const int first = LastConnection(server);
  got.clear();
  ASSERT_EQ(fetch("/f", 100, 199, got), DLEHTTPCommunicator::kReadComplete);
  EXPECT_EQ(got, body.substr(100, 100));
  EXPECT_EQ(LastConnection(server), first);  // kept alive and reused

  // A refused answer (its body not read) closes its connection: the next
  // request opens a new one and gets exactly its own bytes.
  for (const char* path : {"/wrong", "/ignored", "/busy"}) {
    SCOPED_TRACE(path);
    got.clear();
    EXPECT_EQ(fetch(path, 0, 99, got), DLEHTTPCommunicator::kReadError);
    const int refused = LastConnection(server);
    got.clear();
    ASSERT_EQ(fetch("/f", 200, 299, got), DLEHTTPCommunicator::kReadComplete);
    EXPECT_EQ(got, body.substr(200, 100));
    EXPECT_NE(LastConnection(server), refused);
  }

  // A transfer cancelled from another thread in the middle of its body: the
  // canceller only wakes the read; this thread closes the request and runs
  // the next one on the same multi handle, over a new connection.
  {
    Download download(server.Url("/slow"));
    download.communicator->useTransferContext(&context);
    // Asks for 1000 bytes of which the server sends 10 before stalling, so at the moment of the
    // cancel the connection still owes 990 bytes. Reused, it could pass them off as the start of
    // the next answer.
    ASSERT_TRUE(download.communicator->initHttpDownload(0, 999));
    uint8_t buffer[100];
    uint64_t bytes = 0;
    uint64_t total = 0;
    while (total < 10) {
      ASSERT_EQ(download.communicator->downloadRemainingData(buffer, bytes, sizeof buffer),
                DLEHTTPCommunicator::kReadMoreData);
      total += bytes;
    }
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      download.communicator->cancelAndClose();
    });
    EXPECT_EQ(download.communicator->downloadRemainingData(buffer, bytes, sizeof buffer),
              DLEHTTPCommunicator::kReadError);
    canceller.join();
    // Called on the owning thread this time, so it closes the request rather than only marking it.
    // The join comes first, so the canceller is finished with the communicator before the handle
    // is given back.
    download.communicator->cancelAndClose();
    download.communicator->useTransferContext(nullptr);
  }
  const int cancelled = LastConnection(server);
  got.clear();
  // Reads to the end of the 5000-byte body, so stray bytes from the cancelled answer would show up
  // as a difference in content or length.
  ASSERT_EQ(fetch("/f", 300, 4999, got), DLEHTTPCommunicator::kReadComplete);
  EXPECT_EQ(got, body.substr(300));
  EXPECT_NE(LastConnection(server), cancelled);
  server.Stop();
}

TEST_F(HttpCommunicatorTest, ProxyAuthenticationBasicAndRefused) {
  TestHttpServer origin;
  origin.SetRoute("/f", HttpResponse::Text(200, "through the proxy"));
  TestProxyServer proxy("user", "secret");
  ScopedEnv env("http_proxy", proxy.Url());
  DLEPrefStruct prefs;
  // The proxy knows the user only as "user". The request succeeding shows that the domain in front
  // of the backslash is left out for Basic.
  prefs.proxyUserName = "CORP\\user";
  prefs.proxyPassword = "secret";
  {
    Download download(origin.Url("/f"), velna::SystemClock(), prefs);
    uint64_t size = 0;
    ASSERT_TRUE(download.communicator->getRemoteFileSize(size));
    EXPECT_EQ(size, 17u);
    EXPECT_EQ(proxy.AttemptCount(), 2);  // 407, then accepted with "user"
  }
  {
    Download download(origin.Url("/f"), velna::SystemClock(), prefs);
    ASSERT_TRUE(download.communicator->initSingleStreamDownload());
    std::string got;
    EXPECT_EQ(download.ReadAll(got), DLEHTTPCommunicator::kReadComplete);
    EXPECT_EQ(got, "through the proxy");
  }
  proxy.SetRejectAll(true);
  const int before = proxy.AttemptCount();
  {
    Download download(origin.Url("/f"), velna::SystemClock(), prefs);
    uint64_t size = 0;
    EXPECT_FALSE(download.communicator->getRemoteFileSize(size));
    EXPECT_EQ(download.communicator->getErrorInfo().type, kErrProxyAuth);
    // Every new communicator starts without credentials, which costs one attempt; the two passes
    // allowed per request make it three. The count is taken relative to `before` because the proxy
    // has already counted the blocks above.
    EXPECT_EQ(proxy.AttemptCount() - before, 3);  // without, then two credential passes
  }
}

TEST_F(HttpCommunicatorTest, NtlmHandshakeWithTheProxy) {
  // The proxy answers itself; the origin's address is never reached.
  TestHttpServer proxy;
  velna::testing::NtlmProxyHandshake ntlm("CORP", "velnauser",
                                          HttpResponse::Text(200, "behind ntlm"));
  proxy.SetRouteHandler("/f", ntlm.Handler());
  ScopedEnv env("http_proxy", proxy.Url());
  DLEPrefStruct prefs;
  prefs.proxyUserName = "CORP\\velnauser";
  prefs.proxyPassword = "secret";
  Download download("http://127.0.0.1:9/f", velna::SystemClock(), prefs);
  uint64_t size = 0;
  ASSERT_TRUE(download.communicator->getRemoteFileSize(size));
  EXPECT_EQ(size, 11u);
  EXPECT_EQ(ntlm.CompletedHandshakes(), 1);
  EXPECT_EQ(ntlm.Problems(), std::vector<std::string>());
  // The same communicator goes on with NTLM for its GET.
  ASSERT_TRUE(download.communicator->initSingleStreamDownload());
  std::string got;
  EXPECT_EQ(download.ReadAll(got), DLEHTTPCommunicator::kReadComplete);
  EXPECT_EQ(got, "behind ntlm");
  // One handshake more than after the HEAD: the GET completes its own and does not rely on the
  // earlier one.
  EXPECT_EQ(ntlm.CompletedHandshakes(), 2);
  EXPECT_EQ(ntlm.Problems(), std::vector<std::string>());
}

TEST_F(HttpCommunicatorTest, WaitForAnotherNtlmHandshakeEndsWithACancel) {
  TestHttpServer proxy;
  velna::testing::NtlmProxyHandshake ntlm("CORP", "velnauser", HttpResponse::Text(200, "x"));
  proxy.SetRouteHandler("/f", ntlm.Handler());
  ScopedEnv env("http_proxy", proxy.Url());
  DLEPrefStruct prefs;
  prefs.proxyUserName = "CORP\\velnauser";
  prefs.proxyPassword = "secret";
  // Another request of the process is in the middle of its handshake.
  std::unique_lock<std::timed_mutex> other(DLEHTTPCommunicator::internal::NtlmMutex());
  Download download("http://127.0.0.1:9/f", velna::SystemClock(), prefs);
  std::atomic<bool> ended{false};
  // Starts as true so that the false checked below must come from the thread. A plain bool is
  // enough as it is read only after join; `ended` is read while the thread runs and has to be
  // atomic.
  bool fetched = true;
  std::thread request([&] {
    uint64_t size = 0;
    fetched = download.communicator->getRemoteFileSize(size);
    ended = true;
  });
  // The first answer (407) comes; then the request waits for its turn.
  ASSERT_TRUE(proxy.WaitForRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(ended.load());
  EXPECT_TRUE(download.communicator->cancelAndClose());
  request.join();
  EXPECT_FALSE(fetched);
  // No challenge was handed out, so the cancelled request never began a handshake while another
  // one held the turn.
  EXPECT_EQ(ntlm.Challenges(), 0);
}

TEST_F(HttpCommunicatorTest, ProxyAuthenticationOfATunnel) {
  TempDir dir;
  TestCertificateAuthority ca;
  ScopedEnv caFile("VELNA_CA_FILE", ca.WriteCertificate(dir.Path("ca.pem")));
  TestHttpServer origin(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  origin.SetRoute("/f", HttpResponse::Text(200, "tunnelled"));
  TestProxyServer proxy("user", "secret");
  ScopedEnv env("https_proxy", proxy.Url());
  DLEPrefStruct prefs;
  prefs.proxyUserName = "user";
  prefs.proxyPassword = "secret";
  Download download(origin.Url("/f"), velna::SystemClock(), prefs);
  ASSERT_TRUE(download.communicator->initSingleStreamDownload());
  std::string got;
  EXPECT_EQ(download.ReadAll(got), DLEHTTPCommunicator::kReadComplete);
  EXPECT_EQ(got, "tunnelled");
  // For an https URL the proxy is asked for a tunnel with CONNECT, and the 407 answers that
  // CONNECT, not the GET. One attempt is refused, the second opens the single tunnel, and the
  // origin's certificate is still checked through it.
  EXPECT_EQ(proxy.AttemptCount(), 2);
  EXPECT_EQ(proxy.ForwardedCount(), 1);
}

TEST_F(HttpCommunicatorTest, TlsVerification) {
  TempDir dir;
  TestCertificateAuthority ca;
  TestCertificateAuthority unknown("Unknown CA");
  const std::string caFile = ca.WriteCertificate(dir.Path("ca.pem"));
  const std::string unknownFile = unknown.WriteCertificate(dir.Path("unknown.pem"));
  struct Case {
    const char* name;
    velna::testing::TlsIdentity identity;
    std::string caFile;
    bool ok;
  };
  // Each failing row differs from the first in one point only: the CA file, the host name in the
  // certificate, or its validity. A failure can thus be put down to that one check.
  const Case cases[] = {
      {"test CA", ca.ValidServer(), caFile, true},
      {"unknown CA", ca.ValidServer(), unknownFile, false},
      {"wrong name", ca.WrongNameServer(), caFile, false},
      {"expired", ca.ExpiredServer(), caFile, false},
  };
  for (const Case& c : cases) {
    TestHttpServer server(velna::testing::MakeTlsStreamFactory(c.identity));
    server.SetRoute("/f", HttpResponse::Text(200, "tls"));
    // Set before the Download is built, so its communicator runs with this case's CA bundle.
    ScopedEnv env("VELNA_CA_FILE", c.caFile);
    Download download(server.Url("/f"));
    uint64_t size = 0;
    EXPECT_EQ(download.communicator->getRemoteFileSize(size), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(download.communicator->getErrorInfo().type, kErrHttpFatal) << c.name;
    }
  }
}

TEST_F(HttpCommunicatorTest, RedirectsNeverLeaveHttps) {
  TempDir dir;
  TestCertificateAuthority ca;
  ScopedEnv env("VELNA_CA_FILE", ca.WriteCertificate(dir.Path("ca.pem")));
  TestHttpServer plain;
  plain.SetRoute("/f", HttpResponse::Text(200, "plain"));
  TestHttpServer secure(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  secure.SetRoute("/down", HttpResponse::Text(302, "").Header("Location", plain.Url("/f")));
  secure.SetRoute("/up", HttpResponse::Text(302, "").Header("Location", secure.Url("/f2")));
  secure.SetRoute("/f2", HttpResponse::Text(200, "secure"));
  {
    Download download(secure.Url("/down"));
    uint64_t size = 0;
    EXPECT_FALSE(download.communicator->getRemoteFileSize(size));
    // An empty log on the plain server shows that the redirect was refused before any request went
    // out over http, not merely reported as an error afterwards.
    EXPECT_EQ(plain.RequestCount(), 0);
  }
  {
    Download download(secure.Url("/up"));
    uint64_t size = 0;
    EXPECT_TRUE(download.communicator->getRemoteFileSize(size));
    // The counterpart of the case above: a redirect that stays on https is followed. The 6 is the
    // length of "secure", the body at the target, so the size does not come from the empty 302.
    EXPECT_EQ(size, 6u);
  }
}

TEST_F(HttpCommunicatorTest, UrlBuilding) {
  struct Case {
    const char* url;
    uint8_t raw;
    const char* expected;
  };
  // Ports 80 and 443 vanish only as the default of their own scheme; 8443 stays. An existing %20
  // is not escaped again to %2520, a bare space becomes %20, and %7e is decoded because a tilde
  // needs no escape. With the raw preference the space is left as it is. IPv6 brackets and the
  // query survive.
  const Case cases[] = {
      {"http://h.test:80/a/b.zip", 0, "http://h.test/a/b.zip"},
      {"https://h.test:443/a.zip", 0, "https://h.test/a.zip"},
      {"https://h.test:8443/dir/file.zip", 0, "https://h.test:8443/dir/file.zip"},
      {"http://h.test/a%20b.zip", 0, "http://h.test/a%20b.zip"},
      {"http://h.test/a b%7e.zip", 0, "http://h.test/a%20b~.zip"},
      {"http://h.test/a b.zip", 1, "http://h.test/a b.zip"},
      {"http://[::1]:8080/p.zip?x=1", 0, "http://[::1]:8080/p.zip?x=1"},
  };
  for (const Case& c : cases) {
    DLEPrefStruct prefs;
    prefs.rawUrl = c.raw;
    Download download(c.url, velna::SystemClock(), prefs);
    // Empty host and path stand for the download's own, so each row tests the URL it was built
    // from.
    EXPECT_EQ(download.communicator->buildURLString("", "", true), c.expected) << c.url;
  }
}

}  // namespace
