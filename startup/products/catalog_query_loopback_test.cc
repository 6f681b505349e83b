/*
 * Runs the catalog query end to end, from a driver XML through a real HTTPS download to the
 * rewritten driver data. The fixture reads the driver XML into an ESDMetaData whose configuration
 * names the loopback server as product CDN. Each test first gives the server its answer for the
 * catalog path, then resolves on its own thread, and last compares the result code and the driver
 * data. The temporary folder must be empty after each query, since the download removes its
 * private folder whatever the outcome.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

#include "foundation/base/clock.h"
#include "foundation/threading/thread_stop.h"
#include "package_manager/asset_download_handle.h"
#include "package_manager/http_user_agent.h"
#include "startup/config/config_xml.h"
#include "startup/products/catalog_dependency_resolver.h"
#include "startup/products/esd_meta_data.h"
#include "startup/testsupport/xml_query_testutil.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using velna::catalog::CatalogQueryResult;
using velna::startup_testing::XmlValueAt;
using velna::testing::HttpResponse;
using velna::testing::ScopedEnv;
using velna::testing::ScopedNoProxyEnvironment;

constexpr const char* kCatalogPath = "/core/v4/products/all";

constexpr const char* kCatalog = R"(<?xml version="1.0" encoding="UTF-8"?>
<channels>
  <channel name="beta"><products>
    <product id="VLNA" version="10.0"><platforms>
      <platform id="osx10"/>
      <platform id="osx10-64"><languageSet baseVersion="10.0" buildGuid="g-10" productVersion="10.0.4"/></platform>
    </platforms></product>
    <product id="VLNA" version="9.5"><platforms><platform id="osx10-64"/></platforms></product>
    <product id="VXPS" version="24.3"><platforms><platform id="osx10-64">
      <languageSet baseVersion="24.0" buildGuid="p-24.3" productVersion="24.3.0.2"/></platform></platforms></product>
  </products></channel>
</channels>)";

// The channel holds a space so that the request shows its percent-encoding. CodexVersion starts at
// 24.0, unlike the catalog's 24.3, so an untouched driver can be told from a resolved one.
constexpr const char* kDriver =
    "<DriverInfo><ProductInfo><SAPCode>VXPS</SAPCode><CodexVersion>24.0</CodexVersion>"
    "<Platform>osx10-64</Platform><BaseVersion>24.0</BaseVersion>"
    "<SupportedLanguages><Language locale=\"en_US\"/></SupportedLanguages>"
    "<Dependencies><FFCChannel>beta test</FFCChannel>"
    "<Dependency><SAPCode>VLNA</SAPCode><BaseVersion>10.0</BaseVersion></Dependency>"
    "</Dependencies></ProductInfo></DriverInfo>";

using velna::testing::FolderEntries;

// The real time, standing still until `server` has logged a request: a
// bound measured on it counts from the moment the service holds the request,
// however long a loaded machine takes to connect and send it. It moves on
// anyway after a minute, so that a request that never comes cannot hold the
// bound for good.
class ClockFromTheFirstRequest : public velna::Clock {
 public:
  explicit ClockFromTheFirstRequest(const velna::testing::TestHttpServer& server)
      : server_(server), made_(std::chrono::steady_clock::now()) {}

  // The call that starts the time returns 0, as do those before it, so the clock doesn't jump when
  // the request comes. With a time-out of 1500 the download computes its deadline as 0 + 1500, and
  // polls read 0 until the server has logged a request.
  int64_t MonotonicMillis() const override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!startedAt_) {
      // Written only until the time starts: a request that comes after the minute has run out
      // leaves this false.
      arrived_ = server_.RequestCount() > 0;
      if (!arrived_ && now - made_ < std::chrono::minutes(1)) return 0;
      startedAt_ = now;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - *startedAt_).count();
  }
  int64_t WallMillis() const override { return velna::SystemClock().WallMillis(); }
  // Sleeps in real time even while MonotonicMillis() stands still, so the download's polling loop
  // keeps its pace and can notice the request.
  void SleepMillis(int64_t millis) const override { velna::SystemClock().SleepMillis(millis); }

  // Whether the time started with a request (not at the minute's end).
  bool RequestArrived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }
  // When the time started (the steady clock's now until it has).
  std::chrono::steady_clock::time_point StartedAt() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return startedAt_.value_or(std::chrono::steady_clock::now());
  }

 private:
  const velna::testing::TestHttpServer& server_;
  const std::chrono::steady_clock::time_point made_;
  mutable std::mutex mutex_;  // guards the two below
  mutable std::optional<std::chrono::steady_clock::time_point> startedAt_;
  mutable bool arrived_ = false;
};

// The catalog service on a loopback HTTPS server whose CA is trusted, with
// the machine's proxies switched off and the product CDN pointed at it.
class CatalogLoopbackTest : public ::testing::Test {
 protected:
  CatalogLoopbackTest()
      : caFile_("VELNA_CA_FILE", ca_.WriteCertificate(temp_.Path("ca.pem"))),
        server_(velna::testing::MakeTlsStreamFactory(ca_.ValidServer())) {}

  // The host must be in the configuration before a query runs, and the driver must be read before
  // DriverData(), which follows currentProduct.
  void SetUp() override {
    velna::config::ServiceHosts hosts = velna::config::ServiceHosts::Defaults();
    hosts.productCdn[0] = server_.HostPort();
    config_.setServiceHosts(hosts);
    list_.reset(new ESDMetaData(&config_));
    ASSERT_TRUE(list_->readFromDriverXml(temp_.WriteFile("Driver.xml", kDriver)));
    before_ = DriverData();
  }

  std::string DriverData() const {
    return list_->currentProduct->properties.getValue(ESDProductInfo::kDriverXMLData);
  }

  // The order of these members matters: the certificate file needs temp_ and ca_, the server needs
  // ca_, and list_ keeps working with config_ and so has to be destroyed before it.
  ScopedNoProxyEnvironment noProxy_;
  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TempDir temp_;
  velna::testing::TestCertificateAuthority ca_;
  ScopedEnv caFile_;
  velna::testing::TestHttpServer server_;
  ConfigXml config_;
  std::unique_ptr<ESDMetaData> list_;
  std::string before_;
};

TEST_F(CatalogLoopbackTest, ResolvesFromTheCatalogService) {
  server_.SetStrict(true);
  server_.SetRoute(kCatalogPath, HttpResponse::Text(200, kCatalog));
  EXPECT_EQ(CatalogQueryResult::kRead, list_->resolveDependenciesFromCatalog());

  const std::string xml = DriverData();
  const std::string dep = "/DriverInfo/ProductInfo/Dependencies/Dependency";
  EXPECT_EQ("osx10-64", XmlValueAt(xml, dep + "/Platform"));
  EXPECT_EQ("10.0", XmlValueAt(xml, dep + "/CodexVersion"));
  // Resolving replaces the dependency's BaseVersion with the CodexVersion checked above, rather
  // than keeping both.
  EXPECT_EQ("<absent>", XmlValueAt(xml, dep + "/BaseVersion"));
  EXPECT_EQ("g-10", XmlValueAt(xml, dep + "/BuildGuid"));
  EXPECT_EQ("10.0.4", XmlValueAt(xml, dep + "/BuildVersion"));
  EXPECT_EQ("24.3", XmlValueAt(xml, "/DriverInfo/ProductInfo/CodexVersion"));
  EXPECT_EQ("p-24.3", XmlValueAt(xml, "/DriverInfo/ProductInfo/BuildGuid"));
  EXPECT_EQ("24.3.0.2", XmlValueAt(xml, "/DriverInfo/ProductInfo/BuildVersion"));
  EXPECT_EQ("24.3", list_->currentProduct->codexVersion);

  const auto requests = server_.Requests();
  // Fatal on purpose, because back() on an empty list is undefined.
  ASSERT_GE(requests.size(), 1u);
  const auto& request = requests.back();
  EXPECT_EQ("GET", request.method);
  // The leading "&" is expected: the address gets a "?" and then each parameter with its own "&",
  // the first included.
  EXPECT_EQ(
      "&channel=beta%20test&channel=qvm&channel=noqv&platform=osx10&platform=osx10-64"
      "&payload=true&productType=Desktop&_type=xml",
      request.query);
  EXPECT_EQ("fbwm-eqzhbt-cttlayl", request.Header("x-velna-app-id"));
  EXPECT_EQ("KT_RB_WLM_3_2", request.Header("x-api-key"));
  EXPECT_EQ(velna::Vorella::HTTPUserAgent::getHTTPUserAgentForFFC(),
            request.Header("User-Agent"));
  EXPECT_TRUE(FolderEntries(sandbox_.Path("tmp")).empty());
}

TEST_F(CatalogLoopbackTest, FailedDownloadLeavesTheDriverXmlAlone) {
  HttpResponse endless = HttpResponse::Text(200, kCatalog);
  endless.faults.noContentLength = true;
  endless.faults.extraBytes = -1;
  // The two error answers carry the valid catalog as body, so only their status can fail them. If
  // the body were used anyway, codexVersion would move from 24.0 to 24.3.
  const std::pair<const char*, HttpResponse> answers[] = {
      {"404", HttpResponse::Text(404, kCatalog)},
      {"403", HttpResponse::Text(403, kCatalog)},
      // Given up once it is larger than any catalog may be.
      {"an answer without length and without end", endless},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    server_.SetRoute(kCatalogPath, answer);
    EXPECT_EQ(CatalogQueryResult::kNotDownloaded, list_->resolveDependenciesFromCatalog());
    EXPECT_EQ(before_, DriverData());
    EXPECT_EQ("24.0", list_->currentProduct->codexVersion);
    EXPECT_GE(server_.RequestCount(kCatalogPath), 1);
    EXPECT_TRUE(FolderEntries(sandbox_.Path("tmp")).empty());
  }
}

TEST_F(CatalogLoopbackTest, ServiceThatNeverAnswersIsGivenUp) {
  HttpResponse silent = HttpResponse::Text(200, kCatalog);
  silent.faults.neverAnswer = true;
  server_.SetRoute(kCatalogPath, silent);
  ClockFromTheFirstRequest clock(server_);
  velna::catalog::CatalogDownloadOptions options;
  options.clock = &clock;
  // At the default poll interval of 100 ms this is about fifteen polls after the request is seen.
  options.timeoutMillis = 1500;
  options.makeTransfer = [] {
    velna::PackageDownloadManager::AssetDownloadOptions fast;
    fast.tick = std::chrono::milliseconds(5);
    return velna::catalog::MakePackageDownloadTransfer(fast);
  };
  EXPECT_EQ(CatalogQueryResult::kNotDownloaded,
            velna::catalog::ResolveDependenciesFromCatalog(*list_, options));
  // Leaves ample room for the transfer to close and join its threads, yet stays far below the
  // default time-out of 180 seconds, so it shows that the 1500 ms were applied.
  EXPECT_LT(std::chrono::steady_clock::now() - clock.StartedAt(), std::chrono::seconds(30));
  // Rules out that the clock was started by its one-minute limit, in which case the time-out would
  // say nothing about a silent service.
  EXPECT_TRUE(clock.RequestArrived());
  EXPECT_GE(server_.RequestCount(kCatalogPath), 1);
  EXPECT_EQ(before_, DriverData());
  EXPECT_TRUE(FolderEntries(sandbox_.Path("tmp")).empty());
}

// A catalog that came but is no catalog resolves nothing and says so: the
// driver XML is stored again unchanged in substance.
TEST_F(CatalogLoopbackTest, ACatalogThatDoesNotParseIsUnreadable) {
  // The status is 200 throughout, so the download itself ends well and the result has to come from
  // reading the text: kUnreadable, not kNotDownloaded.
  for (const char* body : {"<channels><channel>", "", "{\"channels\": []}"}) {
    SCOPED_TRACE(body);
    server_.SetRoute(kCatalogPath, HttpResponse::Text(200, body));
    EXPECT_EQ(CatalogQueryResult::kUnreadable, list_->resolveDependenciesFromCatalog());
    EXPECT_EQ("24.0", list_->currentProduct->codexVersion);
    // Compares the value and not the whole text with before_, because the XML has been stored anew
    // and may be written differently.
    EXPECT_EQ("24.0", XmlValueAt(DriverData(), "/DriverInfo/ProductInfo/CodexVersion"));
    EXPECT_TRUE(FolderEntries(sandbox_.Path("tmp")).empty());
  }
}

// The run's cancel (the thread's stop flag), set once the service holds the
// request it never answers, ends the query as cancelled, not as a failed
// download, long before the query's own time-out.
TEST_F(CatalogLoopbackTest, TheRunsCancelEndsTheQueryOfAServiceThatNeverAnswers) {
  // Atomic because the server's handler sets it while the querying thread polls it.
  std::atomic<bool> stop{false};
  server_.SetRouteHandler(kCatalogPath, [&stop](const velna::testing::HttpRequestRecord&) {
    HttpResponse silent = HttpResponse::Text(200, kCatalog);
    silent.faults.neverAnswer = true;
    stop.store(true);
    return silent;
  });
  // Starts as a value the test doesn't expect, so the check below can't pass without the query's
  // own answer.
  CatalogQueryResult result = CatalogQueryResult::kRead;
  {
    // The flag applies to the calling thread, which is also the one that polls the transfer, so
    // the scope must enclose the query.
    VORERaruz::ThreadStopScope scope(stop);
    result = list_->resolveDependenciesFromCatalog();
  }
  EXPECT_EQ(CatalogQueryResult::kCancelled, result);
  // Shows that the handler ran, and so that the request had reached the service when the cancel
  // came.
  EXPECT_TRUE(stop.load());
  EXPECT_EQ(before_, DriverData());
  EXPECT_EQ("24.0", list_->currentProduct->codexVersion);
  EXPECT_TRUE(FolderEntries(sandbox_.Path("tmp")).empty());
}

}  // namespace
