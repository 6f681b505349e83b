// Every test of the package manager runs below a sandbox root of its own:
// the download engine writes its log into the console user's log folder,
// which must never be the real one.
#include <gtest/gtest.h>

#include <memory>

#include "testing/sandbox.h"

namespace {

class PdmSandbox : public ::testing::Environment {
 public:
  void SetUp() override { sandbox_ = std::make_unique<velna::testing::ScopedSandboxRoot>(); }
  void TearDown() override { sandbox_.reset(); }

 private:
  std::unique_ptr<velna::testing::ScopedSandboxRoot> sandbox_;
};

[[maybe_unused]] ::testing::Environment* const g_pdmSandbox =
    ::testing::AddGlobalTestEnvironment(new PdmSandbox);

}  // namespace
