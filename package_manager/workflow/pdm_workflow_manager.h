#pragma once

#include <string>

#include "package_manager/pdm_records.h"
#include "package_manager/workflow/asset_download_manager.h"

namespace velna::PackageDownloadManager {

// Carries out the states of a package download, one step per call. Lives on
// the manager thread for the length of a run; every call comes from that
// thread with the manager lock held.
class PDMWorkflowManager : public WorkflowManagerBase {
 public:
  // One step of `state`; `context` is the AssetDownloadManager.
  void execute(int state, void* context) override;

  // One step of the file downloader: set-up, start, progress or
  // completion. False when the download failed.
  bool handleDownloadOfFile(FileDownloader& downloader);
  void updatePDMProgress(int percent);
  // Records the results of the finished state and moves to the next one.
  void doStateCompleteWork(AssetDownloadManager* manager);
  // The file name of `path` without its extension (log lines only).
  static std::string getPackageNameFromPath(const std::string& path);

  bool parseAssetInfoFromManifest(AssetDownloadManager* manager, PDMErrorStruct& error);
  bool parseValidationInfoForAsset(AssetDownloadManager* manager, PDMErrorStruct& error);

 private:
  enum class Download { kManifest, kValidation, kAsset };

  void downloadStep(Download kind);
  void initializeDownload(Download kind);
  void checkDownloadedBits();
  void startOverlappedExtraction();
  void waitForExtraction();
  void checkSignature();
  void runAssetActions();
  // Records a package error (not an engine error) of the current state.
  void fail(int32_t code);
  // Moves past the states of `skipped` that follow the current position.
  void skipStates(std::initializer_list<int> skipped);

  int currentState_ = -1;
  AssetDownloadManager* manager_ = nullptr;
};

}  // namespace velna::PackageDownloadManager
