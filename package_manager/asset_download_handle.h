#pragma once

// The package download manager's public interface: one handle downloads one
// package (a single file, or a package described by a manifest with
// per-segment validation data) on a thread of its own.
//
//   AssetDownloadHandle handle;
//   PDMInputStruct input;                      // defaults, then set fields
//   input.assetInfo.workflowType = 1;          // one file
//   input.assetInfo.initiatorURL = "https://host/dir/file.zip";
//   input.assetInfo.operationLocation = folder;
//   input.assetInfo.validateSignature = 0;
//   handle.initialize(input);
//   handle.startWorkflow();
//   poll getCurrentProgress / getCurrentError until the status is
//   2 (resumable error), 4 (fatal) or 32 (done)
//
// Files and packages are fetched over https only.

#include <cstdint>
#include <memory>

#include "package_manager/pdm_records.h"
#include "package_manager/workflow/asset_download_manager.h"

namespace velna::PackageDownloadManager {

// Threads: every operation may be called from any client thread. All but
// the two copies wait for a state step in progress (an extraction or a
// signature check can take long); the copies never wait. Results are 0 on
// success; see each operation. Nothing throws.
class AssetDownloadHandle {
 public:
  // Status 8, percent -1, no error; the product's manifest assets and
  // extraction while downloading.
  AssetDownloadHandle();
  // Tests and special set-ups: the manager thread's tick, the engine's
  // timing, the temporary folder, the signature check and the manifest's
  // asset classes.
  explicit AssetDownloadHandle(AssetDownloadOptions options);
  // Closes the run, waits for the manager thread and frees everything (type
  // 0 also removes its temporary folder).
  ~AssetDownloadHandle();
  AssetDownloadHandle(const AssetDownloadHandle&) = delete;
  AssetDownloadHandle& operator=(const AssetDownloadHandle&) = delete;

  // 0; -10 invalid input (empty operation location; empty or non-https
  // initiator URL for types 0 and 1; empty initiator data for types 2 and
  // 3). May be called again; the copy is replaced.
  int32_t initialize(const PDMInputStruct& input);
  // 0 started (status 16); -40 not initialised; 30 running or paused; -1
  // the run could not be prepared (folders, thread).
  int32_t startWorkflow();
  // From status 2: resumes the current download, clears the error, status
  // 16; 0. -1 when not paused; -40 not initialised.
  int32_t resumeWorkflow();
  // Cancels a running or paused run (status 8); nothing when it has ended.
  // 0; -40 not initialised.
  int32_t closeWorkflow();
  // Replaces the engine preferences for the next download (and the proxy
  // credentials of a resumed one). 0.
  int32_t setDownloadPreference(const DLEPrefStruct& preferences);
  // Copies of the records. 0.
  int32_t getCurrentProgress(PDMProgressStruct& out);
  int32_t getCurrentError(PDMErrorStruct& out);

 private:
  std::unique_ptr<AssetDownloadManager> manager_;
};

}  // namespace velna::PackageDownloadManager
