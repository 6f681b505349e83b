#pragma once

#include <string>

#include "package_manager/workflow/asset_global_data.h"

namespace velna::PackageDownloadManager {

// The product's signature check of a downloaded file: its detached code
// signature must verify against the trust bundle of the code-signature layer
// (VORERaruz::CryptUtils) and its leaf must name the maker. Blocks while it
// hashes the file; keeps no state.
class CodeSignatureVerifier : public AssetSignatureVerifier {
 public:
  bool verifyFile(const std::string& path) override;
};

}  // namespace velna::PackageDownloadManager
