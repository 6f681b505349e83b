#pragma once

#include <memory>
#include <string>

#include "package_manager/assets/asset_base.h"
#include "package_manager/assets/secure_host_rules.h"

namespace velna::PackageDownloadManager {

// Makes the asset of one manifest asset node: "//asset/asset_type" (compared
// exactly) picks the kind: "BINARY" a BinaryAsset, "ZIP" a ZIPAsset, "DMG" a
// DMGAsset.
class AssetFactory {
 public:
  virtual ~AssetFactory() = default;

  // A new, initialised asset whose relative URLs are joined to `cdnPath`, or
  // null when the XML does not parse, has no type, names an unknown type or
  // does not initialise (each logged, "AssetFactory").
  virtual std::unique_ptr<AssetBase> create(const std::string& assetXml,
                                            const std::string& cdnPath);

  // The host rules handed to every asset made afterwards.
  void setSecureHostRules(const SecureHostRules& rules) { hostRules_ = rules; }

 private:
  SecureHostRules hostRules_;
};

}  // namespace velna::PackageDownloadManager
