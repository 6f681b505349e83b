// extract_download_bench: one download of a ZIP package through the engine,
// timed in one of three ways (bench/extraction_bench runs them side by side):
//
//   download     the download alone
//   overlapped   the download with FileExtractManager extracting the entries
//                as their segments arrive; the time runs until both are done
//   sequential   the download, then UnzipHandler on the finished file
//
//   extract_download_bench --mode MODE --url URL --size BYTES --dir DIR
//                          [--segment BYTES] [--threads N] [--workers N]
//
// --workers: the threads writing entries (0, the default: the extractor's
// own default).
//
// DIR must be empty; the package goes to DIR/package.zip and the entries to
// DIR/out. Prints one line: "<mode> <seconds> <download seconds> <bytes out>".

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "download_engine/dle_api.h"
#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract_while_downloading/file_extract_manager.h"

namespace {

using Clock = std::chrono::steady_clock;
using velna::PackageDownloadManager::ExtractionParameters;
using velna::PackageDownloadManager::FileExtractManager;
using velna::PackageDownloadManager::UnzipHandler;

class Forwarder : public IDleIntercept {
 public:
  explicit Forwarder(FileExtractManager* manager) : manager_(manager) {}
  int execute(InterceptType kind, const void* payload, unsigned int size) override {
    if (payload == nullptr || size == 0) return -7;
    if (kind == kSegmentWritten && manager_ != nullptr) {
      manager_->addSegmentInfo(static_cast<const DLESegmentInfo*>(payload)->index);
    } else if (kind == kProgress) {
      std::lock_guard<std::mutex> lock(mutex_);
      state_ = static_cast<const DLEProgressStruct*>(payload)->state;
    }
    return 0;
  }
  uint32_t state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 private:
  FileExtractManager* manager_;
  std::mutex mutex_;
  uint32_t state_ = kDleStateIdle;
};

double Seconds(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// Downloads `url` into `dir`/package.zip; false on failure.
bool Download(const std::string& url, const std::string& dir, uint64_t segment,
              uint64_t threads, Forwarder& forwarder) {
  DLELibRef* library = nullptr;
  DLEFileDownloader* handle = nullptr;
  if (createDLELibRef(&library) != 0 || createFileDownloader(&library, &handle) != 0)
    return false;
  (void)handle->addDLEIntercept(IDleIntercept::kSegmentWritten, &forwarder);
  (void)handle->addDLEIntercept(IDleIntercept::kProgress, &forwarder);
  DLEInputStruct input;
  input.serverfullpath = url;
  input.targetFolder = dir;
  input.targetFileName = "package.zip";
  input.preferences.segmentSize = segment;
  input.preferences.threadCount = threads;
  uint64_t size = 0;
  uint8_t segmentable = 0;
  bool ok = handle->init(input) == 0 && handle->getRemoteFileInfo(size, segmentable) == 0 &&
            handle->start() == 0;
  while (ok) {
    uint32_t state = forwarder.state();
    if (state == kDleStateComplete) break;
    if (state == kDleStateFatal || state == kDleStateFinalStepFailed) ok = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)closeFileDownloader(&handle);
  (void)releaseDLELibRef(&library);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, url, dir;
  uint64_t size = 0, segment = 2'097'152, threads = 12;
  unsigned workers = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--mode")
      mode = value;
    else if (name == "--url")
      url = value;
    else if (name == "--dir")
      dir = value;
    else if (name == "--size")
      size = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "--segment")
      segment = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "--threads")
      threads = std::strtoull(value.c_str(), nullptr, 10);
    else if (name == "--workers")
      workers = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
  }
  if (url.empty() || dir.empty() || size == 0 ||
      (mode != "download" && mode != "overlapped" && mode != "sequential")) {
    std::fprintf(stderr,
                 "usage: %s --mode download|overlapped|sequential --url URL "
                 "--size BYTES --dir DIR [--segment BYTES] [--threads N] [--workers N]\n",
                 argv[0]);
    return 2;
  }
  const std::string out = dir + "/out";
  FileExtractManager manager([&] {
    ExtractionParameters parameters{size, out, segment};
    parameters.workers = workers;
    return parameters;
  });
  if (mode == "sequential" && workers != 0) {
    std::fprintf(stderr, "--workers applies to the overlapped mode\n");
    return 2;
  }
  Forwarder forwarder(mode == "overlapped" ? &manager : nullptr);
  Clock::time_point start = Clock::now();
  if (mode == "overlapped") {
    if (!manager.initialize(url, dir, "package.zip") || !manager.startManager()) return 1;
  }
  if (!Download(url, dir, segment, threads, forwarder)) {
    std::fprintf(stderr, "download failed\n");
    return 1;
  }
  double downloaded = Seconds(start);
  uint64_t bytesOut = 0;
  if (mode == "overlapped") {
    while (manager.state() == FileExtractManager::kRunning ||
           manager.state() == FileExtractManager::kNew) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (manager.state() != FileExtractManager::kDone) {
      std::fprintf(stderr, "extraction failed\n");
      return 1;
    }
    bytesOut = manager.extractedBytes();
  } else if (mode == "sequential") {
    UnzipHandler handler;
    if (!handler.unzip((dir + "/package.zip").c_str(), out.c_str(), false,
                       UnzipHandler::kEntryMode)) {
      std::fprintf(stderr, "extraction failed\n");
      return 1;
    }
  }
  std::printf("%s %.3f %.3f %llu\n", mode.c_str(), Seconds(start), downloaded,
              static_cast<unsigned long long>(bytesOut));
  return 0;
}
