#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "package_manager/pdm_records.h"
#include "package_manager/validation/validator_base.h"
#include "package_manager/validation/validator_factory.h"
#include "package_manager/workflow/package_asset.h"

namespace velna::PackageDownloadManager {

// Checks the code-signing chain of a downloaded file. Implemented by the
// signature layer and handed to the manager before the run starts.
class AssetSignatureVerifier {
 public:
  virtual ~AssetSignatureVerifier() = default;
  // True when the file at `path` is signed by the maker's chain.
  virtual bool verifyFile(const std::string& path) = 0;
};

// The data of one package download: the validated copy of the client's
// input, the progress and error records the client polls, the paths and URLs
// the states derive and the objects they create.
//
// Threads: read and written under the owner's manager lock; the progress and
// error records are in addition written and copied under `recordLock()`, so
// a client can copy them while a state step runs.
class AssetGlobalData {
 public:
  AssetGlobalData();
  virtual ~AssetGlobalData();
  AssetGlobalData(const AssetGlobalData&) = delete;
  AssetGlobalData& operator=(const AssetGlobalData&) = delete;

  // Validates and copies the input: -10 (nothing changed) or 0. Packages
  // and files are fetched over https only.
  int32_t initialize(const PDMInputStruct& input);
  bool validateAssetInfo(const PDMAssetInfo& info);
  bool IsDataInitialized() const { return initialized_; }

  // Raises the percentage by the weighted share of `state` (100 % when
  // `complete`); calls the client intercept when it rises.
  void updateProgressForState(int state, int percent, bool complete);
  void updateExtractionProgress(uint64_t bytes);
  void callIntercept(PDMInterceptType kind);

  // True when the check is not asked for (or `honourFlag` is false) or the
  // verifier accepts the local file; false when it is asked for and no
  // verifier is set.
  bool validateAssetSignature(bool honourFlag);
  void setSignatureVerifier(std::shared_ptr<AssetSignatureVerifier> verifier) {
    signatureVerifier_ = std::move(verifier);
  }

  uint32_t workflowType() const { return input_.assetInfo.workflowType; }
  const PDMInputStruct& input() const { return input_; }

  // Copies of the records, under the record lock.
  PDMProgressStruct copyProgress() const;
  PDMErrorStruct copyError() const;
  // Status word of the progress record.
  uint32_t status() const;
  void setStatus(uint32_t status);
  void setError(const PDMErrorStruct& error);
  void setTotalSize(uint64_t size);

  // Weight of a state in the percentage of a workflow type (0..100).
  static int StateWeight(uint32_t workflowType, int state);

 protected:
  mutable std::mutex recordLock_;
  int32_t progressBase_ = 0;
  bool initialized_ = false;
  PDMProgressStruct progress_;
  int32_t lastExtendedCode_ = 0;
  PDMErrorStruct error_;
  PDMInputStruct input_;

 public:
  // Derived by the folder set-up and the states (manager lock).
  std::string cdnFolder;
  std::string operationFolder;
  // Marks the private operation folder of a manifest package in use (a run
  // folder, foundation/files/run_folder.h).
  velna::ScopedFd operationFolderInUse;
  std::string manifestURL;
  std::string manifestVersion;
  std::string manifestPath;
  std::string manifestText;
  std::string validationURL;
  std::string validationPath;
  std::string assetURL;
  std::string headRequestURL;
  std::string fileName;
  std::string localPath;
  ValidatorFactory validatorFactory;
  std::unique_ptr<ValidatorBase> validator;
  std::unique_ptr<PackageAsset> asset;

 private:
  std::shared_ptr<AssetSignatureVerifier> signatureVerifier_;
};

}  // namespace velna::PackageDownloadManager
