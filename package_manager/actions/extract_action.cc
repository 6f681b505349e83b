/*
 * Leaves the extraction to the asset, once a dynamic_cast has shown it to be a compressed one, and
 * narrows the outcome to the three action results.
 */
#include "package_manager/actions/extract_action.h"

#include "package_manager/assets/compressed_asset_base.h"

namespace velna::PackageDownloadManager {

int ExtractAction::execute(AssetBase* asset) {
  auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
  if (compressed == nullptr) return kActionFailed;
  int result = compressed->extract();
  if (result == kActionFailed || result == kActionRunAgain) return result;
  return kActionSucceeded;
}

}  // namespace velna::PackageDownloadManager
