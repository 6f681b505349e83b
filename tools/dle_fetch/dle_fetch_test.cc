#include "tools/dle_fetch/dle_fetch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "testing/child_process.h"
#include "testing/http/test_http_server.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"

namespace {

using velna::testing::ChildProcess;
using velna::testing::ChildResult;
using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;
using velna::testing::MakeBody;
using velna::testing::ScopedNoProxyEnvironment;
using velna::testing::TempDir;
using velna::testing::TestHttpServer;

std::string Sha256(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  char part[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(part, sizeof(part), "%02x", digest[i]);
    hex += part;
  }
  return hex;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Bytes asked for by ranged GETs (the two-byte range probe left out).
uint64_t RangedBytes(const std::vector<HttpRequestRecord>& requests) {
  uint64_t total = 0;
  for (const HttpRequestRecord& request : requests) {
    const std::string range = request.Header("Range");
    if (request.method != "GET" || range.rfind("bytes=", 0) != 0) continue;
    const size_t dash = range.find('-');
    const uint64_t first = std::stoull(range.substr(6, dash - 6));
    const uint64_t last = std::stoull(range.substr(dash + 1));
    if (last - first + 1 == 2) continue;
    total += last - first + 1;
  }
  return total;
}

class DleFetchTest : public ::testing::Test {
 protected:
  // The program inherits the sandbox root: its engine log stays below it.
  velna::testing::ScopedSandboxRoot sandbox_;
  ScopedNoProxyEnvironment noProxy_;
  TempDir dir_;
  TestHttpServer server_;
};

TEST(DleFetchArgumentsTest, ParsesAndRefuses) {
  dle_fetch::Options options;
  std::string error;
  ASSERT_TRUE(dle_fetch::ParseArguments(
      {"--threads", "4", "--segment", "65536", "--single", "--fixed", "http://h/f", "/d", "n"},
      options, error));
  EXPECT_EQ(options.threads, 4u);
  EXPECT_EQ(options.segmentSize, 65536u);
  EXPECT_TRUE(options.singleStream);
  EXPECT_FALSE(options.adaptive);
  EXPECT_EQ(options.name, "n");
  EXPECT_FALSE(dle_fetch::ParseArguments({"--threads", "x", "u", "d", "n"}, options, error));
  EXPECT_FALSE(dle_fetch::ParseArguments({"--bogus", "u", "d", "n"}, options, error));
  EXPECT_FALSE(dle_fetch::ParseArguments({"u", "d"}, options, error));
}

TEST_F(DleFetchTest, SixtyFourMebibytesSegmentedAndSingleStreamAreByteExact) {
  const std::string body = MakeBody(64u * 1024 * 1024 + 4321, 3);
  const std::string digest = Sha256(body);
  const std::string file = dir_.WriteFile("served.bin", body);
  HttpResponse answer;
  answer.bodyFile = file;
  answer.etag = "\"big\"";
  server_.SetRoute("/big", answer);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
  };
  for (const Case& c : {Case{"segmented", {"--threads", "8"}}, Case{"single", {"--single"}}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--quiet", server_.Url("/big"), dir_.Path(c.name), "big.bin"});
    const ChildResult result = velna::testing::RunProgram(VELNA_DLE_FETCH, args, {}, 120'000);
    ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_EQ(Sha256(ReadFile(dir_.Path(std::string(c.name) + "/big.bin"))), digest);
  }
}

TEST_F(DleFetchTest, KilledDownloadResumesWithOnlyTheMissingBytes) {
  constexpr uint64_t kSegment = 65536;
  const std::string body = MakeBody(96 * kSegment + 17, 4);
  HttpResponse answer;
  answer.body = body;
  answer.etag = "\"k\"";
  answer.faults.bytesPerSecond = 1024 * 1024;
  server_.SetRoute("/k", answer);
  const std::vector<std::string> args = {
      "--threads",       "4",         "--segment", std::to_string(kSegment), "--fixed",
      server_.Url("/k"), dir_.path(), "k.bin"};
  {
    ChildProcess first(VELNA_DLE_FETCH, args);
    // A segment's resume record trails its "written" report until the next
    // sync of the data (a tenth of a second), so kill only once sixteen
    // more segments have been reported.
    ASSERT_TRUE(first.WaitForOutput("written 40 ", 60'000));
    first.Kill(SIGKILL);
    const ChildResult killed = first.Wait();
    EXPECT_EQ(killed.signal, SIGKILL);
  }
  server_.ClearLog();
  answer.faults.bytesPerSecond = 0;
  server_.SetRoute("/k", answer);
  // Sixty-nine requests to the sanitized test server: slow on a loaded
  // machine, so the bound is generous.
  const ChildResult second = velna::testing::RunProgram(VELNA_DLE_FETCH, args, {}, 300'000);
  ASSERT_EQ(second.exitCode, 0) << second.out;
  EXPECT_EQ(ReadFile(dir_.Path("k.bin")), body);
  // At least 24 segments were on disk: none of them is asked for again.
  EXPECT_LE(RangedBytes(server_.Requests()), body.size() - 24 * kSegment);
  EXPECT_GT(RangedBytes(server_.Requests()), 0u);
}

TEST_F(DleFetchTest, SignalsPauseAndResume) {
  const std::string body = MakeBody(48 * 65536, 5);
  HttpResponse answer;
  answer.body = body;
  answer.etag = "\"p\"";
  answer.faults.bytesPerSecond = 1024 * 1024;
  server_.SetRoute("/p", answer);
  ChildProcess fetch(VELNA_DLE_FETCH, {"--threads", "3", "--segment", "65536",
                                       server_.Url("/p"), dir_.path(), "p.bin"});
  ASSERT_TRUE(fetch.WaitForOutput("written 2 ", 60'000));
  fetch.Kill(SIGUSR1);
  ASSERT_TRUE(fetch.WaitForOutput("paused", 30'000));
  fetch.Kill(SIGUSR2);
  ASSERT_TRUE(fetch.WaitForOutput("resumed", 30'000));
  const ChildResult result = fetch.Wait(60'000);
  EXPECT_EQ(result.exitCode, 0) << result.out;
  EXPECT_EQ(ReadFile(dir_.Path("p.bin")), body);
  EXPECT_NE(result.out.find("etag The value of ETAG for the file is \"p\""), std::string::npos);
}

TEST_F(DleFetchTest, StopSignalKeepsThePartialDownload) {
  HttpResponse answer;
  answer.body = MakeBody(64 * 65536, 6);
  answer.faults.bytesPerSecond = 512 * 1024;
  server_.SetRoute("/s", answer);
  ChildProcess fetch(VELNA_DLE_FETCH, {"--threads", "2", "--segment", "65536",
                                       server_.Url("/s"), dir_.path(), "s.bin"});
  ASSERT_TRUE(fetch.WaitForOutput("start", 30'000));
  fetch.Kill(SIGTERM);
  const ChildResult result = fetch.Wait(30'000);
  EXPECT_EQ(result.exitCode, 1) << result.out;
  EXPECT_NE(result.out.find("stopping"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.Path("s.bin.rqmdownload")).size(), answer.body.size());
}

// A ranged GET of a segment (the engine's two-byte range probe left out).
bool IsSegmentRequest(const HttpRequestRecord& request) {
  const std::string range = request.Header("Range");
  if (request.method != "GET" || range.rfind("bytes=", 0) != 0) return false;
  const size_t dash = range.find('-');
  return std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1 != 2;
}

// Two bursts of dropped segment requests, each one short of the retry limit:
// one before any data, one after data has flowed. Twelve threads at once
// (--fixed) or the adaptive start with fewer; neither may give up. The engine
// has at most twelve requests out, so by the thirtieth at least six of the
// seventeen healthy ones before it have arrived whole: failures of the first
// burst may not count towards the second.
TEST_F(DleFetchTest, DroppedConnectionsAreSurvivedWithFixedAndAdaptiveThreads) {
  const std::string body = MakeBody(32 * 65536 + 9, 7);
  for (const char* mode : {"--fixed", "--quiet"}) {
    SCOPED_TRACE(mode);
    std::atomic<int> segmentRequests{0};
    server_.SetRouteHandler("/d", [&](const HttpRequestRecord& request) {
      HttpResponse answer;
      answer.body = body;
      answer.etag = "\"d\"";
      if (!IsSegmentRequest(request)) return answer;
      const int number = ++segmentRequests;
      if (number <= 12 || (number >= 30 && number < 42)) {
        answer.faults.dropAfterBytes = number % 2 == 0 ? 0 : 1000;
      }
      return answer;
    });
    const std::string name = std::string("d") + mode + ".bin";
    const ChildResult result = velna::testing::RunProgram(
        VELNA_DLE_FETCH, {"--segment", "65536", mode, server_.Url("/d"), dir_.path(), name}, {},
        120'000);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    EXPECT_TRUE(ReadFile(dir_.Path(name)) == body);
  }
}

// The progress figures of a run's output.
std::vector<uint64_t> ProgressFigures(const std::string& out) {
  std::vector<uint64_t> figures;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("progress ", 0) == 0) figures.push_back(std::stoull(line.substr(9)));
  }
  return figures;
}

TEST_F(DleFetchTest, RetriesThatRunOutEndTheRunWithTheReason) {
  const std::string body = MakeBody(32 * 65536, 8);
  struct Case {
    const char* name;
    bool segmentsOnly;  // the range probe answered whole: a segmented download
  };
  for (const Case& c : {Case{"single stream", false}, Case{"segmented", true}}) {
    SCOPED_TRACE(c.name);
    server_.SetRouteHandler("/cut", [&](const HttpRequestRecord& request) {
      HttpResponse answer;
      answer.body = body;
      answer.etag = "\"c\"";
      if (request.method == "GET" && (!c.segmentsOnly || IsSegmentRequest(request))) {
        answer.faults.shortBodyBy = 1;
      }
      return answer;
    });
    const ChildResult result = velna::testing::RunProgram(
        VELNA_DLE_FETCH,
        {"--threads", "2", "--segment", "65536", server_.Url("/cut"), dir_.path(), "cut.bin"},
        {}, 240'000);
    EXPECT_EQ(result.exitCode, 1) << result.out << result.err;
    EXPECT_NE(result.err.find("dle_fetch: failed: "), std::string::npos) << result.err;
    EXPECT_NE(::access(dir_.Path("cut.bin").c_str(), F_OK), 0);
    for (uint64_t figure : ProgressFigures(result.out)) EXPECT_LE(figure, body.size());
  }
}

TEST_F(DleFetchTest, CommandLineAsItsUsersExpectIt) {
  server_.SetRoute("/there", HttpResponse::Text(200, MakeBody(70000, 9)));
  const std::string existing = dir_.WriteFile("taken.bin", "mine");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* inOut;  // expected in standard output ("" none)
    const char* inErr;  // expected in standard error ("" none)
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, "usage: dle_fetch", ""},
      {"bad flag", {"--bogus", "u", "d", "n"}, 2, "", "usage: dle_fetch"},
      {"not found",
       {server_.Url("/missing"), dir_.path(), "missing.bin"},
       1,
       "",
       "HTTP status 404"},
      {"existing target",
       {server_.Url("/there"), dir_.path(), "taken.bin"},
       1,
       "",
       "exists already"},
      {"clamped segment",
       {"--segment", "1000", server_.Url("/there"), dir_.path(), "c1.bin"},
       0,
       "done",
       "--segment 1000 is out of range; using 65536"},
      {"clamped threads",
       {"--fixed", "--threads", "99", server_.Url("/there"), dir_.path(), "c2.bin"},
       0,
       "done",
       "--threads 99 is out of range; using 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearLog();
    const ChildResult result = velna::testing::RunProgram(VELNA_DLE_FETCH, c.args, {}, 60'000);
    EXPECT_EQ(result.exitCode, c.exitCode) << result.out << result.err;
    EXPECT_NE(result.out.find(c.inOut), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.inErr), std::string::npos) << result.err;
  }
  // The existing file was neither fetched again nor touched.
  server_.ClearLog();
  (void)velna::testing::RunProgram(
      VELNA_DLE_FETCH, {server_.Url("/there"), dir_.path(), "taken.bin"}, {}, 60'000);
  EXPECT_EQ(server_.RequestCount(), 0);
  EXPECT_EQ(ReadFile(existing), "mine");
}

}  // namespace
