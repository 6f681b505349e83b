#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "download_engine/dle_api.h"
#include "download_engine/dle_records.h"
#include "download_engine/engine/engine_timing.h"

namespace velna::PackageDownloadManager {

class ValidatorBase;

// Receives the index of every segment the engine has written to the output
// file (extraction while downloading). Called on the engine's serializer
// thread; must not block for long.
class SegmentWrittenListener {
 public:
  virtual ~SegmentWrittenListener() = default;
  virtual void addSegmentInfo(uint64_t segmentIndex) = 0;
};

// The package manager's client of the download engine: one engine download
// at a time, driven through set-up, start, pause, resume and close, with the
// engine's callbacks turned into a state number, a byte count and the last
// error.
//
// Threads: the operations belong to one thread at a time (the package
// manager thread, or a client under the manager lock). `execute` runs on the
// engine's threads; the fields it writes (state, bytes done, error) are
// atomics, so the operations may read them at any time. The engine library
// reference is shared by every FileDownloader of the process.
class FileDownloader : public IDleIntercept {
 public:
  enum State : uint32_t {
    kNew = 0,
    kHandleCreated = 1,
    kEngineInitialized = 2,
    kReady = 3,
    kDownloading = 4,
    kPaused = 5,
    kRetryableError = 7,
    kFatalError = 8,
    kComplete = 9,
  };

  // `timing` is given to every engine download this object creates.
  explicit FileDownloader(const EngineTiming& timing = EngineTiming());
  // Stops and closes the engine download, then drops this object's share of
  // the library reference.
  ~FileDownloader() override;
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  // Stores what to download (`folder`/`fileName` is the target) and takes
  // this object's share of the engine library reference. False when the
  // reference cannot be created.
  [[nodiscard]] bool initialize(const std::string& url, const std::string& folder,
                                const std::string& fileName, std::string headRequestURL);
  // Creates the engine download, registers for progress, segment and error
  // callbacks, initialises it and (unless single stream is set) asks the
  // server for the size. Resumes where an earlier failed call stopped. Blocks
  // on the HEAD request.
  [[nodiscard]] bool performPreDownloadSteps();
  // Starts the engine download; it runs on the engine's threads.
  [[nodiscard]] bool start();
  // Pause waits until every transfer has left; resume continues a paused or
  // stopped-by-error download.
  [[nodiscard]] bool pause();
  [[nodiscard]] bool resume();

  // Stores the proxy credentials and hands all preferences to a current
  // engine download (which takes them only while it is not running).
  void setProxyCredentials(const std::string& userName, const std::string& password);
  void setDownloadPreferences(const DLEPrefStruct& preferences);
  // Sets the segment validator (not owned; null for none) and makes the
  // engine's segments those of its validation data. Returns the previous
  // validator, or null when `validator` is the one already set.
  ValidatorBase* setValidator(ValidatorBase* validator);
  // Not owned; null for none. Set it while no download runs.
  void setSegmentWrittenListener(SegmentWrittenListener* listener) { listener_ = listener; }
  void setTotalSize(uint64_t size) { totalSize_ = size; }

  uint32_t getCurrentState() const { return state_.load(); }
  bool isDownloaderInitialized() const { return initialized_; }
  bool isErrorResumable() const { return resumable_.load(); }
  int32_t getErrorType() const { return errorType_.load(); }
  uint64_t getExtendedErrorCode() const { return extendedErrorCode_.load(); }
  uint64_t getBytesDone() const { return bytesDone_.load(); }
  uint64_t getTotalSize() const { return totalSize_; }
  const std::string& getURL() const { return input_.serverfullpath; }
  const DLEPrefStruct& preferences() const { return preferences_; }
  // The segment size the engine uses for the current download (after its
  // clamping); 0 when no engine download is initialised.
  uint64_t getEngineSegmentSize() const;

  // 0 when not initialised or the total is unknown; else bytes done x 100 /
  // total (at most 100).
  float getProgressPercentage() const;

  // 0 -> true; otherwise copies the engine's current error and returns
  // false.
  bool fetchErrorState(dle_status result);
  // Stops and destroys the engine download (joining its threads) and returns
  // to state 0. False when there was nothing to close.
  bool closeDownloader();
  // Any thread, without the manager lock: stops the engine download at once
  // (a HEAD or range probe the manager thread waits for, and every transfer
  // in flight); the engine download stays until closeDownloader, and sends
  // no request any more (the remaining steps, start and resume fail). False
  // when there is none.
  bool stopTransfers();

  // The engine's callback (engine threads).
  int execute(InterceptType kind, const void* payload, unsigned int size) override;

  // Number of FileDownloader objects holding the library reference (tests).
  static int LibraryReferenceCount();

 private:
  void recordError(int32_t code, uint64_t extended, bool resumable);
  // True (error -4 recorded) once stopTransfers stopped the engine download.
  bool refusedAfterStop();
  void releaseLibraryReference();

  EngineTiming timing_;
  DLEFileDownloader* handle_ = nullptr;  // owned; released by closeFileDownloader
  // Held while handle_ changes and while stopTransfers uses it (other uses
  // are by the one thread that may change it).
  std::mutex handleMutex_;
  std::atomic<bool> transfersStopped_{false};
  DLEInputStruct input_;
  uint64_t totalSize_ = 0;
  std::atomic<uint64_t> bytesDone_{0};
  bool initialized_ = false;
  bool segmentable_ = false;
  std::atomic<uint32_t> state_{kNew};
  DLEPrefStruct preferences_;
  std::atomic<ValidatorBase*> validator_{nullptr};
  std::atomic<SegmentWrittenListener*> listener_{nullptr};
  std::atomic<int32_t> errorType_{0};
  std::atomic<uint64_t> extendedErrorCode_{0};
  std::atomic<bool> resumable_{true};
  bool holdsLibraryReference_ = false;
};

}  // namespace velna::PackageDownloadManager
