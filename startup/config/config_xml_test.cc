/*
 * Checks the configuration through its public methods: defaults, boolean parsing, XML loading,
 * address building and use from several threads. Most tests pass the service hosts to the
 * constructor, so their results do not depend on a hosts file; one test writes such a file into a
 * sandbox and uses the default constructor. Property keys are mostly spelled out as literals,
 * which pins the strings behind the class's constants. Log output is captured by a recorder that
 * has to exist before the call that logs.
 */
#include "startup/config/config_xml.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/system/os_utils.h"
#include "startup/testsupport/util_log_recorder_testutil.h"
#include "testing/sandbox.h"

namespace {

using velna::config::ServiceHosts;
using velna::startup_testing::UtilLogRecorder;

// Gives each environment and service its own port, so an address shows which array slot it came
// from. Slot 0 is production, 1 stage and 2 QE: 9002 can only be the stage feature service, 9103
// only the QE CDN.
ServiceHosts LoopbackHosts() {
  ServiceHosts hosts = ServiceHosts::Defaults();
  hosts.featureService[0] = "127.0.0.1:9001";
  hosts.featureService[1] = "127.0.0.1:9002";
  hosts.featureService[2] = "127.0.0.1:9003";
  hosts.productCdn[0] = "127.0.0.1:9101";
  hosts.productCdn[1] = "127.0.0.1:9102";
  hosts.productCdn[2] = "127.0.0.1:9103";
  return hosts;
}

TEST(ConfigXmlTest, DefaultsAndBooleans) {
  ConfigXml config(ServiceHosts::Defaults());
  EXPECT_EQ("PROD", config.getEnvironment());
  EXPECT_EQ("en_US", config.getAppLocale());
  EXPECT_FALSE(config.isHideVersion());
  EXPECT_FALSE(config.isSkipLaunch());
  EXPECT_FALSE(config.isSkipZepLaunch());
  EXPECT_FALSE(config.isHidePIIScreen());
  EXPECT_FALSE(config.isShowInstallOptions());
  EXPECT_FALSE(config.isSkipUpdateInfo());
  EXPECT_FALSE(config.isHideProductLaunch());

  // Only letter case is forgiven. Surrounding blanks, other words for yes and longer words that
  // begin with "true" all give false.
  struct Case {
    const char* value;
    bool expected;
  } cases[] = {{"true", true},   {"TRUE", true},  {"True", true}, {" true", false},
               {"true ", false}, {"1", false},    {"yes", false}, {"", false},
               {"false", false}, {"truex", false}};
  for (const Case& c : cases) {
    config.setValue("skipLaunch", c.value);
    EXPECT_EQ(c.expected, config.isSkipLaunch()) << "'" << c.value << "'";
  }
}

TEST(ConfigXmlTest, ReadsNeverInsert) {
  ConfigXml config(ServiceHosts::Defaults());
  // Each read is followed by hasValue on the same key, since an inserted empty entry would look
  // just like an absent one to getValue.
  EXPECT_EQ("", config.getValue("nothing"));
  EXPECT_FALSE(config.hasValue("nothing"));
  EXPECT_EQ("", config.getCarouselType());
  EXPECT_FALSE(config.hasValue("carouselType"));
  EXPECT_FALSE(config.isHideVersion());
  EXPECT_FALSE(config.hasValue("hideVersion"));

  config.setProductInstallLocation("/opt/x");
  config.setProductDownloadLocation("/home/u/Downloads");
  config.setProductInstallLanguage("fr_FR");
  config.setAppLocale("de_DE");
  EXPECT_EQ("/opt/x", config.getProductInstallLocation());
  EXPECT_EQ("/home/u/Downloads", config.getProductDownloadLocation());
  EXPECT_EQ("fr_FR", config.getProductInstallLanguage());
  EXPECT_EQ("de_DE", config.getAppLocale());
  config.setValue("environment", "QE");
  EXPECT_EQ("QE", config.getEnvironment());

  char arg0[] = "Install";
  char* argv[] = {arg0, nullptr};
  config.setCommandLineArgs(1, argv);
  int argc = 0;
  char** got = nullptr;
  config.getCommandLineArgs(argc, got);
  EXPECT_EQ(1, argc);
  // Compares the pointers, not the strings: the array handed in must come back itself, not a copy.
  EXPECT_EQ(argv, got);
}

TEST(ConfigXmlTest, LoadESDConfig) {
  UtilLogRecorder log;
  ConfigXml config(ServiceHosts::Defaults());
  const std::string xml =
      "<Config><UIConfig>"
      "<HideVersion>true</HideVersion><SkipLaunch>TRUE</SkipLaunch>"
      "<SkipZepLaunch>false</SkipZepLaunch><HidePIIScreen> true</HidePIIScreen>"
      "<ShowInstallOptions>True</ShowInstallOptions><CarouselType>a&amp;b</CarouselType>"
      "<HideProductLaunch>true</HideProductLaunch>"
      "<LaunchProductDetail><ProductInfo><SAPCode>ABC</SAPCode></ProductInfo>"
      "</LaunchProductDetail>"
      "</UIConfig></Config>";
  ASSERT_TRUE(config.loadESDConfig(xml));
  EXPECT_TRUE(config.isHideVersion());
  EXPECT_TRUE(config.isSkipLaunch());
  EXPECT_FALSE(config.isSkipZepLaunch());
  // The element holds " true"; its leading blank survives parsing, so the option counts as false.
  EXPECT_FALSE(config.isHidePIIScreen());
  EXPECT_TRUE(config.isShowInstallOptions());
  EXPECT_TRUE(config.isHideProductLaunch());
  EXPECT_EQ("a&amp;b", config.getCarouselType());  // the XML text, escapes kept
  // The stored text includes the ProductInfo tags themselves, whereas the plain options hold only
  // what is inside their element.
  EXPECT_EQ("<ProductInfo><SAPCode>ABC</SAPCode></ProductInfo>",
            config.getValue("launchProductDetail"));
  // The log shows the stored spelling, "TRUE", not the lower-cased form that isSkipLaunch
  // compares.
  EXPECT_EQ(1, log.Count("30|ConfigXml|hideVersion = true, skipLaunch = TRUE"));

  // Without UIConfig every key is stored empty, overwriting what was there.
  ASSERT_TRUE(config.loadESDConfig("<Config><Other/></Config>"));
  for (const char* key :
       {"hideVersion", "skipLaunch", "skipZepLaunch", "hidePIIScreen", "showInstallOptions",
        "carouselType", "hideProductLaunch", "launchProductDetail"}) {
    // Both checks are needed: getValue alone returns empty for an absent key too, and only
    // hasValue shows that the load stored one.
    EXPECT_TRUE(config.hasValue(key)) << key;
    EXPECT_EQ("", config.getValue(key)) << key;
  }

  // Text that is not XML changes nothing.
  config.setValue("skipLaunch", "true");
  // The elements are never closed, so parsing fails. The previous load had emptied skipLaunch; it
  // was set to "true" just before so that a failed load that still wrote its empty values would be
  // noticed.
  EXPECT_FALSE(config.loadESDConfig("<Config><UIConfig>"));
  EXPECT_TRUE(config.isSkipLaunch());
}

TEST(ConfigXmlTest, ServiceUrlsByEnvironment) {
  ConfigXml config(LoopbackHosts());
  struct Case {
    const char* environment;
    const char* featureHost;
    const char* cdnHost;
  } cases[] = {
      {"PROD", "127.0.0.1:9001", "127.0.0.1:9101"},
      {"STG", "127.0.0.1:9002", "127.0.0.1:9102"},
      {"STAGE", "127.0.0.1:9002", "127.0.0.1:9102"},
      {"QE", "127.0.0.1:9003", "127.0.0.1:9103"},
      {"stg", "127.0.0.1:9001", "127.0.0.1:9101"},
      {"qe", "127.0.0.1:9001", "127.0.0.1:9101"},
      {"", "127.0.0.1:9001", "127.0.0.1:9101"},
      {"DEV", "127.0.0.1:9001", "127.0.0.1:9101"},
  };
  // One object serves all rows, so the addresses must follow the environment as it changes.
  // Lower-case "stg" and "qe", the empty string and unknown names all land on the production ports
  // 9001 and 9101.
  for (const Case& c : cases) {
    config.setValue("environment", c.environment);
    const std::string feature = std::string("https://") + c.featureHost + "/velna-ffc-external";
    const std::string cdn = std::string("https://") + c.cdnHost;
    EXPECT_EQ(feature, config.getFeatureServiceBaseURL()) << c.environment;
    EXPECT_EQ(feature + "/core/v3/features", config.getFeaturesURL()) << c.environment;
    EXPECT_EQ(cdn, config.getProductCDNBaseURL()) << c.environment;
    EXPECT_EQ(cdn + "/core/v4/products/all", config.getProductsURL()) << c.environment;
  }
}

TEST(ConfigXmlTest, ApplicationsUrlOrder) {
  UtilLogRecorder log;
  ConfigXml config(LoopbackHosts());
  config.setValue("environment", "QE");
  VORERaruz::OSUtils::OSVersion version;
  // The expected address is built from the running system's own version, so the test is not tied
  // to one release. Without a version there is nothing to compare, hence the assertion that stops
  // the test.
  ASSERT_TRUE(VORERaruz::OSUtils::GetCurrentOSVersion(version));
  std::string osVersion;
  VORERaruz::OSUtils::GetOSVersionStringFromOSVersion(version, osVersion);
  const std::string expected =
      "https://127.0.0.1:9103/core/v1/applications"
      "?name=Vorella&name=VIDOR&osVersion=" +
      osVersion + "&platform=osx10";
  // QE selects port 9103. osVersion stands before platform because the pairs are sorted by name,
  // while the two name pairs keep the order in which they were added.
  EXPECT_EQ(expected, config.getApplicationsServiceURL());
  EXPECT_EQ(1, log.Count("30|ConfigXml|The resolved URL for package service is " + expected));
}

TEST(ConfigXmlTest, DefaultConstructorReadsTheServiceHostsFile) {
  velna::testing::ScopedSandboxRoot sandbox;
  // The file has to be in place before the object is built, because the default constructor loads
  // the hosts. It names only the production CDN, so the feature service address checked below must
  // still be the built-in default.
  sandbox.dir().WriteFile("etc/velna/service-hosts.conf",
                          "product-cdn.production = 127.0.0.1:4443\n", 0644);
  ConfigXml config;
  EXPECT_EQ("https://127.0.0.1:4443", config.getProductCDNBaseURL());
  EXPECT_EQ("https://features.velna.com/velna-ffc-external", config.getFeatureServiceBaseURL());
}

// One writer and several readers at once; run under the sanitizers this
// shows that reads neither race with writes nor insert.
TEST(ConfigXmlTest, ConcurrentReadersAndWriter) {
  ConfigXml config(ServiceHosts::Defaults());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      config.setValue("proxyUserName", "user" + std::to_string(i));
      // The length runs from 0 to 49 over and over, so the stored string keeps growing and
      // shrinking while the readers are at work.
      config.setValue("proxyPassword", std::string(i % 50, 'p'));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      // The reads cover absent keys, a key being rewritten and, through getProductsURL, the hosts
      // as well as the map. A reader may find the flag already set and do no reads at all.
      while (!stop) {
        (void)config.getValue("proxyUserName");
        (void)config.getCarouselType();
        (void)config.isSkipLaunch();
        (void)config.getProductsURL();
      }
    });
  }
  // The writer raises the flag after its last write, which lets the readers leave their loops.
  // Once all threads are joined, the checks below run without competition: the last value is that
  // of i = 1999, and the carousel reads have left no entry behind.
  writer.join();
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ("user1999", config.getValue("proxyUserName"));
  EXPECT_FALSE(config.hasValue("carouselType"));
}

}  // namespace
