#include "tools/dle_fetch/dle_fetch.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "testing/child_process.h"
#include "testing/download_progress.h"
#include "testing/http/test_http_server.h"
#include "testing/mount_namespace.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/test_bytes.h"

namespace {

using velna::testing::BytesAskedFor;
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
  ASSERT_TRUE(
      dle_fetch::ParseArguments({"--threads", "4", "--segment", "65536", "--single", "--fixed",
                                 "--max-bytes", "1000", "http://h/f", "/d", "n"},
                                options, error));
  EXPECT_EQ(options.threads, 4u);
  EXPECT_EQ(options.maxStreamBytes, 1000u);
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
  EXPECT_LE(BytesAskedFor(server_.Requests(), "/k", body.size()), body.size() - 24 * kSegment);
  EXPECT_GT(BytesAskedFor(server_.Requests(), "/k", body.size()), 0u);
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

// Something other than a regular file at the partial file's name, there
// before the first run or put there after a stopped run left its resume
// record: the download never blocks on it, never writes through it, and
// replaces it with its own file; the file ends byte-exact.
TEST_F(DleFetchTest, WhatIsNotARegularFileAtThePartialsNameIsReplaced) {
  const std::string body = MakeBody(24 * 65536 + 5, 8);
  HttpResponse answer;
  answer.body = body;
  answer.etag = "\"r\"";
  HttpResponse slow = answer;
  slow.faults.bytesPerSecond = 256 * 1024;
  const std::string victim = dir_.Path("victim");
  std::ofstream(victim) << "not to be written";
  struct Kind {
    const char* what;
    std::function<int(const std::string&)> make;
  };
  const Kind kinds[] = {
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600); }},
      // The null device's numbers.
      {"a character device",
       [](const std::string& path) {
         return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3));
       }},
      {"a link to another file",
       [&victim](const std::string& path) { return ::symlink(victim.c_str(), path.c_str()); }},
  };
  int number = 0;
  for (const Kind& kind : kinds) {
    for (const bool afterStop : {false, true}) {
      SCOPED_TRACE(std::string(kind.what) + (afterStop ? ", after a stopped run" : ""));
      const std::string name = "r" + std::to_string(++number) + ".bin";
      const std::vector<std::string> args = {
          "--threads", "2", "--segment", "65536", server_.Url("/r"), dir_.path(), name};
      const std::string partial = dir_.Path(name + ".rqmdownload");
      if (afterStop) {
        server_.SetRoute("/r", slow);
        ChildProcess first(VELNA_DLE_FETCH, args);
        ASSERT_TRUE(first.WaitForOutput("written 2 ", 60'000));
        first.Kill(SIGTERM);
        EXPECT_EQ(first.Wait(30'000).exitCode, 1);
        ASSERT_EQ(::access((partial + ".rqmd").c_str(), F_OK), 0);
        ASSERT_EQ(::unlink(partial.c_str()), 0);
      }
      if (kind.make(partial) != 0) {
        if (errno == EPERM) continue;  // no device nodes here
        FAIL() << std::strerror(errno);
      }
      server_.SetRoute("/r", answer);
      const ChildResult result = velna::testing::RunProgram(VELNA_DLE_FETCH, args, {}, 30'000);
      EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
      EXPECT_TRUE(ReadFile(dir_.Path(name)) == body);
      EXPECT_NE(::access(partial.c_str(), F_OK), 0);
      EXPECT_EQ(ReadFile(victim), "not to be written");
    }
  }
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
      // Refused by the engine before any request: the reason is its own.
      {"empty address",
       {"--quiet", "", dir_.path(), "x"},
       1,
       "",
       "dle_fetch: failed: engine error -10 (status -1): Input parameter structure contains "
       "invalid values as preference"},
      {"no host in the address",
       {"--quiet", "http://", dir_.path(), "y"},
       1,
       "",
       "dle_fetch: failed: engine error -10 (status -1): Input parameter structure contains "
       "invalid values as preference"},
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

// The file of the table below as a sound server gives it.
HttpResponse TheFile(const std::string& body, const std::string& etag) {
  HttpResponse answer;
  answer.body = body;
  answer.etag = etag;
  answer.Header("Content-Type", "application/octet-stream");
  return answer;
}

// The error page a server farm answers with while it is unwell.
HttpResponse ErrorPage() {
  HttpResponse page = HttpResponse::Text(200, "<html><body>Service temporarily unavailable");
  page.ranges = false;
  page.Header("Content-Type", "text/html");
  return page;
}

// Servers that send something other than the file, or more than it: the
// exit status and the file agree with the bytes (a complete file is
// byte-exact, anything else an error and no file), and no more than the
// file's size is ever written.
TEST_F(DleFetchTest, WhatIsNotTheFileNeverBecomesIt) {
  const std::string body = MakeBody(2 * 1024 * 1024 + 4321, 11);
  const std::string changed = MakeBody(2 * 1024 * 1024 + 999, 12);
  std::atomic<int> gets{0};
  using Handler = std::function<HttpResponse(const HttpRequestRecord&)>;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    Handler handler;
    const std::string* result;  // the file a complete run gives; null: an error
    // The size the partial file may have (0: the largest file served); the
    // file is sized to the HEAD's size before a byte comes.
    uint64_t partialAtMost = 0;
  };
  // Every GET but the HEAD's companions goes through `get`.
  auto onGets = [&](std::function<HttpResponse(int number, HttpResponse file)> get) -> Handler {
    return [&body, &gets, get](const HttpRequestRecord& request) {
      HttpResponse file = TheFile(body, "\"f1\"");
      if (request.method != "GET") return file;
      return get(++gets, file);
    };
  };
  // The file, then bytes without end, and no Content-Length.
  auto endless = [](int, HttpResponse file) {
    file.ranges = false;
    file.faults.noContentLength = true;
    file.faults.extraBytes = -1;
    return file;
  };
  // The HEAD states `size`; the GETs answer with the file, with its ETag or
  // none, and a range past the end with a 416 that carries the ETag, or
  // none (as nginx answers).
  constexpr uint64_t kMiB = 1024 * 1024;
  auto headSays = [&body](uint64_t size, bool getsNameTheFile,
                          bool validatorsOn416 = true) -> Handler {
    return [&body, size, getsNameTheFile, validatorsOn416](const HttpRequestRecord& request) {
      HttpResponse file = TheFile(body, "\"f1\"");
      file.validatorsOn416 = validatorsOn416;
      if (request.method == "HEAD") return file.Header("Content-Length", std::to_string(size));
      if (!getsNameTheFile) file.etag.clear();
      return file;
    };
  };
  const Case cases[] = {
      {"an error page with 200 for every third GET",
       {},
       onGets(
           [](int number, HttpResponse file) { return number % 3 == 0 ? ErrorPage() : file; }),
       &body},
      {"an error page with 200 for every GET",
       {},
       onGets([](int, HttpResponse) { return ErrorPage(); }),
       nullptr},
      {"an error page with its own ETag and length for every third GET",
       {},
       onGets([](int number, HttpResponse file) {
         HttpResponse page = ErrorPage();
         page.etag = "\"maintenance\"";
         page.Header("Last-Modified", "Sat, 12 Dec 2026 10:00:00 GMT");
         return number % 3 == 0 ? page : file;
       }),
       &body},
      {"200 without length and without end", {}, onGets(endless), nullptr},
      {"200 without length and without end, and no HEAD",
       {"--single", "--max-bytes", std::to_string(body.size())},
       onGets(endless),
       nullptr},
      {"a Content-Length longer than the HEAD said",
       {},
       onGets([](int, HttpResponse file) {
         file.ranges = false;
         file.faults.extraBytes = 1000;
         return file;
       }),
       nullptr},
      {"a chunked body longer than the file",
       {},
       onGets([](int, HttpResponse file) {
         file.ranges = false;
         file.faults.chunked = true;
         file.faults.extraBytes = 1000;
         return file;
       }),
       nullptr},
      // Every ranged answer states the real total under the HEAD's ETag: the
      // ranged answers agree, and that is the file's size.
      {"a HEAD that states 1 MiB more than the file",
       {},
       headSays(body.size() + kMiB, true),
       &body},
      {"a HEAD that states 1 MiB less than the file",
       {},
       headSays(body.size() - kMiB, true),
       &body},
      {"a HEAD that states 1 MiB more, and a 416 without validators",
       {},
       headSays(body.size() + kMiB, true, false),
       &body},
      // Answers that do not name the HEAD's version never correct its size.
      {"a HEAD that states 1 MiB more, and answers without its ETag",
       {},
       headSays(body.size() + kMiB, false),
       nullptr,
       body.size() + kMiB},
      {"a HEAD that states 1 MiB more, and answers and a 416 without its ETag",
       {},
       headSays(body.size() + kMiB, false, false),
       nullptr,
       body.size() + kMiB},
      {"a 200 whose ETag changed, with a new length",
       {},
       [&](const HttpRequestRecord& request) {
         // From the fifth segment on the server has the new file; a range
         // asked for the old one gets the whole new file (If-Range).
         const bool segment = request.method == "GET" && IsSegmentRequest(request);
         if (segment ? ++gets > 4 : gets.load() > 4) return TheFile(changed, "\"f2\"");
         return TheFile(body, "\"f1\"");
       },
       &changed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearLog();
    gets = 0;
    server_.SetRouteHandler("/f", c.handler);
    const std::string name = "f" + std::to_string(&c - cases) + ".bin";
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"--threads", "4", "--segment", "65536", "--fixed",
                             server_.Url("/f"), dir_.path(), name});
    const ChildResult result = velna::testing::RunProgram(VELNA_DLE_FETCH, args, {}, 240'000);
    const std::string target = dir_.Path(name);
    const uint64_t largest = std::max(body.size(), changed.size());
    if (c.result != nullptr) {
      EXPECT_EQ(result.exitCode, 0) << result.err;
      EXPECT_TRUE(ReadFile(target) == *c.result) << "the file is not the server's";
    } else {
      EXPECT_EQ(result.exitCode, 1) << result.out;
      EXPECT_NE(result.err.find("dle_fetch: failed: "), std::string::npos) << result.err;
      EXPECT_NE(::access(target.c_str(), F_OK), 0) << "a file was made of what is not one";
      EXPECT_LE(ReadFile(target + ".rqmdownload").size(),
                c.partialAtMost != 0 ? c.partialAtMost : largest);
    }
    for (uint64_t figure : ProgressFigures(result.out)) EXPECT_LE(figure, largest);
  }
}

// In a private mount namespace, a 16 MiB volume on args[0]: runs dle_fetch
// with args[1..] into it and reports its exit code, its standard error and
// the size of what it left.
VELNA_TEST_CHILD(FetchOntoASmallVolume) {
  if (!velna::testing::EnterNamespaceWithTmpfs(args.at(0))) {
    return velna::testing::kCannotMountExitCode;
  }
  std::vector<std::string> fetch(args.begin() + 1, args.end());
  fetch.push_back(args.at(0));
  fetch.push_back("big.bin");
  const ChildResult result = velna::testing::RunProgram(VELNA_DLE_FETCH, fetch, {}, 50'000);
  std::string error = result.err;
  std::replace(error.begin(), error.end(), '\n', ' ');
  struct stat partial {};
  (void)::stat((args.at(0) + "/big.bin.rqmdownload").c_str(), &partial);
  std::printf("exit=%d\nerr=%s\npartial=%lld\nwritten=%lld\ntarget=%d\n", result.exitCode,
              error.c_str(), static_cast<long long>(partial.st_size),
              static_cast<long long>(partial.st_blocks) * 512,
              ::access((args.at(0) + "/big.bin").c_str(), F_OK) == 0 ? 1 : 0);
  return 0;
}

// A volume that fills ends the download at once with the disk-full error
// and no file: a stream of unstated size stops before it fills the volume
// (a tenth of the free space stays free), a file larger than the volume
// stops where the volume is full.
TEST_F(DleFetchTest, AFullVolumeEndsTheDownloadWithTheDiskFullError) {
  const std::string body = MakeBody(24 * 1024 * 1024, 13);
  server_.SetRouteHandler("/big", [&](const HttpRequestRecord& request) {
    HttpResponse file = TheFile(body, "\"b1\"");
    if (request.method == "GET" && request.Header("Range").empty()) {
      file.faults.noContentLength = true;
      file.faults.extraBytes = -1;
    }
    return file;
  });
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    uint64_t mostWritten;
  };
  constexpr uint64_t kVolume = 16u * 1024 * 1024;
  for (const Case& c :
       {Case{"a stream without length and without end", {"--single"}, kVolume - kVolume / 10},
        Case{"a file larger than the volume", {"--threads", "4"}, kVolume}}) {
    SCOPED_TRACE(c.name);
    const std::string volume = dir_.Path(std::string("volume-") + c.flags[0].substr(2));
    ASSERT_EQ(::mkdir(volume.c_str(), 0755), 0);
    std::vector<std::string> args = {volume};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(server_.Url("/big"));
    auto result = velna::testing::RunMountChild("FetchOntoASmallVolume", args);
    if (result.cannotMount) GTEST_SKIP() << "cannot mount here: " << result.reason;
    ASSERT_EQ(result.raw.exitCode, 0) << result.raw.out << result.raw.err;
    EXPECT_EQ(result.values["exit"], "1") << result.values["err"];
    EXPECT_NE(result.values["err"].find("engine error -30"), std::string::npos)
        << result.values["err"];
    EXPECT_EQ(result.values["target"], "0");
    EXPECT_LE(std::stoull(result.values["partial"]), body.size());
    EXPECT_LE(std::stoull(result.values["written"]), c.mostWritten);
  }
}

}  // namespace
