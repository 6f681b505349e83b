/*
 * Checks the analytics client end to end against a local HTTP server, reading back the XML that
 * each event was posted as. The fixture holds one suite, configuration and user profile for the
 * clients a test creates. A send just queues an event, so a test first shuts a client down, which
 * posts the queue, and then parses what the server recorded. The event library underneath is
 * shared by the clients of a test: their events arrive in one sequence, and shutting one client
 * down ends sending for the others. The last tests but one replace the server's answer with
 * silence to bound how long a shutdown may block.
 */
#include "services/analytics/analytics_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "foundation/xml/xml_parser.h"
#include "services/analytics/ets.h"
#include "services/identity/zul_user_profile.h"
#include "services/testsupport/service_test_env_testutil.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "testing/recording_logger.h"

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kEventPath = "/hsmessaging/rest";

// One posted event: its code and its parameters in order.
struct Posted {
  std::string code;
  Params params;

  // Keeps posting order and any duplicates, so comparing the result with a full list also proves
  // that no property is sent twice.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& param : params) names.push_back(param.first);
    return names;
  }
  // Returns the first match. The marker "<missing>" separates a property that was not posted from
  // one posted with an empty value.
  std::string Value(const std::string& name) const {
    for (const auto& param : params) {
      if (param.first == name) return param.second;
    }
    return "<missing>";
  }
};

// Runs one query for the name attributes and one for the element texts and pairs the two lists by
// position, so parameter i gets name i and value i. A body that does not parse is reported as a
// test failure but still yields a Posted, which keeps the event count intact for the caller.
Posted ParseEvent(const std::string& body) {
  Posted posted;
  VORERaruz::XMLParser parser;
  EXPECT_TRUE(parser.initWithXMLString(body));
  parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventCode", posted.code);
  std::vector<std::string> names;
  std::vector<std::string> values;
  const std::string params = "/eventList/HostedServicesEvent/eventParamData/eventParam";
  parser.stringValueListForXQuery(params + "/@name", names, nullptr);
  parser.stringValueListForXQuery(params, values, nullptr);
  for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
    posted.params.emplace_back(names[i], values[i]);
  }
  return posted;
}

// The two products differ in selection: the first has no IsSelected element and counts as
// selected, the second says false. The suite name holds both spaces and a hyphen, because the
// ProductID of suite events drops both. CodexVersion differs at each level, so a test can tell a
// suite version from a product version.
const char* kSuite = R"(<?xml version="1.0" encoding="utf-8"?>
<SuiteInfo>
  <SuiteName>Velna Studio-Suite Pro</SuiteName>
  <CodexVersion>2026.1</CodexVersion>
  <ProductInfos>
    <ProductInfo><Name>Velna Draw</Name><InstallerType>NX</InstallerType>
      <InstallData><NXData><SAPCode>VLNA</SAPCode><CodexVersion>24.1.0</CodexVersion>
        <Platform>linux64</Platform><EsdDirectory>products/VLNA</EsdDirectory>
      </NXData></InstallData></ProductInfo>
    <ProductInfo><Name>Quartz Notes</Name><IsSelected>false</IsSelected>
      <InstallerType>NX</InstallerType>
      <InstallData><NXData><SAPCode>QRTZ</SAPCode><CodexVersion>3.2</CodexVersion>
        <Platform>linux64</Platform><EsdDirectory>products/QRTZ</EsdDirectory>
      </NXData></InstallData></ProductInfo>
  </ProductInfos>
</SuiteInfo>)";

// Member order matters: metaData_ keeps the address of config_ and profile_ is built from its
// service hosts, so config_ must be declared before both.
class AnalyticsManagerTest : public ::testing::Test {
 protected:
  AnalyticsManagerTest() : metaData_(&config_), profile_(config_.getServiceHosts()) {
    env_.AcknowledgeEvents();
    EXPECT_TRUE(metaData_.readFromSuiteXml(env_.temp().WriteFile("suite.xml", kSuite)));
    // Events that name a product take it from currentProduct, here VLNA. The pointer is borrowed
    // from the product list, so it is valid as long as that entry stays in the list.
    metaData_.currentProduct = metaData_.productsBegin()->get();
    config_.setProductInstallLanguage("fr_FR");
    config_.setProductInstallLocation("/opt/Velna/Draw");
    config_.setAppLocale("de_DE");
    profile_.parseUserProfile(R"({"userId":"U1@VelnaID","email":"u1@velna.test"})");
    profile_.getAuthorizeURL("en_US");  // makes the device id
  }
  // Runs before the members are destroyed, so the library's worker has ended while the server and
  // logger_ still exist. This matters for a test that an ASSERT leaves before its client was shut
  // down.
  ~AnalyticsManagerTest() override { etsShutDown(); }

  // The events posted once the client has shut down, in order.
  std::vector<Posted> ShutDownAndCollect(AnalyticsManager& client) {
    // shutDown blocks until the queue is posted or the drain time is over. Reading the server's
    // requests before it returns could miss events that are still queued.
    client.shutDown();
    std::vector<Posted> events;
    for (const auto& request : env_.server().Requests()) {
      // The server may record requests for other paths too; those are not events and would fail to
      // parse.
      if (request.path == kEventPath) events.push_back(ParseEvent(request.body));
    }
    return events;
  }

  velna::services_testing::ServiceTestEnvironment env_;
  velna::testing::RecordingLogger logger_;
  ConfigXml config_;
  ESDMetaData metaData_;
  ZULUserProfile profile_;
};

// Tries each mode with its expected table, adding the four names that do not depend on the mode
// (1, 2, 17 and 18). Mode 9 lies outside the range 0-6 and is expected to behave like a mode
// without names of its own.
TEST_F(AnalyticsManagerTest, EventNamesOfEveryMode) {
  const std::map<int, std::string> install = {{0, "DOVOZ_INSTALL_START"},
                                              {3, "DOVOZ_INSTALL_ZEP_INSTALL_START"},
                                              {4, "DOVOZ_INSTALL_ZEP_INSTALL_ERROR"},
                                              {5, "DOVOZ_INSTALL_ZEP_INSTALL_END"},
                                              {6, "DOVOZ_INSTALL_PRODUCT_DOWNLOAD_START"},
                                              {7, "DOVOZ_INSTALL_PRODUCT_DOWNLOAD_END"},
                                              {8, "DOVOZ_INSTALL_PRODUCT_INSTALL_START"},
                                              {9, "DOVOZ_INSTALL_PRODUCT_INSTALL_END"},
                                              {10, "DOVOZ_INSTALL_END"},
                                              {11, "DOVOZ_INSTALL_ERROR"},
                                              {12, "DOVOZ_INSTALL_CANCEL_CLICKED"},
                                              {16, "DOVOZ_INSTALL_OPTIONS_CONTINUE_CLICKED"}};
  // Suite mode differs from a plain install in three names: start, end and options continue. The
  // names about single products stay the same.
  std::map<int, std::string> suite = install;
  suite[0] = "DOVOZ_SUITE_INSTALL_START";
  suite[10] = "DOVOZ_SUITE_INSTALL_END";
  suite[16] = "DOVOZ_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED";
  const std::map<int, std::string> uninstall = {{0, "DOVOZ_UNINSTALL_START"},
                                                {10, "DOVOZ_UNINSTALL_END"},
                                                {11, "DOVOZ_UNINSTALL_ERROR"},
                                                {12, "DOVOZ_UNINSTALL_CANCEL_CLICKED"}};
  const std::map<int, std::string> update = {{0, "DOVOZ_UPDATE_START"},
                                             {3, "DOVOZ_UPDATE_ZEP_UPDATE_START"},
                                             {4, "DOVOZ_UPDATE_ZEP_UPDATE_ERROR"},
                                             {5, "DOVOZ_UPDATE_ZEP_UPDATE_END"},
                                             {6, "DOVOZ_UPDATE_PRODUCT_DOWNLOAD_START"},
                                             {7, "DOVOZ_UPDATE_PRODUCT_DOWNLOAD_END"},
                                             {8, "DOVOZ_UPDATE_PRODUCT_UPDATE_START"},
                                             {9, "DOVOZ_UPDATE_PRODUCT_UPDATE_END"},
                                             {10, "DOVOZ_UPDATE_END"},
                                             {11, "DOVOZ_UPDATE_ERROR"},
                                             {12, "DOVOZ_UPDATE_CANCEL_CLICKED"},
                                             {13, "DOVOZ_CHECK_FOR_UPDATE_START"},
                                             {14, "DOVOZ_UPDATE_AVAILABLE"},
                                             {15, "DOVOZ_NO_UPDATE_AVAILABLE"}};
  const std::map<int, std::string> none;
  struct Case {
    int mode;
    const std::map<int, std::string>& names;
    // The count is a second check on the tables themselves. Install has 12 entries and 4 common
    // ones, giving 16; update has 14 and 4, giving 18; a mode with no table is left with 4.
    size_t count;  // named indices, the four common ones included
  } cases[] = {{0, install, 16}, {1, uninstall, 8}, {2, update, 18}, {3, none, 4},
               {4, suite, 16},   {5, install, 16},  {6, none, 4},    {9, none, 4}};
  for (const Case& c : cases) {
    AnalyticsManager client(c.mode, nullptr, &config_, &metaData_, nullptr);
    size_t named = 0;
    // Goes one past 19 to cover both the index that names no event and one beyond the range; both
    // must give an empty name.
    for (int index = 0; index <= 20; ++index) {
      std::string expected;
      if (auto found = c.names.find(index); found != c.names.end()) expected = found->second;
      if (index == 1) expected = "DOVOZ_SIGN_IN_START";
      if (index == 2) expected = "DOVOZ_SIGN_IN_COMPLETE";
      if (index == 17) expected = "DATA_COLLECTION_CONSENT_ACCEPTED";
      if (index == 18) expected = "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED";
      EXPECT_EQ(expected, client.eventName(index)) << "mode " << c.mode << " index " << index;
      if (!client.eventName(index).empty()) ++named;
    }
    EXPECT_EQ(c.count, named) << "mode " << c.mode;
  }
}

TEST_F(AnalyticsManagerTest, EveryEventCarriesTheCommonPropertiesInOrder) {
  AnalyticsManager client(0, &logger_, &config_, &metaData_, nullptr);
  // The client was built with a null profile. Setting one afterwards must be enough for the user
  // and device ids to appear in the next event.
  client.setUserProfile(&profile_);
  // Extraction is set before Download but is posted after it, since the custom properties live in
  // a std::map and come out sorted by name. The position is therefore independent of the order of
  // these calls.
  client.setCustomProperty("UseBrightrailExtraction", "false");
  client.setCustomProperty("UseBrightrailDownload", "true");
  client.setCustomProperty("Locale", "overwritten");
  ASSERT_TRUE(client.sendEvent(0));
  const auto events = ShutDownAndCollect(client);
  ASSERT_EQ(1u, events.size());
  const Posted& event = events[0];
  EXPECT_EQ("DOVOZ_INSTALL_START", event.code);
  EXPECT_EQ((std::vector<std::string>{"ProductID",
                                      "ProductVersion",
                                      "ProductLanguage",
                                      "UseBrightrailDownload",
                                      "UseBrightrailExtraction",
                                      "Locale",
                                      "IsSuite",
                                      "IsLBS",
                                      "IsNonQV",
                                      "VelnaID",
                                      "DeviceID",
                                      "DOVOZ_GALVANE_VERSION",
                                      "OS",
                                      "OSBitness",
                                      "OSVersion",
                                      "SessionID",
                                      "TimeStamp",
                                      "lbsWorkflowID",
                                      "event.guid",
                                      "event.dts_end"}),
            event.Names());
  EXPECT_EQ("VLNA", event.Value("ProductID"));
  EXPECT_EQ("24.1.0", event.Value("ProductVersion"));
  EXPECT_EQ("fr_FR", event.Value("ProductLanguage"));
  EXPECT_EQ("true", event.Value("UseBrightrailDownload"));
  EXPECT_EQ("de_DE", event.Value("Locale"));  // the common property wins
  EXPECT_EQ("false", event.Value("IsSuite"));
  EXPECT_EQ("false", event.Value("IsLBS"));
  EXPECT_EQ("U1@VelnaID", event.Value("VelnaID"));
  EXPECT_EQ(profile_.getDeviceId(), event.Value("DeviceID"));
  EXPECT_EQ("1.0.0.26", event.Value("DOVOZ_GALVANE_VERSION"));
  EXPECT_EQ("linux", event.Value("OS"));
  EXPECT_EQ(client.sessionID(), event.Value("SessionID"));
  // 38 characters fit the 36 of a textual GUID plus a pair of braces. The size is asserted first
  // because front() on an empty string would be undefined.
  ASSERT_EQ(38u, client.sessionID().size());
  EXPECT_EQ('{', client.sessionID().front());
  // The user's id travels to the service but reaches the log only at TRACE.
  EXPECT_EQ(10, logger_.HighestLevelOf("U1@VelnaID"));
}

// In suite mode the index decides whose id and version an event carries: start (0) is about the
// suite, product install start (8) about the current product. SuiteName and SuiteVersion go with
// both, and SuiteName keeps the spaces and hyphen that ProductID loses.
TEST_F(AnalyticsManagerTest, SuiteEventsNameTheSuiteOrTheProductByIndex) {
  AnalyticsManager client(4, nullptr, &config_, &metaData_, &profile_);
  ASSERT_TRUE(client.sendEvent(0));
  ASSERT_TRUE(client.sendEvent(8));
  const auto events = ShutDownAndCollect(client);
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ("DOVOZ_SUITE_INSTALL_START", events[0].code);
  EXPECT_EQ("VelnaStudioSuitePro", events[0].Value("ProductID"));
  EXPECT_EQ("2026.1", events[0].Value("ProductVersion"));
  EXPECT_EQ("DOVOZ_INSTALL_PRODUCT_INSTALL_START", events[1].code);
  EXPECT_EQ("VLNA", events[1].Value("ProductID"));
  EXPECT_EQ("24.1.0", events[1].Value("ProductVersion"));
  for (const Posted& event : events) {
    EXPECT_EQ("true", event.Value("IsSuite"));
    EXPECT_EQ("Velna Studio-Suite Pro", event.Value("SuiteName"));
    EXPECT_EQ("2026.1", event.Value("SuiteVersion"));
  }
}

TEST_F(AnalyticsManagerTest, SelectionAndInstallResultSummaries) {
  // One selected product that failed and one that was not selected.
  (*metaData_.productsBegin())->errorState.on = true;
  // With the error flag set, VLNA is selected and failed, while QRTZ is unselected and counts as
  // unattempted. That gives the counts 1 selected, 0 succeeded, 1 failed and 1 unattempted.
  // Unattempted thus covers products the user did not choose.
  AnalyticsManager suite(4, nullptr, &config_, &metaData_, &profile_);
  ASSERT_TRUE(suite.sendProductSelectionEvent(16));
  ASSERT_TRUE(suite.sendInstallResultEvent(10));
  AnalyticsManager product(0, nullptr, &config_, &metaData_, &profile_);
  ASSERT_TRUE(product.sendProductSelectionEvent(16));
  // Shutting down the suite client also posts the event queued by the product client, so three
  // events arrive, in the order of the sends.
  const auto events = ShutDownAndCollect(suite);
  ASSERT_EQ(3u, events.size());

  const Posted& selection = events[0];
  EXPECT_EQ("DOVOZ_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED", selection.code);
  EXPECT_EQ(
      "{\"SelectedProducts\":[{\"CodexVersion\":\"24.1.0\",\"Platform\":\"linux64\","
      "\"SapCode\":\"VLNA\"}]}\n",
      selection.Value("ProductsSelected"));
  EXPECT_EQ("/opt/Velna/Draw", selection.Value("LocationSelected"));
  EXPECT_EQ("fr_FR", selection.Value("LanguageSelected"));

  const Posted& result = events[1];
  EXPECT_EQ("DOVOZ_SUITE_INSTALL_END", result.code);
  // The text is compared exactly, so key order, the closing newline and the null for an empty list
  // are all part of what is checked.
  EXPECT_EQ(
      "{\"FailedInstalls\":[{\"CodexVersion\":\"24.1.0\",\"Platform\":\"linux64\","
      "\"SapCode\":\"VLNA\"}],\"SelectedProducts\":[{\"CodexVersion\":\"24.1.0\","
      "\"Platform\":\"linux64\",\"SapCode\":\"VLNA\"}],\"SuccessInstalls\":null,"
      "\"UnattemptedInstalls\":[{\"CodexVersion\":\"3.2\",\"Platform\":\"linux64\","
      "\"SapCode\":\"QRTZ\"}]}\n",
      result.Value("ProductsStatus"));
  EXPECT_EQ("1", result.Value("SelectedInstallCount"));
  EXPECT_EQ("0", result.Value("SuccessInstallCount"));
  EXPECT_EQ("1", result.Value("FailedInstallCount"));
  EXPECT_EQ("1", result.Value("UnattemptedInstallCount"));
  const std::vector<std::string> names = result.Names();
  // Counted from the end: four trailing properties (TimeStamp to event.dts_end), the four counts
  // and ProductsStatus itself make 9. The status therefore comes before its counts.
  EXPECT_EQ("ProductsStatus", names[names.size() - 9]);

  // Outside suite mode the selection event has no product list.
  EXPECT_EQ("DOVOZ_INSTALL_OPTIONS_CONTINUE_CLICKED", events[2].code);
  EXPECT_EQ("<missing>", events[2].Value("ProductsSelected"));
  EXPECT_EQ("/opt/Velna/Draw", events[2].Value("LocationSelected"));
}

// Deselecting both products must still send the event, with a JSON null in place of the list
// rather than an empty array. isSelected is text, so it is set to the string "false" and not to a
// bool.
TEST_F(AnalyticsManagerTest, NothingSelectedGivesANullList) {
  for (auto it = metaData_.productsBegin(); it != metaData_.productsEnd(); ++it) {
    (*it)->isSelected = "false";
  }
  AnalyticsManager client(4, nullptr, &config_, &metaData_, nullptr);
  ASSERT_TRUE(client.sendProductSelectionEvent(16));
  const auto events = ShutDownAndCollect(client);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("{\"SelectedProducts\":null}\n", events[0].Value("ProductsSelected"));
}

TEST_F(AnalyticsManagerTest, ExtraPropertiesComeAfterTheCommonOnes) {
  AnalyticsManager client(2, nullptr, &config_, &metaData_, &profile_);
  // The progress is the first text argument here but is posted last, after the retryable flag, as
  // the table below expects.
  ASSERT_TRUE(client.sendErrorEvent(11, "42", "UpdateError", "113", "7", true));
  ASSERT_TRUE(client.sendConsentEvent(17, "Continue"));
  ASSERT_TRUE(client.sendProgressEvent(12, "57"));
  const auto events = ShutDownAndCollect(client);
  ASSERT_EQ(3u, events.size());
  struct Case {
    const char* code;
    Params extra;
  } cases[] = {
      {"DOVOZ_UPDATE_ERROR",
       {{"ErrorType", "UpdateError"},
        {"ErrorCode", "113"},
        {"ErrorSubcode", "7"},
        {"IsErrorRetryable", "true"},
        {"CurrentProgress", "42"}}},
      {"DATA_COLLECTION_CONSENT_ACCEPTED", {{"ConsentButtonLabel", "Continue"}}},
      {"DOVOZ_UPDATE_CANCEL_CLICKED", {{"CurrentProgress", "57"}}},
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(cases[i].code, events[i].code);
    const Params& params = events[i].params;
    // The offsets count back from the end, where four properties follow the extras. For the error
    // event with 5 extras, SessionID sits at size - 10 and the extras fill size - 9 up to size -
    // 5. The length is asserted first so that these subtractions cannot run below zero.
    const size_t extra = cases[i].extra.size();
    ASSERT_GE(params.size(), extra + 6);
    // The extras sit between SessionID and TimeStamp.
    EXPECT_EQ("SessionID", params[params.size() - extra - 5].first);
    EXPECT_EQ(cases[i].extra, Params(params.end() - extra - 4, params.end() - 4)) << i;
  }
}

TEST_F(AnalyticsManagerTest, WhatIsNotSent) {
  AnalyticsManager uninstall(1, nullptr, &config_, &metaData_, &profile_);
  EXPECT_FALSE(uninstall.sendEvent(16));  // no name in mode 1
  EXPECT_FALSE(uninstall.sendProductSelectionEvent(16));
  // Mode 6 has no start event but does have the common consent names, so the same client refuses
  // index 0 and accepts 17.
  AnalyticsManager package(6, nullptr, &config_, &metaData_, &profile_);
  EXPECT_FALSE(package.sendEvent(0));
  EXPECT_TRUE(package.sendEvent(17));

  AnalyticsManager install(0, nullptr, &config_, &metaData_, &profile_);
  install.setStateTransitionEvent(13, 0, 1);
  // This pair is registered, but with an index that has no name. The later false therefore comes
  // from creating the event, whereas state 14 fails because nothing is registered for it.
  install.setStateTransitionEvent(13, 1, 19);
  install.setStateTransitionEvent(22, 0, 8);
  install.setStateTransitionEvent(22, 0, 9);  // replaces
  EXPECT_TRUE(install.sendStateTransitionEvent(13, 0));
  EXPECT_FALSE(install.sendStateTransitionEvent(13, 1));  // 19: no event
  EXPECT_FALSE(install.sendStateTransitionEvent(14, 0));  // not registered
  EXPECT_TRUE(install.sendStateTransitionEvent(22, 0));

  // Events refused while sending is disabled are not kept for later: index 2 is tried twice, and
  // its code appears once in the list below.
  install.setEventsEnabled(false);
  EXPECT_FALSE(install.sendEvent(2));
  EXPECT_FALSE(install.sendErrorEvent(11, "", "", "", "", false));
  install.setEventsEnabled(true);
  EXPECT_TRUE(install.sendEvent(2));

  const auto events = ShutDownAndCollect(install);
  std::vector<std::string> codes;
  for (const Posted& event : events) codes.push_back(event.code);
  EXPECT_EQ(
      (std::vector<std::string>{"DATA_COLLECTION_CONSENT_ACCEPTED", "DOVOZ_SIGN_IN_START",
                                "DOVOZ_INSTALL_PRODUCT_INSTALL_END", "DOVOZ_SIGN_IN_COMPLETE"}),
      codes);

  // After the shut-down nothing more goes out, and nothing breaks.
  EXPECT_FALSE(install.sendEvent(0));
  // Index 0 has a name in mode 1 and this client was not shut down itself. The refusal comes from
  // the shared event library, which the other client has ended.
  EXPECT_FALSE(uninstall.sendEvent(0));
  EXPECT_FALSE(install.sendStateTransitionEvent(13, 0));
  install.setProxyAuthentication("u", "p");
  // A second shutDown, and a proxy change after the first, must be harmless.
  install.shutDown();
}

// A run that the user or a signal stopped does not wait for an event
// service that takes its posts and never answers: its short drain ends the
// post in flight and drops the rest, far within the whole drain.
TEST_F(AnalyticsManagerTest, AStoppedRunDrainsItsEventsOnlyBriefly) {
  // The server accepts the post and then stays silent, so the first event keeps the worker busy
  // until the send is aborted.
  velna::testing::HttpResponse silent;
  silent.faults.neverAnswer = true;
  env_.server().SetRoute(kEventPath, silent);
  AnalyticsManager client(0, nullptr, &config_, &metaData_, &profile_);
  ASSERT_TRUE(client.sendEvent(0));
  ASSERT_TRUE(client.sendEvent(12));
  // Makes sure the first post has reached the server before the clock starts. Otherwise the count
  // of one request below would depend on how fast the worker got going.
  ASSERT_TRUE(env_.server().WaitForRequests(1));
  const auto started = std::chrono::steady_clock::now();
  client.shutDown(AnalyticsManager::kStoppedRunDrain);
  const auto took = std::chrono::steady_clock::now() - started;
  // A guard only: the whole drain would take kShutDownDrain (10 s).
  EXPECT_LT(took, AnalyticsManager::kShutDownDrain / 2);
  // The second event was still queued when the drain ran out, so it must not have been posted
  // after the first one was aborted.
  EXPECT_EQ(1, env_.server().RequestCount(kEventPath));
  EXPECT_FALSE(client.sendEvent(0));
}

// A run that ended by itself drains its events in full; a signal then
// shortens that drain to the stopped run's, whether it comes while the
// drain is under way or before it has begun: the post in flight ends and
// the rest is dropped, far within the whole drain.
TEST_F(AnalyticsManagerTest, ASignalShortensTheWholeDrain) {
  velna::testing::HttpResponse silent;
  silent.faults.neverAnswer = true;
  env_.server().SetRoute(kEventPath, silent);
  // Both rounds use one server, and the first ends with the library shut down. The second round
  // thus also shows that a new client brings the library up again.
  for (const bool underWay : {true, false}) {
    SCOPED_TRACE(underWay ? "while the drain is under way" : "before the drain");
    velna::testing::RecordingLogger logger;
    AnalyticsManager client(0, &logger, &config_, &metaData_, &profile_);
    // The server's count runs on across the rounds, so what each round expects is relative to this
    // value: one more request, the post that hangs.
    const int before = env_.server().RequestCount(kEventPath);
    ASSERT_TRUE(client.sendEvent(0));
    ASSERT_TRUE(client.sendEvent(10));
    ASSERT_TRUE(env_.server().WaitForRequests(before + 1));
    // With no drain running, the limit is kept for the shutdown to come, which asks for 10 s but
    // must get 1 s.
    if (!underWay) client.limitShutDown(AnalyticsManager::kStoppedRunDrain);
    auto limited = std::chrono::steady_clock::now();
    // shutDown blocks its caller, so it runs on a second thread and leaves this one free to
    // shorten the drain while it is under way.
    std::thread drain([&] { client.shutDown(AnalyticsManager::kShutDownDrain); });
    if (underWay) {
      // The drain has begun: the worker has been asked to finish.
      for (int i = 0; i < 12000 && logger.Count("Waiting for the async thread") == 0; ++i) {
        // Polls for the log line that stop writes first. The bound of 12000 rounds of 10 ms, about
        // two minutes, just keeps a broken run from hanging.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      ASSERT_EQ(1, logger.Count("Waiting for the async thread"));
      // The clock restarts here, because the time to be bounded runs from the moment of the limit
      // and not from the start of the drain.
      limited = std::chrono::steady_clock::now();
      client.limitShutDown(AnalyticsManager::kStoppedRunDrain);
    }
    drain.join();
    const auto took = std::chrono::steady_clock::now() - limited;
    // A guard only: the whole drain would take kShutDownDrain (10 s).
    EXPECT_LT(took, AnalyticsManager::kShutDownDrain / 2);
    // The worker logs one warning for the whole remainder, however many events it drops. The
    // unchanged request count then confirms that the second event stayed unsent.
    EXPECT_EQ(1, logger.Count("events were not sent before the shutdown deadline; dropped"));
    EXPECT_EQ(before + 1, env_.server().RequestCount(kEventPath));
  }
}

// With configuration and product list both null, the product, locale and suite properties are left
// out altogether rather than sent empty, so the list begins with VelnaID. The user ids remain
// because they come from the profile.
TEST_F(AnalyticsManagerTest, WithoutConfigurationOnlyUserVersionOsAndSession) {
  AnalyticsManager client(0, nullptr, nullptr, nullptr, &profile_);
  ASSERT_TRUE(client.sendEvent(10));
  const auto events = ShutDownAndCollect(client);
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ((std::vector<std::string>{"VelnaID", "DeviceID", "DOVOZ_GALVANE_VERSION", "OS",
                                      "OSBitness", "OSVersion", "SessionID", "TimeStamp",
                                      "lbsWorkflowID", "event.guid", "event.dts_end"}),
            events[0].Names());
}

}  // namespace
