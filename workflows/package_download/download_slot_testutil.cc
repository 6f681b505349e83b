#include "workflows/package_download/download_slot_testutil.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "workflows/package_download/download_slot.h"

namespace velna::workflow_testing {
namespace {

// Holds the working name args[1] in the folder args[0] until killed.
VELNA_TEST_CHILD(HoldDownloadSlot) {
  DownloadSlot slot;
  if (slot.take(args.at(0), args.at(1)) != DownloadSlot::Take::kTaken) return 2;
  std::printf("held\n");
  std::fflush(stdout);
  pause();
  return 0;
}

}  // namespace

std::unique_ptr<velna::testing::ChildProcess> HoldInAnotherProcess(const std::string& folder,
                                                                   const std::string& name) {
  auto holder = velna::testing::StartChild("HoldDownloadSlot", {folder, name});
  EXPECT_TRUE(holder->WaitForOutput("held", 60'000)) << holder->Wait(1000).err;
  return holder;
}

}  // namespace velna::workflow_testing
