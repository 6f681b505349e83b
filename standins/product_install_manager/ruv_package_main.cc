// velna-ruv-package: writes the package of the stand-in product-install-
// manager library into the stand-in CDN's site folder (see ruv_package.h).
//   velna-ruv-package <library> <site folder> <CDN base address> [version]
#include <cstdio>
#include <string>

#include "standins/product_install_manager/ruv_package.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr,
                 "usage: velna-ruv-package <library> <site folder> <CDN base address> "
                 "[version]\n");
    return 2;
  }
  const std::string version = argc == 5 ? argv[4] : VELNA_RUV_VERSION;
  std::string error;
  if (!ruv_standin::WritePackageSite(argv[1], version, argv[3], argv[2], error)) {
    std::fprintf(stderr, "velna-ruv-package: %s\n", error.c_str());
    return 1;
  }
  std::printf("velna-ruv-package: the library's package %s is in %s\n", version.c_str(),
              argv[2]);
  return 0;
}
