// The service clients against the stand-in web services program
// (velna-web-services) over HTTPS: the installer's configuration file points
// the identity, installer-pages and event-service hosts of every
// environment at it, as the demo does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "services/analytics/ets.h"
#include "services/analytics/ets_manager.h"
#include "services/identity/zul_user_profile.h"
#include "services/testsupport/service_test_env_testutil.h"
#include "testing/recording_logger.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/web_services_process.h"

namespace {

using velna::testing::WebServicesProcess;

constexpr const char* kUserId = "4F1C2A7E9B0D3E5A6C8B1F20@VelnaID";
constexpr const char* kEmail = "ada.marlow@velna.test";
constexpr const char* kPassword = "velna-demo";
// Where the sign-in view finds the device token in the final redirect: 14
// characters after the redirect base.
constexpr size_t kTokenOffsetAfterBase = 14;

// The parameters of a recorded event body, in order, and its code.
struct PostedEvent {
  // Compared with the handle that etsCreateEvent returned, which is the same text.
  std::string guid;
  std::string code;
  // Parallel to values: the name at index i belongs to the value at index i.
  std::vector<std::string> names;
  std::vector<std::string> values;

  // Returns the first value under a name. The marker for an absent name keeps it apart from a
  // parameter that is present but empty. The loop checks both lengths because the two lists come
  // from separate queries.
  std::string Value(const std::string& name) const {
    for (size_t i = 0; i < names.size() && i < values.size(); ++i) {
      if (names[i] == name) return values[i];
    }
    return "<missing>";
  }
};

// Reads one posted body back into its parts. Both parameter queries walk the same eventParam
// elements, which is what keeps names and values in step.
PostedEvent ParsePosted(const std::string& body) {
  PostedEvent event;
  VORERaruz::XMLParser parser;
  // EXPECT and not ASSERT, because GoogleTest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(parser.initWithXMLString(body)) << body;
  const std::string root = "/eventList/HostedServicesEvent";
  parser.stringValueForXQuery(root + "/eventGuid", event.guid);
  parser.stringValueForXQuery(root + "/eventCode", event.code);
  parser.stringValueListForXQuery(root + "/eventParamData/eventParam/@name", event.names,
                                  nullptr);
  parser.stringValueListForXQuery(root + "/eventParamData/eventParam", event.values, nullptr);
  return event;
}

// Runs the real clients against a separate server process. A test calls Start first, since that
// writes the configuration its profiles and events use, and then StartEvents if it sends events.
class StandInServicesTest : public ::testing::Test {
 protected:
  // The event library keeps state outside the fixture and was given a pointer to logger_. The
  // destructor body runs before the members are destroyed, so the library is shut down while the
  // logger and the server still exist. Tests that shut it down themselves reach this call a second
  // time.
  ~StandInServicesTest() override { etsShutDown(); }

  // Starts the program with `faults` and points the configuration at it:
  // production hosts as 127.0.0.1, the other environments as localhost (the
  // server's certificate names both), a secret per environment.
  void Start(std::vector<std::string> faults = {}) {
    // The old variable goes before a new one is set; otherwise its restoring of the earlier value
    // would come last and undo the new setting.
    caFile_.reset();
    services_.reset();
    services_ = std::make_unique<WebServicesProcess>(velna::testing::WebServicesProcessOptions{
        VELNA_WEB_SERVICES, VELNA_WEB_SERVICES_FIXTURES, work_.path(), true,
        std::move(faults)});
    ASSERT_NE(0, services_->port());
    caFile_ = std::make_unique<velna::testing::ScopedEnv>("VELNA_CA_FILE", services_->caFile());
    // The port is known only once the program runs, so the configuration has to be written after
    // the start.
    const std::string port = std::to_string(services_->port());
    std::string config = velna::services_testing::ServiceHostsConfig("127.0.0.1:" + port);
    for (const char* environment : {"stage", "dev1", "dev2", "qa1", "qa2"}) {
      config += std::string("identity.") + environment + " = localhost:" + port + "\n";
      config += std::string("identity-client-secret.") + environment + " = secret-" +
                environment + "\n";
    }
    sandbox_.dir().WriteFile("etc/velna/service-hosts.conf", config, 0644);
  }

  // Signs in on the page of `profile`'s authorize URL; returns the device
  // token as the sign-in view reads it from the redirect.
  std::string SignInOnPage(ZULUserProfile& profile, const std::string& password = kPassword) {
    // getAuthorizeURL gives the profile a new device id, so each sign-in yields a token for that
    // id and outdates earlier ones.
    const std::string redirect =
        velna::testing::SignInOnPage(profile.getAuthorizeURL("en_US"), kEmail, password);
    // Also right for the environments on localhost, because Start changes just their identity host
    // and secret, not the installer-pages host.
    const std::string base = "https://127.0.0.1:" + std::to_string(services_->port()) + "/";
    // Tests whether the redirect begins with the base. After a failed sign-in it does not, and the
    // caller gets an empty token.
    if (redirect.rfind(base, 0) != 0) return "";
    const size_t start = base.size() + kTokenOffsetAfterBase;
    // With port 8443 the base has 23 characters, so the token starts at 23 + 14 = 37 and runs to
    // the next ampersand. Without an ampersand the length becomes very large, and substr stops at
    // the end of the text.
    return redirect.substr(start, redirect.find('&', start) - start);
  }

  void StartEvents() {
    // The library keeps using the logger for later messages, so it has to be a member and not a
    // local variable.
    ASSERT_EQ(0, etsInit(&logger_, kEtsEnvironmentProduction, nullptr, nullptr));
    ASSERT_EQ(0, etsCreateCAD(&cad_, "DOVOZ_client", "1.0.0.26", "DOVOZ"));
  }

  // Creates an event without sending it. The returned handle is also the event's GUID, which tests
  // compare with the posted one.
  const char* NewEvent(const char* code = "DOVOZ_INSTALL_START") {
    const char* handle = nullptr;
    EXPECT_EQ(0, etsCreateEvent(&handle, code, "NULL_SUB_CODE", "", nullptr, nullptr, nullptr));
    return handle;
  }

  // Returns all events recorded since Start, in the order of arrival, so a test that looks more
  // than once must skip those it has already seen.
  std::vector<PostedEvent> Posted() const {
    std::vector<PostedEvent> events;
    for (const std::string& body : services_->RecordedEvents()) {
      events.push_back(ParsePosted(body));
    }
    return events;
  }

  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TempDir work_;
  // Has to be declared after work_, whose path it uses. It keeps the users the identity library
  // stores inside the test's own folder.
  velna::testing::ScopedEnv store_{"VELNA_ZUL_STORE", work_.Path("zul/users.json")};
  velna::testing::RecordingLogger logger_;
  std::unique_ptr<WebServicesProcess> services_;
  // Empty until Start, because the certificate file comes from the running program.
  std::unique_ptr<velna::testing::ScopedEnv> caFile_;
  const char* cad_ = nullptr;
};

TEST_F(StandInServicesTest, SignInByDeviceTokenEndToEnd) {
  Start();
  velna::services_testing::InstallIdentityLibraryStandIn(sandbox_);
  ZULUserProfile profile;
  profile.setMachineNameSource([](std::string& name) {
    name = "Ada's Box & Co";
    return 0;
  });
  EXPECT_FALSE(profile.getDefaultUserForClientId());  // nobody signed in yet

  const std::string token = SignInOnPage(profile);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ("Ada%27s%20Box%20%26%20Co", profile.getDeviceName());
  profile.setDeviceToken(token);
  ASSERT_TRUE(profile.initWithDeviceToken());
  EXPECT_EQ(kUserId, profile.getUserId());
  EXPECT_EQ(kEmail, profile.getEmail());
  EXPECT_FALSE(profile.getAccessToken().empty());

  // The sign-in is kept on the machine by the identity library, which
  // accepts the service's device token.
  ASSERT_TRUE(profile.storeDeviceToken());
  // Knows nothing of the sign-in above except through the library's store.
  ZULUserProfile later;
  ASSERT_TRUE(later.getDefaultUserForClientId());
  EXPECT_EQ(kUserId, later.getUserId());
  EXPECT_EQ(profile.getDeviceId(), later.getDeviceId());

  // A wrong password never reaches the redirect.
  EXPECT_EQ("", SignInOnPage(profile, "wrong"));
}

TEST_F(StandInServicesTest, EnvironmentsReachTheirHostsAndTheDeviceNameFallsBack) {
  Start();
  const std::string port = std::to_string(services_->port());
  struct Case {
    const char* environment;
    std::string host;
    std::string secret;
  } cases[] = {
      {"PROD", "127.0.0.1:" + port, velna::services_testing::kTestSecret},
      {"STG", "localhost:" + port, "secret-stage"},
      {"PRODUCTION", "127.0.0.1:" + port, velna::services_testing::kTestSecret},
      {"STAGE", "localhost:" + port, "secret-stage"},
      {"stage", "localhost:" + port, "secret-stage"},  // unknown: the last one stays
      {"DEV1", "localhost:" + port, "secret-dev1"},
      {"DEV2", "localhost:" + port, "secret-dev2"},
      {"QA1", "localhost:" + port, "secret-qa1"},
      {"QA2", "localhost:" + port, "secret-qa2"},
      {"Prod", "localhost:" + port, "secret-qa2"},
  };
  // One profile serves all rows, since the rows with unknown names check that the previous
  // environment stays.
  ZULUserProfile profile;
  // A status other than 0 makes the profile fall back to a GUID of 32 digits, whose length is
  // checked below.
  profile.setMachineNameSource([](std::string&) { return 1; });
  for (const Case& c : cases) {
    profile.setEnvironment(c.environment);
    EXPECT_EQ(c.host, profile.getHost()) << c.environment;
    // The environments other than production share one host, so the secret is what tells them
    // apart. "Prod" after "QA2", for example, must still give secret-qa2.
    EXPECT_EQ(c.secret, profile.getClientSecret()) << c.environment;
    // The whole sign-in goes to the environment's host.
    const std::string token = SignInOnPage(profile);
    ASSERT_FALSE(token.empty()) << c.environment;
    EXPECT_EQ(32u, profile.getDeviceName().size());
    profile.setDeviceToken(token);
    EXPECT_TRUE(profile.initWithDeviceToken()) << c.environment;
    EXPECT_EQ(kUserId, profile.getUserId());
  }
}

TEST_F(StandInServicesTest, ARefusedTokenLeavesNobodySignedIn) {
  Start({"token-401"});
  ZULUserProfile profile;
  // Puts somebody in the profile first, so the empty members below show that the refusal cleared
  // them.
  profile.parseUserProfile(R"({"userId":"U0@VelnaID","email":"u0@velna.test"})");
  const std::string token = SignInOnPage(profile);
  ASSERT_FALSE(token.empty());
  profile.setDeviceToken(token);
  // True despite the 401: the token was sent and an answer came back. The empty user id is what
  // shows the refusal.
  EXPECT_TRUE(profile.initWithDeviceToken());
  EXPECT_EQ("", profile.getUserId());
  EXPECT_EQ("", profile.getEmail());
  EXPECT_EQ("", profile.getAccessToken());

  profile.setDeviceToken("");
  EXPECT_FALSE(profile.initWithDeviceToken());
}

TEST_F(StandInServicesTest, EventsArePostedAcknowledgedAndCarryTheirPropertiesInOrder) {
  Start();
  StartEvents();
  const char* handle = NewEvent();
  const std::string guid = handle;
  ASSERT_EQ(0, etsSetEventProperty(handle, "ProductID", "VLNA"));
  ASSERT_EQ(0, etsSetEventProperty(handle, "SessionID", "{S}"));
  // Setting a property again moves it to the end as well as replacing its value: ProductID,
  // SessionID becomes SessionID, ProductID, and VLNA gives way to QRTZ.
  ASSERT_EQ(0, etsSetEventProperty(handle, "ProductID", "QRTZ"));
  EXPECT_EQ(0, etsSendEvent(cad_, handle, 0));
  EXPECT_EQ(-7, etsSendEvent(cad_, handle, 0));  // sent: no longer pending

  const auto posted = Posted();
  ASSERT_EQ(1u, posted.size());
  EXPECT_EQ(guid, posted[0].guid);
  // The last four names were not set by the test; they are added behind the event's own
  // properties.
  EXPECT_EQ((std::vector<std::string>{"SessionID", "ProductID", "TimeStamp", "lbsWorkflowID",
                                      "event.guid", "event.dts_end"}),
            posted[0].names);
  EXPECT_EQ("QRTZ", posted[0].Value("ProductID"));
  EXPECT_TRUE(velna::services_testing::IsEventTimeStamp(posted[0].Value("TimeStamp")))
      << posted[0].Value("TimeStamp");
  // Both times must be identical, so they cannot come from two separate readings of the clock.
  EXPECT_EQ(posted[0].Value("TimeStamp"), posted[0].Value("event.dts_end"));
}

TEST_F(StandInServicesTest, AWrongAcknowledgementSendsTheEventOnceMore) {
  Start({"ack-wrong-case"});
  StartEvents();
  const char* handle = NewEvent();
  // Taken twice without being named: sent all the same, never a third time.
  EXPECT_EQ(0, etsSendEvent(cad_, handle, 0));
  EXPECT_EQ(-7, etsSendEvent(cad_, handle, 0));  // among the sent ones
  const auto posted = Posted();
  // One event and two posts under the same GUID: the first attempt and a single repetition.
  ASSERT_EQ(2u, posted.size());
  EXPECT_EQ(handle, posted[0].guid);
  EXPECT_EQ(handle, posted[1].guid);
  EXPECT_EQ(1, logger_.Count("ETS: Retrial also failed; Ignoring this event..."));
}

TEST_F(StandInServicesTest, QueuedEventsGoInOrderAndShutdownDrainsThem) {
  // Each answer takes 100 ms, so events are still waiting when the shutdown begins and it really
  // has something to drain.
  Start({"delay=100"});
  StartEvents();
  std::vector<std::string> guids;
  for (int i = 0; i < 5; ++i) {
    const char* handle = NewEvent();
    guids.push_back(handle);
    // A result of 0 here means that the event was queued, not that it has been delivered.
    ASSERT_EQ(0, etsSendEvent(cad_, handle, kEventSendModeAsynchronous));
  }
  // Has to return after the last post; the recorded events are read right below without any
  // further wait.
  EXPECT_EQ(0, etsShutDown());
  std::vector<std::string> posted;
  for (const PostedEvent& event : Posted()) posted.push_back(event.guid);
  EXPECT_EQ(guids, posted);
  EXPECT_EQ(0, logger_.Count("were not sent"));
}

TEST_F(StandInServicesTest, ShutdownGivesUpAtItsDeadline) {
  Start({"delay=60000"});
  StartEvents();
  {
    // The block drops the access object before the event calls that follow.
    AnalyticsFramework::ETSManager::Access access;
    // Short enough to expire long before the server's answer after 60000 ms.
    access.get()->setShutdownDeadlineMillis(300);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, etsSendEvent(cad_, NewEvent(), kEventSendModeAsynchronous));
  }
  // Makes sure that the first event is already on its way. Without this wait it might still be in
  // the queue, and the message below could count 3 events instead of 2.
  ASSERT_TRUE(services_->WaitForRecordedEvents(1));
  const auto started = std::chrono::steady_clock::now();
  // Succeeds even though events are dropped; the loss appears in the log alone.
  EXPECT_EQ(0, etsShutDown());
  // Far below the server's delay and the POST's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  // The server records an event when it arrives, before its delayed answer, so the unfinished
  // first post counts as recorded.
  EXPECT_EQ(1u, services_->RecordedEvents().size());
  EXPECT_EQ(1, logger_.Count("2 events were not sent before the shutdown deadline; dropped"));
}

TEST_F(StandInServicesTest, InstallerEventsOfEachModeReachTheService) {
  Start();
  struct Case {
    int mode;
    std::vector<int> indices;
    // The codes expected for the indices above, in order. Mode 3 has two indices but one code, so
    // one of its indices must post nothing.
    std::vector<std::string> codes;
  } cases[] = {
      {0,
       {0, 1, 2, 10},
       {"DOVOZ_INSTALL_START", "DOVOZ_SIGN_IN_START", "DOVOZ_SIGN_IN_COMPLETE",
        "DOVOZ_INSTALL_END"}},
      {1, {0, 3, 11}, {"DOVOZ_UNINSTALL_START", "DOVOZ_UNINSTALL_ERROR"}},
      {2, {13, 15}, {"DOVOZ_CHECK_FOR_UPDATE_START", "DOVOZ_NO_UPDATE_AVAILABLE"}},
      {4,
       {0, 16},
       {"DOVOZ_SUITE_INSTALL_START", "DOVOZ_SUITE_INSTALL_OPTIONS_CONTINUE_CLICKED"}},
      {3, {0, 17}, {"DATA_COLLECTION_CONSENT_ACCEPTED"}},
  };
  // The server's record grows across the cases, so each one compares from this offset. It goes
  // from 0 to 4, 6, 8, 10 and finally 11.
  size_t seen = 0;
  for (const Case& c : cases) {
    ZULUserProfile profile;
    profile.parseUserProfile(R"({"userId":"U1@VelnaID","email":"u1@velna.test"})");
    // Holds a pointer to the profile, which is therefore declared first and destroyed last.
    AnalyticsManager client(c.mode, &logger_, nullptr, nullptr, &profile);
    for (const int index : c.indices) client.sendEvent(index);
    // Completes the sending, so that the record read next contains all events of this mode.
    client.shutDown();
    const auto posted = Posted();
    // Must stop the test on a wrong count, because the loop below indexes up to that number.
    ASSERT_EQ(seen + c.codes.size(), posted.size()) << "mode " << c.mode;
    for (size_t i = 0; i < c.codes.size(); ++i) {
      EXPECT_EQ(c.codes[i], posted[seen + i].code) << "mode " << c.mode;
      EXPECT_EQ("U1@VelnaID", posted[seen + i].Value("VelnaID")) << "mode " << c.mode;
    }
    seen = posted.size();
  }
}

}  // namespace
