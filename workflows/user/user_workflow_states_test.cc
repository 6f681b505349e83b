// The user's workflow states with the real handlers, walked by the real
// manager against a view that answers at the workflow's level and a
// scripted helper; and their operations on driver XML, the notice file and
// feature flags.
#include "workflows/user/user_workflow_states.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "foundation/xml/xml_parser.h"
#include "startup/products/esd_product_info.h"
#include "startup/testsupport/product_list_testutil.h"
#include "startup/utils/nxbs_utils.h"
#include "testing/child_process.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "workflows/manager/workflow_harness_testutil.h"
#include "workflows/user/nx_ruv_helper_utils.h"

namespace velna::workflow_testing {
namespace {

using startup_testing::FillProductList;
using startup_testing::TestProduct;
using H = HandlerId;
using W = WorkflowManager;

// The tests follow a run through the messages routed on these two channels, kView towards the page
// and kHelper towards the elevated copy, and steer it by posting on kChannelWorkflow. Most runs
// start in UserRun, which puts the real handlers over the scripted services of Seams; some tests
// call a single handler directly on a manager that was not started.
constexpr int kView = MessageGateway::kChannelView;
constexpr int kHelper = MessageGateway::kChannelOtherProcess;

// Gives "" when the document does not parse, so an expected "" does not tell a broken or missing
// message from an empty value. Tests that rest on an absent element use HasNode next to a positive
// check of the same message.
std::string Value(const std::string& xml, const std::string& query) {
  VORERaruz::XMLParser parser;
  std::string out;
  if (parser.initWithXMLString(xml)) (void)parser.stringValueForXQuery(query, out);
  return out;
}

// Whether `query` selects a node of `xml`.
bool HasNode(const std::string& xml, const std::string& query) {
  // A document that does not parse counts as having no node. An EXPECT_FALSE on this would
  // therefore pass for an empty message too, which is why its callers also expect a known value in
  // the same data.
  VORERaruz::XMLParser parser;
  return parser.initWithXMLString(xml) && parser.getNodeForXQuery(query) != nullptr;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The seams of one run, counting what they were asked.
struct Seams {
  // The codes and counters are atomic because handlers may use them on another thread than the
  // test's. The strings and the map are plain, so a test sets featureBody before the run starts
  // and reads the URL and headers after the manager is gone.
  std::atomic<int> networkCode{0};
  std::atomic<int> launches{0};
  std::atomic<bool> launchWorks{true};
  std::atomic<int> featureCode{0};
  std::string featureBody;
  std::map<std::string, std::string> featureHeaders;
  std::string featureUrl;

  // The callbacks capture this object's address, so the Seams must outlive the handlers made from
  // these settings. The result is a separate object: a test can replace one callback or the pause
  // in it and leave the rest as it is.
  UserWorkflowSettings Settings() {
    UserWorkflowSettings settings;
    settings.checkNetwork = [this](const std::string&, const std::string&) {
      return networkCode.load();
    };
    settings.launchElevated = [this](MessageGateway*, const std::string&) {
      ++launches;
      return launchWorks.load();
    };
    // The channel to the elevated copy comes up in the normal case; the test of a failed channel
    // replaces this callback in its own settings.
    settings.connectHelper = [](MessageGateway*) { return true; };
    // Records what was asked and hands back the prepared body. The default code 0 counts as a
    // successful fetch: the first test leaves it so and finds the body in the driver.
    settings.fetchFeatures = [this](const std::string& url,
                                    const std::map<std::string, std::string>& headers,
                                    const std::string&, const std::string&, std::string& body) {
      featureUrl = url;
      featureHeaders = headers;
      body = featureBody;
      return featureCode.load();
    };
    // Without a pause the launch state returns at once. The test of the cancel during the pause
    // sets an hour instead.
    settings.productLaunchPause = std::chrono::milliseconds(0);
    return settings;
  }
};

// A run of `mode` with the real handlers; the desktop application's states
// (added by their own assembly) are the scripted ones here.
class UserRun {
 public:
  // The product list is filled before a manager exists. The check is an EXPECT because gtest's
  // ASSERT macros return from the function and cannot be used in a constructor.
  UserRun(int mode, std::vector<TestProduct> products = {TestProduct("VLNA", "24.1")})
      : harness(mode) {
    EXPECT_TRUE(FillProductList(harness.metaData, products));
  }

  // The map goes from the name of a view message to the workflow message posted in reply, such as
  // "showZULScreen" to "signInComplete".
  void Start(std::map<std::string, std::string> answers = {}) {
    StartWithView(AnsweringView(harness, std::move(answers)));
  }

  void StartWithView(ViewReceiver view) {
    // The order matters: the view and the manager come first, then the handlers, then the start,
    // and "UILoaded" is posted last, when there is a running workflow with its handlers to take
    // it.
    harness.setView(std::move(view));
    harness.makeManager();
    WorkflowStateHandlers scripted = ScriptedHandlers(harness.script);
    WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers(seams.Settings());
    // These two states are taken from the scripted set, so that a run does not install or remove
    // the real desktop application. The other handlers stay the real ones.
    for (H id : {H::kInstallZEP, H::kUninstallZEP}) handlers.states[id] = scripted.states[id];
    harness.manager->setStateHandlers(std::move(handlers));
    harness.start();
    harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
  }

  // Returns whether "quit" reached the view. The manager is destroyed before the return in both
  // cases, so that the checks that follow read the messages and states of a finished run.
  bool RunToQuit(std::map<std::string, std::string> answers = {}) {
    Start(std::move(answers));
    const bool quit = harness.waitFor(kView, "quit");
    harness.destroyManager();
    return quit;
  }

  // Gives the data of the first message of that name and ignores repeats, or "" when none was
  // sent. A test that expects several requests of one name walks harness.routed itself.
  std::string HelperData(const std::string& name) {
    for (const Routed& message : harness.routed(kHelper)) {
      if (message.name == name) return message.data;
    }
    return "";
  }

  // Declared before the harness and therefore destroyed after it: the handlers that the harness's
  // manager holds call back into the seams.
  Seams seams;
  WorkflowHarness harness;
};

// Takes one product through a complete install and then reads the request the helper was sent. The
// location, language and proxy values are set in the configuration before the start and must come
// out in the message or in the driver inside it.
TEST(UserWorkflowStatesTest, ProductInstallSendsTheDriverWithLocationLanguageAndRequestInfo) {
  UserRun run(0);
  run.harness.config.setProductInstallLocation("/opt/Velna/apps");
  run.harness.config.setProductInstallLanguage("fr_FR");
  run.harness.config.setValue("proxyUserName", "ada");
  run.harness.config.setValue("proxyPassword", "secret");
  run.harness.config.setValue("skipZepLaunch", "true");
  run.harness.config.setValue("skipLaunch", "true");
  run.seams.featureBody =
      "<feature-response><feature-entry id=\"x\" state=\"ENABLED\"/></feature-response>";
  // Signed in on the sign-in screen: the feature flags are fetched and the
  // notice is shown.
  ASSERT_TRUE(run.RunToQuit({{"showZULScreen", "signInComplete"}}));
  // Against the run with a failed sign-in in the next test, which goes from 13 straight to 37, a
  // successful sign-in adds the states 19, 14 and 15 in between.
  EXPECT_EQ(
      (std::vector<int>{0, 1, 5, 3, 4, 10, 13, 19, 14, 15, 37, 16, 17, 36, 18, 20, 22, 29}),
      run.harness.statesRun());
  EXPECT_EQ(1, run.seams.launches.load());
  const std::string data = run.HelperData("installNXProduct");
  EXPECT_EQ("/opt/Velna/apps", Value(data, "/messageData/installLocation"));
  EXPECT_EQ("fr_FR", Value(data, "/messageData/installLanguage"));
  // An ordinary install, mode 0, gives no VAD mode to the helper.
  EXPECT_EQ("", Value(data, "/messageData/vadMode"));
  // The driver travels as escaped text within the message, so it has to be taken out as a string
  // and parsed a second time before its elements can be queried.
  const std::string driver = Value(data, "/messageData/driverXMLData");
  EXPECT_EQ("VLNA", Value(driver, "/DriverInfo/ProductInfo/SAPCode")) << driver;
  EXPECT_EQ("ada", Value(driver, "/DriverInfo/RequestInfo/ProxyUserName"));
  EXPECT_EQ("secret", Value(driver, "/DriverInfo/RequestInfo/ProxyPassword"));
  EXPECT_EQ("en_US", Value(driver, "/DriverInfo/RequestInfo/uiDisplayLanguage"));
  // The whole feature response is carried as the text of one element, so it must come back
  // character for character, markup included.
  EXPECT_EQ(run.seams.featureBody, Value(driver, "/DriverInfo/RequestInfo/FeaturesData"));
  // Indexing the map yields "" for a header that was not sent, so a missing header fails here like
  // a wrong one.
  EXPECT_EQ("fbwm-eqzhbt-cttlayl", run.seams.featureHeaders["x-velna-app-id"]);
  EXPECT_EQ("KT_RB_WLM_6_8", run.seams.featureHeaders["x-api-key"]);
  EXPECT_EQ("application/xml", run.seams.featureHeaders["Accept"]);
  EXPECT_EQ(run.harness.config.getFeaturesURL(), run.seams.featureUrl);
  // The installation lock is free again.
  EXPECT_FALSE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
}

// The code that the network check returns and the mode of the run together choose the path. The
// same kind of failure lets an install go on without a sign-in but stops an update at a screen.
TEST(UserWorkflowStatesTest, NetworkCodesByMode) {
  struct Case {
    int mode;
    int code;
    // An empty list means that the states are not compared, not that none may follow.
    std::vector<int> statesAfterNetwork;  // the states after 4 up to the end
    const char* screen;                   // a view message that must have come, or ""
  };
  const Case cases[] = {
      // Offline in an install: straight to the options, no sign-in.
      {0, 65, {37, 16, 17, 36, 18, 20, 22, 29}, ""},
      {0, 178, {37, 16, 17, 36, 18, 20, 22, 29}, ""},
      // Proxy authentication: the dialog; the view cancels.
      {0, 190, {}, "showProxyAlert"},
      {0, 191, {}, "showProxyAlert"},
      // Offline in an update: the no-network screen; the view cancels.
      {2, 5, {}, "showNoNetworkScreen"},
      {2, 68, {}, "showNoNetworkScreen"},
      // Connected: on to the sign-in, which fails: on without it.
      {0, 0, {10, 13, 37, 16, 17, 36, 18, 20, 22, 29}, "setProxyCredentials"},
      {0, 404, {10, 13, 37, 16, 17, 36, 18, 20, 22, 29}, "setProxyCredentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " code " << c.code);
    UserRun run(c.mode);
    run.harness.config.setValue("skipLaunch", "true");
    run.harness.config.setValue("skipZepLaunch", "true");
    run.harness.config.setValue("skipUpdateInfo", "true");
    // Set before the run starts, as the network state asks for it soon after "UILoaded".
    run.seams.networkCode = c.code;
    // No answers are given here, so the view's default replies apply: they cancel the proxy and
    // no-network screens and let the sign-in fail.
    ASSERT_TRUE(run.RunToQuit());
    std::vector<int> states = run.harness.statesRun();
    // Only the part after the first network check is compared. For mode 0 and code 65 the run is
    // 0, 1, 5, 3, 4, 37 and so on, and the comparison starts at 37. The ASSERT must stand before
    // network + 1 is formed, which is not valid on the end iterator.
    auto network = std::find(states.begin(), states.end(), W::kStateCheckNetwork);
    ASSERT_NE(network, states.end());
    std::vector<int> after(network + 1, states.end());
    if (!c.statesAfterNetwork.empty()) {
      EXPECT_EQ(c.statesAfterNetwork, after);
    }
    if (*c.screen != '\0') {
      EXPECT_TRUE(Has(run.harness.names(kView), c.screen));
    }
  }
}

// The elevated copy cannot be started at all. The error is resumable, so the view may retry; the
// test retries once and then gives up.
TEST(UserWorkflowStatesTest, FailedElevatedStartStopsWithRetryOrQuit) {
  UserRun run(0);
  run.seams.launchWorks = false;
  std::atomic<int> errors{0};
  // The first error is retried, the second one cancelled.
  run.StartWithView([&](const std::string& name, const std::string& data) {
    // Other view messages go unanswered, so the run reaches its end through the error page's
    // replies alone.
    if (name != "zepInstallError") return;
    EXPECT_EQ("24", Value(data, "/messageData/errorData/errorCode"));
    EXPECT_EQ("true", Value(data, "/messageData/errorData/isResumable"));
    // The counter picks the reply: the first error makes it 1 and posts the retry, the second
    // makes it 2 and posts the cancel, which leads to "quit".
    run.harness.post(MessageGateway::kChannelWorkflow,
                     ++errors == 1 ? "retryClicked" : "cancelClicked");
  });
  ASSERT_TRUE(run.harness.waitFor(kView, "quit"));
  // The view callback refers to locals of this test, so the manager goes before they are read and
  // before they leave scope.
  run.harness.destroyManager();
  // One launch for the first attempt and one for the retry, which matches state 1 standing twice
  // in the list of states.
  EXPECT_EQ(2, run.seams.launches.load());
  // Nothing that needs the helper ran.
  EXPECT_EQ((std::vector<int>{0, 1, 1}), run.harness.statesRun());
  EXPECT_FALSE(Has(run.harness.names(kHelper), "installNXProduct"));
}

// Here the elevated copy starts but the channel to it does not open. Unlike a failed start this
// error is not resumable, so the run stops after one attempt.
TEST(UserWorkflowStatesTest, FailedChannelToTheElevatedCopyStopsWithTheGenericError) {
  UserRun run(0);
  std::atomic<int> errors{0};
  // UserRun's own start takes the seams' settings as they are, so a run with a changed callback
  // repeats the steps of StartWithView by hand, in the same order.
  UserWorkflowSettings settings = run.seams.Settings();
  settings.connectHelper = [](MessageGateway*) { return false; };
  run.harness.setView([&](const std::string& name, const std::string& data) {
    if (name != "genericError") return;
    ++errors;
    EXPECT_EQ("1", Value(data, "/messageData/errorData/errorCode"));
    EXPECT_EQ("false", Value(data, "/messageData/errorData/isResumable"));
    run.harness.post(MessageGateway::kChannelWorkflow, "cancelClicked");
  });
  run.harness.makeManager();
  WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers(std::move(settings));
  // One scripted state is enough, because the run ends in state 1, before either state of the
  // desktop application.
  handlers.states[H::kInstallZEP] = ScriptedHandlers(run.harness.script).states[H::kInstallZEP];
  run.harness.manager->setStateHandlers(std::move(handlers));
  run.harness.start();
  run.harness.post(MessageGateway::kChannelWorkflow, "UILoaded");
  ASSERT_TRUE(run.harness.waitFor(kView, "quit"));
  run.harness.destroyManager();
  EXPECT_EQ(1, errors.load());
  // State 1 stands here once, where the resumable error of the previous test has it twice.
  EXPECT_EQ((std::vector<int>{0, 1}), run.harness.statesRun());
}

// Calls the handlers directly on a manager that was not started, so that the effect of each call
// on the credentials and the configuration can be read right after it.
TEST(UserWorkflowStatesTest, ProxyCredentialsAndDesktopApplicationPreferences) {
  WorkflowHarness harness(0);
  WorkflowManager& manager = harness.makeManager();
  WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers();
  // Nothing stored yet: the read fails and leaves the credentials as they were.
  manager.setProxyCredentialValues("earlier-user", "earlier-secret");
  (void)handlers.states[H::kReadProxyCredentials](manager);
  // A failed read must not clear the values: a run that got its credentials in another way would
  // otherwise lose them.
  EXPECT_EQ("earlier-user", manager.proxyUserName());
  EXPECT_EQ("earlier-secret", manager.proxyPassword());
  // Stored credentials are read when the configuration has none.
  manager.setProxyCredentialValues("stored-user", "stored-secret");
  // Stores the manager's current values. They are cleared on the next line, so what the read
  // brings back can only come from the store.
  handlers.saveProxyCredentials(manager);
  manager.setProxyCredentialValues("", "");
  (void)handlers.states[H::kReadProxyCredentials](manager);
  EXPECT_EQ("stored-user", manager.proxyUserName());
  EXPECT_EQ("stored-secret", manager.proxyPassword());
  // Configured ones win.
  harness.config.setValue("proxyUserName", "configured");
  harness.config.setValue("proxyPassword", "configured-secret");
  (void)handlers.states[H::kReadProxyCredentials](manager);
  // The stored pair still exists at this point, so this shows the order of preference and not
  // merely a fallback.
  EXPECT_EQ("configured", manager.proxyUserName());
  EXPECT_EQ("configured-secret", manager.proxyPassword());

  // Nobody signed in: the desktop application's preferences are not read.
  EXPECT_EQ(W::kEventSignInNeeded, handlers.states[H::kCheckSignedInUser](manager));
  harness.config.setProductInstallLocation("/opt/Velna/first");
  (void)handlers.states[H::kReadZEPPreferences](manager);
  // The profile holds no user yet, so there is no preference file to look for and the configured
  // location stays.
  EXPECT_EQ("/opt/Velna/first", harness.config.getProductInstallLocation());

  std::string zizi;
  // The folder's path serves as a plain prefix for the file names below, so it has to end with a
  // slash.
  ASSERT_TRUE(NXBSUtils::getZIZIFolderPath(zizi));
  std::filesystem::create_directories(zizi);
  struct Case {
    const char* userId;
    const char* file;
    std::string content;
    const char* location;
    const char* language;
  };
  // The preferences are an XML document escaped inside a property of another one. The handler has
  // to parse the file, take the property's text and parse that again to reach the location and the
  // language.
  const std::string panel =
      "&lt;qvmPreferences&gt;&lt;prodPref&gt;&lt;installLocation&gt;/opt/Velna/chosen"
      "&lt;/installLocation&gt;&lt;installLanguage&gt;ja_JP&lt;/installLanguage&gt;"
      "&lt;/prodPref&gt;&lt;/qvmPreferences&gt;";
  // The file name uses the part of the user id before the "@": "A1B2@VelnaID" leads to the file
  // with A1B2, and "NOAT", without an "@", is used whole. In the last two cases the file is not
  // XML or stands under another name, and the configured values must stay.
  const Case cases[] = {
      {"A1B2@VelnaID", "com.velna.zepc.apps.A1B2.prefs",
       "<prefs><property key=\"Apps_Panel_Pref\">" + panel + "</property></prefs>",
       "/opt/Velna/chosen", "ja_JP"},
      {"NOAT", "com.velna.zepc.apps.NOAT.prefs",
       "<prefs><property key=\"Apps_Panel_Pref\">" + panel + "</property></prefs>",
       "/opt/Velna/chosen", "ja_JP"},
      {"BAD@VelnaID", "com.velna.zepc.apps.BAD.prefs", "not xml", "/opt/Velna/first", "en_US"},
      {"MISSING@VelnaID", "elsewhere.prefs", "<prefs/>", "/opt/Velna/first", "en_US"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.userId);
    // Reset in each round, because a case that succeeds changes the configuration. Without this
    // the BAD case would start from the location that the case before it had read.
    harness.config.setProductInstallLocation("/opt/Velna/first");
    harness.config.setProductInstallLanguage("en_US");
    // The stream is a temporary that is destroyed at the end of the statement, so the content is
    // written out before the handler opens the file.
    std::ofstream(zizi + c.file, std::ios::trunc) << c.content;
    manager.profile().parseUserProfile(std::string("{\"userId\":\"") + c.userId + "\"}");
    (void)handlers.states[H::kReadZEPPreferences](manager);
    EXPECT_EQ(c.location, harness.config.getProductInstallLocation());
    EXPECT_EQ(c.language, harness.config.getProductInstallLanguage());
  }
  // With the options screen the user chooses there.
  harness.config.setValue("showInstallOptions", "true");
  harness.config.setProductInstallLocation("/opt/Velna/first");
  // The loop left a valid file for A1B2 that names /opt/Velna/chosen. The location staying as it
  // was therefore comes from the options screen setting and not from a missing file.
  manager.profile().parseUserProfile("{\"userId\":\"A1B2@VelnaID\"}");
  (void)handlers.states[H::kReadZEPPreferences](manager);
  EXPECT_EQ("/opt/Velna/first", harness.config.getProductInstallLocation());
}

// An install location whose name is not UTF-8 is refused with 179 before
// anything is sent to the elevated copy, for a product of ours and for a
// suite's third-party product: the path alert's retry without a folder
// installs into the default location, a cancel ends the run with nothing
// sent, and no request names the folder with U+FFFD in its place.
TEST(UserWorkflowStatesTest, AnInstallLocationThatIsNotUtf8IsRefusedBeforeAnythingIsSent) {
  // A third-party product has no SAP code here; it is the installer type that sends it down the
  // other path, with its own error and request names.
  TestProduct fonts("");
  fonts.name = "Kestrel Fonts";
  fonts.installerType = "ThirdParty";
  struct Case {
    const char* what;
    int mode;
    std::vector<TestProduct> products;
    const char* error;
    const char* request;
    const char* answer;
  };
  // clang-format off
  const Case cases[] = {
      {"retried", 0, {TestProduct("VLNA")}, "nxInstallError", "installNXProduct",
       "locationRetryClicked"},
      {"cancelled", 0, {TestProduct("VLNA")}, "nxInstallError", "installNXProduct",
       "cancelClicked"},
      {"a third-party product, retried", 4, {fonts}, "thirdPartyInstallError",
       "installThirdPartyProduct", "locationRetryClicked"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserRun run(c.mode, c.products);
    // E9 is an e with an acute accent in Latin-1. In UTF-8 it opens a sequence of three bytes, and
    // here nothing follows it, so the name is not valid.
    run.harness.config.setProductInstallLocation("/opt/caf\xE9");
    run.harness.config.setValue("skipLaunch", "true");
    run.harness.config.setValue("skipZepLaunch", "true");
    ASSERT_TRUE(run.RunToQuit({{c.error, c.answer}}));
    std::string error;
    for (const Routed& message : run.harness.routed(kView)) {
      // Keeps the first error's data, the one that the refusal of the location brought.
      if (message.name == c.error && error.empty()) error = message.data;
    }
    EXPECT_EQ("179", Value(error, "/messageData/errorData/errorCode")) << error;
    const bool retried = std::string(c.answer) == "locationRetryClicked";
    // One comparison covers both outcomes: after a retry the request must be there, and after a
    // cancel it must not.
    EXPECT_EQ(retried, Has(run.harness.names(kHelper), c.request));
    if (retried) {
      // The retry named no folder, so the bad one must be gone from the request rather than sent
      // again.
      EXPECT_EQ("", Value(run.HelperData(c.request), "/messageData/installLocation"));
    }
    for (const Routed& message : run.harness.routed(kHelper)) {
      // EF BF BD is the UTF-8 form of U+FFFD. A lossy conversion of the folder's name would show
      // up here, in whichever message carried it.
      EXPECT_EQ(std::string::npos, message.data.find("caf\xEF\xBF\xBD")) << message.name;
    }
    // The log shows the bad byte as the four characters \xE9, so the log line itself stays valid
    // text. The count is one even after a retry, since the second attempt has no folder to refuse.
    EXPECT_EQ(1, run.harness.log.Count("The install location /opt/caf\\xE9 is not valid "
                                       "UTF-8: it is refused"));
  }
}

// Two ways out of a running install: an error that the user retries, and a cancel while the helper
// is still at work. The first has to end on the finish screen, the second has to tell the helper
// to stop.
TEST(UserWorkflowStatesTest, InstallErrorRetriedThenCancelDuringTheNextInstall) {
  // The arguments are the error code, 113, and the flag that makes it resumable; the scripted
  // helper sends the result as its answer to the first request.
  std::string error;
  NXBSUtils::createErrorMessageData(error, 113, true, "", "");
  {
    SCOPED_TRACE("error 113, resumable, retried");
    UserRun run(0);
    run.harness.config.setValue("skipLaunch", "true");
    run.harness.config.setValue("skipZepLaunch", "true");
    run.harness.config.setValue("proxyUserName", "ada");
    // The retry is a request of its own name, so the script can fail the first attempt and
    // complete the second without counting calls.
    run.harness.helper.script("installNXProduct", {{"nxInstallError", error}});
    run.harness.helper.script("retryNXProduct", {{"nxInstallComplete", ""}});
    ASSERT_TRUE(run.RunToQuit({{"nxInstallError", "retryClicked"}}));
    EXPECT_TRUE(Has(run.harness.names(kView), "nxInstallError"));
    // The retry has to carry the amended driver as well: without the proxy details the second
    // attempt would lack what the first one had.
    const std::string retry = run.HelperData("retryNXProduct");
    EXPECT_EQ("ada", Value(Value(retry, "/messageData/driverXMLData"),
                           "/DriverInfo/RequestInfo/ProxyUserName"))
        << retry;
    // The install went on to its finish screen; nothing was cancelled.
    EXPECT_EQ(W::kStateShowInstallFinish, run.harness.statesRun().back());
    EXPECT_FALSE(Has(run.harness.names(kHelper), "cancelNXProduct"));
  }
  {
    SCOPED_TRACE("cancel while the product installs");
    UserRun run(0);
    // The install answers nothing until it is cancelled.
    run.harness.helper.script("installNXProduct", {});
    run.Start();
    // Waits until the helper has the request. A cancel posted earlier would be taken in some state
    // before the install, and there would be nothing to cancel at the helper.
    ASSERT_TRUE(run.harness.waitFor(kHelper, "installNXProduct"));
    run.harness.post(MessageGateway::kChannelWorkflow, "cancelClicked");
    ASSERT_TRUE(run.harness.waitFor(kView, "quit"));
    run.harness.destroyManager();
    EXPECT_TRUE(Has(run.harness.names(kHelper), "cancelNXProduct"));
    EXPECT_EQ(W::kStateInstallProduct, run.harness.statesRun().back());
    // The lock must be released on the cancelled path too, or the next run would find it taken.
    EXPECT_FALSE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
  }
}

// Another installer that takes the installation lock after the run's start
// stops its removal or update with 81 on a page that offers Retry (the
// error is resumable); the retry runs the state again, which goes on once
// the lock is free.
TEST(UserWorkflowStatesTest, AHeldInstallationLockIsShownResumableAndARetryRunsTheStateAgain) {
  struct Case {
    const char* what;
    int mode;
    const char* screen;  // shown after state 5: the other installer takes the lock then
    const char* request;
    int state;
  } cases[] = {
      {"uninstall", 1, "showUninstallPreferencesScreen", "uninstallNXProduct",
       W::kStateUninstallProduct},
      {"update", 2, "showZULScreen", "installNXUpdate", W::kStateInstallUpdate},
  };
  // Both kinds of run take the same course: the other process gets the lock while a screen is up,
  // the state is refused once, the lock is freed and the retry succeeds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UserRun run(c.mode);
    run.harness.config.setValue("skipUpdateInfo", "true");
    run.harness.config.setValue("skipZepLaunch", "true");
    // Supplies the ordinary replies. The view below handles the two messages this test cares about
    // and passes the others on to it.
    ViewReceiver answering = AnsweringView(
        run.harness, {{"showZULScreen", "signInComplete"}, {"showUpdateAvailableScreen", ""}});
    std::unique_ptr<velna::testing::ChildProcess> other;
    int errors = 0;
    run.StartWithView([&](const std::string& name, const std::string& data) {
      // There is no return in this branch. The reply to the screen goes out through the answering
      // view at the end, after the child has reported "held", so the run cannot move on before the
      // lock is taken.
      if (name == c.screen) {
        // A separate process holds the lock, as another installer would. The arguments name the
        // lock by its id, and the wait for its output is limited to 30 seconds.
        other = velna::testing::StartChild(
            "HoldLocks", {"lock:" + std::to_string(W::kZepInstallationLockId) + ":1"});
        EXPECT_TRUE(other->WaitForOutput("held", 30000)) << other->Wait(1000).err;
      }
      if (name == "zepInstallError") {
        ++errors;
        EXPECT_EQ("81", Value(data, "/messageData/errorData/errorCode"));
        EXPECT_EQ("true", Value(data, "/messageData/errorData/isResumable"));
        // The refusal comes before the helper hears of the removal or update, so at this point no
        // request may have gone out.
        EXPECT_FALSE(Has(run.harness.names(kHelper), c.request));
        // The child is killed and waited for before the retry is posted. The lock is then free
        // when the state runs again, and the error count stays at one.
        other->Kill(SIGKILL);
        (void)other->Wait(30000);
        run.harness.post(MessageGateway::kChannelWorkflow, "retryClicked");
        // Returns here so that the answering view does not send a second reply to the same error.
        return;
      }
      answering(name, data);
    });
    ASSERT_TRUE(run.harness.waitFor(kView, "quit"));
    run.harness.destroyManager();
    EXPECT_EQ(1, errors);
    const std::vector<int> states = run.harness.statesRun();
    // The state ran once for the refusal and once for the retry; it was entered again instead of
    // being resumed halfway.
    EXPECT_EQ(2, std::count(states.begin(), states.end(), c.state));
    EXPECT_TRUE(Has(run.harness.names(kHelper), c.request));
    EXPECT_FALSE(VORERaruz::SystemLevelMutex::IsLocked(W::kZepInstallationLockId));
  }
}

// The user's choice on the preferences screen is not a message field of its own: it ends up as an
// element of the driver's RequestInfo.
TEST(UserWorkflowStatesTest, UninstallCarriesThePreferencesChoiceInTheDriver) {
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep);
    UserRun run(1);
    // Language and location are configured on purpose. Their absence from the request below would
    // prove nothing if there were no values to send.
    run.harness.config.setProductInstallLanguage("de_DE");
    run.harness.config.setProductInstallLocation("/opt/Velna/apps");
    ASSERT_TRUE(run.RunToQuit(
        {{"showUninstallPreferencesScreen",
          keep ? "keepUninstallPreferencesClicked" : "removeUninstallPreferencesClicked"}}));
    EXPECT_EQ((std::vector<int>{0, 1, 5, 3, 10, 16, 38, 27, 28, 31}), run.harness.statesRun());
    const std::string data = run.HelperData("uninstallNXProduct");
    // In this message the driver is nested as elements, so one query reaches through it. The
    // install request carries its driver as text, which needs a second parse.
    EXPECT_EQ("VLNA", Value(data, "/messageData/driverXMLData/DriverInfo/ProductInfo/SAPCode"))
        << data;
    // The element says the opposite of the choice: keeping the preferences gives "false", removing
    // them gives "true".
    EXPECT_EQ(keep ? "false" : "true",
              Value(data,
                    "/messageData/driverXMLData/DriverInfo/RequestInfo/"
                    "deleteUserPreferences"));
    // Only the driver: the uninstall needs no location or language.
    EXPECT_FALSE(HasNode(data, "/messageData/installLanguage"));
    EXPECT_FALSE(HasNode(data, "/messageData/installLocation"));
  }
}

// An update sends the helper two requests, first the question for an available update and then the
// installation of what the answer described. The checks look at what each of them carries.
TEST(UserWorkflowStatesTest, UpdateChecksThenInstallsTheUpdateWithTheRequestFields) {
  UserRun run(2);
  run.harness.config.setValue("skipUpdateInfo", "true");
  run.harness.config.setValue("skipZepLaunch", "true");
  run.harness.config.setProductInstallLanguage("en_GB");
  // Without the update information the screen is not answered.
  ASSERT_TRUE(
      run.RunToQuit({{"showZULScreen", "signInComplete"}, {"showUpdateAvailableScreen", ""}}));
  EXPECT_EQ((std::vector<int>{0, 1, 5, 3, 4, 10, 13, 36, 18, 19, 11, 39, 16, 24, 30}),
            run.harness.statesRun());
  // The question nests the driver as elements, with the language inside RequestInfo and not beside
  // the driver at the message's top level.
  const std::string check = run.HelperData("getAvailableUpdate");
  const std::string request = "/messageData/driverXMLData/DriverInfo/RequestInfo/";
  EXPECT_EQ("en_GB", Value(check, request + "InstallLanguage")) << check;
  EXPECT_FALSE(HasNode(check, "/messageData/installLanguage"));
  const std::string update = run.HelperData("installNXUpdate");
  // Version 2.0 comes from the helper's answer and not from the product as listed. Here the driver
  // is text again, hence the two nested queries.
  EXPECT_EQ("2.0", Value(Value(update, "/messageData/driverXMLData"),
                         "/DriverInfo/ProductInfo/CodexVersion"))
      << update;
  // The update request carries the amended driver and nothing else.
  EXPECT_FALSE(HasNode(update, "/messageData/installLanguage"));
  EXPECT_FALSE(HasNode(update, "/messageData/installLocation"));
  // The product keeps the update's description as it came.
  EXPECT_EQ(
      "<DriverInfo><ProductInfo><CodexVersion>2.0</CodexVersion></ProductInfo></DriverInfo>",
      run.harness.metaData.currentProduct->properties.getValue(ESDProductInfo::kDriverXMLData));
}

// In the VAD install the notice state first brings the product's codex
// version up to date from the catalog (a loopback HTTPS service here) and
// tells the view; the other installs ask no catalog and tell nothing.
TEST(UserWorkflowStatesTest, TheVADInstallTellsTheViewTheCodexVersionOfTheCatalog) {
  // Keeps a proxy set in the environment from catching the request to the loopback server.
  velna::testing::ScopedNoProxyEnvironment noProxy;
  velna::testing::TempDir temp;
  velna::testing::TestCertificateAuthority ca;
  // The variable names the test authority's certificate as the one to trust, so the client accepts
  // the local server's certificate. The temporary folder is declared earlier and so outlives the
  // setting.
  velna::testing::ScopedEnv caFile("VELNA_CA_FILE", ca.WriteCertificate(temp.Path("ca.pem")));
  velna::testing::TestHttpServer server(velna::testing::MakeTlsStreamFactory(ca.ValidServer()));
  // The catalog holds a single product, whose version 24.3 is newer than the driver's, on a base
  // version that is the same.
  server.SetRoute(
      "/core/v4/products/all",
      velna::testing::HttpResponse::Text(
          200,
          "<channels><channel name=\"qvm\"><products><product id=\"VXPS\" version=\"24.3\">"
          "<platforms><platform id=\"osx10-64\"><languageSet baseVersion=\"24.0\" "
          "buildGuid=\"p-24.3\" productVersion=\"24.3.0.2\"/></platform></platforms>"
          "</product></products></channel></channels>"));
  // The driver agrees with the catalog's entry in product code, platform and base version. The
  // difference that matters is the codex version, 24.0 against 24.3.
  const std::string driver = temp.WriteFile(
      "Driver.xml",
      "<DriverInfo><ProductInfo><SAPCode>VXPS</SAPCode><CodexVersion>24.0</CodexVersion>"
      "<Platform>osx10-64</Platform><BaseVersion>24.0</BaseVersion><SupportedLanguages>"
      "<Language locale=\"en_US\"/></SupportedLanguages></ProductInfo></DriverInfo>");
  for (const int mode : {5, 0}) {
    SCOPED_TRACE(mode);
    // The server serves both rounds, so the requests are compared with the count at the start of
    // the round. The second round expects no increase.
    const int requestsBefore = server.RequestCount("/core/v4/products/all");
    WorkflowHarness harness(mode);
    velna::config::ServiceHosts hosts = velna::config::ServiceHosts::Defaults();
    // Sends the catalog request to the local server in place of the configured host.
    hosts.productCdn[0] = server.HostPort();
    harness.config.setServiceHosts(hosts);
    ASSERT_TRUE(harness.metaData.readFromDriverXml(driver));
    WorkflowManager& manager = harness.makeManager();
    WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers();
    // No notice file exists, so both modes ask for the notice; the catalog lookup does not change
    // the event.
    EXPECT_EQ(W::kEventShowPII, handlers.states[H::kCheckPIIConsent](manager));
    std::vector<Routed> told;
    for (const Routed& message : harness.routed(kView)) {
      if (message.name == "updateCodexVersion") told.push_back(message);
    }
    if (mode == 5) {
      // An ASSERT, because told[0] is read next and does not exist when the vector is empty.
      ASSERT_EQ(1u, told.size());
      EXPECT_EQ("24.3", Value(told[0].data, "/messageData/updatedCodexVersion"))
          << told[0].data;
      // The product itself is changed as well, not only the text sent to the page, so later steps
      // work with 24.3.
      EXPECT_EQ("24.3", harness.metaData.currentProduct->codexVersion);
      EXPECT_EQ(requestsBefore + 1, server.RequestCount("/core/v4/products/all"));
    } else {
      EXPECT_TRUE(told.empty());
      EXPECT_EQ("24.0", harness.metaData.currentProduct->codexVersion);
      EXPECT_EQ(requestsBefore, server.RequestCount("/core/v4/products/all"));
    }
    harness.destroyManager();
  }
}

// The update check shows its screen only when the update information is
// shown; either way it asks the helper.
TEST(UserWorkflowStatesTest, TheUpdateCheckScreenOnlyWithTheUpdateInformation) {
  for (const bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "skipped" : "shown");
    WorkflowHarness harness(2);
    ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
    harness.config.setValue("skipUpdateInfo", skip ? "true" : "false");
    WorkflowManager& manager = harness.makeManager();
    WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers();
    // The scripted helper reports an update in both rounds, so the event is the same and the
    // screen is the one difference.
    EXPECT_EQ(W::kEventUpdateAvailable, handlers.states[H::kCheckForUpdate](manager));
    EXPECT_EQ(!skip, Has(harness.names(kView), "showCheckingUpdateScreen"));
    EXPECT_TRUE(Has(harness.names(kHelper), "getAvailableUpdate"));
    harness.destroyManager();
  }
}

// State 34 sends the product's own driver, or the configured launch detail
// wrapped in a DriverInfo element and nothing else.
TEST(UserWorkflowStatesTest, TheLaunchSendsTheDriverOrTheWrappedLaunchDetail) {
  // The escaped ampersand is there on purpose: the detail is XML already and must reach the helper
  // with "&amp;" intact, neither unescaped nor escaped twice.
  const std::string detail =
      "<ProductInfo><SAPCode>VLNA</SAPCode><Launch>x &amp; y</Launch>"
      "</ProductInfo>";
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured ? "launch detail" : "no launch detail");
    Seams seams;
    WorkflowHarness harness(0);
    ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
    if (configured) harness.config.setValue("launchProductDetail", detail);
    WorkflowManager& manager = harness.makeManager();
    // The states that choose a product do not run here, so the current one is set by hand before
    // the handler is called.
    harness.metaData.currentProduct = harness.metaData.productsBegin()->get();
    WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers(seams.Settings());
    EXPECT_EQ(W::kEventDefault, handlers.states[H::kLaunchProduct](manager));
    // Compares the whole list, so a second view message would fail the test too.
    EXPECT_EQ(std::vector<std::string>{"showLaunchingProductScreen"}, harness.names(kView));
    std::string data;
    for (const Routed& message : harness.routed(kHelper)) {
      if (message.name == "launchNXProduct") data = message.data;
    }
    const std::string expected = configured
                                     ? "<DriverInfo>" + detail + "</DriverInfo>"
                                     : harness.metaData.currentProduct->properties.getValue(
                                           ESDProductInfo::kDriverXMLData);
    // Value gives "" when the message is missing, so an empty expectation would match a launch
    // request that was never sent.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(expected, Value(data, "/messageData/driverXMLData")) << data;
    harness.destroyManager();
  }
}

// The pause after the product's launch ends on the run's cancel (a
// signal's cancel comes the same way): the run does not wait it out.
TEST(UserWorkflowStatesTest, TheCancelEndsThePauseAfterTheLaunch) {
  Seams seams;
  WorkflowHarness harness(0);
  ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA")}));
  WorkflowManager& manager = harness.makeManager();
  harness.metaData.currentProduct = harness.metaData.productsBegin()->get();
  UserWorkflowSettings settings = seams.Settings();
  // The hour is far above the one minute the test waits below, so the handler can only be done in
  // time if the cancel ended the pause.
  settings.productLaunchPause = std::chrono::hours(1);
  WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers(settings);
  // The handler blocks during the pause, so it runs on a thread of its own while the test waits
  // for the request and posts the cancel.
  std::future<int> launched = std::async(
      std::launch::async, [&] { return handlers.states[H::kLaunchProduct](manager); });
  // The request leaves before the pause begins. Waiting for it makes sure that the launch itself
  // has been asked for when the cancel comes.
  ASSERT_TRUE(harness.waitFor(kHelper, "launchNXProduct"));
  harness.post(MessageGateway::kChannelWorkflow, "cancelClicked");
  ASSERT_EQ(std::future_status::ready, launched.wait_for(std::chrono::minutes(1)));
  // A shortened pause is no failure: the state reports the same event as after a full one.
  EXPECT_EQ(W::kEventDefault, launched.get());
  harness.destroyManager();
}

// A suite's Launch (on the thread of the page's messages) asks the helper
// and returns at once: the window never waits for the helper's answer.
TEST(UserWorkflowStatesTest, ASuiteLaunchAsksTheHelperWithoutWaiting) {
  TestProduct fonts("KFNT", "2.1");
  fonts.installerType = "ThirdParty";
  WorkflowHarness harness(4);
  ASSERT_TRUE(FillProductList(harness.metaData, {TestProduct("VLNA"), fonts}));
  (*(harness.metaData.productsBegin() + 1))->launchCommand.path = "/opt/Velna/Fonts/bin/view";
  WorkflowManager& manager = harness.makeManager();
  WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers();
  // Products are looked up by code, version and platform together. The first is launched by the
  // ordinary request, the second by the third-party one because of its installer type, and the
  // third is not in the suite.
  handlers.launchSuiteProduct(manager, "VLNA", "1.0", "linux64");
  handlers.launchSuiteProduct(manager, "KFNT", "2.1", "linux64");
  handlers.launchSuiteProduct(manager, "NONE", "1.0", "linux64");
  // Two messages for three calls: the unknown product leaves a line in the log and sends nothing
  // to the helper.
  EXPECT_EQ((std::vector<std::string>{"launchNXProduct", "launchThirdPartyProduct"}),
            harness.names(kHelper));
  EXPECT_EQ(1, harness.log.Count("No product NONE 1.0 linux64 of the suite to launch"));
  harness.destroyManager();
}

// Four products, of which two install: one is not selected, and one is selected but has an
// installer type that the suite passes over. Neither may stop the products after it.
TEST(UserWorkflowStatesTest, SuiteInstallsEverySelectedProductAndSkipsTheOlderInstallers) {
  TestProduct skipped("QRTZ");
  skipped.isSelected = "false";
  TestProduct older("VDRW");
  older.installerType = "YOLQ";
  UserRun run(4, {TestProduct("VLNA"), skipped, older, TestProduct("VSYN")});
  run.harness.config.setValue("skipZepLaunch", "true");
  ASSERT_TRUE(run.RunToQuit());
  std::vector<std::string> installed;
  for (const Routed& message : run.harness.routed(kHelper)) {
    if (message.name == "installNXProduct") {
      // The driver is text inside the message, so it is taken out first and then searched for the
      // product's code.
      installed.push_back(
          Value(Value(message.data, "/messageData/driverXMLData"), "//ProductInfo/SAPCode"));
    }
  }
  // The comparison is ordered: the products install in the order of the list.
  EXPECT_EQ((std::vector<std::string>{"VLNA", "VSYN"}), installed);
  std::vector<int> states = run.harness.statesRun();
  // The selection runs four times for two installs, so it also runs when no product install comes
  // of it.
  EXPECT_EQ(4, std::count(states.begin(), states.end(), W::kStateSelectNextProduct));
  EXPECT_EQ(W::kStateShowInstallFinish, states.back());
}

// A suite whose options screen is not shown weighs its products by their
// install sizes before they install: each product's report moves the bar by
// its share (the third-party product's too), each names its own product and
// place, and the bar reaches 100% with the last product, never before.
TEST(UserWorkflowStatesTest, ASuitesProgressFollowsItsProductsSizes) {
  // The weights come out as 200 for this product and 100 for each of the other two selected ones,
  // which gives shares of 0.5, 0.25 and 0.25. The unselected product's 5000 would shrink them to
  // almost nothing if it were counted.
  TestProduct lab("VLNA");
  lab.name = "Velna Lab";
  lab.installSize = "200";
  TestProduct unselected("QRTZ");
  unselected.name = "Quartz";
  unselected.isSelected = "false";
  unselected.installSize = "5000";
  TestProduct sync("VSYN");
  sync.name = "Velna Sync";
  TestProduct fonts("");
  fonts.name = "Kestrel Fonts";
  fonts.installerType = "ThirdParty";
  UserRun run(4, {lab, unselected, sync, fonts});
  run.harness.config.setValue("skipZepLaunch", "true");
  // Guards the premise of the test, which is about a suite whose options screen is left out.
  ASSERT_FALSE(run.harness.config.isShowInstallOptions());
  ASSERT_TRUE(run.RunToQuit());

  // The values are kept as the text sent to the page, so the rounding of a percentage is checked
  // as well.
  struct Report {
    std::string progress;
    std::string product;
    std::string place;
  };
  std::vector<Report> reports;
  for (const Routed& message : run.harness.routed(kView)) {
    // Reports for the desktop application's own installation are left out; they belong to the
    // first 30% of the bar and not to a product.
    if (message.name != "updateProgress" ||
        Value(message.data, "/messageData/isCoreComponentInstalling") == "true") {
      continue;
    }
    // Three products are counted, not four, because the unselected one has no place in the
    // sequence.
    EXPECT_EQ("3", Value(message.data, "/messageData/totalProducts"));
    reports.push_back({Value(message.data, "/messageData/progress"),
                       Value(message.data, "/messageData/productName"),
                       Value(message.data, "/messageData/currProductInProgress")});
  }
  // Shares 0.5, 0.25 and 0.25 of the 70% after the desktop application's
  // 30%; every product reports 0 at its start, the library's 40 on the way
  // and 100 at its end; the third-party installer only its start and end.
  const std::vector<Report> expected = {
      {"30", "Velna Lab", "1"},     {"44", "Velna Lab", "1"},     {"65", "Velna Lab", "1"},
      {"65", "Velna Sync", "2"},    {"72", "Velna Sync", "2"},    {"82", "Velna Sync", "2"},
      {"82", "Kestrel Fonts", "3"}, {"100", "Kestrel Fonts", "3"}};
  // The first product at 40 gives 30 + 70 * 0.5 * 0.4 = 44 and at its end 65. The second gives 65
  // + 17.5 * 0.4 = 72 and ends at 82.5, sent as 82; the third starts there and ends at 100. The
  // sizes are compared first because the loop indexes both lists.
  ASSERT_EQ(expected.size(), reports.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].progress, reports[i].progress);
    EXPECT_EQ(expected[i].product, reports[i].product);
    EXPECT_EQ(expected[i].place, reports[i].place);
  }
}

// The programs that must not run are collected from the whole suite and asked for once, before the
// first install.
TEST(UserWorkflowStatesTest, SuiteAsksForTheSelectedProductsConflictingPrograms) {
  TestProduct unselected("QRTZ");
  unselected.isSelected = "false";
  UserRun run(4, {TestProduct("VLNA"), unselected, TestProduct("VSYN")});
  // One entry per product, in the list's order. The last belongs to a selected product and is not
  // XML: it must add nothing and must not spoil the document for the others.
  const char* programs[] = {
      "<ConflictingProcesses><ConflictingProcess><ProcessName>lab</ProcessName>"
      "</ConflictingProcess></ConflictingProcesses>",
      "<ConflictingProcesses><ConflictingProcess><ProcessName>quartz</ProcessName>"
      "</ConflictingProcess></ConflictingProcesses>",
      "not xml"};
  int i = 0;
  for (auto product = run.harness.metaData.productsBegin();
       product != run.harness.metaData.productsEnd(); ++product) {
    (*product)->conflictingProcesses = programs[i++];
  }
  const std::string running = "<messageData><processes>lab</processes></messageData>";
  // The helper reports one of the programs as running, which makes the workflow turn to the view.
  run.harness.helper.script("checkConflictingProcess",
                            {{"conflictingProcessRunning", running}});
  ASSERT_TRUE(run.RunToQuit());
  // Only the selected products' programs are asked for, in one document.
  const std::string asked = run.HelperData("checkConflictingProcess");
  // The first product's entry alone is left: the second product is not selected and the third
  // one's text could not be read.
  EXPECT_EQ(
      "<ConflictingProcesses><ConflictingProcess><ProcessName>lab</ProcessName>"
      "</ConflictingProcess></ConflictingProcesses>",
      asked);
  // The view is told, and its cancel ends the run before any install.
  std::string shown;
  for (const Routed& message : run.harness.routed(kView)) {
    if (message.name == "conflictingProcessRunning") shown = message.data;
  }
  EXPECT_EQ("lab", Value(shown, "/messageData/processes")) << shown;
  EXPECT_FALSE(Has(run.harness.names(kHelper), "installNXProduct"));
}

// A feature is on when its entry has an accepted state and its data also lists the product for the
// platform. A table covers the ways in which either part can fail.
TEST(FeatureFlagsTest, FlagsAndPlatformLists) {
  // The data is pasted in without escaping, so a caller that wants a document in it has to pass
  // text that is escaped already, as macList does.
  auto response = [](const std::string& state, const std::string& data) {
    return "<feature-response><feature-entry id=\"f\" state=\"" + state + "\"><data>" + data +
           "</data></feature-entry></feature-response>";
  };
  auto macList = [](const std::string& list) {
    return "&lt;d&gt;&lt;platforms&gt;&lt;mac&gt;" + list +
           "&lt;/mac&gt;&lt;/platforms&gt;&lt;/d&gt;";
  };
  struct Case {
    std::string document;
    std::string sap;
    bool enabled;
  };
  // The state must match exactly: "ENABLED" and "true" count, "enabled" does not. The list is
  // split at commas without trimming, so "QRTZ, VLNA" yields " VLNA" and misses, and "VLN" does
  // not match as a part of VLNA. An entry without data is off even when its state is ENABLED.
  const Case cases[] = {
      {response("ENABLED", macList("ALL")), "VLNA", true},
      {response("true", macList("ALL")), "VLNA", true},
      {response("enabled", macList("ALL")), "VLNA", false},
      {response("DISABLED", macList("ALL")), "VLNA", false},
      {response("ENABLED", macList("QRTZ,VLNA")), "VLNA", true},
      {response("ENABLED", macList("QRTZ, VLNA")), "VLNA", false},
      {response("ENABLED", macList("QRTZ,VLNA")), "VLN", false},
      {response("ENABLED", macList("")), "VLNA", false},
      {response("ENABLED", "not xml"), "VLNA", false},
      {"<feature-response><feature-entry id=\"f\" state=\"ENABLED\"/></feature-response>",
       "VLNA", false},
      {"<feature-response/>", "VLNA", false},
      {"broken", "VLNA", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + " " + c.sap);
    EXPECT_EQ(c.enabled, NXRUVHelperUtils::isFeatureEnabled(c.document, c.sap, "f"));
  }
  std::string data;
  // This call looks at the state and returns the data as it stands; "abc" is no platform list and
  // is still a success.
  EXPECT_TRUE(NXRUVHelperUtils::getFeatureFlag(response("true", "abc"), "f", data));
  EXPECT_EQ("abc", data);
  // Put into the query unchanged, the quotes in this id would turn the condition into one that
  // holds for the entry "f". The lookup has to treat it as an unknown id.
  EXPECT_FALSE(NXRUVHelperUtils::getFeatureFlag(response("true", "abc"), "f' or '1'='1", data));
}

// Both helpers change the driver text in place, and both must leave it untouched when there is
// nothing to add or the text cannot be parsed.
TEST(DriverXmlTest, ProxyDetailsAndRequestInfo) {
  WorkflowHarness harness(0);
  WorkflowManager& manager = harness.makeManager();
  struct Case {
    std::string user, password, in, expected;
  };
  // Without a user nothing is added. A RequestInfo that has a proxy password already stays as it
  // is, even without a user name. If the root is not DriverInfo, that element is created beneath
  // it, and an empty password still gets its empty element.
  const Case cases[] = {
      {"", "", "<DriverInfo/>", "<DriverInfo/>"},
      {"ada", "pw", "<DriverInfo></DriverInfo>",
       "<DriverInfo><RequestInfo><ProxyUserName>ada</ProxyUserName><ProxyPassword>pw"
       "</ProxyPassword></RequestInfo></DriverInfo>"},
      {"ada", "pw",
       "<DriverInfo><RequestInfo><ProxyPassword>x</ProxyPassword></RequestInfo>"
       "</DriverInfo>",
       "<DriverInfo><RequestInfo><ProxyPassword>x</ProxyPassword></RequestInfo></DriverInfo>"},
      {"ada", "", "<Other/>",
       "<Other><DriverInfo><RequestInfo><ProxyUserName>ada</ProxyUserName><ProxyPassword/>"
       "</RequestInfo></DriverInfo></Other>"},
      {"ada", "pw", "not xml", "not xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    manager.setProxyCredentialValues(c.user, c.password);
    std::string xml = c.in;
    user_workflow::AddProxyDetailsToDriverXml(manager, xml);
    VORERaruz::XMLParser parser;
    // Starts as the raw text, so that a document that does not parse is compared unchanged.
    // Otherwise the root node's own string is compared, which leaves out whatever stands outside
    // the root.
    std::string compact = xml;
    void* root = nullptr;
    if (parser.initWithXMLString(xml) && parser.getRootNode(root)) {
      (void)parser.getXMLStringOfNode(root, compact);
    }
    EXPECT_EQ(c.expected, compact);
  }

  const std::string features = "<feature-response/>";
  std::string xml = "<DriverInfo/>";
  // Empty features, like the unparsable ones in the next call, add nothing: not even the display
  // language is written without a feature document.
  user_workflow::AddRequestInfoToDriverXml(manager, "", xml);
  EXPECT_EQ("<DriverInfo/>", xml);
  user_workflow::AddRequestInfoToDriverXml(manager, "no xml", xml);
  EXPECT_EQ("<DriverInfo/>", xml);
  user_workflow::AddRequestInfoToDriverXml(manager, features, xml);
  EXPECT_EQ("en_US", Value(xml, "/DriverInfo/RequestInfo/uiDisplayLanguage"));
  EXPECT_EQ(features, Value(xml, "/DriverInfo/RequestInfo/FeaturesData"));
  xml = "broken";
  user_workflow::AddRequestInfoToDriverXml(manager, features, xml);
  EXPECT_EQ("broken", xml);
}

// The notice file's tests, with the workflow of an install run.
class PIIPreferencesTest : public ::testing::Test {
 protected:
  // The harness has to stay the first member: members are initialised in the order of declaration,
  // and the manager is made by it.
  WorkflowHarness harness{0};
  WorkflowManager& manager = harness.makeManager();
};

TEST_F(PIIPreferencesTest, TheNoticeFileIsPrivateReplacesAFolderAndIsReadBack) {
  std::string path;
  ASSERT_TRUE(user_workflow::PIIPreferencesPath(path));
  // Puts a folder with content where the file belongs. It can be neither opened as a file nor
  // removed as an empty folder, so saving has to clear the whole tree.
  std::filesystem::create_directories(path + "/inner");
  user_workflow::SavePIIPreferences(manager, "Continue");
  struct stat info {};
  // lstat does not follow links, so a link at this name would not pass for a regular file.
  ASSERT_EQ(0, lstat(path.c_str(), &info));
  EXPECT_TRUE(S_ISREG(info.st_mode));
  // The mask takes in the set-id and sticky bits too, so the mode must be exactly read and write
  // for the owner.
  EXPECT_EQ(0600u, info.st_mode & 07777);
  VORERaruz::XMLParser parser;
  ASSERT_TRUE(parser.initWithXMLPath(path));
  std::vector<std::string> keys;
  int count = 0;
  void* list = parser.getNodeListForXQuery("/prefs/property", &count);
  for (int i = 0; i < count; ++i) {
    // The keys are gathered in document order, so the comparison below fixes their order as well
    // as their names.
    keys.push_back(parser.getAttrsMapOfNode(parser.getNodeAtIndexFromNodeList(list, i))["key"]);
  }
  EXPECT_EQ((std::vector<std::string>{"piiNoticeShown", "piiNoticeVersion", "timestamp",
                                      "velnaID", "userGuid", "locale", "consentButtonLabel"}),
            keys);
  std::string label;
  ASSERT_TRUE(parser.stringValueForXQuery("/prefs/property[@key='consentButtonLabel']", label));
  EXPECT_EQ("Continue", label);
  // A second answer replaces the file.
  user_workflow::SavePIIPreferences(manager, "Accept");
  // A fresh parser, so that the second label comes from the file as it is now and not from the
  // document parsed before.
  VORERaruz::XMLParser again;
  ASSERT_TRUE(again.initWithXMLPath(path));
  ASSERT_TRUE(again.stringValueForXQuery("/prefs/property[@key='consentButtonLabel']", label));
  EXPECT_EQ("Accept", label);

  // The start-up state reads it back: the notice is not shown again.
  WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers();
  EXPECT_EQ(W::kEventPIIShown, handlers.states[H::kCheckPIIConsent](manager));
  // The files written by hand show that the value decides: "yes" counts as shown, while "NO"
  // brings the notice back just as a missing file does.
  std::ofstream(path, std::ios::trunc)
      << "<prefs><property key=\"piiNoticeShown\">yes</property>"
         "</prefs>";
  EXPECT_EQ(W::kEventPIIShown, handlers.states[H::kCheckPIIConsent](manager));
  std::ofstream(path, std::ios::trunc)
      << "<prefs><property key=\"piiNoticeShown\">NO</property>"
         "</prefs>";
  EXPECT_EQ(W::kEventShowPII, handlers.states[H::kCheckPIIConsent](manager));
  std::filesystem::remove(path);
  EXPECT_EQ(W::kEventShowPII, handlers.states[H::kCheckPIIConsent](manager));
}

// The test user's account, for the tests that need root and that user.
struct TestAccount {
  std::string name;  // empty when either is missing
  uid_t uid = 0;
  gid_t gid = 0;
};

void FindTestAccountAsRoot(TestAccount& account) {
  const std::string user = velna::testing::TestUserName();
  // Leaves the account's name empty, which the callers take as the sign to skip the test.
  if (geteuid() != 0 || user.empty()) return;
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  // Copies the fields out at once, because getpwnam returns storage that a later call may
  // overwrite.
  account = {user, entry->pw_uid, entry->pw_gid};
}

// A link at `at` to `target` that `account` owns, as a link of the user's.
void MakeUsersLink(const TestAccount& account, const std::string& target,
                   const std::string& at) {
  // The parent folders may not exist yet in the test's sandbox, and symlink does not create them.
  std::filesystem::create_directories(std::filesystem::path(at).parent_path());
  ASSERT_EQ(0, symlink(target.c_str(), at.c_str()));
  // lchown changes the link itself. A plain chown would follow it and hand the target, which
  // belongs to root, to the user.
  ASSERT_EQ(0, lchown(at.c_str(), account.uid, account.gid));
}

}  // namespace

// A root run writes the notice file of the console user as that user, and
// not through the user's link to a folder the user may not write.
TEST_F(PIIPreferencesTest, ARootRunWritesTheNoticeFileAsTheConsoleUser) {
  TestAccount user;
  ASSERT_NO_FATAL_FAILURE(FindTestAccountAsRoot(user));
  if (user.name.empty()) GTEST_SKIP() << "needs root and the test user";
  // Stays in force until the test ends, so both the path and the saving go by this user.
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user.name);
  std::string path;
  ASSERT_TRUE(user_workflow::PIIPreferencesPath(path));
  // "/Velna" has six characters, so the cut falls before the next slash: "/x/Velna/PII/f" gives
  // "/x/Velna", a name without a trailing slash that symlink and unlink can use.
  const std::string velna = path.substr(0, path.find("/Velna/") + 6);
  // The user's data folder holds a link "Velna" to a folder of root's.
  const std::string rootOnly = harness.sandbox.Path("root-only");
  std::filesystem::create_directories(rootOnly);
  ASSERT_EQ(0, chmod(rootOnly.c_str(), 0700));
  ASSERT_NO_FATAL_FAILURE(MakeUsersLink(user, rootOnly, velna));
  user_workflow::SavePIIPreferences(manager, "Continue");
  // With root's rights the write would have gone through the link into this folder. It stays empty
  // because the user may not write there.
  EXPECT_TRUE(velna::testing::FolderEntries(rootOnly).empty());

  // With the link gone the same call has to succeed, which shows that it was the link's target
  // that stopped the first one.
  ASSERT_EQ(0, unlink(velna.c_str()));
  user_workflow::SavePIIPreferences(manager, "Continue");
  // The folders made on the way must belong to the user as well as the file, or the user's own
  // later runs could not write in them.
  for (const std::string& made : {velna, velna + "/PII", path}) {
    struct stat info {};
    ASSERT_EQ(0, lstat(made.c_str(), &info)) << made;
    EXPECT_EQ(user.uid, info.st_uid) << made;
  }
}

// The notice file and the desktop application's preferences are the
// console user's: a root run reads them as that user, never through a link
// at their names, and removes nothing of root's in their place.
TEST_F(PIIPreferencesTest, ARootRunReadsTheUsersFilesAsTheConsoleUser) {
  TestAccount user;
  ASSERT_NO_FATAL_FAILURE(FindTestAccountAsRoot(user));
  if (user.name.empty()) GTEST_SKIP() << "needs root and the test user";
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user.name);
  WorkflowStateHandlers handlers = MakeUserWorkflowStateHandlers();
  std::string notice;
  ASSERT_TRUE(user_workflow::PIIPreferencesPath(notice));
  std::string zizi;
  ASSERT_TRUE(NXBSUtils::getZIZIFolderPath(zizi));
  const std::string velna = notice.substr(0, notice.find("/Velna/") + 6);
  // Root's own files, which only root may read.
  const std::string rootOnly = harness.sandbox.Path("root-only");
  // A folder with content at the notice file's name. Saving would clear such a folder away, so
  // this one shows whether a mere read removes anything through the link.
  std::filesystem::create_directories(rootOnly + "/PII/com.velna.pii.prefs/kept");
  ASSERT_EQ(0, chmod(rootOnly.c_str(), 0700));
  const std::string shown = rootOnly + "/notice";
  // Says that the notice was shown, so a read with root's rights would give kEventPIIShown and
  // fail the checks below.
  std::ofstream(shown) << "<prefs><property key=\"piiNoticeShown\">yes</property></prefs>";
  const std::string zep = rootOnly + "/zep";
  // Names a location that the other files do not use; it would appear in the configuration if
  // root's file were read through the link.
  std::ofstream(zep) << "<prefs><property key=\"Apps_Panel_Pref\">&lt;qvmPreferences&gt;"
                        "&lt;prodPref&gt;&lt;installLocation&gt;/opt/Velna/roots"
                        "&lt;/installLocation&gt;&lt;/prodPref&gt;&lt;/qvmPreferences&gt;"
                        "</property></prefs>";

  // The user's data folder "Velna" links to root's folder, where a folder
  // stands at the notice file's name.
  MakeUsersLink(user, rootOnly, velna);
  EXPECT_EQ(W::kEventShowPII, handlers.states[H::kCheckPIIConsent](manager));
  EXPECT_TRUE(std::filesystem::exists(rootOnly + "/PII/com.velna.pii.prefs/kept"));
  // The link must go first, because the next step creates the real folders of the notice's path
  // where it stood.
  ASSERT_EQ(0, unlink(velna.c_str()));

  // The notice file and the preferences are links to root's files.
  MakeUsersLink(user, shown, notice);
  EXPECT_EQ(W::kEventShowPII, handlers.states[H::kCheckPIIConsent](manager));
  // The name is the one that the user id A1B2@VelnaID leads to, so the handler does look at this
  // link.
  MakeUsersLink(user, zep, zizi + "com.velna.zepc.apps.A1B2.prefs");
  harness.config.setProductInstallLocation("/opt/Velna/first");
  manager.profile().parseUserProfile("{\"userId\":\"A1B2@VelnaID\"}");
  (void)handlers.states[H::kReadZEPPreferences](manager);
  // Nothing was taken over: the location is the one set just before, not the /opt/Velna/roots of
  // root's file.
  EXPECT_EQ("/opt/Velna/first", harness.config.getProductInstallLocation());
}

}  // namespace velna::workflow_testing
