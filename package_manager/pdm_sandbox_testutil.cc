// Every test of the package manager runs below a sandbox root of its own:
// the download engine writes its log into the console user's log folder,
// which must never be the real one.
#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace {

[[maybe_unused]] ::testing::Environment* const g_pdmSandbox =
    ::testing::AddGlobalTestEnvironment(new velna::testing::SandboxRootEnvironment);

}  // namespace
