#pragma once

#include <string>

#include "package_manager/assets/compressed_asset_base.h"

namespace velna::PackageDownloadManager {

class UnzipHandler;

// A ZIP archive, extracted with UnzipHandler into the operation location
// (entry paths kept, each entry's own mode).
class ZIPAsset : public CompressedAssetBase {
 public:
  ZIPAsset() : CompressedAssetBase(kAssetTypeZip) {}

  // Blocks for the extraction: up to 3 attempts. 0 on success, else 2.
  int extract() override;

  // Up to `attempts` extractions of `source` into `destination`, one right
  // after the other; true at the first success.
  bool unZipWithRetry(UnzipHandler& handler, const std::string& source,
                      const std::string& destination, int attempts);

  static constexpr int kAttempts = 3;
};

}  // namespace velna::PackageDownloadManager
