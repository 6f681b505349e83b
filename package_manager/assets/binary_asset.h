#pragma once

#include "package_manager/assets/asset_base.h"

namespace velna::PackageDownloadManager {

// A plain file: downloaded and left as it is (an extract action refuses it).
class BinaryAsset : public AssetBase {
 public:
  BinaryAsset() : AssetBase(kAssetTypeBinary) {}
};

}  // namespace velna::PackageDownloadManager
