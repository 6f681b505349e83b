#include "services/analytics/ets.h"

#include <gtest/gtest.h>

#include <chrono>

#include "foundation/xml/xml_parser.h"
#include "services/analytics/asynch_event_processor.h"
#include "services/analytics/ets_manager.h"
#include "services/analytics/ets_utils.h"
#include "services/testsupport/service_test_env_testutil.h"
#include "startup/config/service_hosts.h"
#include "testing/http/test_proxy_server.h"
#include "testing/recording_logger.h"

namespace {

using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;

constexpr const char* kEventPath = "/hsmessaging/rest";

// How the stand-in service acknowledges an event.
enum class Ack { kExact, kUpperCase, kNone, kServerError };

// Gives an empty string for a body that does not parse or has no eventGuid, so a malformed post
// shows up as a GUID mismatch in the caller.
std::string EventGuidOf(const std::string& body) {
  VORERaruz::XMLParser parser;
  std::string guid;
  if (!parser.initWithXMLString(body) ||
      !parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventGuid", guid)) {
    return "";
  }
  return guid;
}

// The GUID to acknowledge is taken from the request itself, so one handler serves any number of
// events. The choice is captured by value, because the handler outlives the call that made it.
velna::testing::HttpHandler AckHandler(Ack ack) {
  return [ack](const HttpRequestRecord& request) {
    std::string guid = EventGuidOf(request.body);
    if (ack == Ack::kServerError) return HttpResponse::Text(500, "busy");
    if (ack == Ack::kNone) return HttpResponse::Text(200, "OK");
    if (ack == Ack::kUpperCase) {
      // The text becomes a mismatch through its letters a to f; digits stay as they are.
      for (char& c : guid) c = static_cast<char>(toupper(c));
    }
    return HttpResponse::Text(
        200, "<EventListAck><EventAck eventGuid=\"" + guid + "\"/></EventListAck>");
  };
}

class EtsTest : public ::testing::Test {
 protected:
  // Runs also after a failed ASSERT, while logger_ and env_ still exist. A test that has already
  // shut the library down is unaffected, since a repeated etsShutDown returns 0.
  void TearDown() override { etsShutDown(); }

  // etsInit (production) and one CAD.
  void Start() {
    ASSERT_EQ(0, etsInit(&logger_, kEtsEnvironmentProduction, nullptr, nullptr));
    ASSERT_EQ(0, etsCreateCAD(&cad_, "DOVOZ_client", "1.0.0.26", "DOVOZ"));
    ASSERT_NE(nullptr, cad_);
  }

  // Returns the library's own pointer, not a copy. Its address identifies the event, so tests must
  // pass on this very pointer; it is null when the creation failed.
  const char* NewEvent(const char* code = "DOVOZ_INSTALL_START") {
    const char* handle = nullptr;
    EXPECT_EQ(0, etsCreateEvent(&handle, code, "NULL_SUB_CODE", "", nullptr, nullptr, nullptr));
    return handle;
  }

  std::vector<HttpRequestRecord> EventRequests() {
    std::vector<HttpRequestRecord> events;
    for (const auto& request : env_.server().Requests()) {
      if (request.path == kEventPath) events.push_back(request);
    }
    return events;
  }

  velna::services_testing::ServiceTestEnvironment env_;
  velna::testing::RecordingLogger logger_;
  const char* cad_ = nullptr;
};

// Walks through the states in order: before etsInit, initialised, shut down, and started again. A
// second etsInit without a shut-down between is refused with -3 as well.
TEST_F(EtsTest, CallsOutsideAnInitialisedLibraryAreRefused) {
  const char* key = nullptr;
  const char* handle = nullptr;
  EXPECT_EQ(-3, etsCreateCAD(&key, "a", "1", "p"));
  EXPECT_EQ(-3, etsCreateEvent(&handle, "C", "S", "", nullptr, nullptr, nullptr));
  EXPECT_EQ(-3, etsSetEventProperty("x", "n", "v"));
  EXPECT_EQ(-3, etsSendEvent("k", "x", 2));
  EXPECT_EQ(-3, etsSetProxyAuthentication("u", "p"));
  EXPECT_EQ(0, etsShutDown());

  Start();
  EXPECT_EQ(-3, etsInit(&logger_, kEtsEnvironmentProduction, nullptr, nullptr));
  handle = NewEvent();
  ASSERT_NE(nullptr, handle);
  EXPECT_EQ(0, etsShutDown());

  EXPECT_EQ(-3, etsCreateEvent(&handle, "C", "S", "", nullptr, nullptr, nullptr));
  // The handle dates from before the shut-down, yet the answer is -3 and not the -7 of an unknown
  // handle: the library's state is checked first.
  EXPECT_EQ(-3, etsSendEvent(cad_, handle, 2));
  EXPECT_EQ(0, etsShutDown());
  // A new start after a shut-down works.
  Start();
  EXPECT_NE(nullptr, NewEvent());
}

TEST_F(EtsTest, ArgumentsAreChecked) {
  Start();
  const char* handle = NewEvent();
  ASSERT_NE(nullptr, handle);
  // Same characters at another address, used below to show that a handle is not matched by its
  // text.
  const std::string copy = handle;
  const char* out = nullptr;
  // The calls run while the array is being initialised, from top to bottom; the loop below merely
  // compares the stored results. The rows therefore share one initialised library and one pending
  // event.
  struct Case {
    const char* what;
    int result;
    int expected;
  } cases[] = {
      {"empty code", etsCreateEvent(&out, "", "S", "", nullptr, nullptr, nullptr), -3},
      {"empty sub-code", etsCreateEvent(&out, "C", "", "", nullptr, nullptr, nullptr), -3},
      {"null code", etsCreateEvent(&out, nullptr, "S", "", nullptr, nullptr, nullptr), -3},
      {"null out", etsCreateEvent(nullptr, "C", "S", "", nullptr, nullptr, nullptr), -3},
      {"null user guid", etsCreateEvent(&out, "C", "S", nullptr, nullptr, nullptr, nullptr), 0},
      {"null CAD out", etsCreateCAD(nullptr, "a", "1", "p"), -3},
      {"null CAD name", etsCreateCAD(&out, nullptr, "1", "p"), -3},
      {"null property name", etsSetEventProperty(handle, nullptr, "v"), -3},
      {"null property value", etsSetEventProperty(handle, "n", nullptr), -3},
      {"copied handle text", etsSetEventProperty(copy.c_str(), "n", "v"), -7},
      {"send copied handle", etsSendEvent(cad_, copy.c_str(), 2), -7},
      {"send null CAD", etsSendEvent(nullptr, handle, 2), -3},
      {"send null handle", etsSendEvent(cad_, nullptr, 2), -3},
      {"null proxy password", etsSetProxyAuthentication("u", nullptr), -3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.what;
  EXPECT_EQ(0, env_.server().RequestCount());
}

TEST_F(EtsTest, QueuedEventIsPostedAsXmlWithItsProperties) {
  env_.server().SetRouteHandler(kEventPath, AckHandler(Ack::kExact));
  Start();
  const char* handle = NewEvent();
  ASSERT_NE(nullptr, handle);
  // Copied while the event is still pending, because the text is needed after the library has
  // taken the event over.
  const std::string guid = handle;
  EXPECT_EQ(0, etsSetEventProperty(handle, "ProductID", "VLNA"));
  EXPECT_EQ(0, etsSetEventProperty(handle, "SessionID", "{S}"));
  // Setting a name again replaces the value and moves the property to the end: ProductID,
  // SessionID becomes SessionID, ProductID in the list checked below.
  EXPECT_EQ(0, etsSetEventProperty(handle, "ProductID", "QRTZ"));
  EXPECT_EQ(0, etsSendEvent(cad_, handle, kEventSendModeAsynchronous));
  // Handed over: the handle no longer names a pending event.
  EXPECT_EQ(-7, etsSendEvent(cad_, handle, kEventSendModeAsynchronous));
  EXPECT_EQ(-7, etsSetEventProperty(handle, "Late", "x"));
  // Shutting down posts what is queued before it returns, so the requests can be read without
  // waiting.
  EXPECT_EQ(0, etsShutDown());

  const auto requests = EventRequests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("text/xml", requests[0].Header("Content-Type"));
  VORERaruz::XMLParser body;
  ASSERT_TRUE(body.initWithXMLString(requests[0].body)) << requests[0].body;
  auto value = [&](const std::string& path) {
    std::string text;
    EXPECT_TRUE(body.stringValueForXQuery(path, text)) << path;
    return text;
  };
  const std::string event = "/eventList/HostedServicesEvent";
  auto count = [&](const std::string& path) {
    int n = 0;
    body.getNodeListForXQuery(path, &n);
    return n;
  };
  EXPECT_EQ(1, count("/eventList/*"));
  EXPECT_EQ(guid, value(event + "/eventGuid"));
  EXPECT_EQ("DOVOZ_INSTALL_START", value(event + "/eventCode"));
  EXPECT_EQ("NULL_SUB_CODE", value(event + "/eventSubCode"));
  // Joined from the CAD arguments as product, name and version, which is not the order
  // etsCreateCAD takes them in.
  EXPECT_EQ("DOVOZ.DOVOZ_client.1.0.0.26", value(event + "/eventSource"));
  // The event was created with an empty user GUID, which leaves the element out instead of writing
  // it empty.
  EXPECT_EQ(0, count(event + "/userGuid"));
  const std::string stamp = value(event + "/eventDts");
  EXPECT_TRUE(velna::services_testing::IsEventTimeStamp(stamp)) << stamp;

  std::vector<std::string> names;
  // The caller's properties come first, followed by the four that the library adds itself.
  body.stringValueListForXQuery(event + "/eventParamData/eventParam/@name", names, nullptr);
  EXPECT_EQ((std::vector<std::string>{"SessionID", "ProductID", "TimeStamp", "lbsWorkflowID",
                                      "event.guid", "event.dts_end"}),
            names);
  const std::string param = event + "/eventParamData/eventParam[@name='";
  EXPECT_EQ("QRTZ", value(param + "ProductID']"));
  EXPECT_EQ(stamp, value(param + "TimeStamp']"));
  EXPECT_EQ(stamp, value(param + "event.dts_end']"));
  EXPECT_EQ(guid, value(param + "event.guid']"));
  // Equal because the id is kept in the workflow-id file: a later fetch reads the same 38
  // characters back. If the file could not be written, each fetch would make a new GUID and the
  // two would differ.
  EXPECT_EQ(AnalyticsFramework::fetchWorkflowID(), value(param + "lbsWorkflowID']"));
}

TEST_F(EtsTest, AcknowledgementDecidesWhetherTheEventWasSent) {
  // posts counts the requests of the first send alone, and result is what that send returns. An
  // unacknowledged 200 gives 2 posts and still 0; a 500 gives 1 post and -1.
  struct Case {
    Ack ack;
    int posts;
    int result;
  } cases[] = {
      {Ack::kExact, 1, 0},
      // The GUID is compared with its case: posted again, then taken as
      // sent all the same.
      {Ack::kUpperCase, 2, 0},
      {Ack::kNone, 2, 0},
      {Ack::kServerError, 1, -1},  // a failed POST is not repeated
  };
  Start();
  for (const Case& c : cases) {
    env_.server().SetRouteHandler(kEventPath, AckHandler(c.ack));
    // The log is emptied for each row, otherwise the posts of earlier rows would be counted too.
    env_.server().ClearLog();
    const char* handle = NewEvent();
    EXPECT_EQ(c.result, etsSendEvent(cad_, handle, 0)) << static_cast<int>(c.ack);
    EXPECT_EQ(c.posts, env_.server().RequestCount(kEventPath)) << static_cast<int>(c.ack);
    // A sent event is gone; one that was not stays pending and can go again.
    env_.server().SetRouteHandler(kEventPath, AckHandler(Ack::kExact));
    // After a result of 0 the handle is unknown (-7). After the 500 the same handle is sent again
    // and now succeeds with 0.
    EXPECT_EQ(c.result == 0 ? -7 : 0, etsSendEvent(cad_, handle, 0));
  }
  // One line each from the kUpperCase and kNone rows; the other two never get as far as a failed
  // retry.
  EXPECT_EQ(2, logger_.Count("ETS: Retrial also failed; Ignoring this event..."));
}

// CAD keys are looked up by their text; events by their handle's address.
TEST_F(EtsTest, UnregisteredCadKeySendsNothing) {
  env_.server().SetRouteHandler(kEventPath, AckHandler(Ack::kExact));
  Start();
  const char* handle = NewEvent();
  // A refused key does not use the event up: the same handle goes out with the right key below, as
  // the single post.
  EXPECT_EQ(-8, etsSendEvent("6d3b7f0e-0000-4000-8000-000000000000", handle, 0));
  EXPECT_EQ(0, env_.server().RequestCount());
  EXPECT_EQ(0, etsSendEvent(cad_, handle, 0));
  EXPECT_EQ(1, env_.server().RequestCount(kEventPath));
}

TEST_F(EtsTest, QueuedEventsGoInOrderAndShutdownPostsThemAll) {
  std::atomic<int> answered{0};
  env_.server().SetRouteHandler(kEventPath, [&](const HttpRequestRecord& request) {
    // The worker is busy with each event for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(answered++ == 0 ? 300 : 50));
    return AckHandler(Ack::kExact)(request);
  });
  Start();
  std::vector<std::string> guids;
  for (int i = 0; i < 5; ++i) {
    const char* handle = NewEvent();
    // Stores a copy of the text, which stays usable after the event has been sent.
    guids.push_back(handle);
    ASSERT_EQ(0, etsSendEvent(cad_, handle, kEventSendModeAsynchronous));
  }
  EXPECT_EQ(0, etsShutDown());
  std::vector<std::string> posted;
  for (const auto& request : EventRequests()) posted.push_back(EventGuidOf(request.body));
  EXPECT_EQ(guids, posted);
  EXPECT_EQ(0, logger_.Count("were not sent"));
}

TEST_F(EtsTest, ShutdownDropsWhatItCannotPostInTime) {
  HttpResponse silent;
  silent.faults.neverAnswer = true;
  env_.server().SetRoute(kEventPath, silent);
  Start();
  {
    AnalyticsFramework::ETSManager::Access access;
    access.get()->setShutdownDeadlineMillis(300);
  }
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(0, etsSendEvent(cad_, NewEvent(), kEventSendModeAsynchronous));
  }
  // Makes sure that the first POST is in flight. Of the three events that leaves exactly two in
  // the queue, the number the log line below must give; shutting down earlier could change the
  // count.
  ASSERT_TRUE(env_.server().WaitForRequests(1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(0, etsShutDown());
  // Well below the request's own 30-second time-out: the POST in flight was
  // cut at the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(1, env_.server().RequestCount(kEventPath));
  EXPECT_EQ(1, logger_.Count("2 events were not sent before the shutdown deadline; dropped"));
}

TEST_F(EtsTest, RequestBodiesReachTheLogOnlyAtTrace) {
  env_.server().SetRouteHandler(kEventPath, AckHandler(Ack::kExact));
  Start();
  const char* handle = NewEvent();
  ASSERT_EQ(0, etsSetEventProperty(handle, "VelnaID", "person@velna.test"));
  ASSERT_EQ(0, etsSendEvent(cad_, handle, 0));
  // Lowest and highest level are both 10, so no log line at another level contains the property
  // value.
  EXPECT_EQ(10, logger_.LowestLevelOf("person@velna.test"));
  EXPECT_EQ(10, logger_.HighestLevelOf("person@velna.test"));
}

TEST_F(EtsTest, ProxyCredentialsAreUsedForThePosts) {
  env_.server().SetRouteHandler(kEventPath, AckHandler(Ack::kExact));
  velna::testing::TestProxyServer proxy("proxy-user", "proxy-secret");
  velna::testing::ScopedEnv https("https_proxy", proxy.Url());
  Start();
  // Without credentials the proxy lets nothing through: the send fails with -9 and the server sees
  // no request. The credentials set afterwards apply without a new etsInit.
  EXPECT_EQ(-9, etsSendEvent(cad_, NewEvent(), 0));
  EXPECT_EQ(0, env_.server().RequestCount());
  EXPECT_EQ(0, etsSetProxyAuthentication("proxy-user", "proxy-secret"));
  EXPECT_EQ(0, etsSendEvent(cad_, NewEvent(), 0));
  EXPECT_EQ(1, env_.server().RequestCount(kEventPath));
  EXPECT_GE(proxy.ForwardedCount(), 1);
}

TEST(EtsEndpointTest, EnvironmentsChooseHostAndPath) {
  velna::config::ServiceHosts hosts;
  hosts.eventService[0] = "dev.events.test";
  hosts.eventService[1] = "qa.events.test";
  hosts.eventService[2] = "stage.events.test";
  hosts.eventService[3] = "prod.events.test";
  // The four hosts serve more than four environments: 2 and 3 share the host at index 1, and 4, 5
  // and 6 the one at index 2, with 3 and 5 told apart by a query. Numbers outside 1 to 6, such as
  // 0, 7 and 42, fall back to index 3.
  struct Case {
    int environment;
    const char* url;
  } cases[] = {
      {1, "https://dev.events.test/hsmessaging/rest"},
      {2, "https://qa.events.test/hsmessaging/rest"},
      {3, "https://qa.events.test/hsmessaging/rest?env=qa2"},
      {4, "https://stage.events.test/hsmessaging/rest"},
      {5, "https://stage.events.test/hsmessaging/rest?env=PR-Prod"},
      {6, "https://stage.events.test/hsmessaging/rest"},
      {0, "https://prod.events.test/hsmessaging/rest"},
      {7, "https://prod.events.test/hsmessaging/rest"},
      {42, "https://prod.events.test/hsmessaging/rest"},
  };
  for (const Case& c : cases) {
    // Each row gets its own manager, so no environment carries over from the row before.
    AnalyticsFramework::ETSManager manager;
    ASSERT_EQ(0, manager.init(nullptr, c.environment, nullptr, nullptr, hosts));
    EXPECT_EQ(c.url, manager.endpointUrl()) << c.environment;
  }
}

}  // namespace
