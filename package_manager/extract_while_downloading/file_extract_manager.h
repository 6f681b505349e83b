#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "package_manager/extract/unzip_entry_pool.h"
#include "package_manager/extract/unzip_handler.h"
#include "package_manager/extract_while_downloading/segment_set.h"
#include "package_manager/workflow/package_asset.h"

namespace velna::PackageDownloadManager {

// What the extractor reads of its package download when it is initialised.
struct ExtractionParameters {
  // Size of the whole archive in bytes (the asset size of the manifest).
  uint64_t totalSize = 0;
  // The folder the entries go to.
  std::string destination;
  // The engine's segment size for this download (segments are numbered from
  // 0 at byte offset index x segmentSize); 0 means the engine's default.
  uint64_t segmentSize = 0;
  // Threads writing file entries; 0 means the extractor's default (the
  // number of processors, at most 8).
  unsigned workers = 0;
};

// Extracts a ZIP package while the download engine is still writing it to
// "<folder>/<file name>.rqmdownload". The engine reports every segment it
// has written (addSegmentInfo); a thread of the extractor waits for the end
// of the file and the central directory, lists the entries and extracts
// each as soon as every segment holding it, from its local header to the
// end of its data (and data descriptor), is on disk. Entries that are ready
// are written side by side by a few worker threads (UnzipEntryPool); links,
// AppleDouble companions and folder modes come once every file is written.
// The result is the same as extracting the finished archive with
// UnzipHandler.
//
// Threads: initialize, startManager and closeExtractor on the package
// manager thread; addSegmentInfo on the engine's serializer thread (it never
// blocks for long); state() and extractedBytes() from any thread. Only the
// extractor thread touches the handler, the pool and the entry list while it
// runs; the pool's workers call unzipCallback.
class FileExtractManager : public OverlappedExtractor {
 public:
  enum State : int32_t {
    kNew = 0,
    kStopRequested = 1,  // also the final state of a cancelled run
    kRunning = 2,
    kDone = 3,
    kFailed = 4,
  };

  static constexpr uint64_t kDefaultSegmentSize = 2'097'152;

  // `parameters` is asked once per initialize(), on the calling thread.
  explicit FileExtractManager(std::function<ExtractionParameters()> parameters);
  // Stops the thread and waits for it.
  ~FileExtractManager() override;
  FileExtractManager(const FileExtractManager&) = delete;
  FileExtractManager& operator=(const FileExtractManager&) = delete;

  // Stops a previous run, forgets its segments and entries and prepares a
  // new one for `folder`/`fileName`. False when the parameters are unusable
  // (no size, no destination, no file name).
  [[nodiscard]] bool initialize(const std::string& assetURL, const std::string& folder,
                                const std::string& fileName) override;
  // Starts the extractor thread; false when it could not be started or one
  // is already running.
  [[nodiscard]] bool startManager() override;
  // Records a segment on disk; repeated reports count once.
  void addSegmentInfo(uint64_t segmentIndex) override;
  // Asks the thread to stop (an entry being written stops at its next
  // piece) and waits for it. A run that had not finished ends in
  // kStopRequested, never in kDone; a finished run keeps its state.
  void closeExtractor() override;

  State state() const { return static_cast<State>(state_.load()); }
  // Bytes written to the entries so far.
  uint64_t extractedBytes() const { return extractedBytes_.load(); }
  // Why the run failed; "" unless state() is kFailed.
  std::string failureReason() const {
    return state() == kFailed ? failureReason_ : std::string();
  }
  int32_t getExtractorState() override { return state_.load(); }
  uint64_t getExtractedBytes() override { return extractedBytes_.load(); }

  // The handler's progress callback: counts written bytes of the manager in
  // `data->userData`, and stops the entry when a stop was requested. Called
  // on the extractor thread and on the workers at the same time.
  static ZLibCallbackAction unzipCallback(ZLibCBData* data);

 protected:
  // Starts the extractor thread; true when it runs.
  virtual bool createThread();

 private:
  struct EntryRecord {
    uint64_t position = 0;  // in the central directory, as the handler counts it
    uint64_t number = 0;
    uint64_t localHeaderOffset = 0;
    uint64_t compressedSize = 0;
    uint64_t endSegment = 0;  // valid once endKnown
    bool endKnown = false;
    bool deferred = false;  // an AppleDouble companion: after every other entry
    bool extracted = false;
  };
  struct Group {
    bool allExtracted = false;
    std::vector<EntryRecord> entries;
  };
  enum class PassResult { kAllDone, kProgress, kWaiting, kFailed };

  void run();
  bool stopRequested() const { return state_.load() == kStopRequested; }
  enum class OpenResult { kOpened, kNotYet, kDamaged };
  // Opens the partial file, or the finished file once the engine has
  // renamed it. kDamaged: every byte is there and it is no readable ZIP.
  OpenResult openArchive();
  // True (once) when the engine has renamed the opened partial file to the
  // finished one: every segment is then on disk, reported or not.
  bool archiveFinishedSinceOpened();
  bool populateFileList();
  PassResult extractionPass();
  // Logs the failure of the entry numbered `number` (as the pool counts).
  void logEntryFailure(uint64_t number) const;
  // The segment that holds byte `offset` (capped at the last segment).
  uint64_t segmentOf(uint64_t offset) const;
  bool segmentsPresent(uint64_t first, uint64_t last) const;
  void fail(const char* what);
  void finishRun();

  std::function<ExtractionParameters()> parametersSource_;
  std::atomic<int32_t> state_{kNew};
  std::string failureReason_;  // written by the thread before state_ becomes kFailed
  std::atomic<uint64_t> extractedBytes_{0};
  SegmentSet segments_;

  // Set by initialize(), read by the thread.
  uint64_t totalSize_ = 0;
  uint64_t segmentSize_ = kDefaultSegmentSize;
  uint64_t lastSegment_ = 0;
  unsigned workers_ = 0;
  std::string assetURL_;
  std::string folder_;
  std::string fileName_;
  std::string destination_;

  // Extractor thread only.
  bool centralDirectoryPresent_ = false;
  bool archiveOpened_ = false;
  bool fileListPopulated_ = false;
  bool archiveComplete_ = false;  // opened from the finished file
  bool filesWritten_ = false;     // every file entry handed over is written
  uint64_t centralDirectoryOffset_ = 0;
  std::map<uint64_t, Group> fileList_;
  size_t pendingRegular_ = 0;  // entries not yet extracted, not counting deferred ones
  ScopedFd archiveFd_;
  std::string archivePath_;  // the path archiveFd_ was opened from
  std::unique_ptr<UnzipHandler> handler_;
  std::unique_ptr<UnzipEntryPool> pool_;  // stopped before the handler goes

  std::thread thread_;
};

}  // namespace velna::PackageDownloadManager
