// Progress records of the resume file follow the data they describe: they
// are written only once that data has been synced, in batches.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "download_engine/dle_api.h"
#include "download_engine/engine/download_testutil.h"
#include "download_engine/files/rqmd_file_manager.h"
#include "testing/http/test_http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using dle_test::Attach;
using dle_test::FastTiming;
using dle_test::MakeBody;
using dle_test::ReadFile;
using dle_test::Recorder;
using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;
using velna::testing::ScopedNoProxyEnvironment;
using velna::testing::TempDir;
using velna::testing::TestHttpServer;

constexpr uint64_t kSegment = 65536;
constexpr uint64_t kSegments = 12;

// The progress record of segment `index` (0 when there is none).
uint64_t Record(const std::string& resumeFile, uint64_t index) {
  const uint64_t offset = RQMDFileManager::recordOffset(index);
  if (resumeFile.size() < offset + 21) return 0;
  // A slot never written holds no digits.
  uint64_t value = 0;
  for (char c : resumeFile.substr(offset, 20)) {
    if (c >= '0' && c <= '9') value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

TEST(ResumeRecordsTest, RecordsWaitForTheSyncOfTheirData) {
  ScopedNoProxyEnvironment noProxy;
  TempDir dir;
  TestHttpServer server;
  const std::string body = MakeBody(kSegments * kSegment, 11);
  // The last segment never finishes: the download stays running.
  server.SetRouteHandler("/f", [&](const HttpRequestRecord& request) {
    HttpResponse answer;
    answer.body = body;
    answer.etag = "\"r\"";
    if (request.Header("Range") == "bytes=720896-786431") {
      answer.faults.stallAfterBytes = 100;
      answer.faults.stallFor = std::chrono::seconds(30);
    }
    return answer;
  });
  EngineTiming timing = FastTiming();
  // No sync point but the explicit ones.
  timing.recordBatchBytes = UINT64_MAX;
  timing.recordBatchMillis = 3'600'000;
  Recorder recorder;
  DLEFileDownloader handle(timing);
  Attach(handle, recorder);
  DLEInputStruct input;
  input.serverfullpath = server.Url("/f");
  input.targetFolder = dir.Path("out");
  input.targetFileName = "file.bin";
  input.preferences.segmentSize = kSegment;
  input.preferences.threadCount = 2;
  input.allowAdaptiveDecisions = 0;
  ASSERT_EQ(handle.init(input), 0);
  ASSERT_EQ(handle.start(), 0);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(recorder.mutex);
      if (recorder.written.size() >= kSegments - 1) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), end);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string resumePath = dir.Path("out/file.bin.rqmdownload.rqmd");
  // Written segments, not yet synced: no record claims them.
  std::string records = ReadFile(resumePath);
  for (uint64_t i = 0; i < kSegments; ++i) EXPECT_EQ(Record(records, i), 0u) << i;
  // Stopping syncs and records what is written.
  ASSERT_EQ(handle.stop(), 0);
  records = ReadFile(resumePath);
  const std::string data = ReadFile(dir.Path("out/file.bin.rqmdownload"));
  for (uint64_t i = 0; i + 1 < kSegments; ++i) {
    EXPECT_EQ(Record(records, i), kSegment) << i;
    EXPECT_TRUE(data.substr(i * kSegment, kSegment) == body.substr(i * kSegment, kSegment))
        << i;
  }
}

}  // namespace
