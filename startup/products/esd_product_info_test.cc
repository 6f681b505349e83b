/*
 * Exercises the three readers of the product record, plus the file-name check and the command
 * parser it relies on. Most tests feed in a small XML text or a temporary file, then look at two
 * results: the record's fields and the DriverInfo document stored in its property bag. That
 * document is parsed again by the two helpers, so checks are made on values and element order and
 * not on raw text. Expected values often differ between field and document, because directories
 * may be resolved in one and not in the other.
 */
#include "startup/products/esd_product_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "foundation/cmdline/command_line_parser.h"
#include "foundation/xml/xml_parser.h"
#include "startup/config/config_xml.h"
#include "startup/testsupport/util_log_recorder_testutil.h"
#include "testing/temp_dir.h"

namespace {

using velna::startup_testing::TestDataPath;
using velna::testing::TempDir;

std::string Query(const std::string& xml, const std::string& query) {
  VORERaruz::XMLParser parser;
  std::string value;
  if (!parser.initWithXMLString(xml) || !parser.stringValueForXQuery(query, value)) {
    return "<none>";
  }
  return value;
}

// Names come back in document order, so comparing with a full list catches missing, extra and
// reordered elements alike. Unparsable text gives an empty list.
std::vector<std::string> ChildNames(const std::string& xml, const std::string& query) {
  VORERaruz::XMLParser parser;
  std::vector<std::string> names;
  if (!parser.initWithXMLString(xml)) return names;
  int count = 0;
  void* children = parser.getChildrenNodeList(parser.getNodeForXQuery(query), &count);
  for (int i = 0; i < count; ++i) {
    std::string tag;
    if (parser.getNodeTag(parser.getNodeAtIndexFromNodeList(children, i), tag)) {
      names.push_back(tag);
    }
  }
  return names;
}

// The products keep a plain pointer to config_, which as a fixture member outlives each product
// local to a test body. GoogleTest builds a new fixture for each test, so an environment set in
// one test does not reach the next.
class ESDProductInfoTest : public ::testing::Test {
 protected:
  ConfigXml config_{velna::config::ServiceHosts::Defaults()};
};

// These defaults carry meaning beyond construction: readers leave a field alone when its element
// is absent, so a suite product without IsSelected counts as "true" because of the value checked
// here.
TEST_F(ESDProductInfoTest, InitialValues) {
  ESDProductInfo product(&config_);
  EXPECT_EQ(-1, product.productIndex);
  EXPECT_EQ("true", product.isSelected);
  EXPECT_EQ("false", product.hideProductLaunch);
  EXPECT_FLOAT_EQ(1.0f, product.weight);
  EXPECT_EQ(ESDProductInfo::kNX, product.installerType);
  EXPECT_FALSE(product.errorState.on);
  EXPECT_EQ(0, product.errorState.buttonKind);
  EXPECT_TRUE(product.properties.isCaseInsensitive());
  EXPECT_EQ(&config_, product.config);
}

TEST_F(ESDProductInfoTest, CommandLine) {
  // Created before the reader runs so that the line logged during the call is recorded.
  velna::startup_testing::UtilLogRecorder log;
  VORERaruz::CommandLineParser commandLine;
  ASSERT_TRUE(commandLine.setValueForArgument("sapCode", "QRTZ"));
  ASSERT_TRUE(commandLine.setValueForArgument("codexVersion", "24.1.0"));
  ASSERT_TRUE(commandLine.setValueForArgument("productPlatform", "osx10-64"));
  ESDProductInfo product(&config_);
  ASSERT_TRUE(product.initFromCommandLine(commandLine));
  // No productName was given, so the name falls back to the SAP code; the log line checked below
  // shows the name after that fallback.
  EXPECT_EQ("QRTZ", product.name);
  EXPECT_EQ("24.1.0", product.codexVersion);
  EXPECT_EQ("osx10-64", product.platform);
  const std::string xml = product.properties.getValue("driverXMLData");
  // Both the order and the spelling SapCode are fixed here, the latter differing from SAPCode in
  // the suite documents.
  EXPECT_EQ((std::vector<std::string>{"SapCode", "Platform", "CodexVersion"}),
            ChildNames(xml, "/DriverInfo/ProductInfo"));
  EXPECT_EQ("QRTZ", Query(xml, "/DriverInfo/ProductInfo/SapCode"));
  EXPECT_EQ("osx10-64", Query(xml, "/DriverInfo/ProductInfo/Platform"));
  EXPECT_EQ(1, log.Count("30|ESDProductData|SAP Code = QRTZ, CodexVersion = 24.1.0, "
                         "ProductName = QRTZ, Platform = osx10-64"));
}

// Each row changes one argument of an otherwise valid command line, so a refusal can only come
// from that value. The productName row shows that the name may hold slashes and dots, as it is not
// checked.
TEST_F(ESDProductInfoTest, CommandLineRefusesPathLikeValues) {
  struct Case {
    const char* key;
    const char* value;
    bool accepted;
  } cases[] = {
      {"sapCode", "../../etc", false},    {"sapCode", "a/b", false},
      {"codexVersion", "1..2", false},    {"codexVersion", "..", false},
      {"productPlatform", "a\\b", false}, {"productPlatform", "osx10-64", true},
      {"codexVersion", "24.1.0.7", true}, {"productName", "My/Product ..", true},
  };
  for (const Case& c : cases) {
    VORERaruz::CommandLineParser actual;
    ASSERT_TRUE(actual.setValueForArgument("sapCode", "QRTZ"));
    ASSERT_TRUE(actual.setValueForArgument("codexVersion", "24.0"));
    // Set last so that it takes the place of the valid value given above for the same key.
    ASSERT_TRUE(actual.setValueForArgument(c.key, c.value));
    ESDProductInfo product(&config_);
    EXPECT_EQ(c.accepted, product.initFromCommandLine(actual)) << c.key << "=" << c.value;
    // A refused command line must also leave no driver document behind, since the check comes
    // before the document is built.
    EXPECT_EQ(c.accepted, !product.properties.getValue("driverXMLData").empty()) << c.value;
  }
  // The explicit length of 3 is needed: built from the literal alone, the string would end at the
  // NUL and hold just "a", which is accepted.
  const std::string withNul("a\0b", 3);
  EXPECT_FALSE(IsSafeFileNamePart(withNul));
  EXPECT_TRUE(IsSafeFileNamePart(""));
}

TEST_F(ESDProductInfoTest, DriverFile) {
  TempDir dir;
  // Only the dependency's folder is created. The product's own payload folder is left out on
  // purpose, so both an existing and an absent directory go through resolution.
  velna::testing::MakeDirs(dir.Path("products/dependency"));
  const std::string driver = dir.WriteFile(
      "products/driver.xml",
      velna::testing::ReadFile(TestDataPath("products/testdata/driver_full.xml")));
  ESDProductInfo product(&config_);
  ASSERT_TRUE(product.initFromDriverXml(driver));
  EXPECT_EQ("QRTZ", product.sapCode);
  EXPECT_EQ("Quartz Photo &amp; More", product.name);  // display name, XML text
  EXPECT_EQ("24.1.0", product.codexVersion);
  EXPECT_EQ("24.0", product.baseVersion);
  EXPECT_EQ("osx10-64", product.platform);
  EXPECT_EQ("payload", product.esdDirectory);  // as written
  EXPECT_EQ("true", product.properties.getValue("isNonQVProduct"));
  // The key is written in another case than kIsRQMRequired to show that lookups ignore case.
  EXPECT_EQ("false", product.properties.getValue("ISRQMREQUIRED"));

  const std::string xml = product.properties.getValue("driverXMLData");
  // The payload folder does not exist as written: it is resolved beside the
  // driver file and its element moves to the end of ProductInfo.
  EXPECT_EQ(dir.Path("products/payload"), Query(xml, "/DriverInfo/ProductInfo/EsdDirectory"));
  EXPECT_EQ("EsdDirectory", ChildNames(xml, "/DriverInfo/ProductInfo").back());
  EXPECT_EQ(dir.Path("products/dependency"),
            Query(xml, "/DriverInfo/ProductInfo/Dependencies/Dependency/EsdDirectory"));
}

// Covers an absent file, a truncated document and a minimal valid one. The first two must return
// false; the last shows that nearly every element is optional.
TEST_F(ESDProductInfoTest, DriverFileFailures) {
  TempDir dir;
  ESDProductInfo missing(&config_);
  EXPECT_FALSE(missing.initFromDriverXml(dir.Path("products/driver.xml")));
  ESDProductInfo broken(&config_);
  EXPECT_FALSE(broken.initFromDriverXml(dir.WriteFile("driver.xml", "<DriverInfo><Product")));
  // The document is stored as the last step of the reader, so a parse failure leaves the property
  // empty.
  EXPECT_TRUE(broken.properties.getValue("driverXMLData").empty());

  // Only Name: the record takes it; absent optional elements leave fields.
  ESDProductInfo plain(&config_);
  ASSERT_TRUE(plain.initFromDriverXml(dir.WriteFile(
      "plain.xml", "<DriverInfo><ProductInfo><Name>Velna Viewer</Name></ProductInfo></DriverInfo>")));
  EXPECT_EQ("Velna Viewer", plain.name);
  EXPECT_EQ("", plain.sapCode);
  // An absent flag is stored as an empty string and not as "false".
  EXPECT_EQ("", plain.properties.getValue("isNonQVProduct"));
}

// The table pairs each input with the return value, the selection and the type. IsSelected is
// copied letter for letter, so "TRUE" stays "TRUE". Refused inputs still show type 0, because kNX
// is the initial value and is only changed once a type is recognised. An NX product without
// InstallData is accepted.
TEST_F(ESDProductInfoTest, SuiteProductSelectionAndTypes) {
  struct Case {
    const char* xml;
    bool result;
    const char* isSelected;
    int type;
  } cases[] = {
      {"<ProductInfo><InstallerType>YOLQ</InstallerType></ProductInfo>", true, "true", 1},
      {"<ProductInfo><IsSelected>false</IsSelected><InstallerType>YOLQ</InstallerType>"
       "</ProductInfo>",
       true, "false", 1},
      {"<ProductInfo><IsSelected>TRUE</IsSelected><InstallerType>YOLQ</InstallerType>"
       "</ProductInfo>",
       true, "TRUE", 1},
      {"<ProductInfo><InstallerType>nx</InstallerType></ProductInfo>", false, "true", 0},
      {"<ProductInfo><Name>x</Name></ProductInfo>", false, "true", 0},
      {"<ProductInfo><InstallerType>NX</InstallerType></ProductInfo>", true, "true", 0},
      {"not xml", false, "true", 0},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, because values left by one input would otherwise show through
    // where the next lacks the element.
    ESDProductInfo product(&config_);
    EXPECT_EQ(c.result, product.initFromProductInfoXml(c.xml)) << c.xml;
    EXPECT_EQ(c.isSelected, product.isSelected) << c.xml;
    EXPECT_EQ(c.type, product.installerType) << c.xml;
  }
}

// Follows one NX product through the whole suite route: common fields, size total, icons, and the
// driver document with the suite's Dependencies copied in.
TEST_F(ESDProductInfoTest, SuiteNXProduct) {
  const std::string xml =
      "<ProductInfo><Name>Photo</Name><InstallerType>NX</InstallerType>"
      "<Icons><Size88x84><path>icons\\a.png</path></Size88x84><Size88x84><path>b.png</path>"
      "</Size88x84><Size20x19/></Icons>"
      "<ConflictingProcesses><Process>p</Process></ConflictingProcesses>"
      "<InstallData><NXData><SAPCode>QRTZ</SAPCode><CodexVersion>24.1</CodexVersion>"
      "<Platform>osx10-64</Platform><EsdDirectory>/absent/QRTZ</EsdDirectory>"
      "<InstallSize>100</InstallSize><Dependencies>"
      "<Dependency><SAPCode>A</SAPCode><InstallSize>20</InstallSize></Dependency>"
      "<Dependency><SAPCode>B</SAPCode><InstallSize>30</InstallSize></Dependency>"
      "</Dependencies></NXData></InstallData></ProductInfo>";
  ESDProductInfo product(&config_);
  ASSERT_TRUE(product.initFromProductInfoXml(xml));
  // 100 for the product plus 20 and 30 for its two dependencies.
  EXPECT_EQ("150", product.installSize);
  EXPECT_EQ("QRTZ", product.sapCode);
  EXPECT_EQ("<ConflictingProcesses><Process>p</Process></ConflictingProcesses>",
            product.conflictingProcesses);
  // Size88x84 occurs twice in the input, and the later entry replaces the earlier one.
  EXPECT_EQ("b.png", product.icons["Size88x84"]);
  EXPECT_EQ("", product.icons["Size20x19"]);
  const std::string driver = product.properties.getValue("driverXMLData");
  EXPECT_EQ((std::vector<std::string>{"SAPCode", "CodexVersion", "Platform", "EsdDirectory",
                                      "Dependencies"}),
            ChildNames(driver, "/DriverInfo/ProductInfo"));
  // The total stays in the record; the driver document carries an InstallSize only inside each
  // Dependency.
  EXPECT_EQ("<none>", Query(driver, "/DriverInfo/ProductInfo/InstallSize"));
  // XPath positions start at 1, so [2] selects dependency B, whose size is 30.
  EXPECT_EQ("30",
            Query(driver, "/DriverInfo/ProductInfo/Dependencies/Dependency[2]/InstallSize"));
  // An absolute payload folder stays as it is, even where nothing is there:
  // it is never joined to the installer's folder.
  EXPECT_EQ("/absent/QRTZ", Query(driver, "/DriverInfo/ProductInfo/EsdDirectory"));
}

// Checks that a relative payload folder is resolved against the suite folder, then how the
// environment selects the information link, and last the case without an InstallCommand.
TEST_F(ESDProductInfoTest, SuiteThirdPartyProduct) {
  TempDir suite;
  TempDir elsewhere;
  velna::testing::MakeDirs(suite.Path("products/thirdparty/bin"));
  velna::testing::MakeDirs(elsewhere.Path("products/thirdparty"));
  const std::string xml =
      "<ProductInfo><Name>Font Tool-Kit  Pro-</Name><InstallerType>ThirdParty</InstallerType>"
      "<InstallData><ThirdPartyData><CodexVersion>3.2</CodexVersion>"
      "<EsdDirectory>products/thirdparty</EsdDirectory><InstallSize>300</InstallSize>"
      "<MoreInfoUrl><Prod><Language>P</Language></Prod><Stage><Language>S</Language></Stage>"
      "</MoreInfoUrl>"
      "<InstallCommand><Path>bin/install.sh</Path><Arguments><Argument>-q</Argument>"
      "<Argument>x y</Argument></Arguments><SuccessExitCodes><ExitCode>0</ExitCode>"
      "<ExitCode>3010</ExitCode></SuccessExitCodes></InstallCommand>"
      "<LaunchCommand><Path>run/app</Path></LaunchCommand>"
      "</ThirdPartyData></InstallData></ProductInfo>";

  // The working folder holds a folder of the same name: it must not win.
  char previous[4096];
  // The working folder belongs to the whole process, so it is saved here and put back straight
  // after the read. The read result is asserted only after that, since a failed ASSERT returns
  // from the test and would leave later tests in the wrong folder.
  ASSERT_NE(nullptr, getcwd(previous, sizeof previous));
  ASSERT_EQ(0, chdir(elsewhere.path().c_str()));
  ESDProductInfo product(&config_);
  const bool read = product.initFromProductInfoXml(xml, suite.path());
  ASSERT_EQ(0, chdir(previous));
  ASSERT_TRUE(read);

  EXPECT_EQ(ESDProductInfo::kThirdParty, product.installerType);
  // Derived from the name "Font Tool-Kit  Pro-" with all spaces and hyphens removed, including the
  // double space and the trailing hyphen.
  EXPECT_EQ("FontToolKitPro", product.sapCode);
  EXPECT_EQ("P", product.moreInfoUrl);
  EXPECT_EQ("", product.properties.getValue("DefaultInstallDir"));
  EXPECT_EQ(suite.Path("products/thirdparty"), product.esdDirectory);
  EXPECT_EQ(suite.Path("products/thirdparty/bin/install.sh"), product.installCommand.path);
  EXPECT_EQ((std::vector<std::string>{"-q", "x y"}), product.installCommand.arguments);
  EXPECT_EQ((std::vector<std::string>{"0", "3010"}), product.installCommand.successExitCodes);
  // Unlike the install path, the launch path is not joined to the payload folder.
  EXPECT_EQ("run/app", product.launchCommand.path);

  struct Case {
    const char* environment;
    const char* moreInfo;
  } cases[] = {{"PRODUCTION", "P"}, {"STG", "S"}, {"STAGE", "S"}, {"QE", ""}, {"prod", ""}};
  // The environment is looked up on each read, so changing the shared configuration before the
  // next record is enough. Names are matched exactly: "prod" in lower case selects no link, just
  // like "QE", and the field stays empty.
  for (const Case& c : cases) {
    config_.setValue("environment", c.environment);
    ESDProductInfo other(&config_);
    ASSERT_TRUE(other.initFromProductInfoXml(xml, suite.path()));
    EXPECT_EQ(c.moreInfo, other.moreInfoUrl) << c.environment;
  }

  // Without an InstallCommand the folder stays as written.
  ESDProductInfo noCommand(&config_);
  // Resolution to an absolute path is tied to the presence of an InstallCommand, so the relative
  // folder comes back unchanged even though the suite folder is passed and contains it.
  ASSERT_TRUE(noCommand.initFromProductInfoXml(
      "<ProductInfo><Name>N</Name><InstallerType>ThirdParty</InstallerType><InstallData>"
      "<ThirdPartyData><EsdDirectory>products/thirdparty</EsdDirectory>"
      "<DefaultInstallDir>/opt/N</DefaultInstallDir></ThirdPartyData></InstallData>"
      "</ProductInfo>",
      suite.path()));
  EXPECT_EQ("products/thirdparty", noCommand.esdDirectory);
  EXPECT_EQ("/opt/N", noCommand.properties.getValue("defaultinstalldir"));
}

// A command needs a Path. Without one the read fails and the arguments found in the same text are
// not kept.
TEST(ThirdPartyCommandInfoTest, Table) {
  ThirdPartyCommandInfo command;
  EXPECT_FALSE(
      command.initFromXml("<InstallCommand><Arguments><Argument>a</Argument>"
                          "</Arguments></InstallCommand>"));
  EXPECT_TRUE(command.arguments.empty());
  EXPECT_FALSE(command.initFromXml("no xml"));
  ThirdPartyCommandInfo launch;
  // The C++ literal stands for bin\tool/, so this covers two adjustments at once: the backslash
  // becomes a slash and the trailing slash is dropped. The root tag is neither InstallCommand nor
  // LaunchCommand, yet it is accepted.
  ASSERT_TRUE(launch.initFromXml("<Launch><Path>bin\\tool/</Path></Launch>"));
  EXPECT_EQ("bin/tool", launch.path);
  EXPECT_TRUE(launch.successExitCodes.empty());
}

}  // namespace
