/*
 * Runs the download engine and the extractor together against a test HTTP server and compares the
 * extracted tree with one that UnzipHandler makes from the finished archive. The engine calls
 * SegmentForwarder for written segments and for progress; the forwarder hands segment indexes to
 * FileExtractManager and keeps the engine's state for the test thread to poll. The manager has to
 * be initialised and started before the download, so that it sees the reports from the first one
 * on. Each handle is closed while the forwarder and manager it reports to still exist.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download_engine/dle_api.h"
#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract_while_downloading/file_extract_manager.h"
#include "package_manager/extract_while_downloading/segment_feeder_testutil.h"
#include "package_manager/extract_while_downloading/tree_compare_testutil.h"
#include "testing/child_process.h"
#include "testing/http/test_http_server.h"
#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager {
namespace {

using namespace std::chrono_literals;
using velna::testing::ReadFile;
using velna::testing::TempDir;

// Engine and extractor must be given the same size, because a segment index means byte offset
// index x size to both. Small segments also give these archives of one to two million bytes more
// than twenty segments, where the extractor's default of 2,097,152 bytes would give only one or
// two.
constexpr uint64_t kSegment = 65536;

// Stands in for the package download's engine client: every segment the
// engine has written goes to the extractor.
class SegmentForwarder : public IDleIntercept {
 public:
  // Only a reference is kept, so the manager has to outlive the forwarder. The tests declare the
  // manager first, which makes it the later one to be destroyed.
  explicit SegmentForwarder(FileExtractManager& manager) : manager_(manager) {}

  int execute(InterceptType kind, const void* payload, unsigned int size) override {
    // The payload is checked before it is cast to the struct that belongs to the kind.
    if (payload == nullptr || size == 0) return -7;
    // The test thread reads state_ and order_ while the engine reports, so both sides take this
    // lock. It stays held during addSegmentInfo, which is acceptable because that call does not
    // block for long.
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == kSegmentWritten) {
      uint64_t index = static_cast<const DLESegmentInfo*>(payload)->index;
      // Repeated reports are kept, in order of arrival. A caller that wants distinct segments has
      // to remove the duplicates itself.
      order_.push_back(index);
      manager_.addSegmentInfo(index);
    } else if (kind == kProgress) {
      state_ = static_cast<const DLEProgressStruct*>(payload)->state;
    }
    return 0;
  }
  uint32_t state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }
  std::vector<uint64_t> order() {
    std::lock_guard<std::mutex> lock(mutex_);
    return order_;
  }

 private:
  FileExtractManager& manager_;
  std::mutex mutex_;
  uint32_t state_ = kDleStateIdle;
  std::vector<uint64_t> order_;
};

// The engine's input for the package at `url`, downloaded into `folder`.
DLEInputStruct PackageInput(const std::string& url, const std::string& folder, int threads) {
  DLEInputStruct input;
  input.serverfullpath = url;
  input.targetFolder = folder;
  input.targetFileName = "package.zip";
  input.preferences.segmentSize = kSegment;
  input.preferences.threadCount = static_cast<uint64_t>(threads);
  return input;
}

// A download handle whose written segments and progress go to `forwarder`.
void OpenHandle(SegmentForwarder& forwarder, DLELibRef*& library, DLEFileDownloader*& handle) {
  // The library and the handle come back through reference parameters because ASSERT_EQ can only
  // stand in a function that returns void.
  ASSERT_EQ(0, createDLELibRef(&library));
  ASSERT_EQ(0, createFileDownloader(&library, &handle));
  (void)handle->addDLEIntercept(IDleIntercept::kSegmentWritten, &forwarder);
  (void)handle->addDLEIntercept(IDleIntercept::kProgress, &forwarder);
}

// The same seed gives the same bytes on each run. Random bytes hardly compress, so the archive
// stays about as large as its input and spans many segments.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST(FileExtractManagerDownloadTest, ExtractsWhileTheEngineDownloadsOutOfOrder) {
  TempDir dir;
  // The twelve sizes run from 40,000 to 293,000 bytes and add up to 1,998,000, which keeps the
  // archive above the 20 segments (1,310,720 bytes) asserted below even though long.txt shrinks to
  // almost nothing.
  for (int i = 0; i < 12; ++i) {
    dir.WriteFile("src/files/f" + std::to_string(i) + ".bin",
                  RandomBytes(40'000 + 23'000 * static_cast<size_t>(i), 10 + i), 0644);
  }
  dir.WriteFile("src/text/long.txt", std::string(900'000, 'x'), 0600);
  dir.WriteFile("src/run.sh", "#!/bin/sh\n", 0755);
  std::string archive = dir.Path("package.zip");
  // Writing to a pipe keeps zip from seeking back to fill in sizes, so the entries get data
  // descriptors. With pipefail a failure of zip shows in the exit code even when cat succeeds.
  auto made = velna::testing::RunProgram(
      "/bin/bash", {"-c", "set -o pipefail; cd '" + dir.Path("src") +
                              "' && zip -q -r - . | cat > '" + archive + "'"});
  ASSERT_EQ(0, made.exitCode) << made.err;
  const int64_t size = static_cast<int64_t>(ReadFile(archive).size());
  ASSERT_GT(size, static_cast<int64_t>(20 * kSegment));

  // Every third segment is slow: the ones after it are written first.
  velna::testing::TestHttpServer server;
  server.SetRouteHandler("/pkg/package.zip", [&](const velna::testing::HttpRequestRecord& r) {
    velna::testing::HttpResponse response;
    response.bodyFile = archive;
    response.etag = "\"v1\"";
    velna::testing::ByteRange range = velna::testing::ParseRange(r.Header("Range"), size);
    // The segment number comes from the first byte of the range: a request starting at 196,608 is
    // segment 3 and waits, one starting at 65,536 is segment 1 and does not. Requests other than a
    // GET with a usable range are answered without delay.
    if (r.method == "GET" && range.kind == velna::testing::ByteRange::Kind::kSatisfiable &&
        (range.first / static_cast<int64_t>(kSegment)) % 3 == 0) {
      response.faults.delay = 120ms;
    }
    return response;
  });

  velna::testing::MakeDirs(dir.Path("download"));
  std::string destination = dir.Path("out");
  FileExtractManager manager([&] {
    return ExtractionParameters{static_cast<uint64_t>(size), destination, kSegment};
  });
  ASSERT_TRUE(
      manager.initialize(server.Url("/pkg/package.zip"), dir.Path("download"), "package.zip"));
  // The extractor starts before the engine has been given its input, so its thread has to cope
  // with a partial file that does not exist yet.
  ASSERT_TRUE(manager.startManager());

  SegmentForwarder forwarder(manager);
  DLELibRef* library = nullptr;
  DLEFileDownloader* handle = nullptr;
  OpenHandle(forwarder, library, handle);
  ASSERT_EQ(
      0, handle->init(PackageInput(server.Url("/pkg/package.zip"), dir.Path("download"), 4)));
  uint64_t remoteSize = 0;
  uint8_t segmentable = 0;
  ASSERT_EQ(0, handle->getRemoteFileInfo(remoteSize, segmentable));
  ASSERT_EQ(static_cast<uint64_t>(size), remoteSize);
  ASSERT_EQ(0, handle->start());

  auto deadline = std::chrono::steady_clock::now() + 60s;
  // A fatal state ends the wait as well, so a failed download shows up at once and not after 60
  // seconds.
  while (forwarder.state() != kDleStateComplete && forwarder.state() != kDleStateFatal &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(kDleStateComplete, forwarder.state());
  // Completion of the download does not mean the extraction is over: the last entries may still be
  // being written. This wait shares the deadline of the one above.
  while ((manager.state() == FileExtractManager::kRunning ||
          manager.state() == FileExtractManager::kNew) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(FileExtractManager::kDone, manager.state());
  (void)closeFileDownloader(&handle);
  (void)releaseDLELibRef(&library);

  std::vector<uint64_t> order = forwarder.order();
  // Guards the test itself: had the segments arrived in ascending order, the out-of-order case
  // would not have been exercised.
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(ReadFile(archive), ReadFile(dir.Path("download/package.zip")));
  UnzipHandler reference;
  ASSERT_TRUE(reference.unzip(archive.c_str(), dir.Path("reference").c_str(), false,
                              UnzipHandler::kEntryMode));
  EXPECT_EQ("", testing_support::CompareTrees(dir.Path("reference"), destination));
}

TEST(FileExtractManagerDownloadTest, ResumedDownloadExtractsTheIdenticalTree) {
  TempDir dir;
  // The random files add up to 1,348,000 bytes, about 21 segments, so stopping at half leaves real
  // work for both runs.
  for (int i = 0; i < 8; ++i) {
    dir.WriteFile("src/files/f" + std::to_string(i) + ".bin",
                  RandomBytes(60'000 + 31'000 * static_cast<size_t>(i), 60 + i), 0644);
  }
  dir.WriteFile("src/run.sh", "#!/bin/sh\n", 0755);
  std::string archive = dir.Path("package.zip");
  auto made = velna::testing::RunProgram(
      "/bin/bash", {"-c", "cd '" + dir.Path("src") + "' && zip -q -r '" + archive + "' ."});
  ASSERT_EQ(0, made.exitCode) << made.err;
  const uint64_t size = ReadFile(archive).size();
  const uint64_t segments = (size + kSegment - 1) / kSegment;
  ASSERT_GT(segments, 10u);

  velna::testing::TestHttpServer server;
  velna::testing::HttpResponse slow;
  slow.bodyFile = archive;
  slow.etag = "\"r1\"";
  // At 524,288 bytes per second a segment of 65,536 bytes takes at least an eighth of a second,
  // which gives the 5 ms polling time to stop the first run halfway.
  slow.faults.bytesPerSecond = 512 * 1024;
  server.SetRoute("/pkg/package.zip", slow);
  velna::testing::MakeDirs(dir.Path("download"));
  const std::string destination = dir.Path("out");

  // One download with its own manager, forwarder and engine handle. Both calls share the download
  // folder and the destination, so the second meets what the first left in each.
  auto run = [&](bool toTheEnd, std::vector<uint64_t>& reported) {
    FileExtractManager manager([&] {
      return ExtractionParameters{size, destination, kSegment};
    });
    ASSERT_TRUE(manager.initialize(server.Url("/pkg/package.zip"), dir.Path("download"),
                                   "package.zip"));
    ASSERT_TRUE(manager.startManager());
    SegmentForwarder forwarder(manager);
    DLELibRef* library = nullptr;
    DLEFileDownloader* handle = nullptr;
    OpenHandle(forwarder, library, handle);
    ASSERT_EQ(
        0, handle->init(PackageInput(server.Url("/pkg/package.zip"), dir.Path("download"), 3)));
    ASSERT_EQ(0, handle->start());
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      const uint32_t state = forwarder.state();
      if (state == kDleStateComplete || state == kDleStateFatal) break;
      // With 21 segments the first run is broken off after 10 reports.
      if (!toTheEnd && forwarder.order().size() >= segments / 2) break;
      std::this_thread::sleep_for(5ms);
    }
    if (toTheEnd) {
      ASSERT_EQ(kDleStateComplete, forwarder.state());
      EXPECT_EQ(FileExtractManager::kDone, testing_support::WaitForEnd(manager));
    }
    (void)closeFileDownloader(&handle);
    (void)releaseDLELibRef(&library);
    // In the interrupted run this stops an extractor that is still waiting for segments; in the
    // complete run the state is already kDone and stays so.
    manager.closeExtractor();
    reported = forwarder.order();
  };
  std::vector<uint64_t> first;
  run(false, first);
  // If the first run had fetched everything, there would be nothing to resume and the checks below
  // would prove nothing.
  ASSERT_LT(first.size(), segments);
  // The copy keeps the body and the ETag, so the server offers the same file and only the pacing
  // changes.
  server.SetRoute("/pkg/package.zip", [&] {
    velna::testing::HttpResponse fast = slow;
    fast.faults.bytesPerSecond = 0;
    return fast;
  }());
  // Drops the requests of the first run, so that the count below covers the second run alone.
  server.ClearLog();
  std::vector<uint64_t> second;
  run(true, second);
  // The resumed run fetched only what was missing, and reported every
  // segment: those of the first run too.
  EXPECT_LT(server.RequestCount(), static_cast<int>(segments));
  // A segment may be reported more than once, so the distinct indexes are counted. Their number
  // equals the rounded-up segment count only if none is missing.
  std::sort(second.begin(), second.end());
  second.erase(std::unique(second.begin(), second.end()), second.end());
  EXPECT_EQ(segments, second.size());
  EXPECT_EQ(ReadFile(archive), ReadFile(dir.Path("download/package.zip")));
  UnzipHandler reference;
  ASSERT_TRUE(reference.unzip(archive.c_str(), dir.Path("reference").c_str(), false,
                              UnzipHandler::kEntryMode));
  EXPECT_EQ("", testing_support::CompareTrees(dir.Path("reference"), destination));
}

}  // namespace
}  // namespace velna::PackageDownloadManager
