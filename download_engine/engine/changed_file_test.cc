// Downloads from servers whose file changes, or is misdescribed, while it is
// being fetched: the result is always one whole version of the file, never
// a mix, and never bytes the server did not send.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/dle_api.h"
#include "download_engine/engine/download_testutil.h"
#include "testing/http/test_http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using dle_test::Attach;
using dle_test::Exists;
using dle_test::FastTiming;
using dle_test::IsSegmentRequest;
using dle_test::MakeBody;
using dle_test::ReadFile;
using dle_test::Recorder;
using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;
using velna::testing::ScopedNoProxyEnvironment;
using velna::testing::TempDir;
using velna::testing::TestHttpServer;

constexpr uint64_t kSegment = 65536;

HttpResponse Version(const std::string& body, const std::string& etag) {
  HttpResponse answer;
  answer.body = body;
  answer.etag = etag;
  return answer;
}

class ChangedFileTest : public ::testing::Test {
 protected:
  DLEInputStruct Input(int threads) {
    DLEInputStruct input;
    input.serverfullpath = server_.Url("/f");
    input.targetFolder = dir_.Path("out");
    input.targetFileName = "file.bin";
    input.preferences.segmentSize = kSegment;
    input.preferences.threadCount = static_cast<uint64_t>(threads);
    input.allowAdaptiveDecisions = 0;
    return input;
  }

  // Runs one download to its end; the end state. Errors fail the test
  // unless `errors` is given to receive them.
  uint32_t Download(int threads = 2, std::vector<DLEErrorStruct>* errors = nullptr) {
    Recorder recorder;
    DLEFileDownloader handle(FastTiming());
    Attach(handle, recorder);
    EXPECT_EQ(handle.init(Input(threads)), 0);
    EXPECT_EQ(handle.start(), 0);
    const uint32_t end = recorder.WaitForEnd(std::chrono::seconds(120));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    if (errors != nullptr) {
      *errors = recorder.errors;
      return end;
    }
    for (const DLEErrorStruct& error : recorder.errors) {
      ADD_FAILURE() << "error " << error.errorCode << " " << error.extendedCode << " "
                    << error.message;
    }
    return end;
  }

  // Starts a download and stops it once `written` segments are on disk.
  void DownloadPartly(size_t written) {
    Recorder recorder;
    DLEFileDownloader handle(FastTiming());
    Attach(handle, recorder);
    ASSERT_EQ(handle.init(Input(2)), 0);
    ASSERT_EQ(handle.start(), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(recorder.mutex);
        if (recorder.written.size() >= written) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(handle.stop(), 0);
  }

  std::vector<HttpRequestRecord> SegmentRequests() const {
    std::vector<HttpRequestRecord> found;
    for (const HttpRequestRecord& request : server_.Requests()) {
      if (IsSegmentRequest(request)) found.push_back(request);
    }
    return found;
  }

  int WholeFileGets() const {
    int gets = 0;
    for (const HttpRequestRecord& request : server_.Requests()) {
      if (request.method == "GET" && !request.HasHeader("Range")) ++gets;
    }
    return gets;
  }

  std::string Target() const { return dir_.Path("out/file.bin"); }

  ScopedNoProxyEnvironment noProxy_;
  TempDir dir_;
  TestHttpServer server_;
};

TEST_F(ChangedFileTest, FileReplacedMidwayIsFetchedAgainWhole) {
  // Both versions have the same size: only the validators tell them apart.
  const std::string oldBody = MakeBody(16 * kSegment, 1);
  const std::string newBody = MakeBody(16 * kSegment, 2);
  std::atomic<int> ranged{0};
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    const bool segment = IsSegmentRequest(request);
    if (segment && ++ranged > 4) return Version(newBody, "\"v2\"");
    return ranged.load() > 4 ? Version(newBody, "\"v2\"") : Version(oldBody, "\"v1\"");
  });
  ASSERT_EQ(Download(), kDleStateComplete);
  EXPECT_TRUE(ReadFile(Target()) == newBody) << "the file mixes versions";
  // Every segment request names the version it is for.
  for (const HttpRequestRecord& request : SegmentRequests()) {
    EXPECT_TRUE(request.Header("If-Range") == "\"v1\"" ||
                request.Header("If-Range") == "\"v2\"")
        << request.Header("Range");
  }
  EXPECT_EQ(WholeFileGets(), 0);
}

TEST_F(ChangedFileTest, AnswersOfAnotherVersionAreNeverAssembled) {
  // The right bytes behind a 206 that states other validators (another
  // version: the file starts again), or another total under the same
  // validators (not the file: that request is made again).
  const std::string body = MakeBody(8 * kSegment + 5, 3);
  const std::string modified = "Wed, 02 Dec 2026 10:00:00 GMT";
  struct Case {
    const char* name;
    uint64_t total;
    const char* etag;
    const char* lastModified;
    bool startsAgain;
  };
  const Case cases[] = {
      {"other total", 9 * kSegment, "\"v1\"", "Wed, 02 Dec 2026 10:00:00 GMT", false},
      {"other ETag", 8 * kSegment + 5, "\"v0\"", "Wed, 02 Dec 2026 10:00:00 GMT", true},
      {"other Last-Modified", 8 * kSegment + 5, "\"v1\"", "Tue, 01 Dec 2026 09:00:00 GMT",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.ClearLog();
    std::atomic<int> spoiled{0};
    server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
      HttpResponse answer = Version(body, "\"v1\"");
      answer.Header("Last-Modified", modified);
      if (request.Header("Range") == "bytes=65536-131071" && spoiled++ < 1) {
        HttpResponse spoilt;
        spoilt.status = 206;
        spoilt.ranges = false;
        spoilt.body = body.substr(kSegment, kSegment);
        spoilt.etag = c.etag;
        spoilt.Header("Last-Modified", c.lastModified);
        spoilt.Header("Content-Range", "bytes 65536-131071/" + std::to_string(c.total));
        return spoilt;
      }
      return answer;
    });
    ASSERT_EQ(Download(), kDleStateComplete);
    EXPECT_TRUE(ReadFile(Target()) == body);
    EXPECT_GE(spoiled.load(), 1);
    // Started again: the first segment was asked for twice.
    int firsts = 0;
    int spoilt = 0;
    for (const HttpRequestRecord& request : SegmentRequests()) {
      if (request.Header("Range") == "bytes=0-65535") ++firsts;
      if (request.Header("Range") == "bytes=65536-131071") ++spoilt;
    }
    if (c.startsAgain) {
      EXPECT_GE(firsts, 2);
    } else {
      EXPECT_EQ(firsts, 1);
      EXPECT_EQ(spoilt, 2);
    }
    ASSERT_EQ(::unlink(Target().c_str()), 0);
  }
}

TEST_F(ChangedFileTest, FarmWithAnETagPerMachineEndsWithOnePlainGet) {
  // One unchanged file, served by three machines that each give it their
  // own ETag: ranges never agree, one plain GET does.
  const std::string body = MakeBody(8 * kSegment + 100, 4);
  std::atomic<int> served{0};
  server_.SetRouteHandler("/f", [&](const HttpRequestRecord&) {
    return Version(body, "\"machine-" + std::to_string(served++ % 3) + "\"");
  });
  ASSERT_EQ(Download(4), kDleStateComplete);
  EXPECT_TRUE(ReadFile(Target()) == body);
  EXPECT_EQ(WholeFileGets(), 1);
}

TEST_F(ChangedFileTest, HeadOverstatingTheSizeMakesAFileOnlyWhenTheRangedAnswersAgree) {
  // The HEAD states 3 segments more than the file. When every ranged answer
  // states the real total under the HEAD's ETag, they agree and that is the
  // file's size: the file is byte-exact. When the probe's answer states the
  // HEAD's size and the segments' answers the real one, the ranged answers
  // contradict each other: none of the segments is the file, and the
  // download ends with an error rather than with a file the server never
  // described.
  const std::string body = MakeBody(5 * kSegment + 33, 5);
  const std::string stated = std::to_string(body.size() + 3 * kSegment);
  struct Case {
    const char* name;
    bool fakeProbe;  // the two-byte probe past the end gets a 206 all the same
    bool complete;
  };
  for (const Case& c :
       {Case{"probe refused with the real total", false, true},
        Case{"probe accepted with the HEAD's size", true, false}}) {
    SCOPED_TRACE(c.name);
    server_.ClearLog();
    server_.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
      HttpResponse answer = Version(body, "\"v1\"");
      if (request.method == "HEAD") answer.Header("Content-Length", stated);
      const std::string range = request.Header("Range");
      if (c.fakeProbe && request.method == "GET" && !IsSegmentRequest(request) &&
          range.rfind("bytes=", 0) == 0) {
        answer.body = "xy";
        answer.ranges = false;
        answer.status = 206;
        answer.Header("Content-Range", range.substr(6) + "/" + stated);
      }
      return answer;
    });
    std::vector<DLEErrorStruct> errors;
    const std::string partial = Target() + ".rqmdownload";
    if (c.complete) {
      EXPECT_EQ(Download(2, &errors), kDleStateComplete);
      EXPECT_TRUE(ReadFile(Target()) == body);
      EXPECT_EQ(WholeFileGets(), 0);
      ::unlink(Target().c_str());
      continue;
    }
    EXPECT_NE(Download(2, &errors), kDleStateComplete);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().errorCode, kDleErrHttp);
    EXPECT_FALSE(Exists(Target()));
    if (Exists(partial)) {
      EXPECT_LE(ReadFile(partial).size(), std::stoull(stated));
    }
    ::unlink(partial.c_str());
    ::unlink((partial + ".rqmd").c_str());
  }
}

TEST_F(ChangedFileTest, ResumeAcrossRunsNeedsTheSameValidatorsAndSize) {
  // The first run stops with segment 0 missing; between the runs the file
  // may change without changing its size.
  const std::string oldBody = MakeBody(8 * kSegment + 7, 6);
  const std::string newBody = MakeBody(8 * kSegment + 7, 7);
  const std::string oldDate = "Mon, 30 Nov 2026 08:00:00 GMT";
  const std::string newDate = "Fri, 11 Dec 2026 18:30:00 GMT";
  struct Case {
    const char* name;
    bool etag;
    bool lastModified;
    bool changed;
    bool resumes;
  };
  const Case cases[] = {
      {"ETag, changed", true, false, true, false},
      {"Last-Modified, changed", false, true, true, false},
      {"Last-Modified, unchanged", false, true, false, true},
      {"no validator, changed", false, false, true, false},
      {"no validator, unchanged", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto serve = [&](const std::string& body, const std::string& tag, const std::string& date,
                     bool stallFirst) {
      server_.SetRouteHandler("/f", [=](const HttpRequestRecord& request) {
        HttpResponse answer;
        answer.body = body;
        if (c.etag) answer.etag = tag;
        if (c.lastModified) answer.Header("Last-Modified", date);
        if (stallFirst && request.Header("Range") == "bytes=0-65535") {
          answer.faults.stallAfterBytes = 5000;
          answer.faults.stallFor = std::chrono::seconds(30);
        }
        return answer;
      });
    };
    serve(oldBody, "\"v1\"", oldDate, true);
    DownloadPartly(8);
    if (c.changed) {
      serve(newBody, "\"v2\"", newDate, false);
    } else {
      serve(oldBody, "\"v1\"", oldDate, false);
    }
    server_.ClearLog();
    ASSERT_EQ(Download(), kDleStateComplete);
    EXPECT_TRUE(ReadFile(Target()) == (c.changed ? newBody : oldBody)) << "mixed versions";
    EXPECT_EQ(SegmentRequests().size(), c.resumes ? 1u : 9u);
    ASSERT_EQ(::unlink(Target().c_str()), 0);
  }
}

}  // namespace
