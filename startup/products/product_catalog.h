#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velna::catalog {

// The product catalog of the product CDN: channels of products, each product
// (SAP code "id", catalog "version") offered on platforms ("id"), each
// platform with language sets ("baseVersion", "buildGuid",
// "productVersion"). The document is read once into memory, in document
// order and across all channels, and every question is answered by walking
// that copy: no text of the catalog or of the caller ever becomes part of a
// query expression.
//
// An attribute matches a wanted value only when the element has it and its
// value equals the wanted one byte for byte (so a missing attribute never
// matches, not even an empty wanted value). Versions are ordered with
// StringUtils::CompareNumericalVersionStrings; of equal versions the one
// earlier in the document wins.
//
// A plain value: no threads, no I/O after load.
class ProductCatalog {
 public:
  // Largest catalog document accepted, in bytes.
  static constexpr size_t kMaxCatalogSize = 32u * 1024 * 1024;

  // What the catalog offers for one dependency.
  struct DependencyChoice {
    std::string version;   // the newest catalog version of the SAP code
    std::string platform;  // the last platform listed for that version
    bool hasLanguageSet = false;
    std::string buildGuid;     // of the last language set of that platform
    std::string buildVersion;  // its "productVersion"
  };

  // What the catalog offers for the product itself.
  struct ProductChoice {
    std::string version;
    std::string buildGuid;
    std::string buildVersion;
  };

  // Reads the catalog text (root "channels"). False for text that does not
  // parse, is larger than kMaxCatalogSize, or has another root; the catalog
  // is then empty, so that nothing resolves against it.
  [[nodiscard]] bool load(const std::string& xmlText);

  // The newest version of `sapCode`, the last platform listed under the
  // products of that version, and the last language set of that platform
  // under the same products. Nothing when the SAP code is not offered or its
  // newest version lists no platform.
  std::optional<DependencyChoice> chooseForDependency(const std::string& sapCode) const;

  // The newest version of `sapCode` that has a language set of `baseVersion`
  // on `platform`, with the build of the last such language set. Nothing
  // when `baseVersion` is empty or no version qualifies.
  std::optional<ProductChoice> chooseForProduct(const std::string& sapCode,
                                                const std::string& baseVersion,
                                                const std::string& platform) const;

  size_t productCount() const { return products_.size(); }

 private:
  using Attributes = std::map<std::string, std::string>;
  struct Platform {
    Attributes attributes;
    std::vector<Attributes> languageSets;
  };
  struct Product {
    Attributes attributes;
    std::vector<Platform> platforms;
  };

  // The products with that SAP code (and, when given, that version).
  std::vector<const Product*> productsWith(const std::string& sapCode,
                                           const std::string* version) const;
  // The language sets under `platform` of the products of that SAP code and
  // version, in document order, optionally only those of `baseVersion`.
  std::vector<const Attributes*> languageSetsOf(const std::string& sapCode,
                                                const std::string& version,
                                                const std::string& platform,
                                                const std::string* baseVersion) const;

  std::vector<Product> products_;
};

}  // namespace velna::catalog
