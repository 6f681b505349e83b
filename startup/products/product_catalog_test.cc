/*
 * Checks the catalog by loading XML text and comparing the choices it gives. The fixture loads a
 * three-channel sample for the tests that walk tables of questions and expected answers. Tests of
 * a single rule load a small catalog of their own, so that the records which matter stand next to
 * the checks. The last test loads the sample first and then a document that must be refused.
 */
#include "startup/products/product_catalog.h"

#include <gtest/gtest.h>

namespace {

using velna::catalog::ProductCatalog;

// A catalog of three channels. VLNA ("10.0" newer than "9.5") is offered in
// two channels; LTRQ's newest version lists no platform; NOLS has no language
// set; the product VXPS has two base versions.
constexpr const char* kCatalog = R"(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <channel name="sti">
    <products>
      <product id="VLNA" version="9.5">
        <platforms>
          <platform id="osx10-64"><languageSet baseVersion="9.0" buildGuid="g-9.5" productVersion="9.5.1"/></platform>
        </platforms>
      </product>
      <product id="VLNA" version="10.0">
        <platforms>
          <platform id="osx10"><languageSet baseVersion="10.0" buildGuid="g-10-32" productVersion="10.0.3"/></platform>
          <platform id="osx10-64"><languageSet baseVersion="10.0" buildGuid="g-10-a" productVersion="10.0.4"/></platform>
        </platforms>
      </product>
      <product id="LTRQ" version="3.1"/>
      <product id="LTRQ" version="2.0"><platforms><platform id="osx10-64"/></platforms></product>
      <product id="NOLS" version="1.0"><platforms><platform id="osx10"/><platform id="osx10-64"/></platforms></product>
    </products>
  </channel>
  <channel name="qvm">
    <products>
      <product id="VLNA" version="10.0">
        <platforms>
          <platform id="osx10-64"><languageSet baseVersion="10.0" buildGuid="g-10-b" productVersion="10.0.5"/></platform>
        </platforms>
      </product>
      <product id="VXPS" version="24.2">
        <platforms>
          <platform id="osx10-64">
            <languageSet baseVersion="24.0" buildGuid="p-24.2-a" productVersion="24.2.0.10"/>
            <languageSet baseVersion="24.0" buildGuid="p-24.2-b" productVersion="24.2.0.11"/>
          </platform>
          <platform id="osx10"><languageSet baseVersion="24.0" buildGuid="p-24.2-32" productVersion="24.2.0.9"/></platform>
        </platforms>
      </product>
      <product id="VXPS" version="25.0">
        <platforms>
          <platform id="osx10-64"><languageSet baseVersion="25.0" buildGuid="p-25" productVersion="25.0.0.1"/></platform>
        </platforms>
      </product>
      <product id="VXPS" version="24.10">
        <platforms>
          <platform id="osx10-64"><languageSet baseVersion="24.0" buildGuid="p-24.10" productVersion="24.10.0.2"/></platform>
        </platforms>
      </product>
    </products>
  </channel>
  <channel name="noqv">
    <products>
      <product id="TIED" version="5.0"><platforms><platform id="first"/></platforms></product>
      <product id="TIED" version="5.00"><platforms><platform id="second"/></platforms></product>
    </products>
  </channel>
</channels>)";

// googletest builds a new fixture object for each test, so no test sees a catalog changed by
// another.
class ProductCatalogTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running against an empty catalog.
  void SetUp() override { ASSERT_TRUE(catalog_.load(kCatalog)); }
  ProductCatalog catalog_;
};

// The VLNA row traced: the versions are 9.5, 10.0 and 10.0, so 10.0 is chosen. Its two records
// list osx10 and osx10-64, then osx10-64 again, so the last platform is osx10-64. The language
// sets under that id are g-10-a and g-10-b, and the last one gives the build.
TEST_F(ProductCatalogTest, DependencyChoices) {
  struct Case {
    const char* sapCode;
    bool offered;
    const char* version;
    const char* platform;
    bool hasLanguageSet;
    const char* buildGuid;
    const char* buildVersion;
  } cases[] = {
      // Newest version; last platform; last language set over both channels.
      {"VLNA", true, "10.0", "osx10-64", true, "g-10-b", "10.0.5"},
      // Platforms "osx10" then "osx10-64", no language set.
      {"NOLS", true, "1.0", "osx10-64", false, "", ""},
      // The newest version lists no platform: the older one is not taken.
      {"LTRQ", false, "", "", false, "", ""},
      // Equal versions: the earlier node stays.
      {"TIED", true, "5.0", "first", false, "", ""},
      {"NONE", false, "", "", false, "", ""},
      {"", false, "", "", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sapCode);
    const auto choice = catalog_.chooseForDependency(c.sapCode);
    // ASSERT rather than EXPECT, because the fields are read through `choice` below; a mismatch
    // ends the whole test, not just this row.
    ASSERT_EQ(c.offered, choice.has_value());
    // Rows that expect no offer stop here, so their remaining columns are only fillers.
    if (!choice) continue;
    EXPECT_EQ(c.version, choice->version);
    EXPECT_EQ(c.platform, choice->platform);
    EXPECT_EQ(c.hasLanguageSet, choice->hasLanguageSet);
    EXPECT_EQ(c.buildGuid, choice->buildGuid);
    EXPECT_EQ(c.buildVersion, choice->buildVersion);
  }
}

// For base 24.0 on osx10-64 the candidates are 24.2 and 24.10. The numerical comparison puts 10
// above 2, whereas comparing plain text would prefer "24.2". On osx10 only 24.2 has a set of that
// base, so there the older version is the answer.
TEST_F(ProductCatalogTest, ProductChoices) {
  struct Case {
    const char* sapCode;
    const char* baseVersion;
    const char* platform;
    bool offered;
    const char* version;
    const char* buildGuid;
    const char* buildVersion;
  } cases[] = {
      // "24.10" is newer than "24.2"; "25.0" has another base version.
      {"VXPS", "24.0", "osx10-64", true, "24.10", "p-24.10", "24.10.0.2"},
      {"VXPS", "25.0", "osx10-64", true, "25.0", "p-25", "25.0.0.1"},
      {"VXPS", "24.0", "osx10", true, "24.2", "p-24.2-32", "24.2.0.9"},
      {"VXPS", "23.0", "osx10-64", false, "", "", ""},
      {"VXPS", "", "osx10-64", false, "", "", ""},
      {"VXPS", "24.0", "linux", false, "", "", ""},
      {"VLNA", "10.0", "osx10-64", true, "10.0", "g-10-b", "10.0.5"},
      {"NONE", "1.0", "osx10-64", false, "", "", ""},
  };
  for (const Case& c : cases) {
    // Names all three inputs, since several rows share an SAP code and the code alone wouldn't
    // tell which row failed.
    SCOPED_TRACE(std::string(c.sapCode) + " " + c.baseVersion + " " + c.platform);
    const auto choice = catalog_.chooseForProduct(c.sapCode, c.baseVersion, c.platform);
    ASSERT_EQ(c.offered, choice.has_value());
    if (!choice) continue;
    EXPECT_EQ(c.version, choice->version);
    EXPECT_EQ(c.buildGuid, choice->buildGuid);
    EXPECT_EQ(c.buildVersion, choice->buildVersion);
  }
}

// The sets in order are a (24.0), other (23.0), b (24.0), other (23.0). Filtering by 24.0 leaves a
// and b, so b is last. The trailing 23.0 set shows that the filter comes before taking the last
// one.
TEST_F(ProductCatalogTest, LastLanguageSetOfTheChosenVersion) {
  // Two language sets of base 24.0 under 24.2/osx10-64: the last one wins
  // once 24.10 is gone.
  ProductCatalog catalog;
  ASSERT_TRUE(catalog.load(R"(<channels><channel><products>
      <product id="VXPS" version="24.2"><platforms><platform id="osx10-64">
        <languageSet baseVersion="24.0" buildGuid="a" productVersion="1"/>
        <languageSet baseVersion="23.0" buildGuid="other" productVersion="0"/>
        <languageSet baseVersion="24.0" buildGuid="b" productVersion="2"/>
        <languageSet baseVersion="23.0" buildGuid="other" productVersion="0"/>
      </platform></platforms></product></products></channel></channels>)"));
  const auto choice = catalog.chooseForProduct("VXPS", "24.0", "osx10-64");
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ("b", choice->buildGuid);
  EXPECT_EQ("2", choice->buildVersion);
  // The dependency choice takes the last language set of any base version.
  const auto dependency = catalog.chooseForDependency("VXPS");
  ASSERT_TRUE(dependency.has_value());
  // Without a base version the list keeps all four sets, and the final one is "other".
  EXPECT_EQ("other", dependency->buildGuid);
}

TEST_F(ProductCatalogTest, NamesFromOutsideAreOnlyCompared) {
  // Values that would change the meaning of a query expression match
  // nothing here; an id that really holds such text matches itself.
  ProductCatalog catalog;
  // The XML parser decodes each &quot; to a plain quote, so the stored id is the very text that
  // the `literal` lookup below passes in.
  ASSERT_TRUE(catalog.load(R"(<channels><channel><products>
      <product id="A&quot; or &quot;1&quot;=&quot;1" version="1.0"><platforms><platform id="p"/></platforms></product>
      <product id="VLNA" version="2.0"><platforms><platform id="q"/></platforms></product>
      </products></channel></channels>)"));
  // Each text equals no stored id as a whole, though some contain VLNA or look like a wildcard.
  // EXPECT lets the loop go on to the other texts after a failure.
  for (const char* hostile :
       {"\" or \"1\"=\"1", "VLNA\" or @id=\"", "*", "VLNA]|//product[@id"}) {
    EXPECT_FALSE(catalog.chooseForDependency(hostile).has_value()) << hostile;
    EXPECT_FALSE(catalog.chooseForProduct(hostile, "1.0", "p").has_value()) << hostile;
  }
  const auto literal = catalog.chooseForDependency("A\" or \"1\"=\"1");
  ASSERT_TRUE(literal.has_value());
  EXPECT_EQ("1.0", literal->version);
  EXPECT_EQ("p", literal->platform);
}

// Covers the two ways an attribute can be absent from a record: a product without a version, which
// ends with no choice at all, and a platform without an id, which still gives a choice but no
// build.
TEST_F(ProductCatalogTest, MissingAttributesNeverMatch) {
  ProductCatalog catalog;
  ASSERT_TRUE(catalog.load(R"(<channels><channel><products>
      <product id="NOVER"><platforms><platform id="p"/></platforms></product>
      <product id="NOPLAT" version="1.0"><platforms><platform><languageSet buildGuid="x" productVersion="y"/></platform></platforms></product>
      </products></channel></channels>)"));
  // The product without a version has an empty version, which no product
  // carries as an attribute, so no platform is found.
  EXPECT_FALSE(catalog.chooseForDependency("NOVER").has_value());
  // A platform without an id gives an empty platform that matches no
  // platform element, so no language set is taken.
  const auto choice = catalog.chooseForDependency("NOPLAT");
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ("", choice->platform);
  EXPECT_FALSE(choice->hasLanguageSet);
  // Refused at once for the empty base version, before the empty platform is compared with
  // anything.
  EXPECT_FALSE(catalog.chooseForProduct("NOPLAT", "", "").has_value());
}

TEST(ProductCatalogLoadTest, UnusableDocumentsGiveAnEmptyCatalog) {
  // Well formed and with the right root, so its size is the only ground for refusal: the two tags
  // add 21 bytes to a filler that already fills the limit.
  const std::string big =
      "<channels>" + std::string(ProductCatalog::kMaxCatalogSize, ' ') + "</channels>";
  for (const std::string& text :
       {std::string(), std::string("not xml"), std::string("<channels><channel>"),
        std::string("<catalog><channel><products><product id=\"VLNA\" version=\"1\"/>"
                    "</products></channel></catalog>"),
        big}) {
    ProductCatalog catalog;
    // Filled first, so that the zero count below proves the failed load cleared the catalog and
    // not merely that it was never filled.
    ASSERT_TRUE(catalog.load(kCatalog));
    // Only the first 40 characters are printed, as one of the texts is over 32 MB.
    EXPECT_FALSE(catalog.load(text)) << text.substr(0, 40);
    EXPECT_EQ(0u, catalog.productCount());
    EXPECT_FALSE(catalog.chooseForDependency("VLNA").has_value());
  }
}

}  // namespace
