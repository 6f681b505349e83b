// Every test of the engine runs below a sandbox root of its own: the engine
// logger sets itself up on its first line and writes "DLM.log" into the
// console user's log folder, which must never be the real one.
#include <gtest/gtest.h>

#include "testing/sandbox.h"

namespace {

[[maybe_unused]] ::testing::Environment* const g_engineSandbox =
    ::testing::AddGlobalTestEnvironment(new velna::testing::SandboxRootEnvironment);

}  // namespace
