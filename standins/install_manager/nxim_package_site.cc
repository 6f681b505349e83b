/*
 * Sizes a package ZIP, has the MD5 validator write its segment sums, and then writes a manifest
 * naming both. The manifest comes last, so a failure in the earlier steps returns before it is
 * opened.
 */
#include "standins/install_manager/nxim_package_site.h"

#include <filesystem>
#include <fstream>

#include "package_manager/validation/md5_validator.h"

namespace nxim_standin {

bool WritePackageSite(const std::string& zipPath, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path zip(zipPath);
  const std::string name = zip.filename().string();
  const std::string stem = zip.stem().string();
  std::error_code sized;
  const uintmax_t size = fs::file_size(zip, sized);
  const fs::path folder = zip.parent_path();
  velna::PackageDownloadManager::MD5Validator validator;
  // file_size reports a failure through `sized` instead of throwing. An empty ZIP fails here too,
  // before the validator runs.
  if (sized || size == 0 ||
      !validator.createSignatureFile(zipPath, (folder / (stem + ".xml")).string(),
                                     kPackageSegmentSize)) {
    error = "cannot write the validation data of " + zipPath;
    return false;
  }
  std::ofstream manifest(folder / "manifest.xml", std::ios::binary | std::ios::trunc);
  manifest << "<manifest><version>1.0</version><asset_list><asset>"
              "<asset_type>ZIP</asset_type><asset_path>"
           << name << "</asset_path><validation_data>" << stem
           << ".xml</validation_data><sequence_no>1</sequence_no><asset_size>" << size
           << "</asset_size></asset></asset_list></manifest>\n";
  // A stream that failed to open or write stays failed, so this check covers everything above.
  if (!manifest.flush()) {
    error = "cannot write the manifest beside " + zipPath;
    return false;
  }
  return true;
}

}  // namespace nxim_standin
