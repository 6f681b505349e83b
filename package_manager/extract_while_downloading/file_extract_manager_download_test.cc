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
#include "package_manager/extract_while_downloading/tree_compare_testutil.h"
#include "testing/child_process.h"
#include "testing/http/test_http_server.h"
#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager {
namespace {

using namespace std::chrono_literals;
using velna::testing::ReadFile;
using velna::testing::TempDir;

constexpr uint64_t kSegment = 65536;

// Stands in for the package download's engine client: every segment the
// engine has written goes to the extractor.
class SegmentForwarder : public IDleIntercept {
 public:
  explicit SegmentForwarder(FileExtractManager& manager) : manager_(manager) {}

  int execute(InterceptType kind, const void* payload, unsigned int size) override {
    if (payload == nullptr || size == 0) return -7;
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind == kSegmentWritten) {
      uint64_t index = static_cast<const DLESegmentInfo*>(payload)->index;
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

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

TEST(FileExtractManagerDownloadTest, ExtractsWhileTheEngineDownloadsOutOfOrder) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) {
    dir.WriteFile("src/files/f" + std::to_string(i) + ".bin",
                  RandomBytes(40'000 + 23'000 * static_cast<size_t>(i), 10 + i), 0644);
  }
  dir.WriteFile("src/text/long.txt", std::string(900'000, 'x'), 0600);
  dir.WriteFile("src/run.sh", "#!/bin/sh\n", 0755);
  std::string archive = dir.Path("package.zip");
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
  ASSERT_TRUE(manager.startManager());

  SegmentForwarder forwarder(manager);
  DLELibRef* library = nullptr;
  DLEFileDownloader* handle = nullptr;
  ASSERT_EQ(0, createDLELibRef(&library));
  ASSERT_EQ(0, createFileDownloader(&library, &handle));
  (void)handle->addDLEIntercept(IDleIntercept::kSegmentWritten, &forwarder);
  (void)handle->addDLEIntercept(IDleIntercept::kProgress, &forwarder);
  DLEInputStruct input;
  input.serverfullpath = server.Url("/pkg/package.zip");
  input.targetFolder = dir.Path("download");
  input.targetFileName = "package.zip";
  input.preferences.segmentSize = kSegment;
  input.preferences.threadCount = 4;
  ASSERT_EQ(0, handle->init(input));
  uint64_t remoteSize = 0;
  uint8_t segmentable = 0;
  ASSERT_EQ(0, handle->getRemoteFileInfo(remoteSize, segmentable));
  ASSERT_EQ(static_cast<uint64_t>(size), remoteSize);
  ASSERT_EQ(0, handle->start());

  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (forwarder.state() != kDleStateComplete && forwarder.state() != kDleStateFatal &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(kDleStateComplete, forwarder.state());
  while ((manager.state() == FileExtractManager::kRunning ||
          manager.state() == FileExtractManager::kNew) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(FileExtractManager::kDone, manager.state());
  (void)closeFileDownloader(&handle);
  (void)releaseDLELibRef(&library);

  std::vector<uint64_t> order = forwarder.order();
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(ReadFile(archive), ReadFile(dir.Path("download/package.zip")));
  UnzipHandler reference;
  ASSERT_TRUE(reference.unzip(archive.c_str(), dir.Path("reference").c_str(), false,
                              UnzipHandler::kEntryMode));
  EXPECT_EQ("", testing_support::CompareTrees(dir.Path("reference"), destination));
}

}  // namespace
}  // namespace velna::PackageDownloadManager
