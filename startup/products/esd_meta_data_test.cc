/*
 * Checks the product list through its public methods: what each reader fills in, what a failed
 * read leaves behind, and how the sanity check, weights, counts and configuration paths follow
 * from that. Most tests build a list over the fixture's configuration, run one reader on test data
 * or a temporary file and compare the fields. The Application.json fallback depends on the folder
 * the program runs from, so it is tested in a child process started from a media copy, which
 * prints its languages for the parent to compare. Log texts are captured where the reason for a
 * refusal matters.
 */
#include "startup/products/esd_meta_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <iostream>

#include "foundation/cmdline/command_line_parser.h"
#include "foundation/files/file_utils.h"
#include "startup/config/config_xml.h"
#include "startup/testsupport/installer_media_testutil.h"
#include "startup/testsupport/util_log_recorder_testutil.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

using velna::startup_testing::InstallerMedia;
using velna::startup_testing::TestDataPath;
using velna::startup_testing::UtilLogRecorder;
using velna::testing::ReadFile;
using velna::testing::TempDir;

// Joins with commas and keeps empty parts visible: "", "en_US" and "ja_JP" give ",en_US,ja_JP",
// and an empty list gives "".
std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? "" : ",") + parts[i];
  return text;
}

// Reads the driver file given as argument and prints the languages; run
// through an installer media copy so that products/ lies beside it.
VELNA_TEST_CHILD(DriverLanguages) {
  ConfigXml config(velna::config::ServiceHosts::Defaults());
  ESDMetaData list(&config);
  // A failed read ends with exit code 1, which the parent tells apart from a successful read that
  // found no languages and prints an empty line.
  if (!list.readFromDriverXml(args.at(0))) return 1;
  std::cout << Joined(list.supportedLanguages) << std::endl;
  return 0;
}

class ESDMetaDataTest : public ::testing::Test {
 protected:
  // Lists keep a plain pointer to this configuration. As a fixture member it outlives the lists
  // that the test bodies create.
  ConfigXml config_{velna::config::ServiceHosts::Defaults()};
};

// A list that no reader has touched offers the presets, needs RQM and has no product.
TEST_F(ESDMetaDataTest, InitialValues) {
  ESDMetaData list(&config_);
  EXPECT_EQ(27u, list.supportedLanguages.size());
  EXPECT_EQ("cs_CZ", list.supportedLanguages.front());
  EXPECT_EQ("zh_TW", list.supportedLanguages.back());
  EXPECT_FALSE(list.isNonQVProduct());
  EXPECT_TRUE(list.isRQMRequired());
  EXPECT_EQ(nullptr, list.currentProduct);
  EXPECT_EQ(nullptr, list.packageInfo);
  EXPECT_EQ(0, list.getSelectedProductCount());
  // Passes for modes 0, 4 and 5 too, because readFailed_ starts as false. Mode 6 is left out:
  // without a package record it fails.
  for (int mode = 0; mode <= 5; ++mode) EXPECT_TRUE(list.runSanityCheck(mode)) << mode;
}

TEST_F(ESDMetaDataTest, CommandLine) {
  // Shows that the flag needs the exact text "true"; a null flag means that the argument is not
  // set at all.
  struct Case {
    const char* flag;
    bool nonQV;
  } cases[] = {{"true", true}, {"TRUE", false}, {"false", false}, {nullptr, false}};
  for (const Case& c : cases) {
    VORERaruz::CommandLineParser commandLine;
    ASSERT_TRUE(commandLine.setValueForArgument("sapCode", "VLNA"));
    ASSERT_TRUE(commandLine.setValueForArgument("codexVersion", "14.0"));
    ASSERT_TRUE(commandLine.setValueForArgument("productName", "Velna Viewer"));
    if (c.flag) {
      ASSERT_TRUE(commandLine.setValueForArgument("isNonQVProduct", c.flag));
    }
    ESDMetaData list(&config_);
    ASSERT_TRUE(list.readFromCommandLine(commandLine));
    EXPECT_EQ(c.nonQV, list.isNonQVProduct()) << (c.flag ? c.flag : "absent");
    EXPECT_EQ("Velna Viewer", list.name);
    EXPECT_EQ("14.0", list.version);
    ASSERT_EQ(1u, list.productCount());
    // The index is counted from 1.
    EXPECT_EQ(1, list.currentProduct->productIndex);
  }
  // A product code that holds a path must make the reader fail.
  VORERaruz::CommandLineParser bad;
  ASSERT_TRUE(bad.setValueForArgument("sapCode", "../VLNA"));
  ESDMetaData list(&config_);
  EXPECT_FALSE(list.readFromCommandLine(bad));
  // The failed record stays in the list and keeps the index -1, since the index is assigned after
  // a successful read.
  EXPECT_EQ(1u, list.productCount());
  EXPECT_EQ(-1, list.currentProduct->productIndex);
}

TEST_F(ESDMetaDataTest, DriverLanguagesAndFlags) {
  ESDMetaData list(&config_);
  ASSERT_TRUE(list.readFromDriverXml(TestDataPath("products/testdata/driver_full.xml")));
  // Locales named in the driver replace the 27 presets.
  EXPECT_EQ("de_DE,fr_FR", Joined(list.supportedLanguages));
  EXPECT_TRUE(list.isNonQVProduct());
  EXPECT_FALSE(list.isRQMRequired());
  // The name keeps the XML entity as written: "&amp;" is not turned into "&".
  EXPECT_EQ("Quartz Photo &amp; More", list.name);
  EXPECT_EQ("24.1.0", list.version);
  EXPECT_EQ(1, list.currentProduct->productIndex);

  ESDMetaData mul(&config_);
  ASSERT_TRUE(mul.readFromDriverXml(TestDataPath("products/testdata/driver_mul.xml")));
  // "mul" in the driver leaves the presets in place, in their own order.
  EXPECT_EQ(ESDMetaData::PresetLanguages(), mul.supportedLanguages);
  EXPECT_FALSE(mul.isNonQVProduct());
  EXPECT_TRUE(mul.isRQMRequired());  // absent
}

TEST_F(ESDMetaDataTest, DriverThatFailsToReadIsAnError) {
  TempDir dir;
  // One file does not exist and the other has an element that is never closed; both must end the
  // same way.
  for (const std::string& path :
       {dir.Path("missing.xml"), dir.WriteFile("broken.xml", "<DriverInfo>")}) {
    ESDMetaData list(&config_);
    EXPECT_FALSE(list.readFromDriverXml(path));
    // The record was added before reading began, so currentProduct is set even though the read
    // failed.
    ASSERT_NE(nullptr, list.currentProduct);
    EXPECT_EQ(-1, list.currentProduct->productIndex);
    EXPECT_FALSE(list.runSanityCheck(0));
    EXPECT_FALSE(list.runSanityCheck(5));
    // Mode 1 does not look at readFailed_, so the same list passes there.
    EXPECT_TRUE(list.runSanityCheck(1));
  }
}

TEST_F(ESDMetaDataTest, DriverWithoutAProductCodeAndVersionIsAnError) {
  TempDir dir;
  const std::string fifo = dir.Path("fifo.xml");
  // A named pipe without a writer can block whoever opens it for reading. The reader has to refuse
  // it by its file type, or this test could hang.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Covers an empty description, a foreign document, a code without a version, a version without a
  // code and a pipe. The last two cases show that either the base version or the codex version is
  // enough beside the code.
  struct Case {
    std::string path;
    const char* reason;  // in the log when refused; null: read
  } cases[] = {
      {dir.WriteFile("a.xml", "<DriverInfo/>"), "names no product with its code and version"},
      {dir.WriteFile("b.xml", "<Foo><Bar/></Foo>"), "names no product with its code and version"},
      {dir.WriteFile("c.xml", "<DriverInfo><ProductInfo><SAPCode>QRTZ</SAPCode></ProductInfo>"
                              "</DriverInfo>"),
       "names no product with its code and version"},
      {dir.WriteFile("d.xml", "<DriverInfo><ProductInfo><CodexVersion>1</CodexVersion>"
                              "</ProductInfo></DriverInfo>"),
       "names no product with its code and version"},
      {fifo, "not a regular file"},
      {dir.WriteFile("e.xml", "<DriverInfo><ProductInfo><SAPCode>QRTZ</SAPCode><BaseVersion>24"
                              "</BaseVersion></ProductInfo></DriverInfo>"),
       nullptr},
      {dir.WriteFile("f.xml", "<DriverInfo><ProductInfo><SAPCode>QRTZ</SAPCode><CodexVersion>"
                              "24.1</CodexVersion></ProductInfo></DriverInfo>"),
       nullptr},
  };
  for (const Case& c : cases) {
    // A new recorder for each case keeps the log text of one case out of the next.
    UtilLogRecorder log;
    ESDMetaData list(&config_);
    // A null reason stands for a successful read, so one comparison covers both kinds of case.
    EXPECT_EQ(c.reason == nullptr, list.readFromDriverXml(c.path)) << c.path;
    if (c.reason) {
      EXPECT_NE(std::string::npos, log.Text().find(c.reason)) << c.path << log.Text();
    }
  }
}

TEST_F(ESDMetaDataTest, LanguagesFromApplicationJson) {
  TempDir dir;
  // Makes the temporary folder the installer media, so that the child looks for "products" below
  // it.
  const InstallerMedia media(dir.path());
  // This driver names no languages, which sends the reader to Application.json.
  const std::string driver = dir.WriteFile(
      "products/driver.xml", ReadFile(TestDataPath("products/testdata/driver_nolang.xml")));
  const std::string json = "products/VLNA/Application.json";
  // Tells two outcomes apart: a missing or malformed file keeps the presets, while valid JSON
  // without languages empties the list. The third case also covers a leading comment, a member
  // name in capitals, a duplicate, and an entry without a locale, which sorts first as an empty
  // text.
  struct Case {
    const char* content;  // null: no file
    std::string languages;
  } cases[] = {
      {nullptr, Joined(ESDMetaData::PresetLanguages())},
      {"{\"Name\":\"Velna Viewer\"}", ""},
      {"// product description\n{\"SupportedLanguages\":{\"Language\":["
       "{\"locale\":\"ja_JP\"},{\"LOCALE\":\"en_US\"},{\"locale\":\"ja_JP\"},{}]}}",
       ",en_US,ja_JP"},
      {"{\"SupportedLanguages\":{\"Language\":[{\"locale\":\"fr_FR\"},{\"locale\":\"mul\"}]}}",
       Joined(ESDMetaData::PresetLanguages())},
      {"{\"SupportedLanguages\":{\"Language\":[]}}", ""},
      {"not json", Joined(ESDMetaData::PresetLanguages())},
  };
  for (const Case& c : cases) {
    // Removes the file of the case before; otherwise the cases without a file would read old
    // content.
    velna::testing::RemoveTree(dir.Path(json));
    if (c.content) dir.WriteFile(json, c.content);
    // A child process is needed because the media folder follows from where the running program
    // lies.
    const velna::testing::ChildResult result = media.RunChild("DriverLanguages", {driver});
    ASSERT_EQ(0, result.exitCode) << result.err;
    // The extra line break comes from the child's std::endl.
    EXPECT_EQ(c.languages + "\n", result.out) << (c.content ? c.content : "no file");
  }

  // An absolute payload folder is read where it is, not below "products".
  const std::string payload = dir.Path("payload-1.0");
  // This file names one language and lies outside "products", so "de_DE" in the output proves
  // which file was read.
  dir.WriteFile("payload-1.0/Application.json",
                "{\"SupportedLanguages\":{\"Language\":[{\"locale\":\"de_DE\"}]}}");
  std::string absolute = ReadFile(TestDataPath("products/testdata/driver_nolang.xml"));
  // 19 is the length of the text searched for: 14 characters for "<EsdDirectory>", 4 for "VLNA"
  // and 1 for the "<" of the closing tag.
  absolute.replace(absolute.find("<EsdDirectory>VLNA<"), 19, "<EsdDirectory>" + payload + "<");
  const std::string absoluteDriver = dir.WriteFile("products/driver-absolute.xml", absolute);
  const velna::testing::ChildResult result =
      media.RunChild("DriverLanguages", {absoluteDriver});
  ASSERT_EQ(0, result.exitCode) << result.err;
  EXPECT_EQ("de_DE\n", result.out) << absolute;
}

// Reads a suite of three products and checks both the values of the suite and those of its
// records.
TEST_F(ESDMetaDataTest, Suite) {
  ESDMetaData list(&config_);
  ASSERT_TRUE(list.readFromSuiteXml(TestDataPath("products/testdata/suite.xml")));
  EXPECT_EQ("Velna Studio Suite", list.name);
  EXPECT_EQ("2026.1", list.version);
  EXPECT_TRUE(list.isNonQVProduct());
  EXPECT_TRUE(list.isRQMRequired());  // "False" is not "false"
  EXPECT_EQ("resources/icons/suite88.png", list.icons["Size88x84"]);
  EXPECT_EQ("resources/icons/suite176.png", list.icons["Size176x168"]);
  // Suite locales keep file order, the empty entry and the repeated "en_US", unlike those of a
  // driver.
  EXPECT_EQ((std::vector<std::string>{"en_US", "de_DE", "", "en_US"}), list.supportedLanguages);
  ASSERT_EQ(3u, list.productCount());
  int index = 1;
  for (auto it = list.productsBegin(); it != list.productsEnd(); ++it) {
    // Indexes must run 1, 2, 3 in list order.
    EXPECT_EQ(index++, (*it)->productIndex);
  }
  const ESDProductInfo& nx = **list.productsBegin();
  EXPECT_EQ("150", nx.installSize);
  EXPECT_EQ("true", nx.hideProductLaunch);
  EXPECT_EQ("icons/qrtz.png", nx.icons.at("Size88x84"));
  const ESDProductInfo& third = **(list.productsBegin() + 1);
  EXPECT_EQ("FontToolKitPro", third.sapCode);
  EXPECT_EQ("https://fonts.example/prod", third.moreInfoUrl);
  EXPECT_EQ("/opt/FontTool", third.properties.getValue("DefaultInstallDir"));
  EXPECT_EQ("thirdparty", third.esdDirectory);  // no such folder beside the suite file
  EXPECT_EQ("thirdparty/bin/install.sh", third.installCommand.path);
  EXPECT_EQ("/opt/FontTool/run", third.launchCommand.path);
  EXPECT_EQ(ESDProductInfo::kYOLQ, (*(list.productsBegin() + 2))->installerType);
  // Reading moves currentProduct along, so it ends on the last product.
  EXPECT_EQ(list.productsBegin()[2].get(), list.currentProduct);
  EXPECT_EQ(1, list.getSelectedProductCount());  // "false" and "TRUE" are not selected
  EXPECT_TRUE(list.runSanityCheck(4));
}

// The third product cannot be read, which must fail the whole suite without removing the two
// before it.
TEST_F(ESDMetaDataTest, SuiteWithUnknownInstallerType) {
  ESDMetaData list(&config_);
  EXPECT_FALSE(list.readFromSuiteXml(TestDataPath("products/testdata/suite_bad_type.xml")));
  ASSERT_EQ(3u, list.productCount());
  EXPECT_EQ(1, list.productsBegin()[0]->productIndex);
  EXPECT_EQ(2, list.productsBegin()[1]->productIndex);
  // The failed record keeps -1 while the first two have their indexes.
  EXPECT_EQ(-1, list.productsBegin()[2]->productIndex);
  EXPECT_EQ(list.productsBegin()[2].get(), list.currentProduct);
  EXPECT_FALSE(list.runSanityCheck(4));

  TempDir dir;
  ESDMetaData missing(&config_);
  EXPECT_FALSE(missing.readFromSuiteXml(dir.Path("SuiteInfo.xml")));
  // A missing suite file fails before a product is added, so here the list stays empty, unlike
  // after a failed driver read.
  EXPECT_EQ(0u, missing.productCount());
  EXPECT_FALSE(missing.runSanityCheck(4));

  // An empty suite element is a valid suite without products. Its languages become empty as well,
  // because the presets are dropped before the locales are read.
  ESDMetaData empty(&config_);
  ASSERT_TRUE(empty.readFromSuiteXml(dir.WriteFile("s.xml", "<SuiteInfo/>")));
  EXPECT_TRUE(empty.supportedLanguages.empty());
  EXPECT_TRUE(empty.isRQMRequired());
  EXPECT_FALSE(empty.isNonQVProduct());
}

TEST_F(ESDMetaDataTest, WeightsCountsAndHideLaunch) {
  ESDMetaData list(&config_);
  TempDir dir;
  // The suite is put together here so that the sizes behind the expected weights can be seen in
  // the test.
  std::string suite = "<SuiteInfo><ProductInfos>";
  for (const char* product : {"<IsSelected>true</IsSelected><Size>300</Size>",
                              "<IsSelected>true</IsSelected><Size>100</Size>",
                              "<IsSelected>false</IsSelected><Size>500</Size>"}) {
    std::string text = product;
    const size_t size = text.find("<Size>");
    // Skips the 6 characters of "<Size>" and takes the 3 digits after them, so a size in the table
    // must have exactly three digits.
    const std::string bytes = text.substr(size + 6, 3);
    suite += "<ProductInfo>" + text.substr(0, size) +
             "<InstallerType>NX</InstallerType><InstallData><NXData><InstallSize>" + bytes +
             "</InstallSize></NXData></InstallData></ProductInfo>";
  }
  suite += "</ProductInfos></SuiteInfo>";
  ASSERT_TRUE(list.readFromSuiteXml(dir.WriteFile("suite.xml", suite)));
  list.computeProductProgressWeights();
  // The selected sizes add up to 300 + 100 = 400, so the first share is 300 / 400. The 500 of the
  // product that is not selected stays out of the total.
  EXPECT_FLOAT_EQ(0.75f, list.productsBegin()[0]->weight);
  EXPECT_FLOAT_EQ(0.25f, list.productsBegin()[1]->weight);
  // A product that is not selected is skipped, so this is the weight the record had before the
  // call.
  EXPECT_FLOAT_EQ(1.0f, list.productsBegin()[2]->weight);

  // Sizes that add up to zero share the progress equally.
  list.productsBegin()[0]->installSize = "0";
  // An empty size adds nothing. The total is 0 with two selected products, which gives each of
  // them 1 / 2.
  list.productsBegin()[1]->installSize = "";
  list.computeProductProgressWeights();
  EXPECT_FLOAT_EQ(0.5f, list.productsBegin()[0]->weight);
  EXPECT_FLOAT_EQ(0.5f, list.productsBegin()[1]->weight);

  list.productsBegin()[0]->completed = true;
  // This product is not selected, yet it counts as completed: the completed and skipped counts do
  // not look at the selection.
  list.productsBegin()[2]->completed = true;
  list.productsBegin()[1]->skipped = true;
  EXPECT_EQ(2, list.getCompletedProductCount());
  EXPECT_EQ(1, list.getSkippedProductCount());
  EXPECT_EQ(2, list.getSelectedProductCount());
  list.setHideProductLaunchForAll("true");
  // The new value must reach the product that is not selected too.
  for (auto it = list.productsBegin(); it != list.productsEnd(); ++it) {
    EXPECT_EQ("true", (*it)->hideProductLaunch);
  }
}

// Checks the conversion of the package record and that the list takes its name and version from
// it.
TEST_F(ESDMetaDataTest, PackageJson) {
  ESDMetaData list(&config_);
  ASSERT_TRUE(
      list.readVOXRPackageJson(ReadFile(TestDataPath("products/testdata/package.json"))));
  ASSERT_NE(nullptr, list.packageInfo);
  const VOXRPackageInfo& package = *list.packageInfo;
  EXPECT_EQ("Design Team", package.packageName);  // "PackageName" matched without case
  EXPECT_EQ("4711", package.packageId);
  EXPECT_EQ("1893456000000", package.expiryTimestamp);
  EXPECT_EQ("123456789", package.downloadFileSize);
  EXPECT_EQ("Design Team.zip", package.downloadFileName);
  EXPECT_EQ("", package.adminConsoleUrl);  // an array leaves the field alone
  // The reader hands the list's configuration pointer on to the package record.
  EXPECT_EQ(&config_, package.config);
  EXPECT_EQ("Design Team", list.name);
  EXPECT_EQ("4711", list.version);
  // A package read adds no product record, so currentProduct is not set by it either.
  EXPECT_EQ(0u, list.productCount());

  ESDMetaData bad(&config_);
  EXPECT_FALSE(bad.readVOXRPackageJson("{not json"));
  // The record exists even after malformed JSON, but its texts are empty. The sanity check below
  // fails because an empty address is not an https address on an allowed host.
  ASSERT_NE(nullptr, bad.packageInfo);
  EXPECT_EQ("", bad.packageInfo->headUrl);
  EXPECT_FALSE(bad.runSanityCheck(6));
}

// Feeds pairs of addresses to the mode 6 check and expects a whole-host match over https.
TEST_F(ESDMetaDataTest, SanityCheckOfPackageAddresses) {
  UtilLogRecorder log;
  velna::config::ServiceHosts hosts = velna::config::ServiceHosts::Defaults();
  // An allowed entry may carry a port. It then matches that port alone, which the cases with and
  // without 8443 show.
  hosts.packageDownload.push_back("127.0.0.1:8443");
  config_.setServiceHosts(hosts);
  const std::string good = "https://voxr-packages.objects.velna.test/p/1.zip";
  const std::string admin = "https://adminconsole-stage.velna.com/org";
  // The passing cases cover a path, a query, a fragment, a second allowed host and the explicit
  // default port 443. The refused ones cover plain http, capitals in the host, a longer host name,
  // user information before the host, another port, a backslash, a space, an empty address and an
  // allowed name that appears just in the path.
  struct Case {
    std::string head;
    std::string download;
    bool passes;
    const char* message;
  } cases[] = {
      {good, good, true, nullptr},
      {"https://voxr-packages-dev.objects-accelerate.velna.test", good, true, nullptr},
      {"https://127.0.0.1:8443/p?x=1", "https://127.0.0.1:8443#f", true, nullptr},
      {"https://voxr-packages.objects.velna.test:443/p", good, true, nullptr},
      {"http://voxr-packages.objects.velna.test/p", good, false, "head download url"},
      {"https://VOXR-packages.objects.velna.test/p", good, false, "head download url"},
      {"https://voxr-packages.objects.velna.test.evil.example/p", good, false,
       "head download url"},
      {"https://voxr-packages.objects.velna.test@evil.example/p", good, false,
       "head download url"},
      {"https://user:pw@voxr-packages.objects.velna.test/p", good, false,
       "head download url"},
      {"https://voxr-packages.objects.velna.test:8443/p", good, false, "head download url"},
      {"https://127.0.0.1/p", good, false, "head download url"},
      {"https://voxr-packages.objects.velna.test\\@evil.example/", good, false,
       "head download url"},
      {"https://voxr-packages.objects.velna.test /p", good, false, "head download url"},
      {"", good, false, "head download url"},
      {good, "https://evil.example/voxr-packages.objects.velna.test", false,
       "as download url"},
      {"https://evil.example/", "https://evil.example/", false, "head download url"},
  };
  for (const Case& c : cases) {
    // The recorder is shared by the cases, so it is emptied to let the counts below start at zero.
    log.Clear();
    ESDMetaData list(&config_);
    // The record is filled by hand, because the check works on packageInfo alone and needs no
    // reader to have run.
    list.packageInfo = std::make_unique<VOXRPackageInfo>();
    list.packageInfo->headUrl = c.head;
    list.packageInfo->downloadUrl = c.download;
    list.packageInfo->adminConsoleUrl = admin;
    EXPECT_EQ(c.passes, list.runSanityCheck(6)) << c.head << " " << c.download;
    if (c.message) {
      EXPECT_EQ(1, log.Count(c.message)) << c.head;
      // One line in total shows that the check stops at its first failure. When both addresses are
      // wrong, the head address is the one reported.
      EXPECT_EQ(1, log.Count("|ESDProductData|Sanity check failed")) << c.head;
    }
    if (c.passes) {
      // An admin address on an allowed host must come through unchanged, path included.
      EXPECT_EQ(admin, list.packageInfo->adminConsoleUrl);
    }
  }
}

TEST_F(ESDMetaDataTest, SanityCheckReplacesAdminConsole) {
  // Tries an empty address, a longer host name, an allowed name used as user information, and
  // plain http.
  for (const char* address :
       {"", "https://adminconsole.velna.com.evil.example/",
        "https://adminconsole.velna.com@evil.example/", "http://adminconsole.velna.com/"}) {
    UtilLogRecorder log;
    ESDMetaData list(&config_);
    list.packageInfo = std::make_unique<VOXRPackageInfo>();
    list.packageInfo->headUrl = "https://voxr-packages.objects.velna.test/p";
    list.packageInfo->downloadUrl = "https://voxr-packages.objects.velna.test/p";
    list.packageInfo->adminConsoleUrl = address;
    // A refused admin address does not fail the check: it is replaced and logged, and the run goes
    // on. The package addresses are valid, so the admin address is the sole reason for the log
    // line.
    EXPECT_TRUE(list.runSanityCheck(6)) << address;
    EXPECT_EQ("https://adminconsole.velna.com", list.packageInfo->adminConsoleUrl);
    EXPECT_EQ(1, log.Count("40|ESDProductData|Sanity check failed as admin console url is not "
                           "whitelisted"));
  }
}

TEST_F(ESDMetaDataTest, UIConfigFilePath) {
  // Moves the shared folder into a temporary root, so the test can create configuration files
  // there.
  velna::testing::ScopedSandboxRoot sandbox;
  ESDMetaData list(&config_);
  VORERaruz::CommandLineParser commandLine;
  ASSERT_TRUE(commandLine.setValueForArgument("sapCode", "QRTZ"));
  ASSERT_TRUE(commandLine.setValueForArgument("codexVersion", "24.1"));
  ASSERT_TRUE(commandLine.setValueForArgument("productPlatform", "osx10-64"));
  ASSERT_TRUE(list.readFromCommandLine(commandLine));

  const std::string icons = sandbox.Path("var/lib/Velna/Shared/Velna/Installer/Icons");
  // No file exists yet, so this is the fallback name without the platform, returned although
  // nothing lies there.
  EXPECT_EQ(icons + "/QRTZ_24.1/config.xml", list.getUIConfigFilePath(1));
  // Creating the file in the platform folder is what changes the answer of the next call.
  sandbox.dir().WriteFile(
      "var/lib/Velna/Shared/Velna/Installer/Icons/QRTZ_24.1_osx10-64/"
      "config.xml",
      "<Config/>");
  // Mode 2 shares the rule of mode 1, so it finds the platform folder first.
  EXPECT_EQ(icons + "/QRTZ_24.1_osx10-64/config.xml", list.getUIConfigFilePath(2));

  std::string media;
  ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(19, media));
  EXPECT_EQ(media + "/resources/config.xml", list.getUIConfigFilePath(0));
  EXPECT_EQ(media + "/resources/config.xml", list.getUIConfigFilePath(4));
  std::string bundle;
  ASSERT_TRUE(VORERaruz::FileUtils::GetDirectoryPath(18, bundle));
  // The file name starts with a capital here, unlike in the other modes, which matters on file
  // systems that tell case apart.
  EXPECT_EQ(bundle + "/Contents/Resources/Config.xml", list.getUIConfigFilePath(5));
  // Modes 3 and 6 have no configuration file and give an empty path without an exception.
  EXPECT_EQ("", list.getUIConfigFilePath(3));
  EXPECT_EQ("", list.getUIConfigFilePath(6));

  // A record whose names would leave the folder gets no configuration file.
  list.currentProduct->sapCode = "..";
  // The code is checked before the folder name is built, so ".." gives an empty path and not one
  // outside the icons folder.
  EXPECT_EQ("", list.getUIConfigFilePath(1));
}

}  // namespace

namespace {

TEST(VOXRPackageInfoTest, InitFromJsonReadsTheFieldsAndRefusesDeepNesting) {
  VOXRPackageInfo info;
  // Covers in one text a member name in capitals, a number read as text, a plain string and an
  // array, which leaves its field empty.
  EXPECT_TRUE(info.initFromJson(
      R"({"PACKAGENAME":"Suite","packageId":7,"headUrl":"https://h/","orgId":[1]})"));
  EXPECT_EQ("Suite", info.packageName);
  EXPECT_EQ("7", info.packageId);
  EXPECT_EQ("https://h/", info.headUrl);
  EXPECT_EQ("", info.orgId);

  VOXRPackageInfo deep;
  // A value set beforehand shows whether a failed read touches the record.
  deep.packageName = "kept";
  // Opens 4000 arrays inside one another and closes them properly, so depth is the sole reason to
  // refuse the text.
  const std::string text =
      "{\"packageName\":\"x\",\"n\":" + std::string(4000, '[') + std::string(4000, ']') + "}";
  bool read = true;
  // The refusal has to come back as false; an exception from the JSON library must not reach the
  // caller.
  EXPECT_NO_THROW(read = deep.initFromJson(text));
  EXPECT_FALSE(read);
  // The text does hold a packageName, "x", but it must not arrive: no field is written until the
  // whole text has been parsed.
  EXPECT_EQ("kept", deep.packageName);
}

}  // namespace
