#pragma once

#include "package_manager/assets/asset_base.h"

namespace velna::PackageDownloadManager {

// An asset whose content is unpacked into its operation location.
class CompressedAssetBase : public AssetBase {
 public:
  using AssetBase::AssetBase;

  // Unpacks the file at the asset local path into the operation location;
  // blocks until done. 0 on success, 2 on failure.
  virtual int extract() = 0;
};

}  // namespace velna::PackageDownloadManager
