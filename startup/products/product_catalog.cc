/*
 * Turns the catalog XML into a list of product records and picks from it a version, a platform and
 * a build. load() fills products_; both choose methods read it through productsWith() and
 * languageSetsOf(), which return pointers into products_ that hold only until the next load. Each
 * choice takes two passes: collect candidate versions and find the newest, then look up again by
 * that version text to gather its records from all channels. The answers are copied strings, so
 * they don't depend on the records afterwards.
 */
#include "startup/products/product_catalog.h"

#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"

using VORERaruz::XMLParser;

namespace velna::catalog {

namespace {

// Tells a missing attribute from an empty one, which Value() can't: it returns an empty string for
// both. Matching therefore goes through this function.
bool Has(const std::map<std::string, std::string>& attributes, const std::string& name,
         const std::string& value) {
  const auto found = attributes.find(name);
  return found != attributes.end() && found->second == value;
}

std::string Value(const std::map<std::string, std::string>& attributes,
                  const std::string& name) {
  const auto found = attributes.find(name);
  return found == attributes.end() ? std::string() : found->second;
}

// The element children of `node` named `tag`, in document order.
std::vector<void*> ChildElements(XMLParser& parser, void* node, const std::string& tag) {
  std::vector<void*> out;
  int count = 0;
  void* list = parser.getChildrenNodeList(node, &count);
  for (int i = 0; i < count; ++i) {
    void* child = parser.getNodeAtIndexFromNodeList(list, i);
    std::string name;
    if (child != nullptr && parser.getNodeTag(child, name) && name == tag) {
      out.push_back(child);
    }
  }
  return out;
}

// Index of the highest version; the earliest of equal ones.
size_t NewestIndex(const std::vector<std::string>& versions) {
  // An empty list also gives 0, so callers must check for one before indexing. The strict
  // comparison below keeps the earlier of equal versions: "5.0" followed by "5.00" stays at index
  // 0.
  size_t best = 0;
  for (size_t i = 1; i < versions.size(); ++i) {
    if (StringUtils::CompareNumericalVersionStrings(versions[i], versions[best]) > 0) best = i;
  }
  return best;
}

}  // namespace

bool ProductCatalog::load(const std::string& xmlText) {
  // Cleared before the first check, so that a failed load also drops what an earlier load had
  // stored.
  products_.clear();
  if (xmlText.size() > kMaxCatalogSize) return false;
  XMLParser parser;
  parser.setMaxDocumentSize(kMaxCatalogSize);
  if (!parser.initWithXMLString(xmlText)) return false;
  void* root = nullptr;
  std::string rootName;
  if (!parser.getRootNode(root) || root == nullptr || !parser.getNodeTag(root, rootName) ||
      rootName != "channels") {
    return false;
  }
  // The path is a constant: everything below a product is found by walking.
  int count = 0;
  void* list = parser.getNodeListForXQuery("/channels/channel/products/product", &count);
  // An empty list is no failure: a "channels" root without products loads as a catalog of zero
  // products.
  for (int i = 0; i < count; ++i) {
    void* productNode = parser.getNodeAtIndexFromNodeList(list, i);
    Product product;
    product.attributes = parser.getAttrsMapOfNode(productNode);
    for (void* platforms : ChildElements(parser, productNode, "platforms")) {
      for (void* platformNode : ChildElements(parser, platforms, "platform")) {
        Platform platform;
        platform.attributes = parser.getAttrsMapOfNode(platformNode);
        for (void* languageSet : ChildElements(parser, platformNode, "languageSet")) {
          // Appended in document order, which the choose methods rely on when they take back() as
          // the last language set.
          platform.languageSets.push_back(parser.getAttrsMapOfNode(languageSet));
        }
        product.platforms.push_back(std::move(platform));
      }
    }
    // Records aren't merged: the same id and version in two channels gives two entries.
    products_.push_back(std::move(product));
  }
  return true;
}

// A null `version` accepts any product with the id, even one without a version; a pointer to an
// empty string needs a version attribute that is present and empty.
std::vector<const ProductCatalog::Product*> ProductCatalog::productsWith(
    const std::string& sapCode, const std::string* version) const {
  std::vector<const Product*> out;
  for (const Product& product : products_) {
    if (!Has(product.attributes, "id", sapCode)) continue;
    if (version != nullptr && !Has(product.attributes, "version", *version)) continue;
    out.push_back(&product);
  }
  return out;
}

std::vector<const ProductCatalog::Attributes*> ProductCatalog::languageSetsOf(
    const std::string& sapCode, const std::string& version, const std::string& platform,
    const std::string* baseVersion) const {
  std::vector<const Attributes*> out;
  for (const Product* product : productsWith(sapCode, &version)) {
    for (const Platform& candidate : product->platforms) {
      if (!Has(candidate.attributes, "id", platform)) continue;
      for (const Attributes& languageSet : candidate.languageSets) {
        if (baseVersion != nullptr && !Has(languageSet, "baseVersion", *baseVersion)) continue;
        out.push_back(&languageSet);
      }
    }
  }
  return out;
}

std::optional<ProductCatalog::DependencyChoice> ProductCatalog::chooseForDependency(
    const std::string& sapCode) const {
  const auto offered = productsWith(sapCode, nullptr);
  if (offered.empty()) return std::nullopt;
  std::vector<std::string> versions;
  for (const Product* product : offered)
    versions.push_back(Value(product->attributes, "version"));

  DependencyChoice choice;
  choice.version = versions[NewestIndex(versions)];
  const Platform* lastPlatform = nullptr;
  // Matches the version text exactly, so with "5.0" chosen a "5.00" record is left out. A record
  // without platforms doesn't reset the platform found before it.
  for (const Product* product : productsWith(sapCode, &choice.version)) {
    if (!product->platforms.empty()) lastPlatform = &product->platforms.back();
  }
  if (lastPlatform == nullptr) return std::nullopt;
  choice.platform = Value(lastPlatform->attributes, "id");

  // Searches by platform id rather than through lastPlatform, so sets listed under the same id in
  // other records of this version count too.
  const auto languageSets = languageSetsOf(sapCode, choice.version, choice.platform, nullptr);
  if (!languageSets.empty()) {
    choice.hasLanguageSet = true;
    choice.buildGuid = Value(*languageSets.back(), "buildGuid");
    choice.buildVersion = Value(*languageSets.back(), "productVersion");
  }
  return choice;
}

std::optional<ProductCatalog::ProductChoice> ProductCatalog::chooseForProduct(
    const std::string& sapCode, const std::string& baseVersion,
    const std::string& platform) const {
  if (baseVersion.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  for (const Product* product : productsWith(sapCode, nullptr)) {
    const std::string version = Value(product->attributes, "version");
    // Filters before the newest is picked, unlike chooseForDependency(), so an older version can
    // win when the newest has no matching language set.
    if (!languageSetsOf(sapCode, version, platform, &baseVersion).empty()) {
      candidates.push_back(version);
    }
  }
  if (candidates.empty()) return std::nullopt;

  ProductChoice choice;
  choice.version = candidates[NewestIndex(candidates)];
  // Can't be empty: the same lookup already found a set when this version became a candidate, so
  // back() is valid.
  const auto languageSets = languageSetsOf(sapCode, choice.version, platform, &baseVersion);
  choice.buildGuid = Value(*languageSets.back(), "buildGuid");
  choice.buildVersion = Value(*languageSets.back(), "productVersion");
  return choice;
}

}  // namespace velna::catalog
