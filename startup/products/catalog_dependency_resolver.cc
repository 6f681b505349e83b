/*
 * Completes a product's driver XML with the versions and builds that a downloaded catalog offers.
 * The public entry point guards Resolve, which parses the stored driver XML, takes the channel
 * from it, downloads and loads the catalog and has the parsed document changed, first the
 * dependencies and then the product itself. The stored text is replaced only at the end, once the
 * changed document has been turned back into text, so each earlier return leaves that text as it
 * was.
 */
#include "startup/products/catalog_dependency_resolver.h"

#include <exception>
#include <string>

#include "foundation/xml/xml_parser.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/products/esd_product_info.h"

using VORERaruz::XMLParser;

namespace velna::catalog {

namespace {

constexpr const char* kChannelPath = "/DriverInfo/ProductInfo/Dependencies/FFCChannel";
constexpr const char* kDependencyPath = "/DriverInfo/ProductInfo/Dependencies/Dependency";
constexpr const char* kProductInfoPath = "/DriverInfo/ProductInfo";
// Lies directly below the path before it: ResolveProduct uses this one to see whether the element
// exists, and the shorter one to find the node to add it to.
constexpr const char* kCodexVersionPath = "/DriverInfo/ProductInfo/CodexVersion";

// Detaches the first child element of `node` named `tag`, if any.
void RemoveFirstChild(XMLParser& parser, void* node, const std::string& tag) {
  int count = 0;
  void* children = parser.getChildrenNodeList(node, &count);
  for (int i = 0; i < count; ++i) {
    void* child = parser.getNodeAtIndexFromNodeList(children, i);
    std::string name;
    if (child != nullptr && parser.getNodeTag(child, name) && name == tag) {
      (void)parser.deleteNode(child);
      // Stopping here removes one match at most, and the node list fetched before the deletion is
      // not used again.
      return;
    }
  }
}

void ResolveDependency(XMLParser& driver, void* dependency, const ProductCatalog& catalog) {
  const auto children = driver.getMapFromNode(dependency);
  // A dependency without the element is looked up with an empty code instead of being skipped
  // here.
  const auto sapCode = children.find("SAPCode");
  const auto choice =
      catalog.chooseForDependency(sapCode == children.end() ? std::string() : sapCode->second);
  // Leaves before the first change, so a dependency that the catalog does not offer keeps its
  // BaseVersion.
  if (!choice) return;
  (void)driver.addChildToNode("Platform", choice->platform, dependency);
  (void)driver.addChildToNode("CodexVersion", choice->version, dependency);
  RemoveFirstChild(driver, dependency, "BaseVersion");
  if (choice->hasLanguageSet) {
    (void)driver.addChildToNode("BuildGuid", choice->buildGuid, dependency);
    (void)driver.addChildToNode("BuildVersion", choice->buildVersion, dependency);
  }
}

void ResolveProduct(XMLParser& driver, const ProductCatalog& catalog, ESDProductInfo& product) {
  const auto choice =
      catalog.chooseForProduct(product.sapCode, product.baseVersion, product.platform);
  if (!choice) return;
  void* productInfo = driver.getNodeForXQuery(kProductInfoPath);
  if (productInfo == nullptr) return;
  // A description that names its product by the base version alone gets the
  // element: the install library reads the version to install from it.
  if (driver.getNodeForXQuery(kCodexVersionPath) == nullptr) {
    // Ends the step when the version cannot be written, so that the product does not take a
    // version, or the document a build, that its CodexVersion does not match.
    if (!driver.addChildToNode("CodexVersion", choice->version, productInfo)) return;
  } else if (!driver.setValueForXQuery(kCodexVersionPath, choice->version)) {
    return;
  }
  product.codexVersion = choice->version;
  (void)driver.addChildToNode("BuildGuid", choice->buildGuid, productInfo);
  (void)driver.addChildToNode("BuildVersion", choice->buildVersion, productInfo);
}

CatalogQueryResult Resolve(ESDMetaData& list, const CatalogDownloadOptions& options) {
  constexpr CatalogQueryResult kNone = CatalogQueryResult::kNotDownloaded;
  ESDProductInfo* product = list.currentProduct;
  if (product == nullptr || list.config == nullptr) return kNone;

  XMLParser driver;
  // Works on a parsed copy; the property keeps its text until setValue near the end.
  if (!driver.initWithXMLString(product->properties.getValue(ESDProductInfo::kDriverXMLData))) {
    return kNone;
  }
  std::string channel;
  // A missing channel element and an empty one are treated alike.
  if (!driver.stringValueForXQuery(kChannelPath, channel) || channel.empty()) {
    channel = kDefaultCatalogChannel;
  }
  std::string url;
  if (!BuildCatalogQueryURL(list.config->getProductsURL(), channel, url)) return kNone;

  std::string catalogText;
  switch (DownloadCatalog(url, *list.config, options, catalogText)) {
    case CatalogDownloadResult::kDone:
      break;
    case CatalogDownloadResult::kCancelled:
      return CatalogQueryResult::kCancelled;
    case CatalogDownloadResult::kFailed:
      return kNone;
  }
  ProductCatalog catalog;
  // Does not return on failure: the steps below still run with a catalog that offers nothing, and
  // `read` decides the result at the end.
  const bool read = catalog.load(catalogText);  // unreadable: resolves nothing

  ApplyCatalogToDriver(driver, catalog, *product);
  std::string rewritten;
  if (!driver.getXMLString(rewritten)) return kNone;
  product->properties.setValue(ESDProductInfo::kDriverXMLData, rewritten);
  return read ? CatalogQueryResult::kRead : CatalogQueryResult::kUnreadable;
}

}  // namespace

void ApplyCatalogToDriver(XMLParser& driver, const ProductCatalog& catalog,
                          ESDProductInfo& product) {
  int count = 0;
  // Resolving adds and removes children of a Dependency, not Dependency elements themselves, so
  // the list fetched once still fits while the loop changes the document.
  void* dependencies = driver.getNodeListForXQuery(kDependencyPath, &count);
  for (int i = 0; i < count; ++i) {
    void* dependency = driver.getNodeAtIndexFromNodeList(dependencies, i);
    if (dependency != nullptr) ResolveDependency(driver, dependency, catalog);
  }
  ResolveProduct(driver, catalog, product);
}

CatalogQueryResult ResolveDependenciesFromCatalog(ESDMetaData& list,
                                                  const CatalogDownloadOptions& options) {
  // The workflow thread calls this without a handler of its own: a failure
  // such as an exhausted allocator leaves the record as it was.
  try {
    return Resolve(list, options);
  } catch (const std::exception&) {
    // The caller sees the same result as for a failed download, so it needs no separate path for
    // exceptions.
    return CatalogQueryResult::kNotDownloaded;
  }
}

}  // namespace velna::catalog
