// Every test of the engine runs below a sandbox root of its own: the engine
// logger sets itself up on its first line and writes "DLM.log" into the
// console user's log folder, which must never be the real one.
#include <gtest/gtest.h>

#include <memory>

#include "testing/sandbox.h"

namespace {

class EngineSandbox : public ::testing::Environment {
 public:
  void SetUp() override { sandbox_ = std::make_unique<velna::testing::ScopedSandboxRoot>(); }
  void TearDown() override { sandbox_.reset(); }

 private:
  std::unique_ptr<velna::testing::ScopedSandboxRoot> sandbox_;
};

[[maybe_unused]] ::testing::Environment* const g_engineSandbox =
    ::testing::AddGlobalTestEnvironment(new EngineSandbox);

}  // namespace
