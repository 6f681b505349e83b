#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "package_manager/asset_download_handle.h"
#include "package_manager/pdm_records.h"

// One download of the customised package, as the download thread drives it:
// the operations of the package download manager's handle that the thread
// uses. The real one wraps an AssetDownloadHandle; tests script others.
//
// Threads: created, driven and destroyed by the download thread only.
// Destroying a session stops a download that still runs.
class PackageDownloadSession {
 public:
  virtual ~PackageDownloadSession() = default;
  virtual int32_t initialize(const velna::PackageDownloadManager::PDMInputStruct& input) = 0;
  virtual int32_t startWorkflow() = 0;
  virtual int32_t resumeWorkflow() = 0;
  virtual int32_t closeWorkflow() = 0;
  virtual int32_t setDownloadPreference(const DLEPrefStruct& preferences) = 0;
  virtual int32_t getCurrentProgress(velna::PackageDownloadManager::PDMProgressStruct& out) = 0;
  virtual int32_t getCurrentError(velna::PackageDownloadManager::PDMErrorStruct& out) = 0;
};

using PackageDownloadSessionFactory = std::function<std::unique_ptr<PackageDownloadSession>()>;

// Sessions over the package download manager, built with `options`.
PackageDownloadSessionFactory AssetDownloadSessions(
    velna::PackageDownloadManager::AssetDownloadOptions options = {});
