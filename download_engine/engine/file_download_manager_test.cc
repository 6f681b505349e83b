/*
 * End-to-end tests run real downloads against a local HTTP or TLS server whose answers can be
 * slowed, stalled, cut or falsified. A test sets a route, attaches a recorder to a download
 * handle, initialises and starts it, then waits for the recorder's end report or a manager state.
 * What the engine did is then judged from outside: the files on disk, the server's request log
 * with its connection ids, the recorded callbacks and the error state. Tests that run several
 * downloads share one server and one target name, so they clear the log and remove the finished
 * file in between.
 */
#include "download_engine/engine/file_download_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "download_engine/dle_api.h"
#include "download_engine/engine/download_testutil.h"
#include "testing/http/gzip.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using dle_test::Attach;
using dle_test::Exists;
using dle_test::FastTiming;
using dle_test::MakeBody;
using dle_test::ReadFile;
using dle_test::Recorder;
using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;
using velna::testing::ScopedEnv;
using velna::testing::ScopedNoProxyEnvironment;
using velna::testing::TempDir;
using velna::testing::TestHttpServer;

// Segment i covers bytes i * 65536 to (i + 1) * 65536 - 1. Several handlers below match ranges
// written out as text, such as "bytes=65536-131071" for segment 1, so a new value here means
// recomputing those strings.
constexpr uint64_t kSegment = 65536;

// Gives a test its own server and folder, so request logs, partial files and resume files cannot
// leak from one test into the next.
class DownloadTest : public ::testing::Test {
 protected:
  // Adaptive decisions are off, so the requested thread count can be used in a test's arithmetic.
  // The target name is fixed: a second download in the same test needs the first result unlinked,
  // because an existing target makes the completion fail.
  DLEInputStruct Input(const std::string& path, int threads = 4) {
    DLEInputStruct input;
    input.serverfullpath = server_.Url(path);
    input.targetFolder = dir_.Path("out");
    input.targetFileName = "file.bin";
    input.preferences.segmentSize = kSegment;
    input.preferences.threadCount = static_cast<uint64_t>(threads);
    input.allowAdaptiveDecisions = 0;
    return input;
  }
  // The three names build on one another: the partial file adds a suffix to the target, and the
  // resume file adds another to the partial file. They must follow the engine's naming, or the
  // checks that a file is gone would pass for a name that was not in use.
  std::string Target() const { return dir_.Path("out/file.bin"); }
  std::string Temp() const { return dir_.Path("out/file.bin.rqmdownload"); }
  std::string Resume() const { return dir_.Path("out/file.bin.rqmdownload.rqmd"); }

  // Ranged GETs of `path` by their first byte.
  std::vector<uint64_t> RangeStarts(const std::string& path) {
    // The result keeps the order of the log and includes the engine's range probe, a request for
    // the last two bytes of the file. Callers that compare exact counts remove the probe or count
    // it in.
    std::vector<uint64_t> starts;
    for (const HttpRequestRecord& request : server_.Requests()) {
      if (request.method != "GET" || request.path != path) continue;
      const std::string range = request.Header("Range");
      if (range.rfind("bytes=", 0) != 0) continue;
      // Parsing stops at the dash, so "bytes=65536-131071" yields 65536.
      starts.push_back(std::stoull(range.substr(6)));
    }
    return starts;
  }

  // True when the connection that carried `server`'s request number `index`
  // carried another request after it.
  static bool ConnectionCarriedMore(const TestHttpServer& server, size_t index) {
    // The index comes from the caller's own earlier copy of the log, so the log must not be
    // cleared between taking that copy and calling here.
    const std::vector<HttpRequestRecord> requests = server.Requests();
    for (size_t later = index + 1; later < requests.size(); ++later) {
      if (requests[later].connectionId == requests[index].connectionId) return true;
    }
    return false;
  }

  // Polls every 2 ms, so a state held for a shorter time can be missed. It suits states in which a
  // download rests, such as complete, completion failed or paused.
  static bool WaitForState(FileDownloadManager& manager, int32_t state,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (manager.state() == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // Members are destroyed in reverse order: the server goes first, then the folder, and the proxy
  // setting is restored last.
  ScopedNoProxyEnvironment noProxy_;
  TempDir dir_;
  TestHttpServer server_;
};

// The quotes are part of the ETag value and show up again in the text the recorder receives.
// Passing another tag with the same body imitates a file that changed on the server.
HttpResponse FileAnswer(const std::string& body, const std::string& etag = "\"v1\"") {
  HttpResponse answer;
  answer.body = body;
  answer.etag = etag;
  return answer;
}

TEST_F(DownloadTest, SegmentedDownloadIsByteExactAndCleansUp) {
  // Seventeen segments: sixteen full ones and a trailing one of 123 bytes.
  const std::string body = MakeBody(16 * kSegment + 123);
  server_.SetRoute("/f", FileAnswer(body));
  // The recorder is declared before the handle so that it is destroyed after it; the handle may
  // report to it until then.
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  uint64_t size = 0;
  uint8_t segmentable = 0;
  ASSERT_EQ(handle.getRemoteFileInfo(size, segmentable), 0);
  EXPECT_EQ(size, body.size());
  EXPECT_EQ(segmentable, 1);
  EXPECT_EQ(recorder.etagText, "The value of ETAG for the file is \"v1\"");
  ASSERT_EQ(handle.start(), 0);
  // A second start on a running download is refused with 30 and must not disturb the transfer,
  // which the checks below still expect to be exact.
  EXPECT_EQ(handle.start(), 30);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), body);
  EXPECT_FALSE(Exists(Temp()));
  EXPECT_FALSE(Exists(Resume()));
  EXPECT_EQ(recorder.completedPath, Target());
  EXPECT_EQ(recorder.starts, 1);
  EXPECT_EQ(recorder.written.size(), 17u);
  std::vector<uint64_t> starts = RangeStarts("/f");
  std::sort(starts.begin(), starts.end());
  // The probe starts at 1048699 - 2 = 1048697, which is not a multiple of 65536, so removing it
  // cannot hide a segment request.
  starts.erase(std::remove(starts.begin(), starts.end(), body.size() - 2), starts.end());
  // Exactly seventeen requests means no segment was fetched twice; the last one starts at 16 *
  // 65536 = 1048576 and brings the 123 trailing bytes.
  ASSERT_EQ(starts.size(), 17u);
  for (uint64_t i = 0; i < 17; ++i) EXPECT_EQ(starts[i], i * kSegment);
  EXPECT_EQ(handle.stop(), 0);
}

TEST_F(DownloadTest, ConsecutiveSegmentsOfAThreadShareItsConnection) {
  // Thirty-three segments fetched by two threads, over HTTP and over TLS:
  // each thread keeps its keep-alive connection for every segment it fetches.
  const std::string body = MakeBody(32 * kSegment + 5);
  velna::testing::TestCertificateAuthority ca;
  // The variable has to be set before the TLS round starts, so that the client accepts the
  // certificate issued by the test's own authority. It stays set for the plain HTTP round too,
  // where no certificate is checked.
  ScopedEnv caFile("VELNA_CA_FILE", ca.WriteCertificate(dir_.Path("ca.pem")));
  TestHttpServer tlsServer(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  for (TestHttpServer* server : {&server_, &tlsServer}) {
    SCOPED_TRACE(server->Url("/f"));
    server->SetRoute("/f", FileAnswer(body));
    Recorder recorder;
    DLEFileDownloader handle(FastTiming());
    Attach(handle, recorder);
    DLEInputStruct input = Input("/f", 2);
    input.serverfullpath = server->Url("/f");
    ASSERT_EQ(handle.init(input), 0);
    ASSERT_EQ(handle.start(), 0);
    ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
    EXPECT_EQ(ReadFile(Target()), body);
    // The probe overlaps the five-byte last segment but starts three bytes later: the segment asks
    // for 2097152-2097156, the probe for 2097155-2097156. Comparing the whole range text tells
    // them apart.
    const std::string probe =
        "bytes=" + std::to_string(body.size() - 2) + "-" + std::to_string(body.size() - 1);
    std::set<int> segmentConnections;
    std::set<int> allConnections;
    int segmentRequests = 0;
    for (const HttpRequestRecord& request : server->Requests()) {
      allConnections.insert(request.connectionId);
      if (request.method != "GET" || !request.HasHeader("Range") ||
          request.Header("Range") == probe) {
        continue;
      }
      ++segmentRequests;
      segmentConnections.insert(request.connectionId);
    }
    // Thirty-two full segments and the one of five bytes, with no repeats. A retry would also
    // bring in a new connection and blur the limits checked next.
    EXPECT_EQ(segmentRequests, 33);
    EXPECT_LE(segmentConnections.size(), 2u);
    EXPECT_LE(allConnections.size(), 4u);  // and the HEAD and the probe
    ASSERT_EQ(handle.stop(), 0);
    // The second round writes to the same target name, and a file left there would make its
    // completion fail.
    ASSERT_EQ(::unlink(Target().c_str()), 0);
  }
}

TEST_F(DownloadTest, ServerWithoutKeepAliveGetsANewConnectionPerSegment) {
  const std::string body = MakeBody(8 * kSegment + 1);
  HttpResponse answer = FileAnswer(body);
  // The server closes the connection after answering, so a client that tried to reuse it would
  // have to reconnect anyway.
  answer.faults.closeAfterAnswer = true;
  server_.SetRoute("/f", answer);
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f", 2)), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), body);
  std::set<int> connections;
  const std::vector<HttpRequestRecord> requests = server_.Requests();
  for (const HttpRequestRecord& request : requests) connections.insert(request.connectionId);
  // Equal counts mean that no two requests shared a connection.
  EXPECT_EQ(connections.size(), requests.size());
  // Eight full segments and one of a single byte make nine; the HEAD and the probe add two. More
  // is allowed, since a request may be repeated.
  EXPECT_GE(requests.size(), 9u + 2u);
}

TEST_F(DownloadTest, ReadsFollowEachOtherWhileDataFlows) {
  // Paced answers need several reads per segment. With the pause between
  // reads set far beyond the test's bound, the download ends in time only
  // if reads that bring data are not followed by the pause.
  const std::string body = MakeBody(4 * kSegment);
  HttpResponse answer = FileAnswer(body);
  answer.faults.bytesPerSecond = 1024 * 1024;
  server_.SetRoute("/f", answer);
  EngineTiming timing = FastTiming();
  // One such pause of 120 seconds is already longer than the 90 seconds allowed below, so a single
  // misplaced pause fails the test.
  timing.readGapMillis = 120000;
  Recorder recorder;
  DLEFileDownloader handle(timing);
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(std::chrono::seconds(90)), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), body);
  EXPECT_EQ(handle.stop(), 0);
}

TEST_F(DownloadTest, FilePartDownloadsOnlyThePart) {
  const std::string body = MakeBody(4 * kSegment);
  server_.SetRoute("/f", FileAnswer(body));
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  DLEInputStruct input = Input("/f");
  input.preferences.filePartStart = 100;
  // The part is one full segment and seven bytes, 65543 in all, covering bytes 100 to 65642 of the
  // remote file.
  input.preferences.filePartLength = kSegment + 7;
  ASSERT_EQ(handle.init(input), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  // The target holds the part alone, moved to the front: its byte 0 is byte 100 of the remote
  // file.
  EXPECT_EQ(ReadFile(Target()), body.substr(100, kSegment + 7));
}

TEST_F(DownloadTest, SingleStreamAndServerIgnoringRange) {
  const std::string body = MakeBody(5 * kSegment + 11);
  struct Case {
    const char* name;
    bool singleStreamPreference;
    bool ignoreRange;
  };
  // The first case asks for a single stream although the server honours ranges; the second leaves
  // the preference off and lets the server answer range requests with the whole file.
  for (const Case& c : {Case{"preference", true, false}, Case{"ignored range", false, true}}) {
    SCOPED_TRACE(c.name);
    HttpResponse answer = FileAnswer(body);
    answer.faults.ignoreRange = c.ignoreRange;
    server_.SetRoute("/f", answer);
    // Both cases use the same path, so without clearing the log the count of plain GETs below
    // would include those of the first case.
    server_.ClearLog();
    Recorder recorder;
    DLEFileDownloader handle(FastTiming());
    Attach(handle, recorder);
    DLEInputStruct input = Input("/f");
    input.preferences.singleStream = c.singleStreamPreference ? 1 : 0;
    ASSERT_EQ(handle.init(input), 0);
    ASSERT_EQ(handle.start(), 0);
    ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
    EXPECT_EQ(ReadFile(Target()), body);
    // In the second case the preference was 0, so a true value here shows that the engine changed
    // its own settings after seeing the range ignored.
    EXPECT_TRUE(handle.settings().singleStream);
    // Chunks of the segment size, reported with consecutive indexes.
    EXPECT_EQ(recorder.written, (std::vector<uint64_t>{0, 1, 2, 3, 4, 5}));
    int gets = 0;
    for (const HttpRequestRecord& request : server_.Requests()) {
      if (request.method == "GET" && !request.HasHeader("Range")) ++gets;
    }
    // One GET without a Range header means the whole file came in a single answer. The probe
    // carries a Range header and is not counted.
    EXPECT_EQ(gets, 1);
    ASSERT_EQ(handle.stop(), 0);
    ASSERT_EQ(::unlink(Target().c_str()), 0);
  }
}

TEST_F(DownloadTest, GzipSingleStreamIsInflatedAndDamagedGzipKeepsTheDownload) {
  const std::string text = MakeBody(3 * kSegment, 7);
  HttpResponse answer;
  answer.body = velna::testing::GzipText(text);
  answer.headers.push_back({"Content-Encoding", "gzip"});
  server_.SetRoute("/z", answer);
  {
    Recorder recorder;
    DLEFileDownloader handle(FastTiming());
    Attach(handle, recorder);
    DLEInputStruct input = Input("/z");
    input.preferences.singleStream = 1;
    ASSERT_EQ(handle.init(input), 0);
    ASSERT_EQ(handle.start(), 0);
    ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
    EXPECT_EQ(ReadFile(Target()), text);
    EXPECT_FALSE(Exists(Temp()));
    const std::vector<HttpRequestRecord> requests = server_.Requests();
    ASSERT_FALSE(requests.empty());
    // The last request logged is the one that fetched the body. Asking for gzip there is what
    // entitles the server to send the compressed form.
    EXPECT_EQ(requests.back().Header("Accept-Encoding"), "gzip");
  }
  // A target left over from the first half would make the second completion fail for the wrong
  // reason, hiding whether the damaged data was noticed.
  ASSERT_EQ(::unlink(Target().c_str()), 0);
  answer.body = velna::testing::DamagedGzipText(text);
  server_.SetRoute("/z", answer);
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  DLEInputStruct input = Input("/z");
  input.preferences.singleStream = 1;
  ASSERT_EQ(handle.init(input), 0);
  ASSERT_EQ(handle.start(), 0);
  // All bytes arrive without a transport error, so the damage comes to light at the completion
  // step and ends in this state, not in a retry of the download.
  ASSERT_TRUE(WaitForState(handle.manager(), kDlCompletionFailed));
  EXPECT_FALSE(Exists(Target()));
  // The partial file is compared with the compressed body: it holds the bytes as received, and the
  // failed inflation has not altered them.
  EXPECT_EQ(ReadFile(Temp()), answer.body);  // the download is kept
  DLEErrorStruct error;
  handle.getErrorState(error);
  EXPECT_NE(error.errorCode, 0);
}

TEST_F(DownloadTest, ExistingTargetFailsTheCompletionAndKeepsTheDownload) {
  const std::string body = MakeBody(2 * kSegment + 5);
  server_.SetRoute("/f", FileAnswer(body));
  // The name is taken before the download begins, yet init and start succeed below: the clash is
  // reported when the finished file is to be renamed.
  dir_.WriteFile("out/file.bin", "mine");
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_TRUE(WaitForState(handle.manager(), kDlCompletionFailed));
  // The file that was there first keeps its content, while the complete download stays under the
  // partial name together with its resume file.
  EXPECT_EQ(ReadFile(Target()), "mine");
  EXPECT_EQ(ReadFile(Temp()), body);
  EXPECT_TRUE(Exists(Resume()));
  DLEErrorStruct error;
  handle.getErrorState(error);
  EXPECT_EQ(error.errorCode, -100);
  EXPECT_EQ(
      error.message,
      "Failed to rename the file as there is already another file with that name present");
  {
    // The handle is still alive and may report from its own threads, so the list is read under the
    // recorder's mutex.
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_FALSE(recorder.errors.empty());
    EXPECT_EQ(recorder.errors.back().errorCode, -100);
  }
  // Once the name is free, a new start completes from the resume file
  // without fetching anything again.
  ASSERT_EQ(handle.stop(), 0);
  ASSERT_EQ(::unlink(Target().c_str()), 0);
  server_.ClearLog();
  Recorder second;
  DLEFileDownloader again(FastTiming());
  Attach(again, second);
  ASSERT_EQ(again.init(Input("/f")), 0);
  ASSERT_EQ(again.start(), 0);
  ASSERT_EQ(second.WaitForEnd(), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), body);
  EXPECT_TRUE(RangeStarts("/f").size() <= 1u);  // at most the range probe
}

TEST_F(DownloadTest, DroppedConnectionsContinueWhereTheSegmentStands) {
  const std::string body = MakeBody(8 * kSegment);
  std::mutex mutex;
  std::map<std::string, int> seen;
  // Requests can be served on several connections at once, so the counters shared by the handler's
  // calls need the mutex taken below.
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    HttpResponse answer = FileAnswer(body);
    const std::string range = request.Header("Range");
    std::lock_guard<std::mutex> lock(mutex);
    // The first request of every segment pauses after 10000 bytes (so that
    // they arrive on their own) and is cut after 20000.
    const std::string segmentEnd = range.substr(range.find('-') + 1);
    // The counter is raised before the probe is ruled out. The probe, 524286-524287, shares its
    // end with the last segment, 458752-524287, so when it comes first that segment is not cut.
    if (request.method == "GET" && !range.empty() && seen[segmentEnd]++ == 0 &&
        range != "bytes=" + std::to_string(body.size() - 2) + "-" +
                     std::to_string(body.size() - 1)) {
      answer.faults.stallAfterBytes = 10000;
      answer.faults.stallFor = std::chrono::milliseconds(100);
      answer.faults.dropAfterBytes = 20000;
    }
    return answer;
  });
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete)
      << (recorder.errors.empty() ? std::string() : recorder.errors[0].message);
  EXPECT_EQ(ReadFile(Target()), body);
  // The segments are asked for again from where their bytes stopped, not
  // from their first byte. On a loaded machine a cut may now and then come
  // before the reader booked anything, and that segment starts over once.
  std::vector<uint64_t> starts = RangeStarts("/f");
  int continued = 0;
  for (uint64_t i = 0; i < 8; ++i) {
    const uint64_t first = i * kSegment;
    const auto fromFirst = std::count(starts.begin(), starts.end(), first);
    EXPECT_TRUE(fromFirst == 1 || fromFirst == 2) << i;
    // Adds at most one per segment, however often it was continued. A start strictly inside the
    // segment shows that bytes already received were not asked for again.
    continued += std::any_of(starts.begin(), starts.end(),
                             [&](uint64_t s) { return s > first && s < first + kSegment; });
  }
  // Seven segments are cut, so this leaves room for one that started over from its first byte.
  EXPECT_GE(continued, 6);
  // A segment continues on a new connection, never on the cut one. (The
  // requests cut are picked as the handler above picks them: the probe
  // counts as the first request of the last segment's end.)
  const std::vector<HttpRequestRecord> requests = server_.Requests();
  const std::string probe =
      "bytes=" + std::to_string(body.size() - 2) + "-" + std::to_string(body.size() - 1);
  std::set<std::string> ends;
  int cut = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string range = requests[i].Header("Range");
    if (requests[i].method != "GET" || range.empty()) continue;
    // The insertion succeeds for the first request with a given end, which picks the same requests
    // the handler cut. The probe uses up the last segment's end without being counted, which
    // leaves the seven expected below.
    if (ends.insert(range.substr(range.find('-') + 1)).second && range != probe) {
      ++cut;
      EXPECT_FALSE(ConnectionCarriedMore(server_, i)) << range;
    }
  }
  EXPECT_EQ(cut, 7);
}

TEST_F(DownloadTest, WrongContentRangeIsNeverWrittenAtTheWrongPlace) {
  const std::string body = MakeBody(4 * kSegment);
  std::atomic<int> wrong{0};
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    HttpResponse answer = FileAnswer(body);
    // The second segment is asked for correctly, but the first two answers claim to be bytes
    // 0-65535. Written where they claim to belong they would overwrite segment 0; accepted as they
    // stand they would contradict the request.
    if (request.method == "GET" && request.Header("Range") == "bytes=65536-131071" &&
        wrong++ < 2) {
      answer.faults.contentRange = "bytes 0-65535/262144";
    }
    return answer;
  });
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), body);
  // Both false answers were really sent. The counter also rises for the correct answer that
  // follows, hence a lower bound.
  EXPECT_GE(wrong.load(), 2);
  // The refused answers' unread bytes never reach a later request: their
  // connections serve nothing more.
  const std::vector<HttpRequestRecord> requests = server_.Requests();
  int refused = 0;
  // The search ends after two matches, because the third request for this range gets a proper
  // answer and its connection may well be reused.
  for (size_t i = 0; i < requests.size() && refused < 2; ++i) {
    if (requests[i].method == "GET" && requests[i].Header("Range") == "bytes=65536-131071") {
      ++refused;
      EXPECT_FALSE(ConnectionCarriedMore(server_, i)) << i;
    }
  }
}

TEST_F(DownloadTest, RefusedSegmentIsFetchedAgainWhole) {
  const std::string body = MakeBody(3 * kSegment);
  server_.SetRoute("/f", FileAnswer(body));
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  // The recorder turns down segment 1 a single time, so the second delivery of the same segment is
  // accepted and the download can finish.
  recorder.refuseIndex = 1;
  recorder.refusals = 1;
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_TRUE(WaitForState(handle.manager(), kDlComplete));
  EXPECT_EQ(ReadFile(Target()), body);
  std::vector<uint64_t> starts = RangeStarts("/f");
  // Two requests from byte 65536, the segment's first byte, show that nothing of the refused copy
  // was kept. The probe starts at 196606 and cannot be mistaken for one.
  EXPECT_EQ(std::count(starts.begin(), starts.end(), kSegment), 2);
}

TEST_F(DownloadTest, StalledConnectionIsCancelledByTheWatchdog) {
  const std::string body = MakeBody(4 * kSegment);
  std::atomic<int> stalls{0};
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    HttpResponse answer = FileAnswer(body);
    // Stalls the first request for segment 2 alone, bytes 131072 to 196607. A retry with the same
    // range gets a normal answer.
    if (request.method == "GET" && request.Header("Range") == "bytes=131072-196607" &&
        stalls++ == 0) {
      answer.faults.stallAfterBytes = 1000;
      answer.faults.stallFor = std::chrono::seconds(30);
    }
    return answer;
  });
  EngineTiming timing = FastTiming();
  // With an idle limit of 300 ms the watchdog acts long before the 30-second stall ends; the
  // 20-second bound below can be met only if it does.
  timing.watchdogIdleMillis = 300;
  Recorder recorder;
  DLEFileDownloader handle(timing);
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(ReadFile(Target()), body);
  // The stalled segment is asked for again, from where it stood: after the
  // 1000 bytes that arrived, or from its start when the watchdog fired
  // before they were booked. On a loaded machine the short watchdog may also
  // cancel the retry before its first bytes, so more than one retry counts.
  std::vector<uint64_t> starts = RangeStarts("/f");
  // The accepted window runs from 131072 to 132072. The original request falls into it as well, so
  // a count of two stands for one retry.
  EXPECT_GE(std::count_if(starts.begin(), starts.end(),
                          [](uint64_t start) {
                            return start >= 2 * kSegment && start <= 2 * kSegment + 1000;
                          }),
            2);
  // The stalled connection still holds unread bytes: nothing goes over it
  // again.
  const std::vector<HttpRequestRecord> requests = server_.Requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].Header("Range") == "bytes=131072-196607") {
      EXPECT_FALSE(ConnectionCarriedMore(server_, i));
      // Only the first request with this range stalled. A later one that also began at the
      // segment's start may have finished normally and left its connection open for more.
      break;
    }
  }
}

TEST_F(DownloadTest, ServiceUnavailableBurstIsRetried) {
  const std::string body = MakeBody(2 * kSegment);
  std::atomic<int> unavailable{0};
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    if (request.method == "GET" && request.Header("Range") == "bytes=0-65535" &&
        unavailable++ < 3) {
      // A Retry-After of 0 asks for no waiting time between attempts, which keeps the test short.
      return HttpResponse::Text(503, "busy").Header("Retry-After", "0");
    }
    return FileAnswer(body);
  });
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_TRUE(WaitForState(handle.manager(), kDlComplete));
  EXPECT_EQ(ReadFile(Target()), body);
  // Three refused requests and at least one that brought the data. The refusals carried none of
  // the segment's bytes, so the range asked for stays the same.
  EXPECT_GE(unavailable.load(), 4);
}

TEST_F(DownloadTest, PersistentServiceUnavailableEndsInAPauseWithTheError) {
  const std::string body = MakeBody(2 * kSegment);
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    // Segment 0 is refused for good while other requests succeed, so a single segment that cannot
    // be fetched has to end the attempts.
    if (request.method == "GET" && request.Header("Range") == "bytes=0-65535") {
      return HttpResponse::Text(503, "busy").Header("Retry-After", "0");
    }
    return FileAnswer(body);
  });
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_NE(recorder.WaitForEnd(), 0u);
  ASSERT_TRUE(WaitForState(handle.manager(), kDlPaused));
  DLEErrorStruct error;
  handle.getErrorState(error);
  EXPECT_NE(error.errorCode, 0);
  // The engine has already paused itself, so a pause from outside finds nothing running and
  // returns 10, as it does before a start.
  EXPECT_EQ(handle.pause(), 10);
  EXPECT_FALSE(Exists(Target()));
  EXPECT_TRUE(Exists(Temp()));  // kept for a later resume
  EXPECT_EQ(handle.stop(), 0);
}

TEST_F(DownloadTest, PauseResumeAndAChangedETag) {
  const std::string body = MakeBody(16 * kSegment);
  HttpResponse slow = FileAnswer(body);
  // At 2 MiB per second the 1 MiB file takes long enough for the pauses below to land in the
  // middle of the transfer.
  slow.faults.bytesPerSecond = 2 * 1024 * 1024;
  server_.SetRoute("/f", slow);
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f", 2)), 0);
  EXPECT_EQ(handle.pause(), 10);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_TRUE(recorder.WaitForSegments(1));
  ASSERT_EQ(handle.pause(), 0);
  EXPECT_EQ(handle.pause(), 10);
  DLEPrefStruct prefs;
  prefs.segmentSize = kSegment;
  prefs.threadCount = 2;
  // Preferences are accepted while the download is paused; the same call returns 20 once it runs
  // again.
  EXPECT_EQ(handle.setPreference(prefs), 0);
  ASSERT_EQ(handle.resume(), 0);
  EXPECT_EQ(handle.resume(), 0);  // running: nothing to do
  EXPECT_EQ(handle.setPreference(prefs), 20);
  ASSERT_EQ(handle.pause(), 0);
  // The file changes on the server while the download is paused.
  HttpResponse changed = FileAnswer(body, "\"v2\"");
  // The body stays the same and only the tag differs, so the refusal to resume rests on the ETag
  // and not on size or content.
  server_.SetRoute("/f", changed);
  EXPECT_EQ(handle.resume(), -999);
  DLEErrorStruct error;
  handle.getErrorState(error);
  EXPECT_EQ(error.errorCode, -55);
  EXPECT_EQ(error.action, 4);
  EXPECT_EQ(error.message,
            "The file has changed on the server. Please close this workflow and try again.");
  // A server that cannot answer the ETag question leaves it paused.
  server_.SetRoute("/f", HttpResponse::Text(500, "down"));
  // The two failures are kept apart: -999 means the file is known to have changed, -2 that the
  // server could not be asked. The earlier refusal does not prevent this second attempt.
  EXPECT_EQ(handle.resume(), -2);
  EXPECT_EQ(handle.manager().state(), kDlPaused);
  EXPECT_EQ(handle.stop(), 0);
  EXPECT_TRUE(Exists(Temp()));
}

TEST_F(DownloadTest, ResumeFetchesOnlyWhatIsMissingAndAChangedETagStartsOver) {
  const std::string body = MakeBody(12 * kSegment + 99);
  // First run: segments 3 and 7 never finish.
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    HttpResponse answer = FileAnswer(body);
    const std::string range = request.Header("Range");
    // These are the full ranges of segments 3 and 7: 3 * 65536 = 196608 and 7 * 65536 = 458752.
    if (range == "bytes=196608-262143" || range == "bytes=458752-524287") {
      answer.faults.stallAfterBytes = 5000;
      answer.faults.stallFor = std::chrono::seconds(30);
    }
    return answer;
  });
  {
    Recorder recorder;
    DLEFileDownloader handle(FastTiming());
    Attach(handle, recorder);
    ASSERT_EQ(handle.init(Input("/f")), 0);
    ASSERT_EQ(handle.start(), 0);
    // Wait until the eleven other segments are written.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The mutex is held just long enough to read the count; holding it while sleeping would block
    // the callbacks that are to raise it.
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        if (recorder.written.size() >= 11) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(handle.stop(), 0);
  }
  EXPECT_TRUE(Exists(Resume()));
  server_.SetRoute("/f", FileAnswer(body));
  // From here on the log holds the requests of the second run alone, which is what the comparison
  // of starts depends on.
  server_.ClearLog();
  {
    Recorder recorder;
    DLEFileDownloader handle(FastTiming());
    Attach(handle, recorder);
    ASSERT_EQ(handle.init(Input("/f")), 0);
    ASSERT_EQ(handle.start(), 0);
    ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
    EXPECT_EQ(ReadFile(Target()), body);
    std::vector<uint64_t> starts = RangeStarts("/f");
    starts.erase(std::remove(starts.begin(), starts.end(), body.size() - 2), starts.end());
    std::sort(starts.begin(), starts.end());
    // Both segments are fetched from their first byte although 5000 bytes of each had been sent.
    // Between runs the resume file is expected to account for whole segments, not for parts of
    // one.
    EXPECT_EQ(starts, (std::vector<uint64_t>{3 * kSegment, 7 * kSegment}));
  }
  // A partial download of an older version of the file starts over.
  ASSERT_EQ(::unlink(Target().c_str()), 0);
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    HttpResponse answer = FileAnswer(body);
    if (request.Header("Range") == "bytes=0-65535") {
      answer.faults.stallAfterBytes = 5000;
      answer.faults.stallFor = std::chrono::seconds(30);
    }
    return answer;
  });
  {
    Recorder recorder;
    DLEFileDownloader handle(FastTiming());
    Attach(handle, recorder);
    ASSERT_EQ(handle.init(Input("/f")), 0);
    ASSERT_EQ(handle.start(), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        // Twelve of the thirteen segments are written, so a resume that overlooked the new tag
        // would keep nearly all of the old content.
        if (recorder.written.size() >= 12) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(handle.stop(), 0);
  }
  // The new content has the same length as the old, so the size cannot give the change away; the
  // tag has to.
  const std::string changedBody = MakeBody(12 * kSegment + 99, 2);
  server_.SetRoute("/f", FileAnswer(changedBody, "\"v2\""));
  server_.ClearLog();
  Recorder recorder;
  DLEFileDownloader handle(FastTiming());
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), changedBody);
  EXPECT_EQ(RangeStarts("/f").size(), 14u);  // 13 segments and the probe
}

TEST_F(DownloadTest, SlowDiskHoldsDownloadThreadsBack) {
  const std::string body = MakeBody(10 * kSegment);
  server_.SetRoute("/f", FileAnswer(body));
  EngineTiming timing = FastTiming();
  // A cap of one byte counts as reached as soon as anything is queued, so download threads have to
  // wait for the serializer.
  timing.maxQueuedWriteBytes = 1;
  Recorder recorder;
  DLEFileDownloader handle(timing);
  std::atomic<uint64_t> worst{0};
  recorder.onSegment = [&](uint64_t) {
    const uint64_t queued = handle.manager().data().queuedWriteBytes.load();
    uint64_t seen = worst.load();
    // Keeps the highest value seen. A failed exchange loads the current maximum into `seen`, and
    // the loop ends when the exchange succeeds or another call has stored a value at least as
    // high.
    while (queued > seen && !worst.compare_exchange_weak(seen, queued)) {
    }
  };
  Attach(handle, recorder);
  ASSERT_EQ(handle.init(Input("/f")), 0);
  ASSERT_EQ(handle.start(), 0);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), body);
  // With the cap, at most one chunk per thread is queued at a time.
  EXPECT_LE(worst.load(), 4 * kSegment);
}

TEST_F(DownloadTest, AdaptiveDecisionsReportStatistics) {
  const std::string body = MakeBody(40 * kSegment);
  HttpResponse slow = FileAnswer(body);
  slow.faults.bytesPerSecond = 1024 * 1024;
  server_.SetRoute("/f", slow);
  EngineTiming timing = FastTiming();
  Recorder recorder;
  DLEFileDownloader handle(timing);
  Attach(handle, recorder);
  DLEInputStruct input = Input("/f", 6);
  // The switch on the input and the preference are both set here; the fixture's input turns the
  // first one off.
  input.allowAdaptiveDecisions = 1;
  input.preferences.adaptive = 1;
  ASSERT_EQ(handle.init(input), 0);
  ASSERT_EQ(handle.start(), 0);
  // With adaptive decisions half of the threads start.
  EXPECT_LE(handle.manager().threadPool().getActiveThreadCount(), 3u);
  ASSERT_EQ(recorder.WaitForEnd(), kDleStateComplete);
  EXPECT_EQ(ReadFile(Target()), body);
  EXPECT_GT(recorder.adaptiveReports, 0);
}

TEST_F(DownloadTest, StopDuringTransfersAndUninitialisedCalls) {
  FileDownloadManager manager(FastTiming());
  uint64_t size = 0;
  uint8_t segmentable = 0;
  // Before init the calls that need a download return -4, while stop succeeds because there is
  // nothing to end. The same manager is initialised further down, so such a stop does not use it
  // up.
  EXPECT_EQ(manager.getRemoteFileInfo(size, segmentable), -4);
  EXPECT_EQ(manager.runThisThread(), -4);
  EXPECT_EQ(manager.pause(), -4);
  EXPECT_EQ(manager.resume(), -4);
  EXPECT_EQ(manager.stop(), 0);

  const std::string body = MakeBody(8 * kSegment);
  HttpResponse stalled = FileAnswer(body);
  stalled.faults.stallAfterBytes = 1000;
  stalled.faults.stallFor = std::chrono::seconds(30);
  // By value: the server may still be answering a request the engine sent
  // before its stop returned when the test's locals are gone (the stop no
  // longer waits for stalled transfers).
  server_.SetRouteHandler("/f", [body, stalled](const HttpRequestRecord& request) {
    return request.method == "GET" && request.Header("Range").size() > 0 &&
                   request.Header("Range") != "bytes=524286-524287"
               ? stalled
               : FileAnswer(body);
  });
  ASSERT_EQ(manager.init(Input("/f")), 0);
  ASSERT_EQ(manager.runThisThread(), 0);
  // Four requests go beyond the HEAD and the probe, so segment transfers are under way when the
  // stop comes.
  ASSERT_TRUE(server_.WaitForRequests(4));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(manager.stop(), 0);
  // The stall lasts 30 seconds, so returning within 10 shows that the stop breaks off pending
  // reads and does not sit them out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(manager.state(), kDlIdle);
  EXPECT_TRUE(Exists(Temp()));
}

TEST_F(DownloadTest, FilePartOutsideTheFileAndNotFound) {
  const std::string body = MakeBody(1000);
  server_.SetRoute("/f", FileAnswer(body));
  DLEFileDownloader handle(FastTiming());
  DLEInputStruct input = Input("/f");
  // In a file of 1000 bytes the last valid offset is 999, so 1000 is the smallest start outside
  // it. The size is not held against the part until the start, which is why init still succeeds.
  input.preferences.filePartStart = 1000;
  ASSERT_EQ(handle.init(input), 0);
  EXPECT_EQ(handle.start(), -1);
  DLEErrorStruct error;
  handle.getErrorState(error);
  EXPECT_EQ(error.errorCode, -10);
  EXPECT_EQ(error.message,
            "File Part to be downloaded doesn't falls in the range of File size");
  ASSERT_EQ(handle.stop(), 0);

  DLEFileDownloader missing(FastTiming());
  // Init succeeds for a path the server does not know; the failure shows in the calls that need an
  // answer, as -2 from the file information and -1 from the start, with the cause in the error
  // state.
  ASSERT_EQ(missing.init(Input("/nothing")), 0);
  uint64_t size = 0;
  uint8_t segmentable = 0;
  EXPECT_EQ(missing.getRemoteFileInfo(size, segmentable), -2);
  EXPECT_EQ(missing.start(), -1);
  missing.getErrorState(error);
  EXPECT_EQ(error.errorCode, kDleErrNotFound);
}

}  // namespace
