#pragma once

#include <string>
#include <vector>

// The package of the stand-in product-install-manager library as the
// stand-in CDN serves it, written into the CDN's site folder:
//   vidor/VelnaRUV.zip      Core/VelnaRUV.dylib (+ .p7s when the library is
//                           signed) and the marker Core/VelnaRUV.ruvx, or
//                           the folders a PackageLayout names
//   vidor/VelnaRUV.xml      the ZIP's validation data (MD5 per segment)
//   vidor/manifest.xml      the package's manifest (one ZIP asset, extracted)
//   core/v1/applications    the applications answer: the library's package
//                           at `version` and the desktop application
// Addresses in them are absolute below `cdnBase` ("https://host:port").
namespace ruv_standin {

// The segment size of the validation data: the download engine's default.
inline constexpr unsigned kValidationSegmentSize = 2097152;

// Where the ZIP holds its files: the library (with its signature when
// there is one) in each of `libraryFolders`, the marker "VelnaRUV.ruvx" in
// each of `markerFolders`; "" is the top of the package.
struct PackageLayout {
  std::vector<std::string> libraryFolders{"Core"};
  std::vector<std::string> markerFolders{"Core"};
};

// False with `error` set when a file cannot be read or written.
bool WritePackageSite(const std::string& library, const std::string& version,
                      const std::string& cdnBase, const std::string& site, std::string& error,
                      const PackageLayout& layout = {});

}  // namespace ruv_standin
