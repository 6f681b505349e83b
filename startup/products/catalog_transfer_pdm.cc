#include "package_manager/asset_download_handle.h"
#include "startup/products/catalog_download.h"

namespace pdm = velna::PackageDownloadManager;

namespace velna::catalog {

namespace {

// The catalog transfer over one package-download handle. Destroying it
// destroys the handle, which closes a running download and joins its thread.
class PackageDownloadTransfer : public CatalogTransfer {
 public:
  explicit PackageDownloadTransfer(const pdm::AssetDownloadOptions& options)
      : handle_(options) {}
  int initialize(const pdm::PDMInputStruct& input) override {
    return handle_.initialize(input);
  }
  int startWorkflow() override { return handle_.startWorkflow(); }
  void getCurrentProgress(pdm::PDMProgressStruct& progress) override {
    (void)handle_.getCurrentProgress(progress);
  }
  void getCurrentError(pdm::PDMErrorStruct& error) override {
    (void)handle_.getCurrentError(error);
  }

 private:
  pdm::AssetDownloadHandle handle_;
};

}  // namespace

std::unique_ptr<CatalogTransfer> MakePackageDownloadTransfer() {
  return MakePackageDownloadTransfer(pdm::AssetDownloadOptions());
}

std::unique_ptr<CatalogTransfer> MakePackageDownloadTransfer(
    const pdm::AssetDownloadOptions& options) {
  return std::make_unique<PackageDownloadTransfer>(options);
}

}  // namespace velna::catalog
