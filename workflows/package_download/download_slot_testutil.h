#pragma once

#include <memory>
#include <string>

#include "testing/child_process.h"

namespace velna::workflow_testing {

// A run that holds the working name `name` in `folder` (DownloadSlot) in a
// process of its own, once it holds it; it keeps it until it is killed.
std::unique_ptr<velna::testing::ChildProcess> HoldInAnotherProcess(const std::string& folder,
                                                                   const std::string& name);

}  // namespace velna::workflow_testing
