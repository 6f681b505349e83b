/*
 * Gives installer tests a complete world on the local machine: signed media, a loopback HTTPS
 * server, a user store, two versions of one product, and helpers that watch processes, the journal
 * and the install database. SetUp lays out the media and then copies it to a work folder, from
 * which update runs start. Messages between test and elevated copy pass through one process-wide
 * route, which RouteUserSide sets and clears. Tests steer the library through its script file:
 * HoldAt makes it wait for a file, and Release creates that file.
 */
#include "app/testsupport/installer_flow_testutil.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "services/identity/zul_user_profile.h"
#include "standins/identity_library/user_store.h"
#include "testing/http/tls_server_stream.h"
#include "testing/semaphore_set.h"
#include "testing/test_bytes.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace velna::app::testing {
namespace {

using helper_testing::DriverXml;
using helper_testing::MessageData;

constexpr const char* kSecret = "5d2e8c41-7a3b-4f90-b6e2-19c0d8a7f354";

// The router is a free function and finds both ends of the route here. The pointers own nothing,
// so the route has to be cleared before the objects behind them are destroyed.
MessageGateway* g_user = nullptr;
helper_testing::MessageRecorder* g_replies = nullptr;

// An envelope for another channel, or for an end that is null, is dropped.
void UserRouter(int channel, const std::string& envelope) {
  if (channel == MessageGateway::kChannelOtherProcess && g_user != nullptr) {
    (void)g_user->writePacket(envelope);
  } else if (channel == MessageGateway::kChannelWorkflow && g_replies != nullptr) {
    g_replies->Add(envelope);
  }
}

// See kRunWithAFullTableOfSets.
VELNA_TEST_CHILD(RunWithAFullTableOfSets) {
  // The IPC namespace survives execv, so the program starts with the table already full. execv
  // returns just on failure, which gives exit code 2. The first argument has to be the program's
  // path, as it becomes argv[0].
  std::vector<int> fillers;
  std::string why;
  if (!velna::testing::EnterIpcNamespaceWithFullTable(16, fillers, why)) {
    std::printf("%s\n", why.c_str());
    return velna::testing::kNoIpcNamespaceExitCode;
  }
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  return 2;
}

}  // namespace

const std::vector<std::string>& UpdateArguments() {
  static const std::vector<std::string> arguments = {
      "--update=1", "--sapCode=VLNA", "--codexVersion=1.0", "--productPlatform=linux-64",
      "--skipUpdateInfo=true"};
  return arguments;
}

std::string SuiteProductXml(const std::string& name, const std::string& sapCode,
                            const std::string& version, const std::string& esdDirectory,
                            const std::string& successExitCodes) {
  const std::string head =
      "<ProductInfo><Name>" + name + "</Name><IsSelected>true</IsSelected><InstallerType>";
  // An empty SAP code selects the third-party form. In both forms the values are inserted as they
  // are, so a name with "&" or "<" must arrive already escaped.
  if (sapCode.empty()) {
    return head + "ThirdParty</InstallerType><InstallData><ThirdPartyData><CodexVersion>" +
           version + "</CodexVersion><Platform>linux-64</Platform><EsdDirectory>" +
           esdDirectory +
           "</EsdDirectory><InstallSize>10</InstallSize><InstallCommand><Path>setup.sh</Path>"
           "<Arguments><Argument>[installDir]</Argument></Arguments><SuccessExitCodes>" +
           successExitCodes +
           "</SuccessExitCodes></InstallCommand></ThirdPartyData></InstallData></ProductInfo>";
  }
  return head + "NX</InstallerType><InstallData><NXData><SAPCode>" + sapCode +
         "</SAPCode><CodexVersion>" + version +
         "</CodexVersion><Platform>linux-64</Platform><EsdDirectory>" + esdDirectory +
         "</EsdDirectory><InstallSize>10</InstallSize></NXData></InstallData></ProductInfo>";
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Both pointers are stored before the callback is set, so a message that arrives at once finds its
// ends. Clearing with null touches no gateway and returns true, which makes it fit for teardown.
bool RouteUserSide(MessageGateway* user, helper_testing::MessageRecorder* replies) {
  g_user = user;
  g_replies = replies;
  return user == nullptr || user->setCallback("", &UserRouter);
}

std::vector<pid_t> ElevatedCopies(const std::string& pathPrefix) {
  std::vector<pid_t> pids;
  // Only a path of the test's own media or sandbox names its own copies:
  // other installers (and other tests) run on the same machine.
  if (pathPrefix.empty() || pathPrefix[0] != '/') {
    ADD_FAILURE() << "not a path of the test's own: " << pathPrefix;
    return pids;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; entries such as "self" or "meminfo" are
    // passed over here.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string command = velna::testing::ReadFile(entry.path().string() + "/cmdline");
    std::vector<std::string> arguments;
    // The command line is a run of arguments, each ended by a NUL. For "/a/Install\0--silent=1\0"
    // (22 bytes) the first ends at 10 and the next starts at 11; that one ends at 21, start
    // becomes 22 and the loop stops without adding an empty argument. The min covers a last
    // argument that has no NUL.
    for (size_t start = 0; start < command.size();) {
      const size_t end = std::min(command.find('\0', start), command.size());
      arguments.push_back(command.substr(start, end - start));
      start = end + 1;
    }
    // Kernel threads have an empty command line and so no arguments. This check also guarantees
    // the element that begin() + 1 below steps over.
    if (arguments.empty() || arguments[0].compare(0, pathPrefix.size(), pathPrefix) != 0) {
      continue;
    }
    const bool helper =
        std::any_of(arguments.begin() + 1, arguments.end(), [](const std::string& argument) {
          // "--pipename=" is 11 characters long, so the comparison covers the option's name and
          // equals sign and accepts whatever pipe name follows.
          return argument.compare(0, 11, "--pipename=") == 0;
        });
    if (helper) pids.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return pids;
}

// Polls every 50 ms. With a timeout of zero the loop body does not run, so the result is false
// even for a process that has already ended.
bool WaitForProcessEnd(pid_t pid, int timeoutMillis) {
  if (pid <= 0) return false;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMillis);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string fields = velna::testing::ReadFile(stat);
    // The process name stands in parentheses and may itself contain ")" or spaces, so the search
    // is for the last one. In "42 (a) b) Z 1" that is index 8, and the state letter is at 8 + 2 =
    // 10.
    const size_t close = fields.rfind(')');
    if (fields.empty() ||
        (close != std::string::npos && close + 2 < fields.size() && fields[close + 2] == 'Z')) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Members are initialised in the order the class declares them: temp_ and ca_ come before caFile_,
// store_ and server_, which use them here. Moving the declarations would break this.
InstallerFlowTest::InstallerFlowTest()
    : caFile_("VELNA_CA_FILE", ca_.WriteCertificate(temp_.Path("ca.pem"))),
      store_("VELNA_ZUL_STORE", temp_.Path("zul/users.json")),
      server_(velna::testing::MakeTlsStreamFactory(ca_.ValidServer())) {}

void InstallerFlowTest::SetUp() {
  if (geteuid() != 0) GTEST_SKIP() << "the elevated copy runs as root";
  server_.SetRoute("/", velna::testing::HttpResponse::Text(200, "<html></html>"));
  for (const char* name : {"production", "stage", "dev1", "dev2", "qa1", "qa2"}) {
    secrets_ += std::string("identity-client-secret.") + name + " = " + kSecret + "\n";
  }
  media_.SetServiceHost(server_.HostPort(), secrets_);
  media_.Sign();
  // The two launchers differ in the word they print, so the text Launcher() returns shows whether
  // version 1.0 ("one") or 2.0 ("two") is installed.
  helper_testing::MakeProductPackage(media_.media() + "/payload1", "VLNA",
                                     "#!/bin/sh\necho one\n");
  helper_testing::MakeProductPackage(media_.media() + "/payload2", "VLNA",
                                     "#!/bin/sh\necho two\n");
  helper_testing::InstallNXIM(media_.root(), VELNA_NXIM_LIBRARY,
                              [this](const std::string& path) { media_.SignPath(path); });
  const std::string identity = media_.Path("var/lib/Velna/KWR/LQV/ZULLib.dylib");
  velna::testing::MakeDirs(media_.Path("var/lib/Velna/KWR/LQV"));
  std::filesystem::copy_file(VELNA_ZUL_STANDIN, identity);
  // The runs of the update mode start from a copy of the media below the
  // temporary folder, as their relaunch would; the update's package lies
  // in that copy.
  work_ = media_.Path("tmp/work");
  velna::testing::MakeDirs(work_);
  // Copied after both packages are in the media, because the update script refers to payload2
  // inside this copy.
  std::filesystem::copy(media_.media(), work_, std::filesystem::copy_options::recursive);
  // Has to follow the assignment of work_, which the script's update path is built from.
  Script("");
}

void InstallerFlowTest::TearDown() {
  // Lets a held operation go on before the fixture's members are destroyed; without a hold it does
  // nothing.
  Release();
  (void)RouteUserSide(nullptr, nullptr);
}

// `body` goes in as raw XML elements, while the update's driver document is escaped because it
// travels as text inside another XML document. For an update from the CDN the driver names an
// empty package folder.
void InstallerFlowTest::Script(const std::string& body, bool updateFromCdn) {
  helper_testing::WriteNXIMScript(
      media_.root(),
      "<NXIMScript journal=\"" + media_.Path("journal") + "\">" + body + "<availableUpdate>" +
          velna::testing::EscapeXmlText(
              DriverXml("VLNA", "2.0", updateFromCdn ? "" : work_ + "/payload2", "Velna Lab")) +
          "</availableUpdate></NXIMScript>");
}

void InstallerFlowTest::HoldAt(const std::string& operation, const std::string& point,
                               bool updateFromCdn) {
  // Each hold gets a file of its own, release-1, then release-2. With one shared name, the file
  // left by an earlier Release would end the next hold at once. The hold also ends by itself after
  // 600000 ms, ten minutes.
  release_ = media_.Path("release-" + std::to_string(++holds_));
  Script("<operation name=\"" + operation + "\" pauseAt=\"" + point + "\" pauseUntil=\"" +
             release_ + "\" pauseMillis=\"600000\"/>",
         updateFromCdn);
}

void InstallerFlowTest::Release() const {
  if (!release_.empty()) std::ofstream(release_) << "go\n";
}

void InstallerFlowTest::SilenceTheCatalog() {
  std::shared_ptr<HeldQueries> held = heldQueries_;
  server_.SetRouteHandler("/core/v4/products/all",
                          [held](const velna::testing::HttpRequestRecord&) {
                            {
                              // The count changes under the mutex that the waiting test holds
                              // while checking it, so a wake-up cannot slip between its check and
                              // its sleep.
                              std::lock_guard<std::mutex> lock(held->mutex);
                              ++held->count;
                            }
                            held->arrived.notify_all();
                            velna::testing::HttpResponse silent;
                            silent.faults.neverAnswer = true;
                            return silent;
                          });
}

bool InstallerFlowTest::WaitForCatalogQuery(int millis) const {
  std::unique_lock<std::mutex> lock(heldQueries_->mutex);
  // The predicate looks at the count, so a query that came before this call satisfies it at once.
  // The count is not reset: after the first query, later waits return immediately too.
  return heldQueries_->arrived.wait_for(lock, std::chrono::milliseconds(millis),
                                        [this] { return heldQueries_->count > 0; });
}

void InstallerFlowTest::SignIn() {
  // The user is filed under the client id the profile reports, so the environment is set before
  // that id is read.
  ZULUserProfile profile;
  profile.setEnvironment("PROD");
  velna::standins::StoredUser user{"D4E5F6@VelnaID", "grace@velna.test", "Grace", "device-1"};
  ASSERT_TRUE(velna::standins::SaveUser(profile.getClientId(), user));
}

// Uses a gateway and recorder of its own and routes to them for the length of the install. The
// order is fixed: route, prepare the channel, start the copy with the pipe's name, connect, and
// send "quit" after the install has reported completion.
void InstallerFlowTest::InstallFirstVersion() {
  MessageGateway user;
  helper_testing::MessageRecorder replies(MessageGateway::kChannelWorkflow);
  ASSERT_TRUE(RouteUserSide(&user, &replies));
  user.setPeerTimeoutMillis(60'000);
  ASSERT_TRUE(user.prepareChannel());
  velna::testing::ChildProcess copy(media_.executable(),
                                    {"--pipename=" + user.getPipeName(), "--silent=1"});
  ASSERT_TRUE(user.init(true));
  user.postMessage(
      MessageGateway::kChannelOtherProcess, "installNXProduct",
      MessageData({{"driverXMLData",
                    DriverXml("VLNA", "1.0", media_.media() + "/payload1", "Velna Lab")},
                   {"installLocation", media_.Path("apps")},
                   {"installLanguage", "en_US"}}));
  ASSERT_TRUE(replies.waitFor("nxInstallComplete"));
  user.postMessage(MessageGateway::kChannelOtherProcess, "quit", "");
  EXPECT_EQ(0, copy.Wait(120'000).exitCode);
  user.close();
  (void)RouteUserSide(nullptr, nullptr);
  ASSERT_EQ(1, Status("1.0"));
}

int InstallerFlowTest::Status(const std::string& version) {
  NXRUVDBHelper database(0, true);
  return static_cast<int>(database.getProductInstallStatus("VLNA", version, "linux-64", true));
}

int InstallerFlowTest::Rows(const std::string& sapCode, const std::string& table) const {
  sqlite3* db = nullptr;
  int rows = -1;
  // Opened read-only, so a missing database is an error and is not created. The result is then -1,
  // as it is for a missing table, while 0 means the table exists without a matching row.
  if (sqlite3_open_v2(media_.Path("var/lib/Velna/caps/nxruv.db").c_str(), &db,
                      SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    // SQL parameters can stand for values but not for table names, so the table is joined into the
    // text and the SAP code is bound.
    const std::string count = "SELECT COUNT(*) FROM " + table + " WHERE SAPCode = ?";
    if (sqlite3_prepare_v2(db, count.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(statement, 1, sapCode.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    // Also runs after a failed prepare, when the statement is null and finalizing it does nothing.
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

velna::testing::ChildResult InstallerFlowTest::RunFromTemp(
    std::vector<std::string> args, const std::map<std::string, std::string>& env) {
  // Appended here, which is why UpdateArguments() leaves it out. `args` is a copy, so the caller's
  // list stays as it was.
  args.push_back("--silent=1");
  velna::testing::ChildOptions options;
  options.env = env;
  return velna::testing::RunProgram(work_ + "/Install.app/Contents/MacOS/Install", args,
                                    options, 300'000);
}

std::string InstallerFlowTest::Launcher() const {
  return velna::testing::ReadFile(media_.Path("apps/Velna Lab/bin/launch"));
}

bool InstallerFlowTest::WaitForJournal(const std::string& text, int count) const {
  // 6000 rounds with a 20 ms pause make at least 120 seconds. Each round counts the whole journal
  // again, so `count` is a total that includes lines written before this call.
  for (int i = 0; i < 6000; ++i) {
    int found = 0;
    for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
      if (Contains(line, text)) ++found;
    }
    if (found >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The product install from the media (VLNA 1.0 into <root>/apps), with the
// desktop application the stand-in product-install-manager library installs
// first; `library` receives the path of that library in the media.
std::string InstallerFlowTest::AddProductToMedia() {
  media_.AddFile("products/driver.xml",
                 DriverXml("VLNA", "1.0", media_.media() + "/payload1", "Velna Lab"));
  media_.AddFile("packages/ApplicationInfo.xml", "<ApplicationInfo/>\n");
  const std::string library = media_.media() + "/resources/VelnaRUV.dylib";
  velna::testing::MakeDirs(media_.media() + "/resources");
  // copy_file throws when the target exists. AddSuiteToMedia writes the same path, so one test
  // uses either of the two, once.
  std::filesystem::copy_file(VELNA_RUV_LIBRARY, library);
  media_.SignPath(library);
  return library;
}

std::string InstallerFlowTest::SuiteInfoXml(const std::string& fontsExitCodes) const {
  return "<SuiteInfo><SuiteName>Velna Studio</SuiteName><CodexVersion>1.0</CodexVersion>"
         "<ProductInfos>" +
         SuiteProductXml("Quartz", "QRTZ", "3.0", media_.media() + "/payload-qrtz") +
         SuiteProductXml("Velna Lab", "VLNA", "1.0", media_.media() + "/payload1") +
         SuiteProductXml("Velna Fonts", "", "2.1", "products/fonts", fontsExitCodes) +
         "</ProductInfos></SuiteInfo>\n";
}

void InstallerFlowTest::AddSuiteToMedia(const std::string& quartzLauncher,
                                        const std::string& fontsSetup) {
  helper_testing::MakeProductPackage(media_.media() + "/payload-qrtz", "QRTZ", quartzLauncher);
  const std::string setup = media_.media() + "/products/fonts/setup.sh";
  media_.AddFile("products/fonts/setup.sh", fontsSetup);
  ASSERT_EQ(0, chmod(setup.c_str(), 0755));
  media_.SignPath(setup);
  media_.AddFile("products/SuiteInfo.xml", SuiteInfoXml());
  media_.AddFile("packages/ApplicationInfo.xml", "<ApplicationInfo/>\n");
  const std::string library = media_.media() + "/resources/VelnaRUV.dylib";
  velna::testing::MakeDirs(media_.media() + "/resources");
  std::filesystem::copy_file(VELNA_RUV_LIBRARY, library);
  media_.SignPath(library);
}

velna::testing::ChildResult InstallerFlowTest::InstallFromMedia(std::string& library) {
  // `library` is set before the installer runs, so the caller has the path whatever the run's
  // result is.
  library = AddProductToMedia();
  SignIn();
  return media_.Run({"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"},
                    {}, 300'000);
}

}  // namespace velna::app::testing
