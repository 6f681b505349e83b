#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/installer_sandbox_testutil.h"
#include "testing/child_process.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_testutil.h"

namespace velna::app::testing {

bool Contains(const std::string& text, const std::string& part);

// One product of a suite file: an NX product with its package folder, or
// (no SAP code) a third-party product whose installer setup.sh lies in
// `esdDirectory` and gets the install folder as its argument;
// `successExitCodes` holds its ExitCode elements.
std::string SuiteProductXml(const std::string& name, const std::string& sapCode,
                            const std::string& version, const std::string& esdDirectory,
                            const std::string& successExitCodes = "<ExitCode>0</ExitCode>");

// Routes what a user side's gateway posts: channel 2 over its pipes to the
// elevated copy, the copy's answers on channel 1 to `replies`. Null for
// both ends the routing.
bool RouteUserSide(MessageGateway* user, helper_testing::MessageRecorder* replies);

// The pids of the running installer copies that were started with a pipe
// name from an executable whose path begins with `pathPrefix`: an absolute
// path in the test's own media or sandbox (the executable itself, or a
// folder such as "<sandbox>/tmp/VelnaElevated-"), so that copies of other
// installers and other tests on the machine are never counted.
std::vector<pid_t> ElevatedCopies(const std::string& pathPrefix);

// Waits until process `pid` has ended (gone, or a zombie nobody reaped yet),
// at most `timeoutMillis`; true when it has (never for a pid that is not
// positive).
bool WaitForProcessEnd(pid_t pid, int timeoutMillis);

// The arguments of the update run of VLNA 1.0 (without --silent=1).
const std::vector<std::string>& UpdateArguments();

// The child procedure of the test binary that becomes a program (its first
// argument, run with the others) in an IPC namespace of its own whose table
// of semaphore sets is full (testing/semaphore_set.h). It exits with
// velna::testing::kNoIpcNamespaceExitCode when the system gives it none.
inline constexpr const char* kRunWithAFullTableOfSets = "RunWithAFullTableOfSets";

// A media folder with the stand-in libraries, loopback HTTPS services
// (every host of the configuration file), a user who may be signed in, and
// the product VLNA 1.0 whose package lies in the media.
class InstallerFlowTest : public ::testing::Test {
 protected:
  InstallerFlowTest();

  void SetUp() override;
  void TearDown() override;

  // The install-manager library's script: `body`, and VLNA 2.0 as the
  // available update (its package in the media's payload2, or on the
  // product CDN).
  void Script(const std::string& body, bool updateFromCdn = false);

  // The library's operation `operation` ("install", "update", "uninstall")
  // holds at `point` ("opened", "staged", "swapped", "marked", "removing")
  // once it has written "pause|<point>" to the journal, until Release(): no
  // time window closes on what the test does while it stands there.
  // `updateFromCdn` as for Script().
  void HoldAt(const std::string& operation, const std::string& point,
              bool updateFromCdn = false);
  // Lets the operation that the latest HoldAt holds go on. The test's end
  // lets it go too.
  void Release() const;

  void SignIn();

  // Installs VLNA 1.0 into <root>/apps through the elevated copy.
  void InstallFirstVersion();

  static int Status(const std::string& version);

  // The rows the install database holds for `sapCode` in `table` (-1
  // without the table).
  int Rows(const std::string& sapCode,
           const std::string& table = "product_installation_info") const;

  // The product install's files in the media: the driver of VLNA 1.0 (its
  // package in payload1), the application information and the stand-in
  // product-install-manager library, signed. Returns the library's path.
  std::string AddProductToMedia();

  velna::testing::ChildResult InstallFromMedia(std::string& library);

  // The suite "Velna Studio" (mode 4) in the media: Quartz (QRTZ 3.0, whose
  // launcher is `quartzLauncher`), Velna Lab (VLNA 1.0) and the third-party
  // Velna Fonts, whose installer products/fonts/setup.sh is `fontsSetup`;
  // with the application information and the stand-in
  // product-install-manager library, signed.
  void AddSuiteToMedia(const std::string& quartzLauncher, const std::string& fontsSetup);
  // The suite's SuiteInfo.xml, Velna Fonts' success codes being the ExitCode
  // elements `fontsExitCodes`.
  std::string SuiteInfoXml(const std::string& fontsExitCodes = "<ExitCode>0</ExitCode>") const;

  // Runs the installer silent from the copy below the temporary folder.
  velna::testing::ChildResult RunFromTemp(std::vector<std::string> args,
                                          const std::map<std::string, std::string>& env = {});

  std::string Launcher() const;

  // Waits until the library's journal holds `count` lines with `text`.
  bool WaitForJournal(const std::string& text, int count = 1) const;

  // From now on the product catalog ("/core/v4/products/all") reads each
  // query and never answers it (until the run closes the connection or the
  // server stops).
  void SilenceTheCatalog();
  // Waits until the silenced catalog has held a query; false when none came
  // in time.
  bool WaitForCatalogQuery(int millis = 240'000) const;

  velna::testing::TempDir temp_;
  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::TestCertificateAuthority ca_;
  velna::testing::ScopedEnv caFile_;
  velna::testing::ScopedEnv store_;
  velna::testing::TestHttpServer server_;
  InstallerSandbox media_;
  std::string work_;
  std::string secrets_;
  // The queries the silenced catalog has held; shared with the server's
  // handler, which may outlive a member.
  struct HeldQueries {
    std::mutex mutex;
    std::condition_variable arrived;
    int count = 0;
  };
  std::shared_ptr<HeldQueries> heldQueries_ = std::make_shared<HeldQueries>();
  // The file whose appearance ends the hold of the latest HoldAt.
  std::string release_;
  int holds_ = 0;
};

}  // namespace velna::app::testing
