#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "download_engine/engine/engine_timing.h"
#include "foundation/threading/native_thread.h"
#include "package_manager/engine_client/file_downloader.h"
#include "package_manager/pdm_records.h"
#include "package_manager/workflow/asset_global_data.h"
#include "package_manager/workflow/package_asset.h"
#include "package_manager/workflow/pdm_workflow_generator.h"

namespace velna::PackageDownloadManager {

class AssetDownloadManager;

// Client actions handed to handleClientAction.
enum PDMClientAction : int32_t {
  kPdmActionPause = 0,
  kPdmActionResume = 1,
  kPdmActionCancel = 2,
};

// What a package download may be given besides its input: the manager
// thread's tick, the engine's timing, the temporary folder of type 0, the
// signature check and the manifest's asset and extraction classes. The
// defaults are those of the product.
struct AssetDownloadOptions {
  std::chrono::milliseconds tick{100};
  EngineTiming engineTiming;
  // Parent of type 0's private folder; empty: the system's temporary folder.
  std::string temporaryFolder;
  // The most the manifest and the validation data may bring.
  uint64_t documentLimit = kPdmMaxDocumentBytes;
  // Null: the code-signature layer (foundation/codesign).
  std::shared_ptr<AssetSignatureVerifier> signatureVerifier;
  // Creates the assets of a manifest; null: manifests cannot be parsed (-3).
  std::shared_ptr<PackageAssetFactory> assetFactory;
  // Creates the extractor of type 3; null: type 3 cannot start extraction
  // (-230).
  std::function<std::unique_ptr<OverlappedExtractor>(AssetDownloadManager&)> extractorFactory;
};

// Carries out the states; the package states implement it.
class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  // One step of `state`; `context` is the AssetDownloadManager.
  virtual void execute(int state, void* context);
};

// The position in the state list of a run.
class StateExecutor {
 public:
  explicit StateExecutor(WorkflowGeneratorBase& generator) : generator_(generator) {}
  // One step of the state at the position: 0 done, 1 past the end of the
  // list (nothing run), 0 also for a null manager (nothing run).
  int execute(WorkflowManagerBase* manager, void* context);
  void moveToNextStateForOutput(int output);
  // 0 with the state at the position; 1 past the end.
  int getCurrentState(int& state) const;
  uint32_t index() const { return index_; }
  void reset() { index_ = 0; }

 private:
  WorkflowGeneratorBase& generator_;
  uint32_t index_ = 0;
};

// The object behind one AssetDownloadHandle: the data of one package
// download, its state list, its manager thread and the client operations.
//
// Threads: every client operation except getCurrentProgress and
// getCurrentError takes the manager lock; the manager thread holds it while
// it runs one state step, so those operations wait for a step in progress.
// The two copies take only the record lock and never wait for a step.
// Engine callbacks reach only the file downloader.
class AssetDownloadManager : public AssetGlobalData {
 public:
  explicit AssetDownloadManager(AssetDownloadOptions options = AssetDownloadOptions());
  // Closes the run, joins the manager thread, closes the engine download,
  // then frees the extractor, the asset and the validator.
  ~AssetDownloadManager() override;

  // 0, or -10 for an invalid input (nothing changed).
  int32_t initialize(const PDMInputStruct& input);
  // 0 started; -40 not initialised; 30 already running (or paused); -1 no
  // state list, folder set-up failed or no thread. A start after a finished
  // (32) or closed (8) run runs the whole list again from a clean slate; a
  // start after a fatal error (4) runs the failed state again.
  int32_t startWorkflow();
  // 0 resumed; -1 not paused by an error; -40 not initialised.
  int32_t resumeWorkflow();
  // 0; -40 not initialised. Cancels the current download; the manager
  // thread ends at its next tick. Its request and transfers in flight are
  // stopped before the manager lock is taken, so a step waiting for the
  // server (a HEAD) ends at once. May block while the engine download stops.
  int32_t closeWorkflow();
  // Replaces the stored engine preferences (used by the next engine
  // download; proxy credentials also by a resumed one). 0.
  int32_t setDownloadPreference(const DLEPrefStruct& preferences);
  int32_t getCurrentProgress(PDMProgressStruct& out) const;
  int32_t getCurrentError(PDMErrorStruct& out) const;

  // The following run under the manager lock (client operations or the
  // manager thread).
  void handleClientAction(PDMClientAction action);
  void pauseStateForWorkflow(int state);
  void resumeStateForWorkflow(int state);
  // Records the error of the failed download of the current state.
  void handleDownloadError();
  // Status 2 (resumable) or 4, the error message completed with its items,
  // the client told.
  void setPDMInErrorState(const PDMErrorStruct& error, bool engineError);
  // Derives the folders and URLs of the run from the input; false (logged)
  // when a folder cannot be made.
  [[nodiscard]] bool setMetaDataForTheWorkflow();
  void doCompleteWorkForWorkflow() {}

  StateExecutor& getStateExecutor() { return executor_; }
  AssetGlobalData& getAssetGlobalData() { return *this; }
  FileDownloader& fileDownloader() { return fileDownloader_; }
  OverlappedExtractor* extractor() { return extractor_.get(); }
  const AssetDownloadOptions& options() const { return options_; }
  const std::vector<int32_t>& stateList() const {
    return generator_.getStateMachineForExecution();
  }
  // Makes the extractor of type 3 when there is none; false without a
  // factory.
  [[nodiscard]] bool createExtractor();

 private:
  static void ManagerThreadProc(void* argument);
  void runManagerThread();
  // Sleeps one tick, or less when the run is being closed.
  void sleepOneTick();
  void wakeManagerThread();
  // Joins the thread of an earlier run (it ends at its next tick).
  void joinManagerThread();
  // Back to the start of the list with no progress, error, paths or objects.
  void resetForNewRun();

  AssetDownloadOptions options_;
  PDMWorkflowGenerator generator_;
  VORERaruz::NativeThread thread_{false};
  bool threadStarted_ = false;
  StateExecutor executor_{generator_};
  FileDownloader fileDownloader_;
  std::unique_ptr<OverlappedExtractor> extractor_;
  bool hasRun_ = false;
  // From a cancel of a running workflow until the next start: a download
  // step that fails is not an error of the run.
  std::atomic<bool> cancelling_{false};

  // Serialises startWorkflow and the destructor, which join the thread
  // outside the manager lock. Taken before the manager lock.
  std::mutex startLock_;
  mutable std::mutex managerLock_;
  std::mutex tickMutex_;
  std::condition_variable tickWake_;
  bool wakeRequested_ = false;
};

}  // namespace velna::PackageDownloadManager
