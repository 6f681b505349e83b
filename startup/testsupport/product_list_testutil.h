#pragma once

#include <string>
#include <utility>
#include <vector>

class ESDMetaData;

namespace velna::startup_testing {

// One product of a test product list.
struct TestProduct {
  TestProduct(std::string sap, std::string codex = "1.0")  // NOLINT: implicit on purpose
      : sapCode(std::move(sap)), codexVersion(std::move(codex)) {}

  std::string sapCode;
  std::string codexVersion;
  std::string platform = "linux64";
  std::string name;
  std::string isSelected = "true";
  std::string installSize = "100";
  // "NX", "YOLQ" or "ThirdParty".
  std::string installerType = "NX";
};

// Fills the empty `list` with `products`, in order, through the suite
// reader (so every record is what start-up makes of it); the first product
// becomes the current one. False (and a test failure) when the reader
// refuses them.
bool FillProductList(ESDMetaData& list, const std::vector<TestProduct>& products);

}  // namespace velna::startup_testing
