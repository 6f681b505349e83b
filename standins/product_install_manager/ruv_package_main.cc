// velna-ruv-package: writes the package of the stand-in product-install-
// manager library into the stand-in CDN's site folder (see ruv_package.h).
//   velna-ruv-package [--library-in=<folder>]... [--marker-in=<folder>]...
//                     [--no-marker] <library> <site folder> <CDN base address>
//                     [version]
// The two options place the library and the marker file in the package's
// folders ("" is its top); each given once or more replaces the default
// folder "Core". --no-marker leaves the marker out.
#include <cstdio>
#include <string>
#include <vector>

#include "standins/product_install_manager/ruv_package.h"

namespace {

// True when `argument` is `--<name>=<value>`; `value` receives the rest.
bool Option(const std::string& argument, const std::string& name, std::string& value) {
  const std::string prefix = "--" + name + "=";
  if (argument.compare(0, prefix.size(), prefix) != 0) return false;
  value = argument.substr(prefix.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ruv_standin::PackageLayout layout;
  std::vector<std::string> libraryFolders;
  std::vector<std::string> markerFolders;
  std::vector<std::string> positional;
  bool noMarker = false;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (std::string(argv[i]) == "--no-marker") {
      noMarker = true;
    } else if (Option(argv[i], "library-in", value)) {
      libraryFolders.push_back(value);
    } else if (Option(argv[i], "marker-in", value)) {
      markerFolders.push_back(value);
    } else {
      positional.push_back(argv[i]);
    }
  }
  if (positional.size() < 3 || positional.size() > 4) {
    std::fprintf(stderr,
                 "usage: velna-ruv-package [--library-in=<folder>]... [--marker-in=<folder>]... "
                 "[--no-marker] <library> <site folder> <CDN base address> [version]\n");
    return 2;
  }
  if (!libraryFolders.empty()) layout.libraryFolders = libraryFolders;
  if (!markerFolders.empty() || noMarker) layout.markerFolders = markerFolders;
  const std::string version = positional.size() == 4 ? positional[3] : VELNA_RUV_VERSION;
  std::string error;
  if (!ruv_standin::WritePackageSite(positional[0], version, positional[2], positional[1], error,
                                     layout)) {
    std::fprintf(stderr, "velna-ruv-package: %s\n", error.c_str());
    return 1;
  }
  std::printf("velna-ruv-package: the library's package %s is in %s\n", version.c_str(),
              positional[1].c_str());
  return 0;
}
