/*
 * Runs the whole catalog step with the transfer replaced by a scripted one. The fixture's options
 * make a ScriptedTransfer, which writes a catalog text into the folder that the download names and
 * plays back a list of statuses. The download owns that transfer, so its instructions and its
 * records live in the fixture's Script, where a test can read them afterwards. A test typically
 * adjusts the script or options, reads a product list from a driver XML, runs the step, and then
 * compares the stored XML, the product's version, the counters and what is left in the temporary
 * folder.
 */
#include "startup/products/catalog_dependency_resolver.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/run_folder.h"
#include "foundation/threading/thread_stop.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/http_user_agent.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "startup/testsupport/xml_query_testutil.h"
#include "testing/fake_clock.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

namespace pdm = velna::PackageDownloadManager;
using velna::catalog::CatalogDownloadOptions;
using velna::catalog::CatalogQueryResult;
using velna::catalog::CatalogTransfer;
using velna::testing::TempDir;
using velna::startup_testing::XmlValueAt;

// Arranged so that a wrong choice shows. VLNA lists 9.5 before 10.0, which a comparison as text
// would rank the other way round, and its 10.0 has two platforms with different builds. VXPS lists
// 24.2 before 24.1 for the same base version 24.0, so taking the last entry would give the older
// one. NOLS has platforms without a language set, hence no build to copy.
constexpr const char* kCatalog = R"(<channels>
  <channel name="sti"><products>
    <product id="VLNA" version="9.5"><platforms><platform id="osx10-64">
      <languageSet baseVersion="9.0" buildGuid="g-9.5" productVersion="9.5.1"/></platform></platforms></product>
    <product id="VLNA" version="10.0"><platforms>
      <platform id="osx10"><languageSet baseVersion="10.0" buildGuid="g-10-32" productVersion="10.0.3"/></platform>
      <platform id="osx10-64"><languageSet baseVersion="10.0" buildGuid="g-10" productVersion="10.0.4"/></platform>
    </platforms></product>
    <product id="NOLS" version="1.2"><platforms><platform id="osx10"/><platform id="osx10-64"/></platforms></product>
    <product id="VXPS" version="24.2"><platforms><platform id="osx10-64">
      <languageSet baseVersion="24.0" buildGuid="p-24.2" productVersion="24.2.0.11"/></platform></platforms></product>
    <product id="VXPS" version="24.1"><platforms><platform id="osx10-64">
      <languageSet baseVersion="24.0" buildGuid="p-24.1" productVersion="24.1.0.7"/></platform></platforms></product>
  </products></channel>
</channels>)";

// The dependencies are fixed and cover three outcomes: VLNA has a build in the catalog and carries
// two BaseVersion elements, NOLS is offered without a build, and NONE is not in the catalog. The
// product starts at CodexVersion 24.0, so a resolved 24.2 can be told from an untouched value.
std::string DriverXml(const std::string& channelElement, const std::string& baseVersion,
                      bool withCodexVersion = true) {
  // The conditional yields a plain character pointer, which cannot be added to a literal; wrapping
  // it in a std::string makes the whole chain string concatenation.
  return "<DriverInfo><ProductInfo><SAPCode>VXPS</SAPCode><Name>Vexpose</Name>" +
         std::string(withCodexVersion ? "<CodexVersion>24.0</CodexVersion>" : "") +
         "<Platform>osx10-64</Platform><BaseVersion>" + baseVersion +
         "</BaseVersion>"
         "<SupportedLanguages><Language locale=\"en_US\"/></SupportedLanguages>"
         "<Dependencies>" +
         channelElement +
         "<Dependency><SAPCode>VLNA</SAPCode><BaseVersion>10.0</BaseVersion>"
         "<BaseVersion>second</BaseVersion></Dependency>"
         "<Dependency><SAPCode>NOLS</SAPCode><BaseVersion>1.0</BaseVersion></Dependency>"
         "<Dependency><SAPCode>NONE</SAPCode><BaseVersion>3.0</BaseVersion></Dependency>"
         "</Dependencies></ProductInfo></DriverInfo>";
}

// What a scripted transfer does and what it saw. Shared between the test and
// the transfer, which the download makes and destroys.
struct Script {
  // The defaults of this struct script a successful download, so a test sets only what should
  // differ.
  int initializeResult = 0;
  int startResult = 0;
  // One status per poll; the last one is repeated for further polls. The list must not be empty.
  std::vector<uint32_t> statuses = {pdm::kPdmStatusRunning, pdm::kPdmStatusDone};
  int32_t errorCode = pdm::kPdmNoError;
  bool writeFile = true;
  std::string catalog = kCatalog;

  // A copy of what the transfer was given, still readable when the transfer and its folder are
  // gone.
  pdm::PDMInputStruct input;
  int initializeCalls = 0;
  int startCalls = 0;
  int progressCalls = 0;
  bool destroyed = false;
};

// Keeps no state of its own: what it does and what it records both go through the Script
// reference, which therefore has to outlive it.
class ScriptedTransfer : public CatalogTransfer {
 public:
  explicit ScriptedTransfer(Script& script) : script_(script) {}
  ~ScriptedTransfer() override { script_.destroyed = true; }
  int initialize(const pdm::PDMInputStruct& input) override {
    ++script_.initializeCalls;
    // Recorded before the result is returned, so a refused input can be inspected too, and
    // startWorkflow finds the folder and file name here.
    script_.input = input;
    return script_.initializeResult;
  }
  int startWorkflow() override {
    ++script_.startCalls;
    // The file is written at the start, before the first poll, so a script that later ends in an
    // error has a catalog on disk as well, which must then not be used.
    if (script_.startResult == 0 && script_.writeFile) {
      // The stream is a temporary, closed at the end of the statement, so the file is complete
      // when the start returns.
      std::ofstream(script_.input.assetInfo.operationLocation + "/" +
                    script_.input.assetInfo.targetFileName)
          << script_.catalog;
    }
    return script_.startResult;
  }
  void getCurrentProgress(pdm::PDMProgressStruct& progress) override {
    // With two statuses, polls 1, 2 and 3 read entries 0, 1 and 1. For an empty list size() - 1
    // would wrap round to a huge index.
    const size_t index = std::min<size_t>(script_.progressCalls, script_.statuses.size() - 1);
    ++script_.progressCalls;
    progress.status = script_.statuses[index];
  }
  void getCurrentError(pdm::PDMErrorStruct& error) override {
    // The scripted error appears only once the last status has been handed out. With Running then
    // Fatal and error -4, the first poll is followed by no error (1 of 2) and the second by -4 (2
    // of 2).
    const bool ended = script_.progressCalls >= static_cast<int>(script_.statuses.size());
    error.errorCode = ended ? script_.errorCode : pdm::kPdmNoError;
  }

 private:
  Script& script_;
};

using velna::testing::FolderEntries;

class CatalogResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velna::config::ServiceHosts hosts = velna::config::ServiceHosts::Defaults();
    // Sends the product catalog address to the local machine; the expected request addresses below
    // contain this host and port.
    hosts.productCdn[0] = "127.0.0.1:9";
    config_.setServiceHosts(hosts);
    options_.clock = &clock_;
    options_.temporaryFolder = temp_.Path("tmp");
    ASSERT_EQ(0, mkdir(options_.temporaryFolder.c_str(), 0700));
    // Captures the fixture, not a copy of the script, so a test that assigns a new Script later
    // still controls the next transfer.
    options_.makeTransfer = [this] { return std::make_unique<ScriptedTransfer>(script_); };
  }

  // A product list read from `driverXml`.
  std::unique_ptr<ESDMetaData> ReadList(const std::string& driverXml) {
    auto list = std::make_unique<ESDMetaData>(&config_);
    EXPECT_TRUE(list->readFromDriverXml(temp_.WriteFile("Driver.xml", driverXml)));
    return list;
  }

  // Needs a list with a current product; this is the property that the step reads from and stores
  // back into.
  static std::string DriverData(const ESDMetaData& list) {
    return list.currentProduct->properties.getValue(ESDProductInfo::kDriverXMLData);
  }

  // "Tag=value" of every child element of the first node at `path`.
  static std::vector<std::string> Children(const std::string& xml, const std::string& path) {
    VORERaruz::XMLParser parser;
    EXPECT_TRUE(parser.initWithXMLString(xml));
    // Keeps document order, so comparing with an expected list also checks that new elements come
    // after the old ones.
    std::vector<std::string> out;
    int count = 0;
    void* list = parser.getChildrenNodeList(parser.getNodeForXQuery(path), &count);
    for (int i = 0; i < count; ++i) {
      void* child = parser.getNodeAtIndexFromNodeList(list, i);
      std::string tag;
      std::string value;
      // Skips a child for which the parser gives no tag, so it leaves no entry in the list.
      if (!parser.getNodeTag(child, tag)) continue;
      (void)parser.getNodeValueAtIndexFromNodeList(list, i, value);
      out.push_back(tag + "=" + value);
    }
    return out;
  }

  static int Count(const std::string& xml, const std::string& path) {
    VORERaruz::XMLParser parser;
    EXPECT_TRUE(parser.initWithXMLString(xml));
    // Starts at 0, the value the tests expect for a path without a match.
    int count = 0;
    (void)parser.getNodeListForXQuery(path, &count);
    return count;
  }

  TempDir temp_;
  velna::testing::ScopedSandboxRoot sandbox_;
  ConfigXml config_;
  velna::testing::FakeClock clock_;
  Script script_;
  // Refers to clock_ and script_. Declared after them, it is destroyed before them.
  CatalogDownloadOptions options_;
};

TEST_F(CatalogResolverTest, ResolvesDependenciesAndProduct) {
  // Set to recognisable values so that their way into the transfer's preferences can be checked
  // further down.
  config_.setValue(ConfigXml::kProxyUserName, "proxy-user");
  config_.setValue(ConfigXml::kProxyPassword, "proxy-secret");
  auto list = ReadList(DriverXml("<FFCChannel>beta</FFCChannel>", "24.0"));
  velna::catalog::ResolveDependenciesFromCatalog(*list, options_);

  const std::string xml = DriverData(*list);
  // XPath counts from 1: [1] is VLNA, [2] is NOLS and [3] is NONE.
  const std::string dep = "/DriverInfo/ProductInfo/Dependencies/Dependency";
  // Newest version, last platform, last language set; the first BaseVersion
  // goes, the second stays; new elements come after the old ones.
  EXPECT_EQ(
      (std::vector<std::string>{"SAPCode=VLNA", "BaseVersion=second", "Platform=osx10-64",
                                "CodexVersion=10.0", "BuildGuid=g-10", "BuildVersion=10.0.4"}),
      Children(xml, dep + "[1]"));
  // Without a language set: platform and version only.
  EXPECT_EQ((std::vector<std::string>{"SAPCode=NOLS", "Platform=osx10-64", "CodexVersion=1.2"}),
            Children(xml, dep + "[2]"));
  // Not in the catalog: unchanged.
  EXPECT_EQ((std::vector<std::string>{"SAPCode=NONE", "BaseVersion=3.0"}),
            Children(xml, dep + "[3]"));
  // The product: the newest version of its base version.
  EXPECT_EQ("24.2", XmlValueAt(xml, "/DriverInfo/ProductInfo/CodexVersion"));
  EXPECT_EQ("p-24.2", XmlValueAt(xml, "/DriverInfo/ProductInfo/BuildGuid"));
  EXPECT_EQ("24.2.0.11", XmlValueAt(xml, "/DriverInfo/ProductInfo/BuildVersion"));
  // The record in memory has to take the same version as the XML.
  EXPECT_EQ("24.2", list->currentProduct->codexVersion);

  // The request.
  const pdm::PDMInputStruct& input = script_.input;
  // The channel from the driver XML comes first, followed by the fixed ones.
  EXPECT_EQ(
      "https://127.0.0.1:9/core/v4/products/all?&channel=beta&channel=qvm&channel=noqv"
      "&platform=osx10&platform=osx10-64&payload=true&productType=Desktop&_type=xml",
      input.assetInfo.initiatorURL);
  EXPECT_EQ(pdm::kPdmWorkflowSingleFile, input.assetInfo.workflowType);
  EXPECT_EQ("ffc.xml", input.assetInfo.targetFileName);
  EXPECT_EQ(0, input.assetInfo.validateSignature);
  // Cutting at the last slash gives the parent, so the download's folder must lie directly in the
  // temporary folder.
  EXPECT_EQ(options_.temporaryFolder, input.assetInfo.operationLocation.substr(
                                          0, input.assetInfo.operationLocation.rfind('/')));
  // What remains after the temporary folder and one slash is the folder's own name: 36 characters,
  // the length of a GUID text (32 digits and 4 dashes).
  EXPECT_EQ(36u,
            input.assetInfo.operationLocation.size() - options_.temporaryFolder.size() - 1);
  EXPECT_EQ("proxy-user", input.preferences.proxyUserName);
  EXPECT_EQ("proxy-secret", input.preferences.proxyPassword);
  EXPECT_EQ(1, input.preferences.singleStream);
  const std::map<std::string, std::string> headers = {
      {"x-velna-app-id", "fbwm-eqzhbt-cttlayl"},
      {"x-api-key", "KT_RB_WLM_3_2"},
      {"User-Agent", velna::Vorella::HTTPUserAgent::getHTTPUserAgentForFFC()}};
  // Compares the whole map, so an additional header fails the test as much as a missing one.
  EXPECT_EQ(headers, input.preferences.extraHeaders);
  // The pause follows every poll, the last one too; the folder is gone.
  EXPECT_EQ(2, script_.progressCalls);
  // Two polls with a pause of 100 ms after each.
  EXPECT_EQ(200, clock_.SleptMillis());
  EXPECT_TRUE(script_.destroyed);
  EXPECT_TRUE(FolderEntries(options_.temporaryFolder).empty());
}

// In the last row the parser turns the escaped ampersand into a plain one, which the query must
// then escape again as %26. Otherwise the channel text would end there and its platform part would
// become a parameter of its own.
TEST_F(CatalogResolverTest, ChannelInTheQuery) {
  struct Case {
    const char* channelElement;
    const char* query;
  } cases[] = {
      {"", "?&channel=sti&channel=qvm"},
      {"<FFCChannel></FFCChannel>", "?&channel=sti&channel=qvm"},
      {"<FFCChannel>a b&amp;platform=x/y</FFCChannel>",
       "?&channel=a%20b%26platform%3Dx%2Fy&channel=qvm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channelElement);
    // The script is not reset between rows. Its poll count goes on from the first row, so later
    // downloads see Done at their first poll, and each run records its own input over the previous
    // one.
    auto list = ReadList(DriverXml(c.channelElement, "24.0"));
    velna::catalog::ResolveDependenciesFromCatalog(*list, options_);
    EXPECT_EQ("https://127.0.0.1:9/core/v4/products/all" + std::string(c.query) +
                  "&channel=noqv&platform=osx10&platform=osx10-64&payload=true"
                  "&productType=Desktop&_type=xml",
              script_.input.assetInfo.initiatorURL);
  }
}

// The row with env=1 already has a query, so its address gets no second question mark. In the last
// row each byte of the UTF-8 text is escaped separately, two for each accented letter.
TEST(CatalogQueryURLTest, QuestionMarkOnlyWhenMissing) {
  struct Case {
    const char* base;
    const char* channel;
    const char* url;
  } cases[] = {
      {"https://cdn/x", "sti", "https://cdn/x?&channel=sti"},
      {"https://cdn/x?", "sti", "https://cdn/x?&channel=sti"},
      {"https://cdn/x?env=1", "sti", "https://cdn/x?env=1&channel=sti"},
      {"https://cdn/x", "\xC3\xA9t\xC3\xA9", "https://cdn/x?&channel=%C3%A9t%C3%A9"},
  };
  const std::string rest =
      "&channel=qvm&channel=noqv&platform=osx10&platform=osx10-64&payload=true"
      "&productType=Desktop&_type=xml";
  for (const Case& c : cases) {
    std::string url;
    ASSERT_TRUE(velna::catalog::BuildCatalogQueryURL(c.base, c.channel, url)) << c.base;
    EXPECT_EQ(std::string(c.url) + rest, url);
  }
  std::string url = "unchanged";
  // The byte FF does not occur in UTF-8, so this channel cannot be encoded: the call fails and the
  // output keeps its value.
  EXPECT_FALSE(velna::catalog::BuildCatalogQueryURL("https://cdn/x", "\xFF", url));
  EXPECT_EQ("unchanged", url);
}

TEST_F(CatalogResolverTest, ProductWithoutBaseVersionOrCodexVersion) {
  {
    // An empty base version matches neither VXPS entry of the catalog, both of which belong to
    // 24.0.
    auto list = ReadList(DriverXml("", ""));
    velna::catalog::ResolveDependenciesFromCatalog(*list, options_);
    const std::string xml = DriverData(*list);
    EXPECT_EQ("24.0", XmlValueAt(xml, "/DriverInfo/ProductInfo/CodexVersion"));
    EXPECT_EQ("24.0", list->currentProduct->codexVersion);
    // Together with the unchanged 24.0 this shows that the product step left ProductInfo alone.
    EXPECT_EQ(0, Count(xml, "/DriverInfo/ProductInfo/BuildGuid"));
    // The dependencies are resolved all the same.
    EXPECT_EQ("10.0",
              XmlValueAt(xml, "/DriverInfo/ProductInfo/Dependencies/Dependency[1]/CodexVersion"));
  }
  {
    // Named by its base version alone: the chosen version is written into a
    // CodexVersion element of its own, with the build.
    auto list = ReadList(DriverXml("", "24.0", false));
    EXPECT_EQ(CatalogQueryResult::kRead,
              velna::catalog::ResolveDependenciesFromCatalog(*list, options_));
    const std::string xml = DriverData(*list);
    EXPECT_EQ("24.2", list->currentProduct->codexVersion);
    // Exactly one: the element is added once.
    EXPECT_EQ(1, Count(xml, "/DriverInfo/ProductInfo/CodexVersion"));
    EXPECT_EQ("24.2", XmlValueAt(xml, "/DriverInfo/ProductInfo/CodexVersion"));
    EXPECT_EQ("p-24.2", XmlValueAt(xml, "/DriverInfo/ProductInfo/BuildGuid"));
    EXPECT_EQ("24.2.0.11", XmlValueAt(xml, "/DriverInfo/ProductInfo/BuildVersion"));
  }
  {
    // A base version the catalog does not offer: no element, no version;
    // the catalog was read all the same.
    auto list = ReadList(DriverXml("", "23.0", false));
    EXPECT_EQ(CatalogQueryResult::kRead,
              velna::catalog::ResolveDependenciesFromCatalog(*list, options_));
    const std::string xml = DriverData(*list);
    // Neither the driver XML nor the catalog gives this product a version, so the record's stays
    // empty.
    EXPECT_EQ("", list->currentProduct->codexVersion);
    EXPECT_EQ(0, Count(xml, "/DriverInfo/ProductInfo/BuildGuid"));
    // The path names the product's own element; the CodexVersion elements that the resolved
    // dependencies received are not counted.
    EXPECT_EQ(0, Count(xml, "/DriverInfo/ProductInfo/CodexVersion"));
  }
}

TEST_F(CatalogResolverTest, FailedDownloadsChangeNothing) {
  // The first three rows fail before a poll is made. The middle ones show that a pause by an error
  // already ends the download, that Done does not count when an error comes with it, and that
  // Fatal is enough without one.
  struct Case {
    const char* name;
    int initializeResult;
    int startResult;
    std::vector<uint32_t> statuses;
    int32_t errorCode;
    int expectedPolls;  // -1: not checked
    bool cancelled = false;  // the thread's stop flag is set
  } cases[] = {
      {"input refused", pdm::kPdmErrInvalidInput, 0, {pdm::kPdmStatusIdle}, 0, 0},
      {"start refused", 0, -1, {pdm::kPdmStatusIdle}, 0, 0},
      {"already running", 0, 30, {pdm::kPdmStatusIdle}, 0, 0},
      {"fatal", 0, 0, {pdm::kPdmStatusRunning, pdm::kPdmStatusFatal}, -4, 2},
      {"resumable", 0, 0, {pdm::kPdmStatusPausedByError}, -45, 1},
      {"done with an error", 0, 0, {pdm::kPdmStatusDone}, -210, 1},
      {"fatal without an error", 0, 0, {pdm::kPdmStatusFatal}, 0, 1},
      // Never ends: the overall time-out of 1 s at 100 ms per poll.
      {"never ends", 0, 0, {pdm::kPdmStatusRunning}, 0, 10},
      // The run was cancelled: the download is given up at the next poll.
      {"never ends, cancelled", 0, 0, {pdm::kPdmStatusRunning}, 0, 1, true},
  };
  // At 100 ms per poll this allows 1000 / 100 = 10 polls, the count expected for the download that
  // never ends.
  options_.timeoutMillis = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh script sets the counters and the destroyed mark back, so the checks below speak of
    // this row alone.
    script_ = Script();
    script_.initializeResult = c.initializeResult;
    script_.startResult = c.startResult;
    script_.statuses = c.statuses;
    script_.errorCode = c.errorCode;
    auto list = ReadList(DriverXml("", "24.0"));
    // Taken after reading, so it is the exact text that the step starts from.
    const std::string before = DriverData(*list);
    // Set before the step starts, and the row still expects one poll. Declared outside the block,
    // so that the flag outlives the scope that refers to it.
    const std::atomic<bool> stop{c.cancelled};
    {
      // A download the stop flag ended is told apart from a failed one.
      VORERaruz::ThreadStopScope scope(stop);
      EXPECT_EQ(c.cancelled ? CatalogQueryResult::kCancelled : CatalogQueryResult::kNotDownloaded,
                velna::catalog::ResolveDependenciesFromCatalog(*list, options_));
    }
    // Equal to the letter: a failed download does not even store the text in re-serialised form,
    // unlike an unreadable catalog.
    EXPECT_EQ(before, DriverData(*list));
    EXPECT_EQ("24.0", list->currentProduct->codexVersion);
    EXPECT_EQ(c.expectedPolls, script_.progressCalls);
    EXPECT_TRUE(script_.destroyed);
    // The download's folder has to go on the failure paths too.
    EXPECT_TRUE(FolderEntries(options_.temporaryFolder).empty());
  }
  // Each row began with a fresh script, so this speaks for the last one: the cancelled download
  // was not tried again.
  EXPECT_EQ(1, script_.initializeCalls);
}

// The transfer reports success in all three rows. A file that was never written therefore counts
// as unreadable, not as a failed download.
TEST_F(CatalogResolverTest, UnreadableCatalogResolvesNothing) {
  struct Case {
    const char* name;
    bool writeFile;
    std::string catalog;
  } cases[] = {
      {"no file", false, ""},
      {"not xml", true, "<channels><channel>"},
      {"empty", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_ = Script();
    script_.writeFile = c.writeFile;
    script_.catalog = c.catalog;
    auto list = ReadList(DriverXml("", "24.0"));
    // Puts a text of known form into the property, so that the comparison below can tell whether
    // it was stored again.
    list->currentProduct->properties.setValue(ESDProductInfo::kDriverXMLData,
                                              DriverXml("", "24.0"));
    EXPECT_EQ(CatalogQueryResult::kUnreadable,
              velna::catalog::ResolveDependenciesFromCatalog(*list, options_));
    // Stored again (re-serialised), with nothing resolved.
    const std::string xml = DriverData(*list);
    // Parsing and writing out changes the form of this text. A difference therefore proves that
    // the property was stored again, while the checks below show that its content stayed.
    EXPECT_NE(DriverXml("", "24.0"), xml);
    EXPECT_EQ("24.0", XmlValueAt(xml, "/DriverInfo/ProductInfo/CodexVersion"));
    // Joins two searches through the whole document, so one count covers the platforms of the
    // dependencies and the builds of any element.
    EXPECT_EQ(0, Count(xml, "//Dependency/Platform | //BuildGuid"));
    EXPECT_EQ("24.0", list->currentProduct->codexVersion);
    EXPECT_TRUE(FolderEntries(options_.temporaryFolder).empty());
  }
}

TEST_F(CatalogResolverTest, NothingToWorkOn) {
  // No current product, or a driver text that does not parse: no request.
  ESDMetaData empty(&config_);
  EXPECT_EQ(CatalogQueryResult::kNotDownloaded,
            velna::catalog::ResolveDependenciesFromCatalog(empty, options_));
  auto list = ReadList(DriverXml("", "24.0"));
  // The list is read from a good text first, because it needs a current product; only then is the
  // stored text replaced by one that lacks its end tag.
  list->currentProduct->properties.setValue(ESDProductInfo::kDriverXMLData, "<DriverInfo>");
  EXPECT_EQ(CatalogQueryResult::kNotDownloaded,
            velna::catalog::ResolveDependenciesFromCatalog(*list, options_));
  EXPECT_EQ("<DriverInfo>", DriverData(*list));
  // Both attempts ended before a transfer was given its input.
  EXPECT_EQ(0, script_.initializeCalls);
}

// The catalog's folder is a run folder: one that a run which ended without
// its clean-up left goes when the next one is made; a live run's, and a
// folder of the same name pattern that is no run folder, stay.
TEST_F(CatalogResolverTest, AFolderThatAnEndedRunLeftGoesWithTheNextOne) {
  const std::string dead = options_.temporaryFolder + "/0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  const std::string live = options_.temporaryFolder + "/1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  const std::string other = options_.temporaryFolder + "/2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
  // Lives outside the loop, so the descriptor of the live folder stays open while the step runs.
  velna::ScopedFd held;
  for (const std::string& folder : {dead, live, other}) {
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    // Gives each folder content, so the clean-up has to remove a folder that is not empty.
    std::ofstream(folder + "/ffc.xml") << "left";
    // Leaves this folder without the mark; its name and content are like those of the others.
    if (folder == other) continue;
    velna::ScopedFd use(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(use && VORERaruz::MarkRunFolder(use.get()));
    // Moving the descriptor keeps the live folder in use. For the dead one it closes at the end of
    // this pass, which leaves the mark without a holder, as after a run that ended.
    if (folder == live) held = std::move(use);
  }
  auto list = ReadList(DriverXml("", "24.0"));
  velna::catalog::ResolveDependenciesFromCatalog(*list, options_);
  EXPECT_EQ("24.2", list->currentProduct->codexVersion);
  // The dead folder is missing from the list, and so is the one that this run made for itself.
  EXPECT_EQ((std::vector<std::string>{"1F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0",
                                      "2F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}),
            FolderEntries(options_.temporaryFolder));
}

TEST_F(CatalogResolverTest, DefaultTemporaryFolderIsEmptiedAgain) {
  // An empty setting selects the default, which in this test is the tmp folder of the sandbox.
  options_.temporaryFolder.clear();
  auto list = ReadList(DriverXml("", "24.0"));
  velna::catalog::ResolveDependenciesFromCatalog(*list, options_);
  EXPECT_EQ("24.2", list->currentProduct->codexVersion);
  // Taken from the recorded input, since the folder itself no longer exists at this point.
  const std::string location = script_.input.assetInfo.operationLocation;
  EXPECT_EQ(sandbox_.Path("tmp"), location.substr(0, location.rfind('/')));
  EXPECT_TRUE(FolderEntries(sandbox_.Path("tmp")).empty());
}

}  // namespace
