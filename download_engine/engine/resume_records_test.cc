// Progress records of the resume file follow the data they describe: they
// are written only once that data has been synced, in batches.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

// A download of twelve segments whose last one never finishes, so that it
// stays running.
class ResumeRecordsTest : public ::testing::Test {
 protected:
  ResumeRecordsTest() : body_(MakeBody(kSegments * kSegment, 11)) {
    server_.SetRouteHandler("/f", [this](const HttpRequestRecord& request) {
      HttpResponse answer;
      answer.body = body_;
      answer.etag = "\"r\"";
      if (request.Header("Range") == "bytes=720896-786431") {
        answer.faults.stallAfterBytes = 100;
        answer.faults.stallFor = std::chrono::seconds(30);
      }
      return answer;
    });
  }

  // Starts the download and waits until all segments but the last are written.
  void StartAndWaitForTheWrites(const EngineTiming& timing) {
    handle_ = std::make_unique<DLEFileDownloader>(timing);
    Attach(*handle_, recorder_);
    DLEInputStruct input;
    input.serverfullpath = server_.Url("/f");
    input.targetFolder = dir_.Path("out");
    input.targetFileName = "file.bin";
    input.preferences.segmentSize = kSegment;
    input.preferences.threadCount = 2;
    input.allowAdaptiveDecisions = 0;
    ASSERT_EQ(handle_->init(input), 0);
    ASSERT_EQ(handle_->start(), 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(recorder_.mutex);
        if (recorder_.written.size() >= kSegments - 1) break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), end);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string ResumePath() const { return dir_.Path("out/file.bin.rqmdownload.rqmd"); }

  ScopedNoProxyEnvironment noProxy_;
  TempDir dir_;
  // Before the server: its threads, which answer with it until the server
  // is gone, never outlive it.
  const std::string body_;
  TestHttpServer server_;
  Recorder recorder_;
  std::unique_ptr<DLEFileDownloader> handle_;
};

TEST_F(ResumeRecordsTest, RecordsWaitForTheSyncOfTheirData) {
  EngineTiming timing = FastTiming();
  // No sync point but the explicit ones.
  timing.recordBatchBytes = UINT64_MAX;
  timing.recordBatchMillis = 3'600'000;
  StartAndWaitForTheWrites(timing);
  // Written segments, not yet synced: no record claims them.
  std::string records = ReadFile(ResumePath());
  for (uint64_t i = 0; i < kSegments; ++i) EXPECT_EQ(Record(records, i), 0u) << i;
  // Stopping syncs and records what is written.
  ASSERT_EQ(handle_->stop(), 0);
  records = ReadFile(ResumePath());
  const std::string data = ReadFile(dir_.Path("out/file.bin.rqmdownload"));
  for (uint64_t i = 0; i + 1 < kSegments; ++i) {
    EXPECT_EQ(Record(records, i), kSegment) << i;
    EXPECT_TRUE(data.substr(i * kSegment, kSegment) == body_.substr(i * kSegment, kSegment))
        << i;
  }
}

TEST_F(ResumeRecordsTest, RecordsFollowTheirDataWhenTheWritesStop) {
  // Nothing more is written while the last segment stalls: the records of
  // what was written reach the disk all the same, long before the stall
  // ends (a run killed now loses none of it).
  EngineTiming timing = FastTiming();
  timing.recordBatchBytes = UINT64_MAX;
  StartAndWaitForTheWrites(timing);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (uint64_t i = 0; i + 1 < kSegments; ++i) {
    while (Record(ReadFile(ResumePath()), i) != kSegment) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "no record of segment " << i;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_EQ(handle_->stop(), 0);
}

}  // namespace
