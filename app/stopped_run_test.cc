// Whole silent runs stopped while something of theirs waits on a server that
// takes the connection and never answers: the run still ends in order, not
// through the bound on its end.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "testing/http/closed_port.h"
#include "ui/mediator/view_mediator_base.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::InstallerFlowTest;

// An install whose network check and event service both stall: the start
// event is being posted and the check waits for its answer when SIGTERM
// comes. The check's request stops at once; the post in flight and the
// events queued behind it get only the short drain of a stopped run. The
// run ends cancelled, in order (no line of the bounded end), with its exit
// code line.
TEST_F(InstallerFlowTest,
       ACancelDuringAStalledNetworkCheckEndsInOrderDespiteAStalledEventPost) {
  (void)AddProductToMedia();
  SignIn();
  const velna::testing::ClosedLoopbackPort stalled(true);
  media_.SetServiceHost(server_.HostPort(),
                        secrets_ + "network-check = " + stalled.HostPort() +
                            "\nevent-service.production = " + stalled.HostPort() + "\n");
  velna::testing::ChildOptions options;
  options.env["LANG"] = "en_US.UTF-8";
  velna::testing::ChildProcess run(
      media_.executable(),
      {"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"}, options);
  // The check's request is on its way (its line is this run's own: the
  // event library writes no lines to the run's log).
  ASSERT_TRUE(media_.WaitForLogCount("URL = https://" + stalled.HostPort() + "/", 1, 240'000))
      << media_.LogText();
  const auto signalled = std::chrono::steady_clock::now();
  run.Kill(SIGTERM);
  const velna::testing::ChildResult result = run.Wait(120'000);
  const auto took = std::chrono::steady_clock::now() - signalled;
  const std::string log = media_.LogText();
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ(ViewMediatorBase::kExitCodeCancelled, result.exitCode) << result.out << log;
  EXPECT_TRUE(Contains(result.out, "Exit Code: 99")) << result.out;
  EXPECT_TRUE(Contains(log, "Signal 15: the run is cancelled")) << log;
  // In order: the bound on the end after a signal never had to act.
  EXPECT_FALSE(Contains(log, "ends now with exit code")) << log;
  EXPECT_TRUE(Contains(log, "The run ended with exit code 99")) << log;
  // A guard only; the order above is what the test asks.
  EXPECT_LT(took, std::chrono::seconds(60)) << log;
}

}  // namespace
