#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "package_manager/engine_client/file_downloader.h"

namespace velna::PackageDownloadManager {

// What the package states need of one asset of a manifest: where to fetch it
// and its validation data, its size, where it lands, and its actions (the
// extraction). The manifest's asset classes implement it.
//
// Threads: used by the package manager thread only.
class PackageAsset {
 public:
  virtual ~PackageAsset() = default;
  virtual int getSequenceNumber() = 0;
  // The asset's URL and its validation data URL, as the manifest gives them
  // (absolute, or relative to the package's folder).
  virtual const std::string& getAssetPath() = 0;
  virtual const std::string& getValidationDataPath() = 0;
  virtual int64_t getPackageAssetSize() = 0;
  // Where the downloaded file lies and the folder to extract into.
  virtual void setAssetRequiredPaths(const std::string& localPath,
                                     const std::string& operationLocation) = 0;
  // Runs the actions in order: 0 all ran (or there are none), 1 run again
  // (the same action is next), 2 an action failed. `lastActionType` and
  // `exitCode` describe the last action run. May block for the whole
  // extraction.
  virtual int executePackageActions(int32_t& lastActionType, long& exitCode) = 0;
};

// Makes the asset of one "asset" node of a manifest.
class PackageAssetFactory {
 public:
  virtual ~PackageAssetFactory() = default;
  // The asset described by `assetXml`, with relative paths prefixed by
  // `cdnPath`; null when the XML is not a valid asset of a known kind.
  virtual std::unique_ptr<PackageAsset> createPackageAsset(const std::string& assetXml,
                                                           const std::string& cdnPath) = 0;
};

// Extraction while downloading: fed with the index of every segment written,
// it extracts the archive's entries as their bytes arrive, on a thread of
// its own.
//
// Threads: initialize, startManager and closeExtractor on the package
// manager thread; addSegmentInfo on the engine's serializer thread; the
// getters from any thread.
class OverlappedExtractor : public SegmentWrittenListener {
 public:
  enum State : int32_t { kDone = 3, kFailed = 4 };

  // `assetURL` is fetched into `folder`/`fileName`; the entries go to the
  // asset's operation location.
  [[nodiscard]] virtual bool initialize(const std::string& assetURL, const std::string& folder,
                                        const std::string& fileName) = 0;
  [[nodiscard]] virtual bool startManager() = 0;
  // Stops the extraction thread and waits for it.
  virtual void closeExtractor() = 0;
  // kDone or kFailed once finished; any other value while it runs.
  virtual int32_t getExtractorState() = 0;
  virtual uint64_t getExtractedBytes() = 0;
};

}  // namespace velna::PackageDownloadManager
