#pragma once

#include "package_manager/actions/action_base.h"

namespace velna::PackageDownloadManager {

// Extracts a compressed asset (ZIP or disk image) into its operation
// location. Blocks for the whole extraction.
class ExtractAction : public ActionBase {
 public:
  ExtractAction() : ActionBase(kActionTypeExtract) {}

  // 2 for a null asset or one that is not compressed (nothing is touched);
  // otherwise the asset's extract result: 2 stays 2, 1 stays 1, anything
  // else is 0.
  int execute(AssetBase* asset) override;
};

}  // namespace velna::PackageDownloadManager
