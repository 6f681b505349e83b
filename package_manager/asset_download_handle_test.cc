/*
 * Runs downloads of single files (workflow type 1) through the public handle against a test
 * server, then checks the status, the error record, the requests the server saw and the file on
 * disk. A typical test sets a route, calls initialize and startWorkflow, and polls until the run
 * stops. The wait usually names 4 and 2 beside 32, so a failed run ends it as well and the next
 * check can print the error message. Status 8 means idle or closed, 16 running, 2 paused, 4 fatal
 * and 32 done.
 */
#include "package_manager/asset_download_handle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "package_manager/pdm_testutil.h"

namespace {

using namespace pdm_test;
using velna::PackageDownloadManager::AssetSignatureVerifier;
using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;
using velna::testing::ReadFile;

// Refuses by default and keeps the path it was given, so a test can tell that the check was asked
// and for which file.
class RejectingVerifier : public AssetSignatureVerifier {
 public:
  bool verifyFile(const std::string& path) override {
    checked = path;
    return accept;
  }
  bool accept = false;
  std::string checked;
};

class SingleFileTest : public ::testing::Test, public PdmServerTest {
 protected:
  PDMInputStruct Input(const std::string& url) {
    PDMInputStruct input;
    input.assetInfo.workflowType = 1;
    input.assetInfo.initiatorURL = url;
    // No test creates this folder, so a finished download also shows that missing folders are
    // made, more than one level deep.
    input.assetInfo.operationLocation = dir.Path("out/deeper");
    input.assetInfo.validateSignature = 0;
    // Bodies are sized in multiples of kSegment, so a test controls how many segments a download
    // has.
    input.preferences.segmentSize = kSegment;
    return input;
  }
};

TEST_F(SingleFileTest, DownloadsIntoTheOperationLocationUnderTheNameOfTheURL) {
  // Five full segments and a short sixth one of 123 bytes, to cover a size that is no multiple of
  // the segment.
  const std::string body = MakeBody(5 * kSegment + 123);
  server.SetRoute("/dir/file.zip", FileAnswer(body));
  InterceptRecorder recorder;
  AssetDownloadHandle handle(FastOptions());
  // The query and the fragment are not part of the file name: the result is stored as file.zip.
  PDMInputStruct input = Input(Url("/dir/file.zip?token=1#part"));
  input.assetInfo.clientIntercept = &recorder;
  ASSERT_EQ(handle.initialize(input), 0);
  // initialize only stores the input; the status leaves 8 with startWorkflow.
  EXPECT_EQ(Status(handle), 8u);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  ASSERT_EQ(Status(handle), 32u) << Error(handle).message;
  EXPECT_EQ(ReadFile(dir.Path("out/deeper/file.zip")), body);
  PDMProgressStruct progress;
  ASSERT_EQ(handle.getCurrentProgress(progress), 0);
  EXPECT_EQ(progress.percent, 100);
  // The input gave no assetSize, and totalSize is still 0 when the run is done, so a client cannot
  // rely on it for the size.
  EXPECT_EQ(progress.totalSize, 0u);
  const PDMErrorStruct error = Error(handle);
  EXPECT_EQ(error.errorCode, 0);
  // A record without an error still says resumable 1. The flag means something only when errorCode
  // is not 0.
  EXPECT_EQ(error.resumable, 1);
  EXPECT_EQ(error.message, "");
  const std::vector<int32_t> percents = recorder.percents();
  ASSERT_FALSE(percents.empty());
  // The reported percentages may repeat but must not go back.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);
  EXPECT_TRUE(recorder.errors().empty());
  // Finished: close changes nothing, resume is refused.
  EXPECT_EQ(handle.closeWorkflow(), 0);
  EXPECT_EQ(Status(handle), 32u);
  EXPECT_EQ(handle.resumeWorkflow(), -1);
}

TEST_F(SingleFileTest, SingleStreamWithTargetNameAndKnownSize) {
  const std::string body = MakeBody(3 * kSegment);
  server.SetRoute("/catalog", FileAnswer(body));
  AssetDownloadHandle handle(FastOptions());
  PDMInputStruct input = Input(Url("/catalog"));
  // Takes the place of "catalog", the name the URL would give.
  input.assetInfo.targetFileName = "ffc.xml";
  input.assetInfo.assetSize = body.size();
  input.preferences.singleStream = 1;
  input.preferences.extraHeaders["User-Agent"] = "Vorella/test";
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  ASSERT_EQ(Status(handle), 32u) << Error(handle).message;
  EXPECT_EQ(ReadFile(dir.Path("out/deeper/ffc.xml")), body);
  EXPECT_EQ(Count("/catalog", "HEAD"), 0);  // single stream asks for no size
  // Also guards the back() below, which is undefined on an empty list.
  ASSERT_GE(Count("/catalog"), 1);
  EXPECT_EQ(server.Requests().back().Header("User-Agent"), "Vorella/test");
}

TEST_F(SingleFileTest, InputAndCallOrderChecks) {
  AssetDownloadHandle handle(FastOptions());
  // Before initialize the three workflow calls answer -40, while the progress record can already
  // be read and holds its starting values.
  EXPECT_EQ(handle.startWorkflow(), -40);
  EXPECT_EQ(handle.resumeWorkflow(), -40);
  EXPECT_EQ(handle.closeWorkflow(), -40);
  EXPECT_EQ(Status(handle), 8u);
  PDMProgressStruct progress;
  ASSERT_EQ(handle.getCurrentProgress(progress), 0);
  EXPECT_EQ(progress.percent, -1);

  struct Case {
    std::string url;
    std::string location;
    std::string head;
    int32_t result;
  };
  // The cases share one handle, so a new input must also be judged on its own after an accepted or
  // a refused one. The HEAD URL may be empty, but a given one has to be https just like the
  // initiator URL.
  const std::vector<Case> cases = {
      {Url("/f"), dir.Path("o"), "", 0},
      {"", dir.Path("o"), "", -10},
      {Url("/f"), "", "", -10},
      {"http://127.0.0.1:1/f", dir.Path("o"), "", -10},
      {"ftp://127.0.0.1/f", dir.Path("o"), "", -10},
      {Url("/f"), dir.Path("o"), "http://127.0.0.1:1/head", -10},
      {Url("/f"), dir.Path("o"), Url("/head"), 0},
  };
  for (const Case& c : cases) {
    PDMInputStruct input = Input(c.url);
    input.assetInfo.operationLocation = c.location;
    input.assetInfo.headRequestURL = c.head;
    EXPECT_EQ(handle.initialize(input), c.result) << c.url << " " << c.head;
  }
}

TEST_F(SingleFileTest, UnusableFileNamesAndFoldersFailTheStart) {
  dir.WriteFile("plain-file", "x");
  struct Case {
    std::string url;
    std::string target;
    std::string location;
  };
  // The first two URLs end in an empty name and in "..", the third case has a path as its target
  // name, and the last two put the folder on or below a plain file, where no directory can be
  // made.
  const std::vector<Case> cases = {
      {Url("/dir/"), "", dir.Path("o")},
      {Url("/dir/.."), "", dir.Path("o")},
      {Url("/dir/f"), "../escape", dir.Path("o")},
      {Url("/dir/f"), "", dir.Path("plain-file")},
      {Url("/dir/f"), "", dir.Path("plain-file/below")},
  };
  for (const Case& c : cases) {
    AssetDownloadHandle handle(FastOptions());
    PDMInputStruct input = Input(c.url);
    input.assetInfo.targetFileName = c.target;
    input.assetInfo.operationLocation = c.location;
    // initialize accepts these inputs; the file name and the folder are judged only by
    // startWorkflow, which answers -1 and leaves the status at 8.
    ASSERT_EQ(handle.initialize(input), 0);
    EXPECT_EQ(handle.startWorkflow(), -1) << c.url << " " << c.target << " " << c.location;
    EXPECT_EQ(Status(handle), 8u);
  }
  // Counted over all the cases: the start fails before anything is sent.
  EXPECT_EQ(server.RequestCount(), 0);
}

TEST_F(SingleFileTest, SignatureCheckRefusalIsFatal) {
  server.SetRoute("/f.bin", FileAnswer(MakeBody(1000)));
  for (bool withVerifier : {true, false}) {
    SCOPED_TRACE(withVerifier);
    AssetDownloadOptions options = FastOptions();
    auto verifier = std::make_shared<RejectingVerifier>();
    // Without one of its own the handle asks the code-signature layer, which
    // finds no signature beside the file.
    if (withVerifier) options.signatureVerifier = verifier;
    AssetDownloadHandle handle(options);
    PDMInputStruct input = Input(Url("/f.bin"));
    // Separate folders, so nothing left by the first round can disturb the second; a target file
    // that already exists would end the run with -190.
    input.assetInfo.operationLocation = dir.Path(withVerifier ? "a" : "b");
    input.assetInfo.validateSignature = 1;
    ASSERT_EQ(handle.initialize(input), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
    EXPECT_EQ(Status(handle), 4u);
    const PDMErrorStruct error = Error(handle);
    EXPECT_EQ(error.errorCode, -220);
    EXPECT_EQ(error.resumable, 0);
    // Only the P item appears, unlike a failed transfer, whose message also has PS and G items.
    EXPECT_EQ(error.message, "P:-220");
    EXPECT_EQ(error.url, "");
    if (withVerifier) {
      // The check gets the full path of the downloaded file, not just its name.
      EXPECT_EQ(verifier->checked, input.assetInfo.operationLocation + "/f.bin");
    }
  }
}

TEST_F(SingleFileTest, ServiceUnavailableParksTheRunAndResumeCompletesIt) {
  const std::string body = MakeBody(4 * kSegment);
  // Atomic because the test changes it while the server may be running the handler.
  std::atomic<bool> unavailable{true};
  server.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    // Only a GET whose range starts at the third segment is refused. A HEAD and the ranges of the
    // other segments get the normal answer, so the run fails in the middle of the file and not at
    // its start.
    if (unavailable && request.method == "GET" &&
        request.Header("Range").rfind("bytes=" + std::to_string(2 * kSegment), 0) == 0) {
      return HttpResponse::Text(503, "busy");
    }
    return FileAnswer(body);
  });
  InterceptRecorder recorder;
  AssetDownloadHandle handle(FastOptions());
  PDMInputStruct input = Input(Url("/f"));
  input.assetInfo.clientIntercept = &recorder;
  input.preferences.threadCount = 1;
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  ASSERT_EQ(Status(handle), 2u);
  PDMErrorStruct error = Error(handle);
  EXPECT_EQ(error.errorCode, -210);
  EXPECT_EQ(error.resumable, 1);
  // P repeats errorCode and PS is the HTTP status the server sent.
  EXPECT_EQ(error.message, "P:-210,PS:503,G:-40");
  EXPECT_EQ(error.url, Url("/f"));
  EXPECT_EQ(recorder.errorsOnceReported(1), std::vector<int32_t>{-210});
  // A paused run still counts as active, so it has to be resumed or closed, not started.
  EXPECT_EQ(handle.startWorkflow(), 30);

  // Must come before resumeWorkflow, or the resumed download would meet the 503 again.
  unavailable = false;
  // The call replaces the whole record, so the copy starts from the preferences in use; a fresh
  // one would lose the segment size and the thread count.
  DLEPrefStruct preferences = input.preferences;
  preferences.proxyUserName = "user";
  EXPECT_EQ(handle.setDownloadPreference(preferences), 0);
  ASSERT_EQ(handle.resumeWorkflow(), 0);
  // The error is cleared before resumeWorkflow returns, so it can be checked without waiting.
  EXPECT_EQ(Error(handle).errorCode, 0);
  ASSERT_TRUE(WaitForStatus(handle, {32, 4}));
  ASSERT_EQ(Status(handle), 32u) << Error(handle).message;
  EXPECT_EQ(ReadFile(dir.Path("out/deeper/f")), body);
}

TEST_F(SingleFileTest, NotFoundIsFatalWithTheEngineItems) {
  // No route is set for this path, so the server answers 404. That is fatal, where the 503 above
  // only pauses the run.
  AssetDownloadHandle handle(FastOptions());
  ASSERT_EQ(handle.initialize(Input(Url("/missing"))), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  EXPECT_EQ(Status(handle), 4u);
  const PDMErrorStruct error = Error(handle);
  EXPECT_EQ(error.errorCode, -4);
  EXPECT_EQ(error.resumable, 0);
  EXPECT_EQ(error.message, "P:-4,PS:404,G:-4");
}

TEST_F(SingleFileTest, CloseInTheMiddleStopsTheRun) {
  const std::string body = MakeBody(32 * kSegment);
  HttpResponse slow = FileAnswer(body);
  // Slows the transfer so that it is still going when the test closes it.
  slow.faults.bytesPerSecond = 256 * 1024;
  server.SetRoute("/big", slow);
  AssetDownloadHandle handle(FastOptions());
  PDMInputStruct input = Input(Url("/big"));
  input.preferences.threadCount = 2;
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  EXPECT_EQ(handle.startWorkflow(), 30);
  EXPECT_EQ(handle.resumeWorkflow(), -1);
  // Makes sure the close hits a transfer that has begun, not its preparation.
  ASSERT_TRUE(WaitForPercent(handle, 1));
  ASSERT_EQ(handle.closeWorkflow(), 0);
  EXPECT_EQ(Status(handle), 8u);
  EXPECT_EQ(handle.closeWorkflow(), 0);
  // Requests already on their way get 100 ms to arrive before the count is taken; in the 200 ms
  // after it no more may come.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int requests = server.RequestCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.RequestCount(), requests);
  EXPECT_EQ(Status(handle), 8u);
  struct stat info;
  // An interrupted download leaves no file under the final name, where it could pass for a
  // finished one.
  EXPECT_NE(::stat(dir.Path("out/deeper/big").c_str(), &info), 0);
}

// A cancel does not wait for the server: a HEAD it is slow to answer (8 s
// here) is stopped at once, and the stopped step is no error of the run.
TEST_F(SingleFileTest, CloseWhileTheServerHoldsItsFirstAnswerEndsAtOnce) {
  HttpResponse late = FileAnswer(MakeBody(4 * kSegment));
  late.faults.delay = std::chrono::seconds(8);
  server.SetRoute("/late", late);
  AssetDownloadHandle handle(FastOptions());
  ASSERT_EQ(handle.initialize(Input(Url("/late"))), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  // The server must hold the request before the close; the short sleep then lets the client settle
  // into waiting for the answer.
  ASSERT_TRUE(server.WaitForRequests(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(handle.closeWorkflow(), 0);
  // Three seconds leave room for a slow machine yet lie well below the delay of 8, so a close that
  // waited for the answer would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(Status(handle), 8u);
  EXPECT_EQ(Error(handle).errorCode, 0);
  EXPECT_EQ(server.RequestCount(), 1);
}

TEST_F(SingleFileTest, DestroyingARunningHandleStopsEverything) {
  HttpResponse slow = FileAnswer(MakeBody(32 * kSegment));
  slow.faults.bytesPerSecond = 256 * 1024;
  server.SetRoute("/big", slow);
  {
    // The inner scope destroys the handle during the transfer, without a call to closeWorkflow.
    AssetDownloadHandle handle(FastOptions());
    ASSERT_EQ(handle.initialize(Input(Url("/big"))), 0);
    ASSERT_EQ(handle.startWorkflow(), 0);
    ASSERT_TRUE(WaitForPercent(handle, 1));
  }
  // The handle closed its connections as it went; once the server has seen
  // each of them end, every request sent before is logged, and nothing more
  // may come.
  ASSERT_TRUE(server.WaitUntilNoOpenConnection()) << server.OpenConnectionCount() << " open";
  const int requests = server.RequestCount();
  // Connections are counted too, as a new one that sends no request would not show in the request
  // count.
  const int connections = server.ConnectionCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.RequestCount(), requests);
  EXPECT_EQ(server.ConnectionCount(), connections);
}

TEST_F(SingleFileTest, RestartAfterCloseRunsAgainFromTheStart) {
  const std::string body = MakeBody(8 * kSegment);
  std::atomic<bool> slowDown{true};
  server.SetRouteHandler("/f", [&](const HttpRequestRecord&) {
    HttpResponse answer = FileAnswer(body);
    if (slowDown) answer.faults.bytesPerSecond = 128 * 1024;
    return answer;
  });
  AssetDownloadHandle handle(FastOptions());
  PDMInputStruct input = Input(Url("/f"));
  input.preferences.threadCount = 1;
  ASSERT_EQ(handle.initialize(input), 0);
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitForPercent(handle, 1));
  ASSERT_EQ(handle.closeWorkflow(), 0);
  // Only the first run needs to be slow enough to be closed midway. The second starts without
  // another initialize, because the handle keeps its copy of the input.
  slowDown = false;
  ASSERT_EQ(handle.startWorkflow(), 0);
  PDMProgressStruct progress;
  ASSERT_EQ(handle.getCurrentProgress(progress), 0);
  // Status 16 is set before startWorkflow returns, so no wait is needed.
  EXPECT_EQ(progress.status, 16u);
  EXPECT_LT(progress.percent, 100);
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  ASSERT_EQ(Status(handle), 32u) << Error(handle).message;
  EXPECT_EQ(ReadFile(dir.Path("out/deeper/f")), body);
  // The file is there now: a further run fails where the engine refuses to
  // replace it, rather than reporting done without work.
  ASSERT_EQ(handle.startWorkflow(), 0);
  ASSERT_TRUE(WaitForStatus(handle, {32, 4, 2}));
  EXPECT_NE(Status(handle), 32u);
  EXPECT_EQ(Error(handle).errorCode, -190);
  // The refused run must leave the finished file as it was.
  EXPECT_EQ(ReadFile(dir.Path("out/deeper/f")), body);
}

}  // namespace
