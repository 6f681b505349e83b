#include "package_manager/extract_while_downloading/file_extract_manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "foundation/files/file_utils.h"
#include "foundation/files/regular_file.h"
#include "package_manager/extract_while_downloading/internal/zip_entry_span.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {
namespace {

constexpr char kComponent[] = "FileExtractManager";
// How long the thread sleeps when nothing new has arrived; a new segment or
// a stop request wakes it at once.
constexpr std::chrono::milliseconds kPollInterval{10};
constexpr char kPartialSuffix[] = ".rqmdownload";

// True when `path` still names the file open as `fd`.
bool IsFileAt(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

bool IsAppleDoubleEntry(const char* name) {
  return std::string(name).rfind("__MACOSX/", 0) == 0;
}

}  // namespace

FileExtractManager::FileExtractManager(std::function<ExtractionParameters()> parameters)
    : parametersSource_(std::move(parameters)) {}

FileExtractManager::~FileExtractManager() { closeExtractor(); }

bool FileExtractManager::initialize(const std::string& assetURL, const std::string& folder,
                                    const std::string& fileName) {
  closeExtractor();
  segments_.clear();
  fileList_.clear();
  pendingRegular_ = 0;
  centralDirectoryPresent_ = false;
  archiveOpened_ = false;
  fileListPopulated_ = false;
  archiveComplete_ = false;
  filesWritten_ = false;
  archiveFd_.reset();
  archivePath_.clear();
  failureReason_.clear();
  pool_.reset();
  handler_.reset();
  state_.store(kNew);
  extractedBytes_.store(0);
  assetURL_ = assetURL;
  folder_ = folder;
  fileName_ = fileName;

  ExtractionParameters parameters;
  if (parametersSource_) parameters = parametersSource_();
  totalSize_ = parameters.totalSize;
  segmentSize_ = parameters.segmentSize != 0 ? parameters.segmentSize : kDefaultSegmentSize;
  destination_ = parameters.destination;
  workers_ = parameters.workers;
  lastSegment_ = totalSize_ == 0 ? 0 : (totalSize_ - 1) / segmentSize_;
  if (totalSize_ == 0 || destination_.empty() || folder_.empty() || fileName_.empty()) {
    PdmLog(50, kComponent,
           "Extraction while downloading needs the size, the folders and the "
           "file name of the package");
    return false;
  }
  return true;
}

bool FileExtractManager::startManager() {
  if (thread_.joinable()) return false;
  return createThread();
}

bool FileExtractManager::createThread() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void FileExtractManager::addSegmentInfo(uint64_t segmentIndex) { segments_.add(segmentIndex); }

void FileExtractManager::closeExtractor() {
  int32_t expected = kNew;
  if (!state_.compare_exchange_strong(expected, kStopRequested)) {
    expected = kRunning;
    state_.compare_exchange_strong(expected, kStopRequested);
  }
  segments_.wake();
  if (thread_.joinable()) thread_.join();
}

ZLibCallbackAction FileExtractManager::unzipCallback(ZLibCBData* data) {
  if (data == nullptr || data->userData == nullptr) return kZLibContinue;
  auto* manager = static_cast<FileExtractManager*>(data->userData);
  if (data->action == kZLibDataWritten) manager->extractedBytes_.fetch_add(data->byteCount);
  return manager->stopRequested() ? kZLibStop : kZLibContinue;
}

uint64_t FileExtractManager::segmentOf(uint64_t offset) const {
  uint64_t index = offset / segmentSize_;
  return index > lastSegment_ ? lastSegment_ : index;
}

bool FileExtractManager::segmentsPresent(uint64_t first, uint64_t last) const {
  return archiveComplete_ || segments_.containsRange(first, last);
}

FileExtractManager::OpenResult FileExtractManager::openArchive() {
  std::string partial = folder_;
  if (!VORERaruz::FileUtils::AppendPath(partial, fileName_ + kPartialSuffix)) {
    return OpenResult::kDamaged;
  }
  std::string finished = folder_;
  if (!VORERaruz::FileUtils::AppendPath(finished, fileName_)) return OpenResult::kDamaged;
  // The end of the file must be on disk before the end record can be read;
  // once the engine has finished, the partial file has become the target.
  bool complete = false;
  std::string path = partial;
  if (access(partial.c_str(), F_OK) != 0) {
    if (access(finished.c_str(), F_OK) != 0) return OpenResult::kNotYet;
    path = finished;
    complete = true;
  } else if (!segments_.contains(lastSegment_) ||
             (lastSegment_ >= 1 && !segments_.contains(lastSegment_ - 1))) {
    return OpenResult::kNotYet;
  }
  // Once every byte is on disk, an archive that does not open never will.
  const bool whole = complete || segments_.containsRange(0, lastSegment_);
  // The engine may rename the partial file at any moment: a path that has
  // gone is looked for again, never taken for damage.
  ScopedFd fd = velna::OpenRegularFile(path, 0, velna::kRegularFileNoFollow);
  if (!fd.valid()) return OpenResult::kNotYet;
  auto handler = std::make_unique<UnzipHandler>();
  if (!handler->openZip2(path.c_str())) {
    return whole && IsFileAt(fd.get(), path) ? OpenResult::kDamaged : OpenResult::kNotYet;
  }
  handler_ = std::move(handler);
  archiveFd_ = std::move(fd);
  archiveComplete_ = complete;
  archivePath_ = path;
  return OpenResult::kOpened;
}

bool FileExtractManager::archiveFinishedSinceOpened() {
  if (archiveComplete_ || !archiveFd_.valid()) return false;
  std::string finished = folder_;
  if (!VORERaruz::FileUtils::AppendPath(finished, fileName_)) return false;
  // The same file under its final name: the download is complete.
  if (access(archivePath_.c_str(), F_OK) == 0 || !IsFileAt(archiveFd_.get(), finished)) {
    return false;
  }
  archiveComplete_ = true;
  return true;
}

bool FileExtractManager::populateFileList() {
  UZ_FileInfo info{};
  for (bool more = handler_->gotoFirstFile(nullptr); more;
       more = handler_->gotoNextFile(nullptr)) {
    if (!handler_->getFileInfo(&info)) return false;
    if (info.isDirectory) {
      // Folders are made now; the handler applies their modes after their
      // contents, in handleSymlinks.
      if (!handler_->unzipFile(destination_.c_str(), false, UnzipHandler::kEntryMode, true)) {
        return false;
      }
      continue;
    }
    EntryRecord record;
    if (!handler_->getFileOffset(&record.position, &record.number)) return false;
    record.localHeaderOffset = info.localHeaderOffset;
    record.compressedSize = info.compressedSize;
    // AppleDouble companions land on their file, which must be there first.
    record.deferred = IsAppleDoubleEntry(info.name);
    if (!record.deferred) ++pendingRegular_;
    fileList_[segmentOf(info.localHeaderOffset)].entries.push_back(record);
  }
  return true;
}

FileExtractManager::PassResult FileExtractManager::extractionPass() {
  bool allDone = true;
  bool progress = false;
  for (auto& [startSegment, group] : fileList_) {
    if (group.allExtracted) continue;
    group.allExtracted = true;
    for (EntryRecord& record : group.entries) {
      if (record.extracted) continue;
      group.allExtracted = false;
      allDone = false;
      if (stopRequested()) return PassResult::kWaiting;
      // Companions land on their file: only once every file is written.
      if (record.deferred && !filesWritten_) continue;
      if (!record.endKnown) {
        // The local header decides where the data starts: its name and
        // extra field may differ in length from the central directory's.
        uint64_t headerLast =
            segmentOf(record.localHeaderOffset + internal::kLocalHeaderSize - 1);
        if (!segmentsPresent(startSegment, headerLast)) continue;
        internal::LocalHeaderInfo header;
        if (!internal::ReadLocalHeader(archiveFd_.get(), record.localHeaderOffset, header)) {
          PdmLog(50, kComponent, "Error in extracting file %llu  starting in segment %llu ",
                 static_cast<unsigned long long>(record.position),
                 static_cast<unsigned long long>(startSegment));
          return PassResult::kFailed;
        }
        uint64_t end = internal::EntryEnd(record.localHeaderOffset, header,
                                          record.compressedSize, centralDirectoryOffset_);
        record.endSegment = segmentOf(end > 0 ? end - 1 : 0);
        record.endKnown = true;
      }
      if (!segmentsPresent(startSegment, record.endSegment)) continue;
      // File entries are queued for the workers; the pass goes on at once.
      if (!pool_->extract(record.number)) {
        return stopRequested() ? PassResult::kWaiting : PassResult::kFailed;
      }
      record.extracted = true;
      progress = true;
      if (!record.deferred) --pendingRegular_;
    }
  }
  if (allDone) return PassResult::kAllDone;
  return progress ? PassResult::kProgress : PassResult::kWaiting;
}

void FileExtractManager::logEntryFailure(uint64_t number) const {
  for (const auto& [startSegment, group] : fileList_) {
    for (const EntryRecord& record : group.entries) {
      if (record.number != number) continue;
      PdmLog(50, kComponent, "Error in extracting file %llu  starting in segment %llu ",
             static_cast<unsigned long long>(record.position),
             static_cast<unsigned long long>(startSegment));
      return;
    }
  }
}

void FileExtractManager::fail(const char* what) {
  PdmLog(50, kComponent, "%s", what);
  failureReason_ = what;
  int32_t expected = kRunning;
  state_.compare_exchange_strong(expected, kFailed);
}

void FileExtractManager::finishRun() {
  pool_.reset();  // stops and joins the workers, which read the handler's archive
  if (handler_) handler_->closeZip();
  handler_.reset();
  archiveFd_.reset();
}

void FileExtractManager::run() {
  int32_t expected = kNew;
  // A stop requested before the thread ran ends it at once.
  if (!state_.compare_exchange_strong(expected, kRunning)) return;
  PdmLog(30, kComponent, "Starting the overlapped extraction.");
  while (!stopRequested()) {
    if (!archiveOpened_) {
      const OpenResult opened = openArchive();
      if (opened == OpenResult::kDamaged) {
        fail("The package is not a readable ZIP archive");
        break;
      }
      if (opened == OpenResult::kNotYet) {
        segments_.waitForChange(kPollInterval);
        continue;
      }
      PdmLog(30, kComponent, "zip central directory marker is downloaded.");
      archiveOpened_ = true;
      centralDirectoryPresent_ = false;
    }
    if (!centralDirectoryPresent_) {
      centralDirectoryOffset_ = handler_->getcentralOffset();
      uint64_t first = centralDirectoryOffset_ / segmentSize_;
      if (first <= lastSegment_ && !segmentsPresent(first, lastSegment_)) {
        if (!archiveFinishedSinceOpened()) segments_.waitForChange(kPollInterval);
        continue;
      }
      PdmLog(30, kComponent, "zip central directory and filelist are downloaded ");
      centralDirectoryPresent_ = true;
    }
    if (!fileListPopulated_) {
      if (!populateFileList()) {
        if (!stopRequested()) fail("The file list of the package could not be read");
        break;
      }
      fileListPopulated_ = true;
      PdmLog(30, kComponent, "zip file list is populated");
      // The workers read the callback when the pool starts.
      handler_->setCallback(&FileExtractManager::unzipCallback, this);
      if (workers_ != 0) handler_->setThreadCount(workers_);
      pool_ = std::make_unique<UnzipEntryPool>(*handler_, destination_);
      if (!pool_->start()) {
        // A refused entry name fails here, before anything is written.
        if (!stopRequested()) {
          logEntryFailure(pool_->failedEntry());
          fail("The overlapped extraction could not start");
        }
        break;
      }
    }
    PassResult result = extractionPass();
    if (result == PassResult::kFailed || pool_->failed()) {
      if (stopRequested()) break;
      logEntryFailure(pool_->failedEntry());
      fail("The overlapped extraction failed");
      break;
    }
    if (pendingRegular_ == 0 && !filesWritten_) {
      // Every file entry is handed over; companions and links wait for them.
      if (!pool_->finish()) continue;  // a failure or a stop, seen above
      filesWritten_ = true;
      continue;
    }
    if (result == PassResult::kWaiting) {
      // Segments of an earlier run may never be reported: the finished file
      // has them all.
      if (!stopRequested() && !archiveFinishedSinceOpened()) {
        segments_.waitForChange(kPollInterval);
      }
      continue;
    }
    if (result == PassResult::kProgress) continue;
    // Every entry is out: links and folder modes last.
    if (!handler_->handleSymlinks()) {
      fail("The symbolic links of the package could not be made");
      break;
    }
    expected = kRunning;
    if (state_.compare_exchange_strong(expected, kDone)) {
      PdmLog(30, kComponent, "The overlapped extraction is complete.");
    }
    break;
  }
  finishRun();
}

}  // namespace velna::PackageDownloadManager
