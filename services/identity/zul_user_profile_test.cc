#include "services/identity/zul_user_profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "services/testsupport/service_test_env_testutil.h"
#include "standins/identity_common/identity_tokens.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace {

using velna::services_testing::kTestSecret;
using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;
using VORERaruz::testing::UtilLogRecorder;

constexpr const char* kTokenPath = "/zul/token/v1";
// Holds the three members a profile is loaded from. The access token has a recognizable first
// segment, which the exchange test searches for in the log.
constexpr const char* kProfile =
    R"({"userId":"A1B2C3@VelnaID","email":"ada@velna.test","access_token":"eyJhY2Nlc3MiOjF9.eyJ1c2VyIjoxfQ.c2ln"})";

// GoogleTest builds a new fixture for each test, so server routes, configuration and stored users
// do not carry over from one test to the next.
class ZULUserProfileTest : public ::testing::Test {
 protected:
  // A device token of the stand-in sign-in page for this profile's device.
  std::string DeviceToken(const ZULUserProfile& profile,
                          const std::string& userId = "A1B2C3@VelnaID") {
    velna::standins::TokenClaims claims;
    claims.kind = "device";
    claims.userId = userId;
    claims.email = "ada@velna.test";
    claims.name = "Ada";
    // Read at the time of the call: a later getAuthorizeURL gives the profile another id, and this
    // token no longer fits it. LibraryFailuresEndInFalse relies on that.
    claims.deviceId = profile.getDeviceId();
    claims.clientId = ZULUserProfile::kClientId;
    return velna::standins::MakeToken(claims);
  }

  // As a fixture member it outlives the profiles that the test bodies create on the stack.
  velna::services_testing::ServiceTestEnvironment env_;
};

// Without a secret in the configuration file each environment has its own
// built-in one.
TEST_F(ZULUserProfileTest, EveryEnvironmentHasItsBuiltInSecret) {
  std::string config;
  for (const char* name : {"production", "stage", "dev1", "dev2", "qa1", "qa2"}) {
    // Host lines alone, without any identity-client-secret line, so that the built-in secrets
    // apply.
    config += std::string("identity.") + name + " = identity-" + name + ".velna.test\n";
  }
  // A separate file is needed because the one env_ writes gives a secret to every environment.
  velna::testing::TempDir dir;
  const std::string path = dir.WriteFile("hosts.conf", config, 0600);
  ZULUserProfile profile(velna::config::LoadServiceHosts(path));
  // The long and short spellings of production and stage must lead to the same secret.
  const std::pair<const char*, const char*> cases[] = {
      {"PROD", "7c1f0a3e-5b2d-4e8f-9a61-c3d7b2e40f19"},
      {"PRODUCTION", "7c1f0a3e-5b2d-4e8f-9a61-c3d7b2e40f19"},
      {"STG", "2e9b6d41-0f7a-4c3e-8d25-61af0b9c3e74"},
      {"STAGE", "2e9b6d41-0f7a-4c3e-8d25-61af0b9c3e74"},
      {"DEV1", "9f40c2b7-3e18-4a6d-b0f5-7d2c81e6a093"},
      {"DEV2", "4a7e1d09-c2b5-4f36-9e80-b3f61a2d5c48"},
      {"QA1", "e3b58f20-7a1c-4d9e-a6f4-0c29d7b81e35"},
      {"QA2", "5d02a6f7-91e4-4b3c-8f17-e6c40b9a2d71"},
  };
  EXPECT_EQ(cases[0].second, profile.getClientSecret());  // "PROD" from the start
  for (const auto& [environment, secret] : cases) {
    profile.setEnvironment(environment);
    EXPECT_EQ(secret, profile.getClientSecret()) << environment;
  }
}

TEST_F(ZULUserProfileTest, EnvironmentsChooseHostAndSecret) {
  std::string config;
  const char* names[] = {"production", "stage", "dev1", "dev2", "qa1", "qa2"};
  for (const char* name : names) {
    config += std::string("identity.") + name + " = identity-" + name + ".velna.test\n";
    config += std::string("identity-client-secret.") + name + " = secret-" + name + "\n";
  }
  // These lines follow the default ones, so each identity key occurs twice in the file. The test
  // depends on the later value winning.
  env_.WriteHostsConfig(config);
  ZULUserProfile profile;
  // No setEnvironment call has been made yet, so this checks that production is the default.
  EXPECT_EQ("identity-production.velna.test", profile.getHost());
  EXPECT_EQ("secret-production", profile.getClientSecret());
  EXPECT_EQ("QV_NX_ESD_5_0", profile.getClientId());
  EXPECT_EQ(
      "openid,VelnaID,vorella,morwen_sdk,read_organizations,sao.qve_private,additional_info."
      "account_type",
      profile.getScope());
  struct Case {
    const char* environment;
    const char* expected;  // the row's name; "" = unchanged
  } cases[] = {
      {"STG", "stage"},       {"PRODUCTION", "production"},
      {"STAGE", "stage"},     {"DEV1", "dev1"},
      {"dev2", ""},           {"DEV2", "dev2"},
      {"QA1", "qa1"},         {"prod", ""},
      {"QA2", "qa2"},         {"", ""},
      {"PROD", "production"}, {"Production", ""},
  };
  // Carries the expected environment from row to row, because an unknown name must leave the
  // previous choice in place.
  std::string current = "production";
  for (const Case& c : cases) {
    profile.setEnvironment(c.environment);
    // For example, "DEV1" sets current to dev1, the lower-case "dev2" has an empty expectation and
    // leaves it there, and "DEV2" then moves it to dev2. Names are therefore matched with case.
    if (*c.expected) current = c.expected;
    EXPECT_EQ("identity-" + current + ".velna.test", profile.getHost()) << c.environment;
    EXPECT_EQ("secret-" + current, profile.getClientSecret()) << c.environment;
  }
}

TEST_F(ZULUserProfileTest, AuthorizeUrlEncodesItsValues) {
  ZULUserProfile profile;
  // The source fills in the name and returns a status; 0 means the name may be used.
  profile.setMachineNameSource([](std::string& name) {
    name = "Ada's Box & Co/1";
    return 0;
  });
  const std::string url = profile.getAuthorizeURL("fr_FR");
  const std::string host = env_.server().HostPort();
  const std::string deviceId = profile.getDeviceId();
  // A GUID with its punctuation: 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(36u, deviceId.size());
  // The getter returns the name already percent-encoded, so the URL takes it as it is. A space
  // becomes %20 and not a plus sign.
  EXPECT_EQ("Ada%27s%20Box%20%26%20Co%2F1", profile.getDeviceName());
  // The scope keeps its plain commas here, while the redirect address is fully encoded. The token
  // request further down encodes the commas as well.
  EXPECT_EQ("https://" + host + "/zul/authorize/v1/?client_id=QV_NX_ESD_5_0&locale=fr_FR" +
                "&response_type=device&device_id=" + deviceId +
                "&device_name=Ada%27s%20Box%20%26%20Co%2F1" +
                "&scope=openid,VelnaID,vorella,morwen_sdk,read_organizations,sao.qve_private," +
                "additional_info.account_type&redirect_uri=https%3A%2F%2F127.0.0.1%3A" +
                std::to_string(env_.server().port()) + "%2F&force_marketing_permission=true",
            url);

  // Each call makes a new device id.
  profile.getAuthorizeURL("fr_FR");
  EXPECT_NE(deviceId, profile.getDeviceId());
}

TEST_F(ZULUserProfileTest, DeviceNameFallsBackToAGuidWithoutPunctuation) {
  ZULUserProfile profile;
  // The name is filled in, but the status is not 0, so the text must be ignored and must not show
  // up in the URL.
  profile.setMachineNameSource([](std::string& name) {
    name = "unknown-machine";
    return 255;
  });
  const std::string url = profile.getAuthorizeURL("en_US");
  const std::string name = profile.getDeviceName();
  // The 36 characters of a GUID less its 4 hyphens. The digits are upper case, and nothing in the
  // name needs encoding.
  ASSERT_EQ(32u, name.size());
  EXPECT_EQ(std::string::npos, name.find_first_not_of("0123456789ABCDEF")) << name;
  EXPECT_NE(std::string::npos, url.find("&device_name=" + name + "&scope="));
}

TEST_F(ZULUserProfileTest, DeviceTokenIsExchangedForTheProfile) {
  env_.server().SetRoute(
      kTokenPath, HttpResponse::Text(200, kProfile).Header("Content-Type", "application/json"));
  UtilLogRecorder log;
  ZULUserProfile profile;
  // Makes the device id that the request body must repeat. The locale differs from en_US on
  // purpose: the body checked below still ends in locale=en_US, so the exchange does not take over
  // the page's locale.
  profile.getAuthorizeURL("de_DE");
  // Contains characters with a meaning in a form body, and a trailing space, to show that the
  // token is encoded and not trimmed.
  profile.setDeviceToken("tok&en+with=odd/bits ");
  ASSERT_TRUE(profile.initWithDeviceToken());
  EXPECT_EQ("A1B2C3@VelnaID", profile.getUserId());
  EXPECT_EQ("ada@velna.test", profile.getEmail());
  EXPECT_EQ("eyJhY2Nlc3MiOjF9.eyJ1c2VyIjoxfQ.c2ln", profile.getAccessToken());
  // The answer is kept as text exactly as received, beside the members parsed from it.
  EXPECT_EQ(kProfile, profile.getProfileJson());

  const auto requests = env_.server().Requests();
  // Stops the test here on a wrong count, since the lines below index the first request.
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ(kTokenPath, requests[0].target);
  EXPECT_EQ("application/x-www-form-urlencoded", requests[0].Header("Content-Type"));
  EXPECT_EQ("grant_type=device&device_id=" + profile.getDeviceId() +
                "&device_token=tok%26en%2Bwith%3Dodd%2Fbits%20&client_id=QV_NX_ESD_5_0"
                "&client_secret=" +
                kTestSecret +
                "&scope=openid%2CVelnaID%2Cvorella%2Cmorwen_sdk%2Cread_organizations%2Csao."
                "qve_private%2Cadditional_info.account_type&locale=en_US",
            requests[0].body);
  // Tokens never reach the log; the user's data not above TRACE.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(std::string::npos, line.find("tok%26en")) << line;
    EXPECT_EQ(std::string::npos, line.find("eyJhY2Nlc3MiOjF9")) << line;
    if (line.find("ada@velna.test") != std::string::npos) {
      // Position 0 means that the line starts with "10|", the level field of a recorded line.
      EXPECT_EQ(0u, line.find("10|")) << line;
    }
  }
  EXPECT_TRUE(log.Contains("10|ZULUserProfile|initWithDeviceToken"));
  // The server answered 200 and the line shows 0, so the logged number is not the HTTP status.
  EXPECT_TRUE(log.Contains("10|ZULUserProfile|sendHTTPRequest response:0"));
}

// Whatever the token endpoint answers is parsed as the profile: an error of
// the service in JSON leaves nobody signed in; an answer that is no JSON
// profile, or none at all, leaves the profile as it was.
TEST_F(ZULUserProfileTest, TheExchangesAnswerIsTheProfileWhateverItsStatus) {
  velna::testing::TestHttpServer closed;
  const std::string closedHost = closed.HostPort();
  // The address is read before the stop. Afterwards nothing listens on that port, which produces
  // the refused connection.
  closed.Stop();
  const std::string error = R"({"error":"invalid_client","userId":""})";
  struct Case {
    const char* what;
    HttpResponse answer;
    // Sends the case to the stopped server; its answer is then never fetched.
    bool refused;
    bool cleared;             // the three members are empty afterwards
    std::string profileJson;  // the profile JSON kept afterwards
  } cases[] = {
      {"401 with a JSON error", HttpResponse::Text(401, error), false, true, error},
      {"400 with a JSON error", HttpResponse::Text(400, R"({"error":"invalid_grant"})"), false,
       true, R"({"error":"invalid_grant"})"},
      {"500 without JSON", HttpResponse::Text(500, "down"), false, false, "down"},
      {"200 without JSON", HttpResponse::Text(200, "<html>sign in</html>"), false, false,
       "<html>sign in</html>"},
      {"200 with a JSON array", HttpResponse::Text(200, "[1,2]"), false, false, "[1,2]"},
      {"connection refused", HttpResponse::Text(200, kProfile), true, false, kProfile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is rewritten in each round, so the refused case's host cannot leak into another
    // one. An empty string leaves just the defaults, which point at the running server.
    env_.WriteHostsConfig(c.refused ? "identity.production = " + closedHost + "\n" : "");
    ZULUserProfile profile;
    // Starting from a filled profile makes "cleared" and "left as it was" distinguishable.
    profile.parseUserProfile(kProfile);
    profile.setDeviceToken("device-token");
    env_.server().SetRoute(kTokenPath, c.answer);
    // True in all cases, even without a connection: the result tells that a token was there to
    // send, not that somebody is signed in. Callers have to look at the user id for that.
    EXPECT_TRUE(profile.initWithDeviceToken());
    // A JSON object replaces all three members, and one it lacks becomes empty:
    // {"error":"invalid_grant"} clears the user id although it does not mention it. An array such
    // as [1,2] is no profile and changes none of them.
    EXPECT_EQ(c.cleared ? "" : "A1B2C3@VelnaID", profile.getUserId());
    EXPECT_EQ(c.cleared ? "" : "ada@velna.test", profile.getEmail());
    EXPECT_EQ(c.cleared ? "" : "eyJhY2Nlc3MiOjF9.eyJ1c2VyIjoxfQ.c2ln",
              profile.getAccessToken());
    // The text follows any answer that arrives, even when the members do not. With a refused
    // connection the earlier text stays.
    EXPECT_EQ(c.profileJson, profile.getProfileJson());
  }
}

TEST_F(ZULUserProfileTest, ProfileJsonMembersMatchWithoutCase) {
  ZULUserProfile profile;
  profile.parseUserProfile(R"({"USERID":"U9","Email":"e@velna.test","id":7})");
  EXPECT_EQ("U9", profile.getUserId());
  EXPECT_EQ("e@velna.test", profile.getEmail());
  EXPECT_EQ("", profile.getAccessToken());
  // Neither an empty text nor one that is not JSON touches the members.
  profile.parseUserProfile("");
  EXPECT_EQ("U9", profile.getUserId());
  profile.parseUserProfile("not json");
  EXPECT_EQ("U9", profile.getUserId());
  // The kept text is now "not json" while the user id is still U9, so the two can disagree.
  EXPECT_EQ("not json", profile.getProfileJson());
}

TEST_F(ZULUserProfileTest, EmptyDeviceTokenSendsAndLoadsNothing) {
  UtilLogRecorder log;
  ZULUserProfile profile;
  EXPECT_FALSE(profile.initWithDeviceToken());
  EXPECT_EQ(0, env_.server().RequestCount());
  // No library is installed: storing an empty token never looks for it.
  EXPECT_TRUE(profile.storeDeviceToken());
  // Storing an empty token reports success above, so its result alone does not show that anything
  // was stored.
  EXPECT_EQ(0, log.Count("ZULLib"));
}

TEST_F(ZULUserProfileTest, SignInIsStoredAndFoundByTheLibrary) {
  env_.InstallIdentityLibrary();
  ZULUserProfile first;
  first.getAuthorizeURL("en_US");
  EXPECT_FALSE(first.getDefaultUserForClientId());  // nobody signed in yet
  first.setDeviceToken(DeviceToken(first));
  ASSERT_TRUE(first.storeDeviceToken());
  EXPECT_EQ("A1B2C3@VelnaID", first.getUserId());
  EXPECT_EQ("ada@velna.test", first.getEmail());
  const std::string accessToken = first.getAccessToken();
  // Two dots separate the three parts of a token.
  EXPECT_EQ(2, std::count(accessToken.begin(), accessToken.end(), '.')) << accessToken;

  // A second profile has received neither a URL nor a token, so whatever it finds comes from the
  // library's store.
  ZULUserProfile later;
  ASSERT_TRUE(later.getDefaultUserForClientId());
  EXPECT_EQ("A1B2C3@VelnaID", later.getUserId());
  EXPECT_EQ("ada@velna.test", later.getEmail());
  // The device id is taken over from the stored sign-in, whereas the access token is a new one.
  EXPECT_EQ(first.getDeviceId(), later.getDeviceId());
  EXPECT_FALSE(later.getAccessToken().empty());
  EXPECT_NE(first.getAccessToken(), later.getAccessToken());
}

TEST_F(ZULUserProfileTest, LibraryInTheFallbackFolderIsUsed) {
  UtilLogRecorder log;
  ZULUserProfile profile;
  EXPECT_FALSE(profile.getDefaultUserForClientId());
  // The first place searched lies below the sandbox root, so a library installed on the real
  // machine has no influence.
  EXPECT_EQ(1, log.Count("ZULLib does not exist at path: " + env_.sandbox().root() +
                         "/var/lib/Velna/KWR/LQV/ZULLib.dylib. Checking with fallback"));

  env_.InstallIdentityLibrary("opt/Velna/Utilities/RQM/P7/x64/ZULLib.dylib");
  profile.getAuthorizeURL("en_US");
  profile.setDeviceToken(DeviceToken(profile));
  EXPECT_TRUE(profile.storeDeviceToken());
  EXPECT_TRUE(profile.getDefaultUserForClientId());
  // One message for the store and one for the lookup: the library is searched for again on each
  // call.
  EXPECT_EQ(2, log.Count("ZULLib found in P7 Package"));
}

TEST_F(ZULUserProfileTest, LibraryFailuresEndInFalse) {
  // The path is kept for the change of mode at the end of the test.
  const std::string library = env_.InstallIdentityLibrary();
  struct Case {
    const char* faults;
    const char* logged;
  } cases[] = {
      {"no-ref", "Failed in creating ZULLib reference"},
      {"no-register", "Failed to register client ID to buddy group of RQM. Error: 3"},
      {"callback-error", "Error occured in storing deviceToken: 7"},
      {"no-callback", "ZULLib did not answer within 300 ms"},
  };
  for (const Case& c : cases) {
    // A new recorder per case keeps the count of 1 from including messages of earlier cases.
    UtilLogRecorder log;
    velna::testing::ScopedEnv faults("VELNA_ZUL_FAULTS", c.faults);
    ZULUserProfile profile;
    // Keeps the case without a callback short. The same number appears in its expected message, so
    // both have to change together.
    profile.setCallbackTimeoutMillis(300);
    profile.getAuthorizeURL("en_US");
    profile.setDeviceToken(DeviceToken(profile));
    EXPECT_FALSE(profile.storeDeviceToken()) << c.faults;
    EXPECT_EQ(1, log.Count(c.logged)) << c.faults;
    EXPECT_EQ("", profile.getUserId()) << c.faults;
  }

  // A token made for another device is refused by the library.
  UtilLogRecorder log;
  ZULUserProfile profile;
  profile.getAuthorizeURL("en_US");
  // Taken while the first device id is current; the next call replaces that id, and the token no
  // longer matches the profile.
  const std::string token = DeviceToken(profile);
  profile.getAuthorizeURL("en_US");  // a new device id
  profile.setDeviceToken(token);
  EXPECT_FALSE(profile.storeDeviceToken());
  EXPECT_EQ(1, log.Count("Error occured in storing deviceToken: 7"));

  // A library that other users may change is not loaded.
  ASSERT_EQ(0, chmod(library.c_str(), 0777));
  // The file's content is unchanged and worked before, so the mode alone causes the refusal.
  EXPECT_FALSE(profile.getDefaultUserForClientId());
  EXPECT_EQ(1, log.Count("may be changed by other users"));
}

}  // namespace
