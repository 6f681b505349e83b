#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download_engine/dle_records.h"
#include "download_engine/engine/download_global_data.h"
#include "download_engine/engine/engine_timing.h"
#include "download_engine/engine/worker_thread.h"

class AdaptiveThreadController;

// Download states.
enum DLEDownloadState : int32_t {
  kDlPauseRequested = 0,
  kDlPaused = 1,
  kDlStopping = 2,
  kDlIdle = 3,
  kDlRunning = 4,
  kDlComplete = 5,
  kDlCompletionFailed = 6,
  kDlFatal = 7,
};

// One file download: its shared data, its download threads, its serializer
// thread and the manager thread that watches it every tick (progress,
// status, error dispatch, watchdog, adaptive thread count, completion).
//
// Threading: the handle operations may come from any thread and serialise
// on the manager's mutex (getErrorState copies without it). The manager
// thread takes the same mutex for its pause and clean-up steps, but gives up
// when a stop is under way, so a stop never waits for a dispatch that waits
// for the stop.
class FileDownloadManager {
 public:
  explicit FileDownloadManager(const EngineTiming& timing = EngineTiming());
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  // Results as the handle interface (dle_api.h) gives them.
  dle_status init(const DLEInputStruct& input);
  dle_status addDLEIntercept(IDleIntercept::InterceptType kind, IDleIntercept* intercept);
  dle_status getRemoteFileInfo(uint64_t& size, uint8_t& segmentable);
  dle_status setPreference(const DLEPrefStruct& preferences);
  dle_status runThisThread();
  dle_status pause();
  dle_status resume();
  dle_status stop();
  dle_status getErrorState(DLEErrorStruct& out) const;

  // The server's current ETag (HEAD); false when it could not be fetched.
  bool fetchETAGValueFromServer(std::string& out);

  int32_t state() const { return state_.load(); }
  bool isInitialised() const { return initialised_.load(); }
  DownloadGlobalData& data() { return *data_; }
  WorkerThreadPool& threadPool() { return pool_; }
  const EngineTiming& timing() const { return timing_; }

 private:
  void managerThread();
  // Prepares the files, plans and starts the serializer and download
  // threads (not yet active).
  dle_status startTransfers(bool firstStart);
  void activateThreads();
  // Drops what was written and downloads `seen` from zero (manager thread).
  bool startAgain(const DLEHTTPCommunicator::RemoteRepresentation& seen);
  void statusReport();
  void dispatchErrors();
  void watchdog();
  void adjustThreads(AdaptiveThreadController& controller);
  void completion();
  void reportProgress();
  dle_status pauseLocked();
  void terminateLocked();
  void closeLocked();
  // The manager thread's way to the mutex: false (unlocked) once a stop is
  // under way.
  bool lockOrStop(std::unique_lock<std::mutex>& lock);
  // Sleeps up to `millis`, returning early (false) when a stop is under way
  // or the download left the running state.
  bool waitWhileRunning(int64_t millis);
  void failFatally(const DLEErrorStruct& error);

  const EngineTiming timing_;
  std::mutex mutex_;
  std::thread manager_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> endLoop_{false};
  std::atomic<int32_t> state_{kDlIdle};
  int32_t deadConnections_ = 0;
  int versionRestarts_ = 0;
  uint64_t adaptiveCounter_ = 0;
  int64_t startMillis_ = 0;
  std::unique_ptr<DownloadGlobalData> data_;
  WorkerThreadPool pool_;
  std::unique_ptr<WorkerThread> serializer_;
};
