/*
 * Reads the type from an asset's XML, constructs the matching subclass and lets that object parse
 * the same XML again for its own values. The caller receives either a fully initialized asset or
 * null, never a half-read one.
 */
#include "package_manager/assets/asset_factory.h"

#include "foundation/xml/xml_parser.h"
#include "package_manager/assets/binary_asset.h"
#include "package_manager/assets/dmg_asset.h"
#include "package_manager/assets/internal/description_values.h"
#include "package_manager/assets/zip_asset.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {
namespace {

constexpr char kComponent[] = "AssetFactory";

std::unique_ptr<AssetBase> MakeAsset(const std::string& type) {
  if (type == "BINARY") return std::make_unique<BinaryAsset>();
  if (type == "ZIP") return std::make_unique<ZIPAsset>();
  if (type == "DMG") return std::make_unique<DMGAsset>();
  return nullptr;
}

}  // namespace

std::unique_ptr<AssetBase> AssetFactory::create(const std::string& assetXml,
                                                const std::string& cdnPath) {
  VORERaruz::XMLParser parser;
  parser.setMaxDocumentSize(internal::kMaxDescriptionXmlBytes);
  std::string type;
  // The type is queried only once parsing has succeeded, since || stops at the first failure.
  if (!parser.initWithXMLString(assetXml) ||
      !parser.stringValueForXQuery("//asset/asset_type", type)) {
    return nullptr;
  }
  std::unique_ptr<AssetBase> asset = MakeAsset(type);
  if (!asset) {
    PdmLog(50, kComponent, "The type %s does not correspond to any asset type", type.c_str());
    return nullptr;
  }
  // Both setters must come before initialize, which joins relative URLs to the folder and applies
  // the rules to an absolute asset URL.
  asset->setCdnPath(cdnPath);
  asset->setSecureHostRules(hostRules_);
  if (!asset->initialize(assetXml)) {
    PdmLog(50, kComponent, "The asset initialization failed");
    return nullptr;
  }
  return asset;
}

}  // namespace velna::PackageDownloadManager
