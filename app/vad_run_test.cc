// Whole silent runs of the VAD install (mode 5) of the real executable in a
// sandbox root: the product description lies inside the bundle, the catalog
// and the newest product-install-manager library come from the loopback
// CDN, the product is installed by the stand-in install-manager library.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "app/testsupport/installer_flow_testutil.h"
#include "foundation/xml/xml_parser.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "workflows/helper/helper_testutil.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::InstallerFlowTest;
using velna::testing::HttpResponse;

constexpr const char* kCatalogPath = "/core/v4/products/all";

// The catalog offers VLNA 1.1 for the base version 1.0 the description
// names.
constexpr const char* kCatalog =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><channels><channel name=\"sti\"><products>"
    "<product id=\"VLNA\" version=\"1.1\"><platforms><platform id=\"linux-64\">"
    "<languageSet baseVersion=\"1.0\" buildGuid=\"vlna-1.1\" productVersion=\"1.1.0.7\"/>"
    "</platform></platforms></product></products></channel></channels>";

std::string RecordValue(const std::string& record, const char* path) {
  VORERaruz::XMLParser parser;
  std::string value;
  if (!parser.initWithXMLString(record) || !parser.stringValueForXQuery(path, value)) return "";
  return value;
}

class VADRunTest : public InstallerFlowTest {
 protected:
  void SetUp() override {
    InstallerFlowTest::SetUp();
    if (IsSkipped()) return;
    // No products folder beside the bundle: the description inside it
    // makes the run a VAD install.
    media_.AddFile("Install.app/Contents/Resources/Driver.xml",
                   helper_testing::DriverXml("VLNA", "1.0", media_.media() + "/payload1",
                                             "Velna Lab"));
    media_.Sign();
    SignIn();
  }

  // Serves the newest library's package as velna-ruv-package writes it for
  // the stand-in CDN, with the applications answer naming it; `sign` signs
  // the library inside.
  void ServeLibraryPackage(bool sign) {
    const std::string staging = temp_.Path("staging/VelnaRUV.dylib");
    velna::testing::MakeDirs(temp_.Path("staging"));
    std::filesystem::copy_file(VELNA_RUV_LIBRARY, staging);
    if (sign) media_.SignPath(staging);
    const std::string site = temp_.Path("site");
    const velna::testing::ChildResult tool =
        velna::testing::RunProgram(VELNA_RUV_PACKAGE_TOOL, {staging, site, server_.Url("")});
    ASSERT_EQ(tool.exitCode, 0) << tool.err;
    for (const char* file : {"/vidor/VelnaRUV.zip", "/vidor/VelnaRUV.xml", "/vidor/manifest.xml",
                             "/core/v1/applications"}) {
      HttpResponse answer;
      answer.body = velna::testing::ReadFile(site + file);
      answer.etag = "\"v1\"";
      server_.SetRoute(file, answer);
    }
  }

  velna::testing::ChildResult RunVAD() {
    return media_.Run({"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"},
                      {}, 300'000);
  }

  std::string Program() const {
    return media_.Path("opt/Velna/Utilities/Velna Vorella/ZEP/Vorella.app/Contents/MacOS/Vorella");
  }
  std::string InstallRecord() const {
    return velna::testing::ReadFile(media_.Path("var/lib/Velna/KWR/Core/VorellaInstall.xml"));
  }
};

TEST_F(VADRunTest, InstallsTheNewestDesktopApplicationThenTheVersionTheCatalogOffers) {
  ServeLibraryPackage(true);
  server_.SetRoute(kCatalogPath, HttpResponse::Text(200, kCatalog));
  velna::testing::ChildResult result = RunVAD();
  const std::string log = media_.LogText();
  EXPECT_EQ(0, result.exitCode) << result.out << log;
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_TRUE(Contains(log, "VAD Install mode set.")) << log;

  // The desktop application, from the library the CDN served.
  EXPECT_GE(server_.RequestCount(kCatalogPath), 1);
  EXPECT_EQ(1, server_.RequestCount("/core/v1/applications"));
  EXPECT_EQ(1, server_.RequestCount("/vidor/manifest.xml"));
  EXPECT_TRUE(std::filesystem::exists(Program()));
  EXPECT_TRUE(std::filesystem::exists(media_.Path("var/lib/Velna/KWR/Core/VelnaRUV.dylib")));
  EXPECT_EQ("latest", RecordValue(InstallRecord(), "/VorellaInstall/installedFrom"));

  // The product, at the version the catalog resolved, in the chosen folder
  // and in the install database.
  EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
  EXPECT_EQ(1, Status("1.1"));
  EXPECT_EQ(1, Rows("VLNA"));
  // The install-manager library was opened in its update mode, as the VAD
  // install asks, for an install.
  bool vadInstall = false;
  for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
    vadInstall = vadInstall || (Contains(line, "qvim_UserAction|4|") &&
                                Contains(line, "|install|") && Contains(line, "vlna-1.1"));
  }
  EXPECT_TRUE(vadInstall);
}

// The description a maker writes for the catalog install: the product by
// its SAP code and base version only, its package in the media; without a
// Platform element when `platform` is empty.
std::string BaseVersionDriverXml(const std::string& baseVersion, const std::string& package,
                                 const std::string& platform = "linux-64") {
  return "<DriverInfo><ProductInfo><SAPCode>VLNA</SAPCode><Name>Velna Lab</Name>"
         "<BaseVersion>" +
         baseVersion + "</BaseVersion>" +
         (platform.empty() ? std::string() : "<Platform>" + platform + "</Platform>") +
         "<EsdDirectory>" + package + "</EsdDirectory></ProductInfo></DriverInfo>";
}

// The stand-in web services' catalog, as the demo's services serve it.
std::string StandInCatalog() {
  return velna::testing::ReadFile(std::string(VELNA_WEB_SERVICES_FIXTURES) +
                                  "/site/core/v4/products/all");
}

// A product named by its base version alone is installed at the newest
// version the stand-in catalog offers for that base version on linux-64
// (2.0 for 1.0), with the catalog's build; the silent view has nothing to
// do with the version's news and logs it as a message it does not know.
TEST_F(VADRunTest, ACatalogInstallOfAProductNamedByItsBaseVersion) {
  media_.AddFile("Install.app/Contents/Resources/Driver.xml",
                 BaseVersionDriverXml("1.0", media_.media() + "/payload1"));
  media_.Sign();
  ServeLibraryPackage(true);
  server_.SetRoute(kCatalogPath, HttpResponse::Text(200, StandInCatalog()));
  velna::testing::ChildResult result = RunVAD();
  const std::string log = media_.LogText();
  EXPECT_EQ(0, result.exitCode) << result.out << log;
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
  EXPECT_EQ(1, Status("2.0"));
  EXPECT_EQ(1, Rows("VLNA"));
  bool built = false;
  for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
    built = built || (Contains(line, "|install|") && Contains(line, "vlna-2.0-linux-demo"));
  }
  EXPECT_TRUE(built);
  bool unknown = false;
  for (const std::string& line : media_.LogLines()) {
    unknown = unknown || (Contains(line, "[WARN]") &&
                          Contains(line,
                                   "Unknown message received on message gateway. Message: "
                                   "'updateCodexVersion'"));
  }
  EXPECT_TRUE(unknown) << log;
  EXPECT_TRUE(Contains(log, "<updatedCodexVersion>2.0</updatedCodexVersion>")) << log;
}

// A product named by its base version that the catalog does not offer, or
// with no catalog to read, is never handed to the install library (which
// could only call its files damaged): the run says what the catalog gave.
// A catalog that came but does not parse counts as an empty one (asking
// again would bring the same file); a description without a platform names
// what it lacks.
TEST_F(VADRunTest, AProductTheCatalogDoesNotGiveStopsWithTheCatalogsError) {
  struct Case {
    const char* what;
    const char* baseVersion;
    const char* platform;
    HttpResponse catalog;
    int exitCode;
    const char* logLine;
  };
  const Case cases[] = {
      {"no version for the base version", "9.0", "linux-64",
       HttpResponse::Text(200, StandInCatalog()), 134,
       "The product catalog offers no version of VLNA for base version 9.0 on platform "
       "linux-64"},
      {"no catalog", "1.0", "linux-64", HttpResponse::Text(404, "gone"), 113,
       "The product catalog could not be downloaded; VLNA 1.0 has no version to install"},
      {"a catalog that does not parse", "1.0", "linux-64",
       HttpResponse::Text(200, "<channels><channel name=\"demo\"><products>"), 134,
       "The product catalog could not be read; it gives no version of VLNA for base version "
       "1.0 on platform linux-64"},
      {"a description without a platform", "1.0", "", HttpResponse::Text(200, StandInCatalog()),
       134,
       "The product description lacks <Platform>: the product catalog cannot choose the "
       "version of VLNA to install"},
  };
  ServeLibraryPackage(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    media_.AddFile(
        "Install.app/Contents/Resources/Driver.xml",
        BaseVersionDriverXml(c.baseVersion, media_.media() + "/payload1", c.platform));
    media_.Sign();
    server_.SetRoute(kCatalogPath, c.catalog);
    const size_t logBefore = media_.LogText().size();
    velna::testing::ChildResult result = RunVAD();
    const std::string log = media_.LogText().substr(logBefore);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << log;
    EXPECT_TRUE(Contains(result.out, "Exit Code: " + std::to_string(c.exitCode))) << result.out;
    EXPECT_TRUE(Contains(log, c.logLine)) << log;
    if (c.exitCode == 134) {
      EXPECT_FALSE(Contains(log, "The product catalog could not be downloaded")) << log;
      EXPECT_FALSE(Contains(log, "on platform \n")) << log;
    }
    EXPECT_FALSE(std::filesystem::exists(media_.Path("apps/Velna Lab")));
    EXPECT_GE(0, Rows("VLNA"));
    for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
      EXPECT_FALSE(Contains(line, "|install|")) << line;
    }
  }
}

// SIGTERM while the product catalog holds the query without answering: the
// cancel stops the query, and the run ends as cancelled (99), as a cancel
// at any other step does, not as a catalog that could not be downloaded.
TEST_F(VADRunTest, ASignalWhileTheCatalogDoesNotAnswerEndsTheRunAsCancelled) {
  media_.AddFile("Install.app/Contents/Resources/Driver.xml",
                 BaseVersionDriverXml("1.0", media_.media() + "/payload1"));
  media_.Sign();
  SilenceTheCatalog();
  velna::testing::ChildOptions options;
  options.env["LANG"] = "en_US.UTF-8";
  velna::testing::ChildProcess run(
      media_.executable(),
      {"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"}, options);
  ASSERT_TRUE(WaitForCatalogQuery()) << media_.LogText();
  run.Kill(SIGTERM);
  const velna::testing::ChildResult result = run.Wait(300'000);
  const std::string log = media_.LogText();
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ(99, result.exitCode) << result.out << log;
  EXPECT_TRUE(Contains(result.out, "Exit Code: 99")) << result.out;
  EXPECT_TRUE(Contains(log, "Signal 15: the run is cancelled")) << log;
  EXPECT_FALSE(Contains(log, "The product catalog could not be downloaded")) << log;
  EXPECT_FALSE(Contains(log, "The work went on after the cancel and failed")) << log;
  EXPECT_FALSE(std::filesystem::exists(media_.Path("apps/Velna Lab")));
  EXPECT_GE(0, Rows("VLNA"));
  for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
    EXPECT_FALSE(Contains(line, "|install|")) << line;
  }
}

// Runs that stop before the product: each ends with its code, and nothing
// of the product is on the machine or in the install database.
TEST_F(VADRunTest, ErrorRunsStopBeforeTheProductWithTheirCode) {
  struct Case {
    const char* what;
    std::function<void()> before;
    int exitCode;
  };
  const Case cases[] = {
      // The VAD install needs the network: no going on without it.
      {"network down", [this] { media_.SetServiceHost(media_.ClosedHost()); }, 118},
      {"no applications answer",
       [this] { media_.SetServiceHost(server_.HostPort(), secrets_); },
       213},
      {"the package's library does not verify", [this] { ServeLibraryPackage(false); }, 72},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.before();
    velna::testing::ChildResult result = RunVAD();
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "The installer's log: " + media_.root())) << result.out;
    EXPECT_FALSE(std::filesystem::exists(Program()));
    EXPECT_FALSE(std::filesystem::exists(media_.Path("apps/Velna Lab")));
    // No install database, or no row in it.
    EXPECT_GE(0, Rows("VLNA"));
  }
}

}  // namespace
