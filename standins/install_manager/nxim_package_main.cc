// velna-nxim-package: writes, beside each product package given, what the
// stand-in product CDN serves with it to the stand-in install-manager
// library (see nxim_package_site.h).
//   velna-nxim-package <folder>/<SAPCode>.zip...
// Sign the package afterwards: tools/velna-media sign <folder>/<SAPCode>.zip
#include <cstdio>
#include <string>

#include "standins/install_manager/nxim_package_site.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: velna-nxim-package <package.zip>...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string error;
    if (!nxim_standin::WritePackageSite(argv[i], error)) {
      std::fprintf(stderr, "velna-nxim-package: %s\n", error.c_str());
      return 1;
    }
  }
  return 0;
}
