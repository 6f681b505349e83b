#include "startup/products/catalog_dependency_resolver.h"
#include "startup/products/esd_meta_data.h"

void ESDMetaData::resolveDependenciesFromCatalog() {
  velna::catalog::ResolveDependenciesFromCatalog(*this,
                                                 velna::catalog::CatalogDownloadOptions());
}
