/*
 * Runs the catalog resolver on this list with default download options and returns its result.
 */
#include "startup/products/catalog_dependency_resolver.h"
#include "startup/products/esd_meta_data.h"

velna::catalog::CatalogQueryResult ESDMetaData::resolveDependenciesFromCatalog() {
  return velna::catalog::ResolveDependenciesFromCatalog(
      *this, velna::catalog::CatalogDownloadOptions());
}
