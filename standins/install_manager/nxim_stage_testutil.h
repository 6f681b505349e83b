#pragma once

#include <memory>
#include <string>

#include "testing/child_process.h"

// Test support: a live run's stage, held by another process as the stand-in
// install-manager library holds the stage it works in.
namespace nxim_testing {

// Starts a child of the test binary that makes the stage `stage` for the
// install folder `folder`, writes `content` into its file "partial", holds
// the stage and waits to be killed. Null (with a test failure) when the
// child does not report the stage held.
std::unique_ptr<velna::testing::ChildProcess> HoldStageInAChild(const std::string& stage,
                                                                const std::string& folder,
                                                                const std::string& content);

}  // namespace nxim_testing
