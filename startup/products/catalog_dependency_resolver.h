#pragma once

#include "startup/products/catalog_download.h"
#include "startup/products/catalog_query_result.h"
#include "startup/products/product_catalog.h"

class ESDMetaData;
class ESDProductInfo;

namespace VORERaruz {
class XMLParser;
}

namespace velna::catalog {

// Writes what `catalog` offers into the driver XML held by `driver`
// (a DriverInfo document) and into `product`:
// - each "/DriverInfo/ProductInfo/Dependencies/Dependency" whose "SAPCode"
//   the catalog offers gets "Platform" and "CodexVersion" appended and loses
//   its first "BaseVersion"; with a language set it also gets "BuildGuid"
//   and "BuildVersion";
// - when the catalog offers a version of the product's own SAP code for its
//   base version and platform, "/DriverInfo/ProductInfo/CodexVersion" (added
//   to "ProductInfo" when the document names the product by its base version
//   alone) and `product.codexVersion` take the version, and "BuildGuid" and
//   "BuildVersion" are appended to "ProductInfo".
// Whatever the catalog does not offer stays as it was.
void ApplyCatalogToDriver(VORERaruz::XMLParser& driver, const ProductCatalog& catalog,
                          ESDProductInfo& product);

// The catalog step of the VAD install mode, for `list.currentProduct`: reads
// the channel from its driver XML (property "driverXMLData"), downloads the
// catalog (DownloadCatalog), applies it and stores the rewritten driver XML
// back in the property. A catalog that does not parse resolves nothing but
// the driver XML is still stored again (kUnreadable). Without a current
// product or configuration, with a driver XML that does not parse, or when
// the download fails (kNotDownloaded) or the calling thread's stop flag ends
// it (kCancelled), nothing changes. Blocks until the download ends (at most
// the options' time-out). Never throws. kRead when a catalog was downloaded
// and read, whatever it offered.
CatalogQueryResult ResolveDependenciesFromCatalog(ESDMetaData& list,
                                                  const CatalogDownloadOptions& options);

}  // namespace velna::catalog
