// The main of every test binary: runs a child procedure when asked to
// (see child_process.h), otherwise the GoogleTest suite.
#include <gtest/gtest.h>

#include "testing/child_process.h"
#include "testing/http/test_http_server.h"

namespace {

// A strict loopback server's unexpected request fails the running test.
void FailOnUnexpectedRequest(const std::string& description) { ADD_FAILURE() << description; }

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  if (velna::testing::RunChildProcedureIfRequested(argc, argv, &exitCode)) return exitCode;
  velna::testing::SetUnexpectedRequestReporter(FailOnUnexpectedRequest);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
