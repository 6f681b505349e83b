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

// Starts a child of the test binary as the user `user` (the test must be
// root) that opens the folder `folder` for reading and takes an exclusive
// flock on it, as any user who may read a folder can, and waits to be
// killed. Null (with a test failure) when it does not report the lock
// taken.
std::unique_ptr<velna::testing::ChildProcess> LockFolderAsAnotherUser(
    const std::string& user, const std::string& folder);

}  // namespace nxim_testing
