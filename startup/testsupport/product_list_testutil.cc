/*
 * Fills a product list for tests by writing suite XML to a temporary file, loading it through the
 * list's own reader and then setting what the XML could not carry.
 */
#include "startup/testsupport/product_list_testutil.h"

#include <gtest/gtest.h>

#include "startup/products/esd_meta_data.h"
#include "testing/temp_dir.h"

namespace velna::startup_testing {

bool FillProductList(ESDMetaData& list, const std::vector<TestProduct>& products) {
  std::string suite = "<SuiteInfo><ProductInfos>";
  for (const TestProduct& product : products) {
    // The installer type decides both the name of the data element and whether it holds an
    // SAPCode.
    const bool thirdParty = product.installerType == "ThirdParty";
    const char* data = thirdParty ? "ThirdPartyData" : "NXData";
    // Values go in as raw text, so they must already be valid XML content.
    suite += "<ProductInfo><Name>" + product.name + "</Name><IsSelected>" + product.isSelected +
             "</IsSelected><InstallerType>" + product.installerType +
             "</InstallerType><InstallData><" + data + ">" +
             (thirdParty ? "" : "<SAPCode>" + product.sapCode + "</SAPCode>") +
             "<CodexVersion>" + product.codexVersion + "</CodexVersion><Platform>" +
             product.platform + "</Platform><InstallSize>" + product.installSize +
             "</InstallSize></" + data + "></InstallData></ProductInfo>";
  }
  suite += "</ProductInfos></SuiteInfo>";
  velna::testing::TempDir dir;
  bool read = list.readFromSuiteXml(dir.WriteFile("SuiteInfo.xml", suite));
  EXPECT_TRUE(read) << suite;
  // A list without records ends here too, since it has no first record to make current.
  if (!read || list.productCount() == 0) return read;
  // A third-party record has no SAP code element of its own.
  auto record = list.productsBegin();
  // Pairs by position: this relies on one record per product, in document order.
  for (const TestProduct& product : products) (*record++)->sapCode = product.sapCode;
  list.currentProduct = list.productsBegin()->get();
  return true;
}

}  // namespace velna::startup_testing
