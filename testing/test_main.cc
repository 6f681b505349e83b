// The main of every test binary: runs a child procedure when asked to
// (see child_process.h), otherwise the GoogleTest suite.
#include <gtest/gtest.h>

#include "testing/child_process.h"

int main(int argc, char** argv) {
  int exitCode = 0;
  if (velna::testing::RunChildProcedureIfRequested(argc, argv, &exitCode)) return exitCode;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
