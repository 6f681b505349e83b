/*
 * Puts the package download manager's handle behind the PackageDownloadSession interface, so that
 * the download thread can drive the real engine or a test's script alike. Each call passes
 * straight to the handle and returns its code unchanged; the handle lives and dies with its
 * session.
 */
#include "workflows/package_download/package_download_session.h"

#include <utility>

namespace {

using velna::PackageDownloadManager::AssetDownloadHandle;
using velna::PackageDownloadManager::AssetDownloadOptions;
using velna::PackageDownloadManager::PDMErrorStruct;
using velna::PackageDownloadManager::PDMInputStruct;
using velna::PackageDownloadManager::PDMProgressStruct;

class AssetDownloadSession : public PackageDownloadSession {
 public:
  explicit AssetDownloadSession(AssetDownloadOptions options) : handle_(std::move(options)) {}
  int32_t initialize(const PDMInputStruct& input) override { return handle_.initialize(input); }
  int32_t startWorkflow() override { return handle_.startWorkflow(); }
  int32_t resumeWorkflow() override { return handle_.resumeWorkflow(); }
  int32_t closeWorkflow() override { return handle_.closeWorkflow(); }
  int32_t setDownloadPreference(const DLEPrefStruct& preferences) override {
    return handle_.setDownloadPreference(preferences);
  }
  int32_t getCurrentProgress(PDMProgressStruct& out) override {
    return handle_.getCurrentProgress(out);
  }
  int32_t getCurrentError(PDMErrorStruct& out) override { return handle_.getCurrentError(out); }

 private:
  AssetDownloadHandle handle_;
};

}  // namespace

PackageDownloadSessionFactory AssetDownloadSessions(AssetDownloadOptions options) {
  // The options are copied into each session, not moved, so the factory can be called again when a
  // download is repeated.
  return [options = std::move(options)]() -> std::unique_ptr<PackageDownloadSession> {
    return std::make_unique<AssetDownloadSession>(options);
  };
}
