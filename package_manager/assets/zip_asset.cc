/*
 * Unpacks a ZIP archive into the operation location by calling UnzipHandler until it succeeds or
 * the attempts run out, and turns the outcome into an action result.
 */
#include "package_manager/assets/zip_asset.h"

#include "package_manager/extract/unzip_handler.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {
namespace {

constexpr char kComponent[] = "ZIPAsset";

}  // namespace

int ZIPAsset::extract() {
  UnzipHandler handler(nullptr);
  if (unZipWithRetry(handler, getAssetLocalPath(), getOperationLocation(), kAttempts)) {
    return kActionSucceeded;
  }
  PdmLog(50, kComponent, "Error in creating the process for extraction.");
  return kActionFailed;
}

// The caller supplies the handler, and the same one serves each attempt, so a callback set on it
// stays in force throughout.
bool ZIPAsset::unZipWithRetry(UnzipHandler& handler, const std::string& source,
                              const std::string& destination, int attempts) {
  // An empty destination would mean the handler's default (beside the
  // archive); the asset always names its own.
  if (!destination.empty()) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (handler.unzip(source.c_str(), destination.c_str(), false, UnzipHandler::kEntryMode)) {
        return true;
      }
    }
  }
  // Also reached without any call to the handler, when the destination is empty or attempts is 0.
  PdmLog(50, kComponent,
         "Error in unZip even after %d attempts. Source Package to unzip was: %s", attempts,
         source.c_str());
  return false;
}

}  // namespace velna::PackageDownloadManager
